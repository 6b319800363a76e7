// What reaches the tray's event loop from other threads, in one mailbox: the
// agent's status (the newest snapshot replaces an unread one, so the agent
// never waits for the tray), the agent's exit, an update check's result, a
// finished enrollment, menu clicks and the end of the tray's context.
//
// Posted from any thread without blocking; read by the event loop alone.
#pragma once

#include <deque>
#include <optional>
#include <variant>

#include "agent/agent.h"
#include "api/config.h"
#include "base/context.h"
#include "base/mutex.h"
#include "tray/menu_bar.h"
#include "update/checker.h"

namespace qv::tray {

struct StatusEvent {
  agent::Status status;
};
struct AgentExitEvent {
  Error err;  // ok when the agent's Run returned none
};
struct CheckEvent {
  std::optional<update::Release> release;  // exactly one of release and err
  Error err;
  bool by_user = false;
};
struct EnrolledEvent {
  api::Config config;
};
struct ClickEvent {
  MenuItemId item = 0;
};
struct EndedEvent {};

using TrayEvent = std::variant<StatusEvent, AgentExitEvent, CheckEvent, EnrolledEvent, ClickEvent, EndedEvent>;

class TrayEvents {
 public:
  // Clicks waiting beyond this many are dropped, as a busy menu drops them.
  static constexpr size_t kMaxPendingClicks = 16;

  void PostStatus(const agent::Status& status) LOCKS_EXCLUDED(mu_);
  void PostAgentExit(Error err) LOCKS_EXCLUDED(mu_);
  void PostCheck(CheckEvent result) LOCKS_EXCLUDED(mu_);
  void PostEnrolled(api::Config config) LOCKS_EXCLUDED(mu_);
  void PostClick(MenuItemId item) LOCKS_EXCLUDED(mu_);
  void PostEnded() LOCKS_EXCLUDED(mu_);

  // The next event, or nullopt once `deadline` has passed with none. The end
  // comes first; clicks come in the order they were made.
  std::optional<TrayEvent> Next(Clock::time_point deadline) LOCKS_EXCLUDED(mu_);

 private:
  std::optional<TrayEvent> TakeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  CondVar cv_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<StatusEvent> status_ GUARDED_BY(mu_);
  std::optional<AgentExitEvent> agent_exit_ GUARDED_BY(mu_);
  std::optional<CheckEvent> check_ GUARDED_BY(mu_);
  std::optional<EnrolledEvent> enrolled_ GUARDED_BY(mu_);
  std::deque<ClickEvent> clicks_ GUARDED_BY(mu_);
};

}  // namespace qv::tray
