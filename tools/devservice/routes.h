// The REST routes of the development service: enrollment, the printer and
// scale lists, job content, documents at /docs/, scripted answers, prefix
// handlers and the gateway's handshake checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "devservice/http_server.h"
#include "devservice/state.h"

namespace qv::devservice::internal {

// Called on the io thread only; keeps no state of its own.
class Routes {
 public:
  // `base_path` without a trailing '/'; `state` must outlive the routes.
  Routes(std::string base_path, State& state);

  // The answer to `request`, or the gateway's session for it. Records the request.
  std::variant<Reply, Upgrade> Handle(const RecordedRequest& request, bool loopback, bool upgrade);

 private:
  std::variant<Reply, Upgrade> Route(const RecordedRequest& request, const std::string& path, bool loopback,
                                     bool upgrade);
  Reply AgentRoute(const RecordedRequest& request, const std::string& rel);
  Reply Enroll(const RecordedRequest& request);
  Reply DocumentRoute(const RecordedRequest& request, const std::string& path);
  // The service's error body, numbered with a request id.
  Reply ErrorReply(int status, std::string_view type, std::string_view code, std::string_view message);
  // Whether the request carries the bearer token of a live device; its id if so.
  std::optional<std::string> DeviceId(const RecordedRequest& request) const;

  const std::string base_path_;
  State& state_;
};

}  // namespace qv::devservice::internal
