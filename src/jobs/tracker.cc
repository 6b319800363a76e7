#include "jobs/tracker.h"

#include <algorithm>
#include <optional>

namespace qv::jobs {

namespace {

constexpr char kLostTrack[] = "Lost track of the job in the local spooler: ";

}  // namespace

// One followed job. Its fields are read and written with the tracker's mu_
// held, except the constant ones; the entry is only ever destroyed without
// mu_ held, since dropping the registration waits for a callback that takes it.
struct Tracker::Entry {
  uint64_t id = 0;
  Context ctx;
  std::shared_ptr<JobHandle> job;
  std::string job_id, printer, handle;
  bool printing_reported = false;
  int failures = 0;
  Clock::time_point due;  // the earliest start of its next round
  bool in_round = false;  // the round under way asks for it
  Context::Registration on_end;
};

// The queries under way for the jobs in `ids`; `live` counts those still
// followed, and the round is stopped when none is.
struct Tracker::Round {
  Context ctx;
  CancelFunc cancel;
  std::vector<uint64_t> ids;
  std::vector<cups::SpooledJobRef> refs;
  size_t live = 0;
};

Tracker::Tracker(std::shared_ptr<cups::Spooler> spooler, std::shared_ptr<JobHost> host, FailFunc fail,
                 TrackerSettings settings)
    : spooler_(std::move(spooler)), host_(std::move(host)), fail_(std::move(fail)), settings_(std::move(settings)) {}

Tracker::~Tracker() {
  std::thread poller;
  std::vector<std::thread> enders;
  CancelFunc stop_round;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (round_) stop_round = round_->cancel;
    poller = std::move(poller_);
    enders = std::move(enders_);
  }
  cv_.NotifyAll();
  if (stop_round) stop_round();
  if (poller.joinable()) poller.join();
  for (std::thread& t : enders) t.join();
  // What no ender took, and the jobs still followed, which stay in the spooler.
  std::deque<std::shared_ptr<Entry>> ended;
  std::map<uint64_t, std::shared_ptr<Entry>> followed;
  {
    MutexLock lock(mu_);
    ended = std::move(ended_);
    followed = std::move(entries_);
  }
  for (const auto& e : ended) Finish(*e);
}

void Tracker::Track(const Context& job_ctx, std::shared_ptr<JobHandle> job, const std::string& job_id,
                    const std::string& printer, const std::string& spool_handle, bool printing_reported) {
  auto entry = std::make_shared<Entry>();
  entry->ctx = job_ctx;
  entry->job = job;
  entry->job_id = job_id;
  entry->printer = printer;
  entry->handle = spool_handle;
  entry->printing_reported = printing_reported;
  Error no_thread;
  {
    MutexLock lock(mu_);
    if (!poller_.joinable()) {
      Result<std::thread> t = settings_.start_thread([this] { Poll(); });
      if (t.ok()) {
        poller_ = *std::move(t);
      } else {
        no_thread = t.error();
      }
    }
    if (no_thread.ok()) {
      entry->id = ++next_id_;
      entry->due = Clock::now() + settings_.poll_period;
      entries_[entry->id] = entry;
    }
  }
  if (!no_thread.ok()) {
    fail_(job_ctx, *job, job_id, kSpoolError, kLostTrack + no_thread.text());
    return;
  }
  cv_.NotifyAll();
  // Registered without the lock: the callback takes it, and runs right here
  // when the context has ended already.
  Context::Registration on_end = job_ctx.OnCancel([this, id = entry->id] { End(id); });
  MutexLock lock(mu_);
  entry->on_end = std::move(on_end);
}

void Tracker::Poll() {
  for (;;) {
    std::shared_ptr<Entry> orphan;  // an ended job that no ender could take
    std::shared_ptr<Round> round;
    {
      MutexLock lock(mu_);
      while (!stopping_ && !orphan && !round) {
        if (enders_.empty() && !ended_.empty()) {
          orphan = std::move(ended_.front());
          ended_.pop_front();
        } else if (entries_.empty()) {
          cv_.Wait(mu_);
        } else {
          Clock::time_point due = Clock::time_point::max();
          for (const auto& [id, e] : entries_) due = std::min(due, e->due);
          Clock::time_point start = std::max(last_round_ + settings_.poll_period, due);
          Clock::time_point now = Clock::now();
          if (now < start) {
            cv_.WaitUntil(mu_, start);
            continue;
          }
          // Every job followed now joined before this moment, so the round's
          // answers are fresh for all of them.
          round = std::make_shared<Round>();
          std::tie(round->ctx, round->cancel) = WithCancel(Context::Background());
          for (const auto& [id, e] : entries_) {
            round->ids.push_back(id);
            round->refs.push_back({e->handle, e->printer});
            e->in_round = true;
            e->due = now + settings_.poll_period;
          }
          round->live = round->ids.size();
          last_round_ = now;
          round_ = round;
        }
      }
      if (stopping_ && !round && !orphan) return;
    }
    if (orphan) {
      Finish(*orphan);
      continue;
    }
    RunRound(round);
  }
}

