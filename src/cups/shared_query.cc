#include "cups/shared_query.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/strings.h"

namespace qv::cups {

namespace {

// The runner's error form, for a caller that stopped waiting.
CommandOutput Abandoned(const std::string& name, const std::vector<std::string>& args, const Error& cause) {
  return CommandOutput{"", Error::WithCause(name + " " + Join(args, " ") + ": " + cause.text() + ": ", cause)};
}

}  // namespace

SharedQuery::SharedQuery(std::string name, std::vector<std::string> args, Duration spacing)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->args = std::move(args);
  state_->spacing = spacing;
}

void SharedQuery::StartLocked(const std::shared_ptr<State>& state, const std::shared_ptr<Flight>& f) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  f->ctx = std::make_shared<Context>(ctx);
  f->cancel = cancel;
  f->not_before = std::max(Clock::now(), state->last_start + state->spacing);
  state->last_start = f->not_before;
  try {
    std::thread([state, f] {
      // Ends early when nobody waits any more; then nothing is started.
      if (f->ctx->WaitUntil(f->not_before)) {
        Finish(state, f, Abandoned(state->name, state->args, f->ctx->Err()));
      } else {
        Finish(state, f, f->run(*f->ctx, state->name, state->args));
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: this run fails for everyone waiting on it.
    f->out = Abandoned(state->name, state->args, Error::New(std::string("start query: ") + e.what()));
    f->done = true;
    state->running = nullptr;
  }
}

void SharedQuery::Finish(const std::shared_ptr<State>& state, const std::shared_ptr<Flight>& f, CommandOutput out) {
  // Release the run's context while a caller still waits: nothing of this
  // thread may be left to do once the last caller has its answer and the
  // process is free to end.
  f->cancel();
  {
    std::lock_guard lock(state->mu);
    f->out = std::move(out);
    f->done = true;
    state->running = nullptr;
    std::shared_ptr<Flight> next = std::move(state->next);
    state->next = nullptr;
    if (next != nullptr && next->waiters > 0) {
      state->running = next;
      StartLocked(state, next);
    }
  }
  state->cv.notify_all();
}

int SharedQuery::Waiting() const {
  std::lock_guard lock(state_->mu);
  return (state_->running ? state_->running->waiters : 0) + (state_->next ? state_->next->waiters : 0);
}

CommandOutput SharedQuery::Get(const Context& ctx, const Runner& run) {
  std::shared_ptr<State> state = state_;
  if (ctx.Done()) return Abandoned(state->name, state->args, ctx.Err());
  std::shared_ptr<Flight> f;
  std::unique_lock lock(state->mu);
  if (state->running == nullptr) {
    f = std::make_shared<Flight>();
    f->run = run;
    state->running = f;
    ++f->waiters;
    StartLocked(state, f);
  } else if (Clock::now() < state->running->not_before) {
    // Scheduled but not started: its answer is fresh enough.
    f = state->running;
    ++f->waiters;
  } else {
    if (state->next == nullptr) {
      state->next = std::make_shared<Flight>();
      state->next->run = run;
    }
    f = state->next;
    ++f->waiters;
  }
  lock.unlock();

  Context::Registration wake = ctx.OnCancel([state] {
    std::lock_guard l(state->mu);
    state->cv.notify_all();
  });
  lock.lock();
  state->cv.wait(lock, [&] { return f->done || ctx.Done(); });
  --f->waiters;
  CommandOutput answer;
  if (f->done) {
    answer = f->out;
  } else {
    // Left before the answer: a run (or a run still to start) that nobody
    // waits for any more is not wanted.
    if (f->waiters == 0) {
      if (f == state->next) state->next = nullptr;
      if (f == state->running) f->cancel();
    }
    answer = Abandoned(state->name, state->args, ctx.Err());
  }
  // Unlocked before `wake` goes: its callback takes the lock.
  lock.unlock();
  return answer;
}

}  // namespace qv::cups
