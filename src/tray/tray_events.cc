/*
 * A mailbox with one slot each for status, agent exit, check result and enrollment, where a new
 * post replaces an unread one. Clicks queue instead, up to kMaxPendingClicks. Every post notifies
 * cv_. Next takes one event at a time in a fixed priority: ended, agent exit, status, check,
 * enrolled, then the oldest click.
 */
#include "tray/tray_events.h"

namespace qv::tray {

void TrayEvents::PostStatus(const agent::Status& status) {
  MutexLock lock(mu_);
  status_ = StatusEvent{status};
  cv_.NotifyAll();
}

void TrayEvents::PostAgentExit(Error err) {
  MutexLock lock(mu_);
  agent_exit_ = AgentExitEvent{std::move(err)};
  cv_.NotifyAll();
}

void TrayEvents::PostCheck(CheckEvent result) {
  MutexLock lock(mu_);
  check_ = std::move(result);
  cv_.NotifyAll();
}

void TrayEvents::PostEnrolled(api::Config config) {
  MutexLock lock(mu_);
  enrolled_ = EnrolledEvent{std::move(config)};
  cv_.NotifyAll();
}

void TrayEvents::PostClick(MenuItemId item) {
  MutexLock lock(mu_);
  // With 16 clicks already waiting, the 17th is dropped without a notify.
  if (clicks_.size() >= kMaxPendingClicks) return;
  clicks_.push_back({item});
  cv_.NotifyAll();
}

void TrayEvents::PostEnded() {
  MutexLock lock(mu_);
  ended_ = true;
  cv_.NotifyAll();
}

std::optional<TrayEvent> TrayEvents::TakeLocked() {
  // ended_ is never cleared, so once posted every later Next returns EndedEvent again.
  if (ended_) return EndedEvent{};
  auto take = [](auto& slot) -> std::optional<TrayEvent> {
    if (!slot) return std::nullopt;
    TrayEvent event = std::move(*slot);
    slot.reset();
    return event;
  };
  if (auto e = take(agent_exit_)) return e;
  if (auto e = take(status_)) return e;
  if (auto e = take(check_)) return e;
  if (auto e = take(enrolled_)) return e;
  if (!clicks_.empty()) {
    ClickEvent click = clicks_.front();
    clicks_.pop_front();
    return click;
  }
  return std::nullopt;
}

std::optional<TrayEvent> TrayEvents::Next(Clock::time_point deadline) {
  MutexLock lock(mu_);
  while (true) {
    if (std::optional<TrayEvent> event = TakeLocked()) return event;
    // Pending events are taken before the deadline is checked, so a deadline already past still
    // delivers them. The loop also absorbs spurious wakeups.
    if (Clock::now() >= deadline) return std::nullopt;
    cv_.WaitUntil(mu_, deadline);
  }
}

}  // namespace qv::tray
