/*
 * Enrolls this machine once: checks the options, refuses when a loadable configuration already
 * exists, trades the single-use token with the service for a device token and writes the server
 * URL, device token and device id to the config file. The checks run token, config path, existing
 * enrollment in that order, all before any request, so a refused run never spends a token.
 */
#include <iostream>

#include "api/client.h"
#include "api/config.h"
#include "base/build_info.h"
#include "cli/cli.h"
#include "platform/paths.h"
#include "platform/process_info.h"

namespace qv::cli {

Error CmdEnroll(const std::vector<std::string>& args) {
  FlagSet flags("enroll");
  std::string* token =
      flags.String("token", "", "single-use enrollment token (" + std::string(kEnrollTokenPrefix) + "...)");
  std::string* server = flags.String("server", std::string(kDefaultServerURL), "Quorvane API base URL");
  std::string* config_path = ConfigFlag(flags);
  RETURN_IF_ERROR(ParseFlags(flags, args));

  if (token->empty()) return Error::New("-token is required");
  if (config_path->empty()) return Error::New("could not resolve a config path; pass -config");
  // Any load failure means there is no enrollment to protect; a damaged file is overwritten.
  if (api::LoadConfig(*config_path).ok()) {
    return Error::New(*config_path + " already holds an enrollment; remove it to re-enroll");
  }

  api::HostDescription host;
  // A host name that cannot be read is sent as empty.
  host.hostname = platform::HostName().value_or("");
  host.os_family = std::string(platform::Family(platform::Current()));

  // Built with an empty credential, since the device token is what this request obtains.
  auto client = std::make_shared<api::Client>(*server, "", std::string(kVersion));
  auto enrolled = client->Enroll(Context::Background(), *token, host);
  if (!enrolled.ok()) return Error::Wrap("enroll", enrolled.error());
  // The token is spent either way, but a configuration without a credential
  // could never run.
  if (enrolled.value().device_token.empty()) return Error::New("enroll: the service returned no device token");

  api::Config cfg{*server, enrolled.value().device_token, enrolled.value().device_id};
  // The file is written only after a usable credential arrives; if saving fails the token is
  // already spent and the command fails with "save config".
  if (Error err = api::SaveConfig(*config_path, cfg); !err.ok()) return Error::Wrap("save config", err);

  std::cout << "enrolled as " << cfg.device_id << "; config written to " << *config_path << "\n"
            << "start the agent with: qvagent run\n";
  return {};
}

}  // namespace qv::cli
