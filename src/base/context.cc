#include "base/context.h"

#include <map>
#include <stop_token>
#include <thread>

#include "base/mutex.h"

namespace qv {

const Error& ErrCanceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

// Shared by every copy of one context and by its children's links; any
// thread may end it, wait on it or register callbacks with it.
class Context::State {
 public:
  explicit State(std::optional<Clock::time_point> deadline) : deadline(deadline) {}

  // Ends the context with `err`, then runs its callbacks on this thread;
  // later calls do nothing.
  void Cancel(const Error& err) LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(mu_);
      if (!err_.ok()) return;
      err_ = err;
    }
    cv_.NotifyAll();
    stop_.request_stop();
  }

  Error Err() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    return err_;
  }

  // True when the context ended before `t` (or ever, without `t`).
  bool WaitUntil(std::optional<Clock::time_point> t) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    while (err_.ok()) {
      if (!t) {
        cv_.Wait(mu_);
      } else if (!cv_.WaitUntil(mu_, *t)) {
        return !err_.ok();
      }
    }
    return true;
  }

  std::stop_token Token() const { return stop_.get_token(); }

  // Ends this context when `parent` ends. Called once, before the state is
  // shared; the link goes with the state, which unregisters it.
  void LinkTo(const std::shared_ptr<State>& parent, std::weak_ptr<State> self) {
    State* from = parent.get();  // alive while its callbacks run
    parent_link_.emplace(parent->Token(), [self = std::move(self), from] {
      if (auto s = self.lock()) s->Cancel(from->Err());
    });
  }

  const std::optional<Clock::time_point> deadline;

 private:
  Mutex mu_;
  CondVar cv_;
  Error err_ GUARDED_BY(mu_);
  // Runs the OnCancel callbacks exactly once; set after err_, so they see it.
  std::stop_source stop_;
  // Last, so it is unregistered from the parent before anything else goes.
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
};

namespace {

// One thread for all deadlines: it ends each context when its time comes.
// Called from WithDeadline on any thread. Its thread serves the whole process
// and is never joined: a context with a deadline may still be made by a
// thread that outlives main, so neither the timer nor its thread may go.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point t, std::weak_ptr<Context::State> state) LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(mu_);
      if (!started_) {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      }
      pending_.emplace(t, std::move(state));
    }
    cv_.NotifyOne();
  }

 private:
  void Loop() LOCKS_EXCLUDED(mu_) {
    for (;;) {
      std::weak_ptr<Context::State> due = NextDue();
      if (auto state = due.lock()) state->Cancel(ErrDeadlineExceeded());
    }
  }

  // Blocks until the earliest pending deadline has passed and hands it out.
  std::weak_ptr<Context::State> NextDue() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = pending_.begin();
      if (Clock::now() < first->first) {
        cv_.WaitUntil(mu_, first->first);
        continue;
      }
      std::weak_ptr<Context::State> due = std::move(first->second);
      pending_.erase(first);
      return due;
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> pending_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<Context::State> MakeChildState(const std::shared_ptr<Context::State>& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>(deadline);
  if (parent) child->LinkTo(parent, child);
  return child;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return state_ && !state_->Err().ok(); }

Error Context::Err() const { return state_ ? state_->Err() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

void Context::Wait() const {
  if (!state_) {
    // Background never ends; blocking forever is what was asked for.
    Mutex mu;
    CondVar cv;
    MutexLock lock(mu);
    for (;;) cv.Wait(mu);
  }
  state_->WaitUntil(std::nullopt);
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return state_->WaitUntil(t);
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return Registration();
  // Runs `fn` right here when the context has ended already.
  return Registration(std::make_unique<Registration::Callback>(state_->Token(), std::move(fn)));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = MakeChildState(parent.state_, parent.Deadline());
  std::weak_ptr<Context::State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto state = MakeChildState(parent.state_, deadline);
  if (Clock::now() >= deadline) {
    state->Cancel(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, state);
  }
  std::weak_ptr<Context::State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace qv
