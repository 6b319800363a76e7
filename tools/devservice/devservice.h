// A development service: the service's side of the agent's REST API and
// gateway, on loopback, for tests and for trying the agent out.
//
// It issues single-use enrollment tokens and device tokens, answers
// enrollment, keeps the last printer and scale lists, serves job documents
// (inline content and plain URLs, optionally behind Basic authentication),
// answers with the service's error body where a real service would, holds
// the agent's WebSocket session, and records every request and message so
// tests can assert on exact bytes. Failures can be scripted per path.
//
// Thread safety: the server runs on a thread of its own. Start and Stop are
// the owner's to call; every other public member may be called from any
// thread, also while Stop runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::devservice {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;      // 0: a free port
  std::string base_path;  // e.g. "/api": every route lives under it
};

// One HTTP request as it arrived (the WebSocket upgrade included).
struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  Clock::time_point at;

  // The first header with this name (case-insensitive), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
};

// One WebSocket message from the agent.
struct RecordedMessage {
  std::string text;  // exact bytes, trailing newline included
  Clock::time_point at;
  int connection = 0;  // 1 for the first session, 2 for the next ...
};

// What a scripted route answers instead of the normal handler.
struct Script {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
  std::chrono::milliseconds delay{0};                        // wait before answering
  std::chrono::milliseconds body_delay{0};                   // wait between the headers and the body
  bool stall = false;                                        // never answer (until the client gives up)
  bool chunked = false;                                      // send the body without a Content-Length
  std::optional<size_t> body_size;                           // send this many 'x' bytes as the body instead
  int times = -1;                                            // how many requests it answers; -1: all
  // Announce this Content-Length whatever the body's size, and close the
  // connection after the body: a host lying about the document's length.
  std::optional<size_t> claimed_length;
  // Reset the connection (TCP RST) once this many body bytes are out.
  std::optional<size_t> reset_after;
  std::optional<size_t> stall_after;  // send this many body bytes, then nothing until the client goes away
};

struct Job {
  std::string id;
  std::string content;  // served at /v1/agent/jobs/{id}/content
};

class DevService {
 public:
  explicit DevService(Options options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Binds and starts serving; fails with the reason when it cannot.
  Error Start();
  void Stop();

  uint16_t Port() const;
  // http://127.0.0.1:PORT plus the base path: what the agent is enrolled with.
  std::string BaseURL() const;

  // --- enrollment and devices
  std::string IssueEnrollmentToken();
  // Registers a device directly; returns its device token.
  std::string AddDevice(const std::string& device_id);
  // A revoked token gets 401 on the gateway and "invalid_device_token" on REST.
  void RevokeDevice(const std::string& device_token);

  // --- REST state
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // The body of the last accepted printer / scale list, if any.
  std::optional<std::string> LastPrinters() const;
  std::optional<std::string> LastScales() const;
  // Inline content for a job, served at .../v1/agent/jobs/{id}/content.
  void SetJobContent(const std::string& job_id, std::string content);
  // A plain document at /docs/NAME (at the server's root, outside the base
  // path, like a separate document host); with credentials it wants Basic
  // authentication and answers 401 with a WWW-Authenticate challenge otherwise.
  void SetDocument(const std::string& name, std::string content,
                   std::optional<std::pair<std::string, std::string>> basic = {});
  std::string DocumentURL(const std::string& name) const;
  // Answers requests to `path` (without the base path, e.g. "/v1/agent/printers") from the script.
  void ScriptRoute(const std::string& path, Script script);
  void ClearScripts();
  // Answers requests whose path (without the base path) begins with `prefix`
  // from `handler`, for tools built on this service. The handler runs on the
  // server's thread: it may call members that do not wait. Only loopback
  // clients reach it; others get 403.
  void HandlePrefix(const std::string& prefix, std::function<Script(const RecordedRequest&)> handler);

  // --- gateway
  // Whether an agent session is open, and how many were opened so far.
  bool Connected() const;
  int Connections() const;
  bool WaitConnected(std::chrono::milliseconds limit, int at_least_connections = 1) const;
  // Refuses the next handshakes with this HTTP status (0 stops refusing).
  void RefuseHandshakes(int status);
  // Sends one text message as is (an envelope, a broken one, an oversize one).
  bool Send(const std::string& text);
  // Sends "job.dispatch" / "job.cancel" envelopes.
  bool DispatchJob(const std::string& job_data_json);
  bool CancelJob(const std::string& job_id);
  // Closes the session with a close frame, or drops the TCP connection without one.
  void Close(int code, const std::string& reason = "");
  void Drop();
  // Stops reading the agent's messages (its writes then stall once buffers fill).
  void StallReads(bool stall);
  // "welcome" on each new session, unless turned off.
  void SendWelcome(bool send, int heartbeat_interval_seconds = 15);
  // The close code the agent sent, if any, for the last session.
  std::optional<int> LastCloseCodeFromAgent() const;
  // The reason text of that close frame.
  std::optional<std::string> LastCloseReasonFromAgent() const;

  std::vector<RecordedMessage> Messages() const;
  // Waits for a message for which `match` holds; returns it.
  std::optional<RecordedMessage> WaitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::devservice
