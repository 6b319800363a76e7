/*
 * Keeps the service's shared state behind one mutex: tokens and devices, recorded requests and
 * messages, scripts, prefix handlers, documents, job content and the gateway's session
 * bookkeeping. Each method holds mu_ while it reads or changes these, and the getters hand back
 * copies. Random tokens and shared strings are built before locking. OpenSession, EndSession and
 * RecordMessage notify changed_ after unlocking, which wakes WaitConnected and WaitForMessage.
 */
#include "devservice/state.h"

#include "devservice/random.h"

namespace qv::devservice::internal {

std::string State::IssueEnrollmentToken() {
  std::string token = RandomToken("qve_");
  MutexLock lock(mu_);
  enrollment_tokens_.insert(token);
  return token;
}

std::optional<Enrolled> State::Enroll(const std::string& enrollment_token) {
  MutexLock lock(mu_);
  // Erasing makes each enrollment token single-use; an unknown or already used one erases nothing.
  if (enrollment_tokens_.erase(enrollment_token) == 0) return std::nullopt;
  // Enrolled devices are numbered dev_1, dev_2 and so on in enrollment order; AddDevice does not
  // advance this count.
  Enrolled enrolled{RandomToken("qvd_"), "dev_" + std::to_string(++enrolled_)};
  devices_[enrolled.device_token] = Device{enrolled.device_id};
  return enrolled;
}

std::string State::AddDevice(const std::string& device_id) {
  std::string token = RandomToken("qvd_");
  MutexLock lock(mu_);
  // The caller picks the id, so two tokens may share one.
  devices_[token] = Device{device_id};
  return token;
}

void State::RevokeDevice(const std::string& device_token) {
  MutexLock lock(mu_);
  // A revoked device stays known but no longer counts as live; unknown tokens are ignored.
  if (auto it = devices_.find(device_token); it != devices_.end()) it->second.revoked = true;
}

std::optional<std::string> State::LiveDeviceId(const std::string& device_token) const {
  MutexLock lock(mu_);
  auto it = devices_.find(device_token);
  if (it == devices_.end() || it->second.revoked) return std::nullopt;
  return it->second.id;
}

int State::NextRequestId() {
  MutexLock lock(mu_);
  // Request ids start at 1.
  return ++request_ids_;
}

void State::RecordRequest(RecordedRequest request) {
  MutexLock lock(mu_);
  requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> State::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void State::ClearRequests() {
  MutexLock lock(mu_);
  requests_.clear();
}

void State::SetLastPrinters(std::string body) {
  MutexLock lock(mu_);
  last_printers_ = std::move(body);
}

void State::SetLastScales(std::string body) {
  MutexLock lock(mu_);
  last_scales_ = std::move(body);
}

std::optional<std::string> State::LastPrinters() const {
  MutexLock lock(mu_);
  return last_printers_;
}

std::optional<std::string> State::LastScales() const {
  MutexLock lock(mu_);
  return last_scales_;
}

void State::SetJobContent(const std::string& job_id, std::string content) {
  // Shared so replies can send the content without copying it; replacing it later leaves a reply
  // that already holds the old text unchanged.
  auto shared = std::make_shared<const std::string>(std::move(content));
  MutexLock lock(mu_);
  job_content_[job_id] = std::move(shared);
}

std::shared_ptr<const std::string> State::JobContent(const std::string& job_id) const {
  MutexLock lock(mu_);
  auto it = job_content_.find(job_id);
  return it == job_content_.end() ? nullptr : it->second;
}

void State::SetDocument(const std::string& name, Document document) {
  MutexLock lock(mu_);
  documents_[name] = std::move(document);
}

std::optional<Document> State::FindDocument(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = documents_.find(name);
  if (it == documents_.end()) return std::nullopt;
  return it->second;
}

void State::ScriptRoute(const std::string& path, Script script) {
  MutexLock lock(mu_);
  // A count of 0 removes the path's script rather than storing it.
  if (script.times == 0) {
    scripts_.erase(path);
  } else {
    scripts_[path] = std::move(script);
  }
}

void State::ClearScripts() {
  MutexLock lock(mu_);
  scripts_.clear();
}

std::optional<Script> State::TakeScript(const std::string& path) {
  MutexLock lock(mu_);
  auto it = scripts_.find(path);
  if (it == scripts_.end()) return std::nullopt;
  Script script = it->second;
  // Only positive counts go down. With times 2, the second take erases the script, while a count
  // not above zero keeps it until it is replaced or cleared.
  if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
  return script;
}

void State::HandlePrefix(const std::string& prefix, PrefixHandler handler) {
  MutexLock lock(mu_);
  handlers_[prefix] = std::move(handler);
}

std::optional<std::pair<std::string, PrefixHandler>> State::FindHandler(const std::string& path) const {
  MutexLock lock(mu_);
  // The first prefix in handlers_' order that starts the path wins; the pair is copied out so the
  // handler runs without the lock.
  for (const auto& [prefix, handler] : handlers_) {
    if (path.starts_with(prefix)) return std::pair{prefix, handler};
  }
  return std::nullopt;
}

void State::RefuseHandshakes(int status) {
  MutexLock lock(mu_);
  refuse_status_ = status;
}

int State::RefuseStatus() const {
  MutexLock lock(mu_);
  return refuse_status_;
}

void State::SendWelcome(bool send, int heartbeat_interval_seconds) {
  MutexLock lock(mu_);
  send_welcome_ = send;
  heartbeat_interval_seconds_ = heartbeat_interval_seconds;
}

SessionStart State::OpenSession() {
  SessionStart start;
  {
    MutexLock lock(mu_);
    // Sessions are numbered from 1; clearing the agent's last close makes it refer to the newest
    // session.
    start.number = ++connections_;
    connected_ = true;
    last_close_code_.reset();
    last_close_reason_.reset();
    if (send_welcome_) start.welcome_heartbeat_seconds = heartbeat_interval_seconds_;
  }
  changed_.NotifyAll();
  return start;
}

void State::EndSession() {
  {
    MutexLock lock(mu_);
    // The session count stays, so WaitConnected can tell a later session from this one.
    connected_ = false;
  }
  changed_.NotifyAll();
}

void State::RecordCloseFromAgent(int number, int code, std::string reason) {
  MutexLock lock(mu_);
  // Closes from a session that is no longer the newest are dropped.
  if (number != connections_) return;
  last_close_code_ = code;
  last_close_reason_ = std::move(reason);
}

void State::RecordMessage(RecordedMessage message) {
  {
    MutexLock lock(mu_);
    messages_.push_back(std::move(message));
  }
  changed_.NotifyAll();
}

bool State::Connected() const {
  MutexLock lock(mu_);
  return connected_;
}

int State::Connections() const {
  MutexLock lock(mu_);
  return connections_;
}

bool State::WaitConnected(std::chrono::milliseconds limit, int at_least_connections) const {
  const auto deadline = Clock::now() + limit;
  MutexLock lock(mu_);
  while (!connected_ || connections_ < at_least_connections) {
    // On timeout the condition is read once more; with at_least_connections 2, a first session
    // alone does not satisfy it.
    if (!changed_.WaitUntil(mu_, deadline)) return connected_ && connections_ >= at_least_connections;
  }
  return true;
}

std::optional<int> State::LastCloseCodeFromAgent() const {
  MutexLock lock(mu_);
  return last_close_code_;
}

std::optional<std::string> State::LastCloseReasonFromAgent() const {
  MutexLock lock(mu_);
  return last_close_reason_;
}

std::vector<RecordedMessage> State::Messages() const {
  MutexLock lock(mu_);
  return messages_;
}

std::optional<RecordedMessage> State::WaitForMessage(const std::function<bool(const RecordedMessage&)>& match,
                                                     std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  MutexLock lock(mu_);
  bool timed_out = false;
  // checked keeps messages already tested from being matched again after each wake; match runs
  // with mu_ held.
  for (size_t checked = 0;;) {
    for (; checked < messages_.size(); checked++) {
      if (match(messages_[checked])) return messages_[checked];
    }
    // After a timeout, messages that arrived meanwhile are still scanned once before giving up.
    if (timed_out) return std::nullopt;
    timed_out = !changed_.WaitUntil(mu_, deadline);
  }
}

}  // namespace qv::devservice::internal
