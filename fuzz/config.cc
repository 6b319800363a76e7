// The configuration file as the agent reads it at every start. A file that
// loads must be written back, by the agent's own encoder, to the same values.
#include "api/config.h"

#include "check.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = qv::fuzz::ScratchFile("agent.json", qv::fuzz::AsText(data, size));
  auto config = qv::api::LoadConfig(path);
  if (!config.ok()) return 0;
  FUZZ_CHECK(!config.value().server_url.empty() && !config.value().device_token.empty());

  std::string saved = qv::fuzz::ScratchFile("saved.json", qv::api::EncodeConfig(config.value()));
  auto again = qv::api::LoadConfig(saved);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().server_url == config.value().server_url);
  FUZZ_CHECK(again.value().device_token == config.value().device_token);
  FUZZ_CHECK(again.value().device_id == config.value().device_id);
  return 0;
}
