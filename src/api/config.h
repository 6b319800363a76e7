// The agent's configuration file: the device credential and the service URL.
//
//   {
//     "server_url": "https://api.example.com/",
//     "device_token": "...",
//     "device_id": "..."
//   }
//
// Written once per enrollment, read at every start. Free functions, no shared state.
#pragma once

#include <string>

#include "base/error.h"

namespace qv::api {

struct Config {
  std::string server_url;    // as entered at enrollment, trailing slash kept
  std::string device_token;  // the long-lived device credential
  std::string device_id;     // shown and logged; not needed to run
};

// USER_CONFIG_DIR/quorvane/agent.json, or "resolve user config dir: CAUSE".
Result<std::string> DefaultConfigPath();

// Reads and checks the file; a read error comes back unchanged.
Result<Config> LoadConfig(const std::string& path);

// Writes the five-line file with mode 0600, creating missing folders with
// mode 0700. The file is replaced atomically, so a crash or a full disk
// mid-write never destroys an existing credential.
Error SaveConfig(const std::string& path, const Config& config);

// The exact bytes SaveConfig writes.
std::string EncodeConfig(const Config& config);

}  // namespace qv::api