void Tracker::RunRound(const std::shared_ptr<Round>& round) {
  std::vector<Result<cups::SpoolStatus>> answers = spooler_->Statuses(round->ctx, round->refs);
  round->cancel();
  std::vector<Outcome> outcomes;
  {
    MutexLock lock(mu_);
    round_ = nullptr;
    for (size_t i = 0; i < round->ids.size(); ++i) {
      auto it = entries_.find(round->ids[i]);
      if (it == entries_.end()) continue;  // ended meanwhile
      Entry& e = *it->second;
      e.in_round = false;
      const Result<cups::SpoolStatus>& answer =
          i < answers.size() ? answers[i] : Result<cups::SpoolStatus>(Error::New("no answer for the job"));
      if (!answer.ok()) {
        if (e.ctx.Done()) continue;  // ending: not a failure
        if (++e.failures >= settings_.failure_limit) {
          outcomes.push_back({it->second, std::nullopt, kLostTrack + answer.error().text()});
          entries_.erase(it);
        }
        continue;
      }
      e.failures = 0;
      switch (answer.value()) {
        case cups::SpoolStatus::kPrinting:
          if (!e.printing_reported) {
            e.printing_reported = true;
            outcomes.push_back({it->second, JobReport{.status = gateway::JobStatus::kPrinting}, ""});
          }
          break;
        case cups::SpoolStatus::kCompleted:
          outcomes.push_back({it->second,
                              JobReport{.status = gateway::JobStatus::kSucceeded, .completion_confidence = "spooler"},
                              ""});
          entries_.erase(it);
          break;
        case cups::SpoolStatus::kQueued:
          break;
      }
    }
  }
  for (const Outcome& o : outcomes) {
    if (o.report) {
      host_->Report(*o.entry->job, *o.report);
    } else {
      fail_(o.entry->ctx, *o.entry->job, o.entry->job_id, kSpoolError, o.failure);
    }
  }
}

void Tracker::End(uint64_t id) {
  CancelFunc stop_round;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    std::shared_ptr<Entry> e = std::move(it->second);
    entries_.erase(it);
    if (e->in_round && round_ != nullptr && --round_->live == 0) stop_round = round_->cancel;
    ended_.push_back(std::move(e));
    if (idle_enders_ == 0 && enders_.size() < kMaxEnders) AddEnderLocked();
  }
  cv_.NotifyAll();
  if (stop_round) stop_round();
}

bool Tracker::AddEnderLocked() {
  if (stopping_) return false;
  Result<std::thread> t = settings_.start_thread([this] { EndWork(); });
  if (!t.ok()) return false;  // the others, or the poller, take the work
  enders_.push_back(*std::move(t));
  return true;
}

void Tracker::EndWork() {
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      MutexLock lock(mu_);
      ++idle_enders_;
      while (ended_.empty() && !stopping_) cv_.Wait(mu_);
      --idle_enders_;
      if (ended_.empty()) return;
      e = std::move(ended_.front());
      ended_.pop_front();
    }
    Finish(*e);
  }
}

void Tracker::Finish(const Entry& e) {
  // A stopping host leaves the job to the spooler and follows it again after its restart.
  if (!host_->Withdrawn(*e.job)) return;
  // Withdrawn by the service: take the job out of the spooler, on a context of its own.
  auto [cancel_ctx, release] = WithTimeout(Context::Background(), settings_.cancel_limit);
  if (Error err = spooler_->Cancel(cancel_ctx, e.handle); !err.ok()) {
    host_->logger().Warn("cancel spooled job", {{"job_id", e.job_id}, {"error", err}});
  }
  release();
}

}  // namespace qv::jobs
