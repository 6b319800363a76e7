// What `lpoptions` prints: the driver's option listing (`-p NAME -l`) as
// capabilities, and the queue's options line (`-p NAME`) for its
// printer-type. The capabilities always carry the keys the service needs.
#include "check.h"
#include "cups/tool_output.h"

using namespace qv::cups;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);

  auto caps = OptionCapabilities(text);
  for (const char* key : {"collate", "color", "copies_max", "custom_paper_size", "duplex"}) {
    FUZZ_CHECK(caps.count(key) == 1);
  }
  FUZZ_CHECK(caps.at("color").is_bool() && caps.at("duplex").is_bool());
  for (const char* key : {"trays", "media", "dpis"}) {
    auto it = caps.find(key);
    if (it != caps.end()) FUZZ_CHECK(it->second.is_null() || it->second.is_array());
  }

  (void)PrinterTypeIn(text);
  return 0;
}
