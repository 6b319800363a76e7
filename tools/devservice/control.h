// The control API of the qv-devservice program, so a shell script can drive
// the service: issue enrollment tokens, dispatch and cancel jobs, and read
// what the agent sent. Installed under "/dev/":
//
//   POST /dev/enrollment_tokens        -> {"token":"qve_..."}
//   POST /dev/jobs  {"printer":"NAME","title":"...","content":"<text>",
//                    "mode":"inline"|"url"|"url_basic","copies":1,
//                    "options":{...},"format":"text/plain"}
//                                      -> {"job_id":"job_N"}, 409 without an agent
//   POST /dev/jobs/{id}/cancel         -> 204, 409 without an agent
//   GET  /dev/messages?since=N         -> the texts of the agent's messages from index N on
//   GET  /dev/printers                 -> the last printer list body, or null
#pragma once

#include "devservice/devservice.h"

namespace qv::devservice {

inline constexpr std::string_view kControlPrefix = "/dev/";

// Installs the control API on `service`, which must outlive it.
void InstallControlAPI(DevService& service);

}  // namespace qv::devservice
