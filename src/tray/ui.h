// The desktop face of the agent: a menu-bar icon with a fixed menu, driven by
// one event loop that alone owns the tray's state. It runs the agent and
// mirrors its status in two menu lines and the icon, offers the local
// enrollment page while the computer is not enrolled (and starts an agent
// once an enrollment completes), checks for updates, opens the dashboard and
// switches start at login.
//
// Threads: Run holds the caller's (main) thread in the menu bar's loop; the
// ready step runs on the menu bar's thread, the event loop, the agent's Run,
// an update check and the wait for an enrollment each on a thread that this
// object starts and joins before Run returns. Everything reaches the loop
// through a TrayEvents mailbox, so the loop's state needs no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "api/config.h"
#include "base/context.h"
#include "base/error.h"
#include "tray/enroller.h"
#include "tray/login_item.h"
#include "tray/menu_bar.h"
#include "tray/tray_events.h"
#include "update/checker.h"

namespace qv::tray {

inline constexpr char kEnrollTitle[] = "Enroll this device\u2026";
inline constexpr char kCheckTitle[] = "Check for updates\u2026";
inline constexpr char kCheckingTitle[] = "Checking for updates\u2026";
inline constexpr char kCheckFailedTitle[] = "Update check failed \u2014 try again";
inline constexpr char kDashboardTitle[] = "Open dashboard";
inline constexpr char kLoginTitle[] = "Start at login";
inline constexpr char kQuitTitle[] = "Quit";

// "Update available (VERSION) — download" or "Up to date (VERSION)".
std::string UpdateTitle(const std::string& version, bool newer);

struct UiSettings {
  // Redraws the status lines, so that the age of the last job stays current.
  Duration refresh_interval = std::chrono::seconds(30);
  // Checks for a newer release, also once at start.
  Duration update_interval = std::chrono::hours(6);
  // How long "Up to date" or a failed check's title stays on the update item.
  Duration title_reset = std::chrono::seconds(8);
};

// An agent and what must live as long as it does (its job runner, which the
// agent reaches only weakly).
struct TrayAgent {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<void> companion;
};

// Builds a new, not yet running agent for a freshly enrolled configuration.
using AgentFactory = std::function<TrayAgent(const api::Config&)>;

struct UiOptions {
  std::string version;        // shown in the tooltip, compared by the update check
  std::string device_name;    // the host name, shown in status line 1
  std::string dashboard_url;  // opened by "Open dashboard"
  // Exactly one of these two: an agent when the computer is enrolled, an
  // enrollment page otherwise (or neither, when there is no page to offer).
  std::optional<TrayAgent> agent;
  std::shared_ptr<Enroller> enroller;
  AgentFactory new_agent;
  std::shared_ptr<const update::Checker> updates;  // null hides the update item
  LoginItem login;
  std::function<void(const std::string&)> open_browser = OpenBrowser;
  UiSettings settings;
};

class Ui {
 public:
  Ui(UiOptions options, MenuBar& menu_bar);
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // Shows the menu and runs until "Quit" or the end of `ctx`. Returns the
  // error the agent stopped with by itself while the tray ran, or none; or
  // the menu bar's failure to start. Call once, on the main thread.
  Error Run(const Context& ctx);

 private:
  void Ready();
  void StartAgent(TrayAgent agent);
  void Loop();
  // True when the loop should end.
  bool Handle(TrayEvent& event);
  bool HandleClick(MenuItemId item);
  void Refresh();
  void StartUpdateCheck(bool by_user);
  void HandleCheck(CheckEvent result);
  void Shutdown();

  UiOptions options_;
  MenuBar& menu_bar_;
  const std::shared_ptr<TrayEvents> events_ = std::make_shared<TrayEvents>();
  Context ctx_;  // the tray's own, derived in Run
  CancelFunc cancel_;

  // Menu items, made by the ready step.
  MenuItemId line1_ = 0;
  MenuItemId line2_ = 0;
  MenuItemId enroll_item_ = 0;
  MenuItemId update_item_ = 0;
  MenuItemId dashboard_item_ = 0;
  MenuItemId login_item_ = 0;
  MenuItemId quit_item_ = 0;

  // The loop's state: set up by the ready step, then the loop's alone.
  bool has_agent_ = false;
  bool stopped_ = false;
  Error stop_err_;
  agent::Status status_;
  bool checking_ = false;
  std::optional<update::Release> available_;
  std::optional<Clock::time_point> reset_at_;
  bool waiting_enrollment_ = false;
  std::optional<TrayAgent> running_;

  // Started by the ready step or the loop; joined by Run.
  std::thread loop_thread_;
  std::thread agent_thread_;
  std::thread check_thread_;
  std::thread enroll_thread_;
};

}  // namespace qv::tray
