// What the development service knows and records: tokens and devices, the
// requests and messages that arrived, the last printer and scale lists, job
// documents, scripted answers and the gateway's settings and session status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "devservice/devservice.h"

namespace qv::devservice::internal {

using PrefixHandler = std::function<Script(const RecordedRequest&)>;

struct Document {
  std::shared_ptr<const std::string> content;
  std::optional<std::string> authorization;  // the exact "Basic ..." credentials wanted
};

// A device that enrolled with a valid enrollment token.
struct Enrolled {
  std::string device_token;
  std::string device_id;
};

// How a new gateway session begins.
struct SessionStart {
  int number = 0;                                // 1 for the first session, 2 for the next ...
  std::optional<int> welcome_heartbeat_seconds;  // set when a welcome is due
};

// Called from the public members on any thread and from the routes and the
// gateway on the io thread; every member takes the lock itself. Only
// WaitForMessage calls out while holding it: its `match` must not call back.
class State {
 public:
  // --- enrollment and devices
  std::string IssueEnrollmentToken() LOCKS_EXCLUDED(mu_);
  // Spends `enrollment_token` on a new device; nullopt when it is unknown or spent.
  std::optional<Enrolled> Enroll(const std::string& enrollment_token) LOCKS_EXCLUDED(mu_);
  std::string AddDevice(const std::string& device_id) LOCKS_EXCLUDED(mu_);
  void RevokeDevice(const std::string& device_token) LOCKS_EXCLUDED(mu_);
  // The id of the device with this token, when it is known and not revoked.
  std::optional<std::string> LiveDeviceId(const std::string& device_token) const LOCKS_EXCLUDED(mu_);
  // Numbers the service's error bodies: 1, 2, ...
  int NextRequestId() LOCKS_EXCLUDED(mu_);

  // --- REST state
  void RecordRequest(RecordedRequest request) LOCKS_EXCLUDED(mu_);
  std::vector<RecordedRequest> Requests() const LOCKS_EXCLUDED(mu_);
  void ClearRequests() LOCKS_EXCLUDED(mu_);
  void SetLastPrinters(std::string body) LOCKS_EXCLUDED(mu_);
  void SetLastScales(std::string body) LOCKS_EXCLUDED(mu_);
  std::optional<std::string> LastPrinters() const LOCKS_EXCLUDED(mu_);
  std::optional<std::string> LastScales() const LOCKS_EXCLUDED(mu_);
  void SetJobContent(const std::string& job_id, std::string content) LOCKS_EXCLUDED(mu_);
  // Null when the job has no inline content.
  std::shared_ptr<const std::string> JobContent(const std::string& job_id) const LOCKS_EXCLUDED(mu_);
  void SetDocument(const std::string& name, Document document) LOCKS_EXCLUDED(mu_);
  std::optional<Document> FindDocument(const std::string& name) const LOCKS_EXCLUDED(mu_);
  void ScriptRoute(const std::string& path, Script script) LOCKS_EXCLUDED(mu_);
  void ClearScripts() LOCKS_EXCLUDED(mu_);
  // The script for `path`, counting it as used.
  std::optional<Script> TakeScript(const std::string& path) LOCKS_EXCLUDED(mu_);
  void HandlePrefix(const std::string& prefix, PrefixHandler handler) LOCKS_EXCLUDED(mu_);
  // The first prefix (in sorted order) that `path` begins with, and its handler.
  std::optional<std::pair<std::string, PrefixHandler>> FindHandler(const std::string& path) const LOCKS_EXCLUDED(mu_);

  // --- gateway
  void RefuseHandshakes(int status) LOCKS_EXCLUDED(mu_);
  // The status that refuses handshakes, or 0.
  int RefuseStatus() const LOCKS_EXCLUDED(mu_);
  void SendWelcome(bool send, int heartbeat_interval_seconds) LOCKS_EXCLUDED(mu_);
  // Counts a new session as the connected one.
  SessionStart OpenSession() LOCKS_EXCLUDED(mu_);
  // No session is connected any more.
  void EndSession() LOCKS_EXCLUDED(mu_);
  // Records the close frame the agent sent on session `number`, if that is the newest one.
  void RecordCloseFromAgent(int number, int code, std::string reason) LOCKS_EXCLUDED(mu_);
  void RecordMessage(RecordedMessage message) LOCKS_EXCLUDED(mu_);

  bool Connected() const LOCKS_EXCLUDED(mu_);
  int Connections() const LOCKS_EXCLUDED(mu_);
  bool WaitConnected(std::chrono::milliseconds limit, int at_least_connections) const LOCKS_EXCLUDED(mu_);
  std::optional<int> LastCloseCodeFromAgent() const LOCKS_EXCLUDED(mu_);
  std::optional<std::string> LastCloseReasonFromAgent() const LOCKS_EXCLUDED(mu_);
  std::vector<RecordedMessage> Messages() const LOCKS_EXCLUDED(mu_);
  std::optional<RecordedMessage> WaitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                std::chrono::milliseconds limit) const LOCKS_EXCLUDED(mu_);

 private:
  struct Device {
    std::string id;
    bool revoked = false;
  };

  mutable Mutex mu_;
  // Signalled when a session opens or ends and when a message arrives.
  mutable CondVar changed_;

  std::set<std::string> enrollment_tokens_ GUARDED_BY(mu_);
  std::map<std::string, Device> devices_ GUARDED_BY(mu_);  // by device token
  int enrolled_ GUARDED_BY(mu_) = 0;
  int request_ids_ GUARDED_BY(mu_) = 0;
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::optional<std::string> last_printers_ GUARDED_BY(mu_);
  std::optional<std::string> last_scales_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const std::string>> job_content_ GUARDED_BY(mu_);
  std::map<std::string, Document> documents_ GUARDED_BY(mu_);
  std::map<std::string, Script> scripts_ GUARDED_BY(mu_);
  std::map<std::string, PrefixHandler> handlers_ GUARDED_BY(mu_);  // by prefix
  int refuse_status_ GUARDED_BY(mu_) = 0;
  bool send_welcome_ GUARDED_BY(mu_) = true;
  int heartbeat_interval_seconds_ GUARDED_BY(mu_) = 15;
  bool connected_ GUARDED_BY(mu_) = false;
  int connections_ GUARDED_BY(mu_) = 0;
  std::optional<int> last_close_code_ GUARDED_BY(mu_);
  std::optional<std::string> last_close_reason_ GUARDED_BY(mu_);
  std::vector<RecordedMessage> messages_ GUARDED_BY(mu_);
};

}  // namespace qv::devservice::internal
