/*
 * Loads and saves the agent's small JSON settings file. LoadConfig reads the bytes, requires a
 * single JSON object, decodes three string fields, and rejects a file that lacks a URL or a token.
 * SaveConfig writes exactly the bytes that EncodeConfig produces.
 */
#include "api/config.h"

#include "base/file.h"
#include "base/json.h"
#include "platform/paths.h"

namespace qv::api {

Result<std::string> DefaultConfigPath() {
  auto dir = platform::UserConfigDir(platform::Current(), platform::ProcessEnv());
  if (!dir.ok()) return Error::Wrap("resolve user config dir", dir.error());
  return platform::JoinPath({dir.value(), "quorvane", "agent.json"});
}

Result<Config> LoadConfig(const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, ReadFile(path));

  Config cfg;
  auto parsed = json::ParseFirst(data);
  // The file is one object and nothing after it but white space.
  if (parsed.ok()) parsed = json::Parse(data);
  // Holds the parse failure, or an ok error when parsing succeeded, so that parse and decode
  // failures share the single wrap below.
  Error err = parsed.error();
  if (err.ok()) {
    json::ObjectDecoder d("Config");
    d.Field("server_url", &cfg.server_url);
    d.Field("device_token", &cfg.device_token);
    d.Field("device_id", &cfg.device_id);
    err = d.Decode(parsed.value());
  }
  if (!err.ok()) return Error::Wrap("parse " + path, err);

  // This check runs after decoding, so a key that is present but empty fails the same way as a key
  // that is absent.
  if (cfg.server_url.empty() || cfg.device_token.empty()) {
    return Error::New(path + " is missing server_url or device_token; re-enroll");
  }
  return cfg;
}

std::string EncodeConfig(const Config& config) {
  json::Object o;
  o["server_url"] = config.server_url;
  o["device_token"] = config.device_token;
  o["device_id"] = config.device_id;
  return json::EncodeIndent(o) + "\n";
}

Error SaveConfig(const std::string& path, const Config& config) {
  RETURN_IF_ERROR(MkdirAll(platform::DirName(path), 0700));
  return WriteFileAtomic(path, EncodeConfig(config), 0600);
}

}  // namespace qv::api
