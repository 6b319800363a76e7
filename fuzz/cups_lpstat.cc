// What `lpstat` prints, read three ways: the printer listing (`-l -p`), the
// printing line of a job (`-p`) and the list of unfinished jobs
// (`-W not-completed -o`). The input is one tool's output; the job handle
// asked about is its first line.
#include "check.h"
#include "cups/tool_output.h"

using namespace qv::cups;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  std::string_view handle = text.substr(0, text.find('\n'));

  for (const ListedPrinter& p : ParseListing(text)) {
    FUZZ_CHECK(!p.printer.system_name.empty());
    FUZZ_CHECK(p.printer.state == "online" || p.printer.state == "offline");
    FUZZ_CHECK(text.find(p.printer.system_name) != std::string_view::npos);
  }

  (void)NamesPrintingJob(text, handle);
  (void)ListsJob(text, handle);
  // A printing line for the handle itself is always found.
  if (!handle.empty() && handle.find_first_of(" \t\r\n") == std::string_view::npos && !handle.ends_with('.')) {
    std::string line = "printer p now printing " + std::string(handle) + ".  enabled since x\n";
    FUZZ_CHECK(NamesPrintingJob(line, handle));
    FUZZ_CHECK(ListsJob(std::string(handle) + " root 1024 x\n", handle));
  }
  return 0;
}
