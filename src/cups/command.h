// The command runner every CUPS tool call goes through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::cups {

// What a tool run left behind: everything it wrote to standard output and
// standard error, in the order written, and why it failed (empty on success).
struct CommandOutput {
  std::string output;
  Error err;
};

// How a child ended, attached to the runner's error for callers that look.
struct ExitDetail : ErrorDetail {
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;
};

// Runs a tool: found on the search path, no shell, each argument one word.
using Runner =
    std::function<CommandOutput(const Context& ctx, const std::string& name, const std::vector<std::string>& args)>;

// The default runner. The child gets /dev/null as input, one pipe for both
// outputs, a process group of its own, the agent's environment with LC_ALL=C
// (the parsers read the tools' English) and no other descriptor. When `ctx`
// ends first the whole group is killed and the call returns at once. A
// failure reads "NAME ARGS: CAUSE: OUTPUT" (output trimmed), the cause kept
// attached: "exit status 1" or "signal: killed" with an ExitDetail, why the
// program could not start, or the context's error when it had ended before.
CommandOutput RunCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

}  // namespace qv::cups
