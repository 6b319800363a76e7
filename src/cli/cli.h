// The qvagent command line: the dispatcher and its subcommands.
#pragma once

#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/flags.h"

namespace qv::cli {

// The whole program: picks the subcommand, runs it, returns the exit status.
int Main(int argc, char** argv);

// Dispatch on already split arguments (without the program name).
int Dispatch(std::vector<std::string> args, bool bundle_launch);

// The five-line usage text.
std::string UsageText();

// Subcommands; each gets the arguments after its word.
Error CmdRun(const std::vector<std::string>& args);
// `run` with other timers in place of the production ones, for a benchmark
// that needs the agent to reconnect at once.
Error CmdRunWith(const std::vector<std::string>& args, agent::AgentSettings settings);
Error CmdEnroll(const std::vector<std::string>& args);
// Desktop mode, where this build has a tray.
Error CmdTray(const std::vector<std::string>& args);

// Registers the shared -config option on a subcommand's option set.
std::string* ConfigFlag(FlagSet& flags);

// Parses a subcommand's options. Help and bad options are printed here and
// come back as an error that asks the dispatcher for an exit status of its
// own (0 or 2) without a "qvagent:" line.
Error ParseFlags(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace qv::cli
