// What `lp` prints when it accepts a job: the request id, a whole word of
// the output that follows "request id is ".
#include "check.h"
#include "cups/tool_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  std::optional<std::string> id = qv::cups::RequestIdIn(text);
  if (!id) return 0;
  FUZZ_CHECK(!id->empty());
  FUZZ_CHECK(id->find_first_of(" \n") == std::string::npos);
  FUZZ_CHECK(text.find("request id is " + *id) != std::string_view::npos);
  return 0;
}
