// Runs many HTTP transfers on one libcurl multi handle and one thread.
//
// Perform is called from any number of threads at once (each job fetching
// its document); it queues the request and blocks its caller until the
// engine's thread has run it. At most `max_active` transfers run at a time,
// so sockets and the files that bodies stream into stay bounded however many
// callers wait; the others wait their turn, each within its own context. The
// thread starts with the first request and is joined by the destructor,
// which its owner calls once no Perform is under way.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace qv::api {

class TransferEngine {
 public:
  explicit TransferEngine(size_t max_active);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // As api::Perform, with the body's callbacks (the body sink) run on the
  // engine's thread. A request still waiting for its turn when `ctx` ends
  // fails with the context's error, as one under way does. When the engine
  // cannot start (no descriptor or no thread left) the request fails with why.
  Result<HTTPResponse> Perform(const Context& ctx, const HTTPRequest& req);

 private:
  struct Job;

  // Creates the multi handle and the thread on first use.
  Error StartLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Loop();
  // Admits waiting jobs up to the bound and takes the ones their callers
  // gave up on out; run by the engine's thread.
  void Schedule() LOCKS_EXCLUDED(mu_);
  void Complete(Job* job, CURLcode code) LOCKS_EXCLUDED(mu_);

  const size_t max_active_;
  Mutex mu_;
  CURLM* multi_ GUARDED_BY(mu_) = nullptr;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<Job*> waiting_ GUARDED_BY(mu_);
  // Running on the multi handle; the engine's thread's alone.
  std::vector<Job*> active_;
  std::thread thread_;
};

}  // namespace qv::api
