#include "api/transfer_engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/file.h"

namespace qv::api {

// One caller's request, on the caller's stack until it is done. The engine's
// lock guards `cancel`, `done`, `code` and `failure`; the transfer itself is
// the engine thread's while it runs and the caller's once `done` is set.
struct TransferEngine::Job {
  std::unique_ptr<Transfer> transfer;
  CondVar cv;
  bool cancel = false;  // the caller's context ended
  bool done = false;    // the engine has let go of it
  std::optional<CURLcode> code;
  Error failure;  // why it never ran, without a code
};

TransferEngine::TransferEngine(size_t max_active) : max_active_(std::max<size_t>(max_active, 1)) {}

TransferEngine::~TransferEngine() {
  CURLM* multi = nullptr;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    multi = multi_;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(multi);
    thread_.join();
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
}

Error TransferEngine::StartLocked() {
  if (stopping_) return Error::New("the transfer engine has stopped");
  if (multi_ == nullptr) {
    errno = 0;
    CURLM* multi = curl_multi_init();
    int err = errno;
    // Without its wake-up channel (no descriptor left for it) the handle
    // would notice new requests and cancellations only once a second.
    if (multi != nullptr && curl_multi_wakeup(multi) != CURLM_OK) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    if (multi == nullptr) {
      return err != 0 ? SystemError("start the transfer engine", err)
                      : Error::New("start the transfer engine: out of memory");
    }
    // Idle connections kept for reuse hold descriptors too.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max_active_));
    multi_ = multi;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      return SystemError("start the transfer engine's thread", e.code().value());
    }
  }
  return {};
}

Result<HTTPResponse> TransferEngine::Perform(const Context& ctx, const HTTPRequest& req) {
  ASSIGN_OR_RETURN(std::unique_ptr<Transfer> transfer, Transfer::Prepare(req));
  if (ctx.Done()) return transfer->Canceled(ctx);
  Job job;
  job.transfer = std::move(transfer);
  CURLM* multi = nullptr;
  {
    MutexLock lock(mu_);
    if (Error err = StartLocked(); !err.ok()) return job.transfer->Failed(err.text());
    waiting_.push_back(&job);
    multi = multi_;
  }
  curl_multi_wakeup(multi);
  {
    auto registration = ctx.OnCancel([this, &job, multi] {
      {
        MutexLock lock(mu_);
        job.cancel = true;
      }
      curl_multi_wakeup(multi);
    });
    MutexLock lock(mu_);
    while (!job.done) job.cv.Wait(mu_);
  }
  // The engine has let go of the job: what it holds is this thread's again.
  if (job.code) return job.transfer->Finish(*job.code);
  if (job.cancel) return job.transfer->Canceled(ctx);
  return job.transfer->Failed(job.failure.text());
}

void TransferEngine::Complete(Job* job, CURLcode code) {
  MutexLock lock(mu_);
  job->code = code;
  job->done = true;
  job->cv.NotifyOne();  // under the lock: once it sees `done`, the caller may free the job
}

void TransferEngine::Schedule() {
  std::vector<Job*> dropped;
  std::vector<Job*> admitted;
  CURLM* multi = nullptr;
  {
    MutexLock lock(mu_);
    multi = multi_;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->cancel || stopping_) {
        (*it)->failure = Error::New("the transfer engine has stopped");
        (*it)->done = true;
        (*it)->cv.NotifyOne();
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    for (Job* job : active_) {
      if (job->cancel || stopping_) dropped.push_back(job);
    }
    size_t running = active_.size() - dropped.size();
    while (running + admitted.size() < max_active_ && !waiting_.empty()) {
      admitted.push_back(waiting_.front());
      waiting_.pop_front();
    }
  }
  for (Job* job : dropped) {
    curl_multi_remove_handle(multi, job->transfer->Easy());
    active_.erase(std::find(active_.begin(), active_.end(), job));
    MutexLock lock(mu_);
    job->failure = Error::New("the transfer engine has stopped");
    job->done = true;
    job->cv.NotifyOne();
  }
  for (Job* job : admitted) {
    if (CURLMcode mc = curl_multi_add_handle(multi, job->transfer->Easy()); mc != CURLM_OK) {
      MutexLock lock(mu_);
      job->failure = Error::New(curl_multi_strerror(mc));
      job->done = true;
      job->cv.NotifyOne();
      continue;
    }
    active_.push_back(job);
  }
}

void TransferEngine::Loop() {
  CURLM* multi = nullptr;
  {
    MutexLock lock(mu_);
    multi = multi_;
  }
  for (;;) {
    Schedule();
    {
      MutexLock lock(mu_);
      if (stopping_) return;  // Schedule has let go of every job
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = std::find_if(active_.begin(), active_.end(), [easy](Job* j) { return j->transfer->Easy() == easy; });
      curl_multi_remove_handle(multi, easy);
      if (it == active_.end()) continue;
      Job* job = *it;
      active_.erase(it);
      Complete(job, code);
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      // The multi handle itself failed: no transfer on it can go on.
      for (Job* job : active_) {
        curl_multi_remove_handle(multi, job->transfer->Easy());
        MutexLock lock(mu_);
        job->failure = Error::New(curl_multi_strerror(mc));
        job->done = true;
        job->cv.NotifyOne();
      }
      active_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not a busy loop should it last
    }
  }
}

}  // namespace qv::api
