#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

const Error& ErrCanceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

class Context::State {
 public:
  explicit State(std::optional<Clock::time_point> deadline) : deadline(deadline) {}

  ~State() {
    if (parent_) parent_->Unregister(parent_registration_);
  }

  // Ends the context with `err` and runs the callbacks; later calls do nothing.
  void Cancel(const Error& err) {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (!err_.ok()) return;
      err_ = err;
      callbacks.swap(callbacks_);
      firing_ = true;
      firing_thread_ = std::this_thread::get_id();
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
    {
      std::lock_guard lock(mu_);
      firing_ = false;
    }
    cv_.notify_all();
    if (parent_) parent_->Unregister(parent_registration_);
  }

  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  bool WaitUntil(std::optional<Clock::time_point> t) {
    std::unique_lock lock(mu_);
    auto done = [this] { return !err_.ok(); };
    if (!t) {
      cv_.wait(lock, done);
      return true;
    }
    return cv_.wait_until(lock, *t, done);
  }

  // Returns 0 when the context has ended already (the caller runs fn itself).
  uint64_t Register(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!err_.ok()) return 0;
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    // Taken already: wait until it has run, unless we are inside it.
    if (firing_ && firing_thread_ != std::this_thread::get_id()) {
      cv_.wait(lock, [this] { return !firing_; });
    }
  }

  void AttachTo(std::shared_ptr<State> parent, uint64_t registration) {
    parent_ = std::move(parent);
    parent_registration_ = registration;
  }

  const std::optional<Clock::time_point> deadline;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;                                            // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  uint64_t next_id_ = 0;                                 // guarded by mu_
  bool firing_ = false;                                  // guarded by mu_
  std::thread::id firing_thread_;                        // guarded by mu_
  std::shared_ptr<State> parent_;                        // set once, before the state is shared
  uint64_t parent_registration_ = 0;
};

namespace {

// One thread for all deadlines: it ends each context when its time comes.
// Called from WithDeadline on any thread; the thread itself lives as long as
// the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: its thread outlives main
    return *timer;
  }

  void Add(Clock::time_point t, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      }
      pending_.emplace(t, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> pending_;  // guarded by mu_
  bool started_ = false;                                                     // guarded by mu_
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>(deadline);
  if (parent) {
    std::weak_ptr<Context::State> weak = child;
    Context::State* from = parent.get();  // alive while its callbacks run
    uint64_t id = parent->Register([weak, from] {
      if (auto c = weak.lock()) c->Cancel(from->Err());
    });
    if (id == 0) {
      child->Cancel(parent->Err());
    } else {
      child->AttachTo(parent, id);
    }
  }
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
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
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
  uint64_t id = state_->Register(fn);
  if (id == 0) {
    fn();
    return Registration();
  }
  return Registration(state_, id);
}

Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (state_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewChild(parent.state_, parent.Deadline());
  std::weak_ptr<Context::State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto state = NewChild(parent.state_, deadline);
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
