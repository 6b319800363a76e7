#include "cups/shared_query.h"

#include <algorithm>
#include <system_error>

#include "base/strings.h"

namespace qv::cups {

// One run and the callers waiting for it. Every field is read and written
// with the query's mu_ held; the worker reads the scheduling fields after
// NextRun handed it the flight.
struct SharedQuery::Flight {
  Runner run;
  Context ctx;                   // the run's; set when it is scheduled
  CancelFunc cancel;             // kills the run; set when it is scheduled
  Clock::time_point not_before;  // the run starts then, not earlier; set when it is scheduled
  int waiters = 0;
  bool done = false;
  CommandOutput out;  // final once done
};

SharedQuery::SharedQuery(std::string name, std::vector<std::string> args, Duration spacing)
    : name_(std::move(name)), args_(std::move(args)), spacing_(spacing) {}

SharedQuery::~SharedQuery() {
  std::thread worker;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (running_ != nullptr) running_->cancel();
    worker = std::move(worker_);
  }
  cv_.NotifyAll();
  if (worker.joinable()) worker.join();
}

CommandOutput SharedQuery::Abandoned(const Error& cause) const {
  return CommandOutput{"", Error::WithCause(name_ + " " + Join(args_, " ") + ": " + cause.text() + ": ", cause)};
}

void SharedQuery::ScheduleLocked(const std::shared_ptr<Flight>& f) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  f->ctx = ctx;
  f->cancel = cancel;
  f->not_before = std::max(Clock::now(), last_start_ + spacing_);
  last_start_ = f->not_before;
  running_ = f;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { Work(); });
    } catch (const std::system_error& e) {
      // No thread: this run fails for everyone waiting on it.
      f->out = Abandoned(Error::New(std::string("start query: ") + e.what()));
      f->done = true;
      running_ = nullptr;
      return;
    }
  }
  cv_.NotifyAll();
}

void SharedQuery::Work() {
  while (std::shared_ptr<Flight> f = NextRun()) {
    // Ends early when nobody waits any more; then nothing is started.
    if (f->ctx.WaitUntil(f->not_before)) {
      Finish(f, Abandoned(f->ctx.Err()));
    } else {
      Finish(f, f->run(f->ctx, name_, args_));
    }
  }
}

std::shared_ptr<SharedQuery::Flight> SharedQuery::NextRun() {
  MutexLock lock(mu_);
  while (!stopping_ && running_ == nullptr) cv_.Wait(mu_);
  return stopping_ ? nullptr : running_;
}

void SharedQuery::Finish(const std::shared_ptr<Flight>& f, CommandOutput out) {
  {
    MutexLock lock(mu_);
    f->out = std::move(out);
    f->done = true;
    running_ = nullptr;
    std::shared_ptr<Flight> next = std::move(next_);
    next_ = nullptr;
    if (!stopping_ && next != nullptr && next->waiters > 0) ScheduleLocked(next);
  }
  cv_.NotifyAll();
}

int SharedQuery::Waiting() const {
  MutexLock lock(mu_);
  return (running_ ? running_->waiters : 0) + (next_ ? next_->waiters : 0);
}

CommandOutput SharedQuery::Get(const Context& ctx, const Runner& run) {
  if (ctx.Done()) return Abandoned(ctx.Err());
  std::shared_ptr<Flight> f;
  {
    MutexLock lock(mu_);
    if (running_ == nullptr) {
      f = std::make_shared<Flight>();
      f->run = run;
      ScheduleLocked(f);
    } else if (Clock::now() < running_->not_before) {
      // Scheduled but not started: its answer is fresh enough.
      f = running_;
    } else {
      if (next_ == nullptr) {
        next_ = std::make_shared<Flight>();
        next_->run = run;
      }
      f = next_;
    }
    ++f->waiters;
  }

  // Registered without the lock: the callback takes it, and runs at once when
  // the context has ended already.
  Context::Registration wake = ctx.OnCancel([this] {
    MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!f->done && !ctx.Done()) cv_.Wait(mu_);
  --f->waiters;
  if (f->done) return f->out;
  // Left before the answer: a run (or a run still to start) that nobody waits
  // for any more is not wanted.
  if (f->waiters == 0) {
    if (f == next_) next_ = nullptr;
    if (f == running_) f->cancel();
  }
  return Abandoned(ctx.Err());
}

}  // namespace qv::cups
