// Cancellation for everything that may block.
//
// A Context is a cheap, copyable handle on shared state. It ends when its
// cancel function is called, when its deadline passes or when its parent
// ends, whichever comes first; it never ends otherwise. Blocking operations
// take one first and stop promptly when it ends: waits wake at once, and
// OnCancel callbacks abort sockets, child processes or transfers.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace qv {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The error of a context cancelled through its cancel function (or a parent's).
const Error& ErrCanceled();
// The error of a context whose deadline passed.
const Error& ErrDeadlineExceeded();

class Context {
 public:
  class State;

  // Unregisters an OnCancel callback when destroyed. Once the destructor has
  // returned, the callback is not running and will never run (unless the
  // destructor runs inside the callback itself).
  class Registration {
   public:
    Registration() = default;

   private:
    friend class Context;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit Registration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
    std::unique_ptr<Callback> callback_;
  };

  // The root context: never cancelled, no deadline.
  static Context Background();
  // Same as Background().
  Context() = default;

  bool Done() const;
  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends, on the thread that ends it (or
  // right here when it has ended already). Keep `fn` short and non-blocking.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // null for Background
};

using CancelFunc = std::function<void()>;

// A child that also ends when its cancel function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or at the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Runs a function when the scope ends, e.g. a cancel function.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace qv
