// The macOS side of start at login as plain functions, so that every rule is
// tested on any host: the per-user launchd job file that runs `tray` at login,
// the translocation refusal and the install hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths.h"

namespace qv::tray {

// HOME/Library/LaunchAgents/com.quorvane.agent.plist; fails only without HOME.
Result<std::string> LaunchAgentPath(const platform::EnvLookup& env);

// The launchd property list (20 lines) that starts `executable` with the
// single argument "tray" at login and again after a failed exit.
std::string LaunchAgentPlist(std::string_view executable);

// `text` as XML character data: & < > " ' tab LF CR as references; invalid
// UTF-8 and characters XML does not allow as U+FFFD.
std::string EscapeXmlText(std::string_view text);

// A copy of the app that macOS runs from a randomised read-only location
// (Gatekeeper path randomisation); registering it would break at the next login.
bool IsTranslocated(std::string_view executable);
// "running translocated (launched from Downloads); move the app to /Applications first"
Error TranslocatedError();

// "Move to /Applications for reliable startup" for an executable inside an
// application bundle outside /Applications; empty otherwise or when unknown.
std::string MacInstallHint(const std::optional<std::string>& executable);

}  // namespace qv::tray
