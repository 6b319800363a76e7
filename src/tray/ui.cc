/*
 * Drives the tray. Run hands its thread to the menu bar, whose ready step builds the menu, starts
 * the agent if one is given and starts the loop thread. The agent, update check, enrollment
 * waiter, click handler and context end only post into the shared TrayEvents mailbox. The menu and
 * the Ui's state are therefore changed first by the ready step and afterwards by the loop thread.
 * The loop ends by quitting the menu bar; Run then cancels the context, joins every thread and
 * stops the agent's jobs.
 */
#include "tray/ui.h"

#include <array>

#include "tray/icons.h"
#include "tray/status_text.h"

namespace qv::tray {

namespace {

constexpr char kEnrollTooltip[] = "Open the enrollment page in your browser";
constexpr char kUpdateTooltip[] = "Check the downloads bucket for a newer agent";
constexpr char kLoginTooltip[] = "Run the agent when you sign in";
constexpr char kQuitTooltip[] = "Stop the agent and remove the icon";

// The three icons in the menu bar's form, made once.
const MenuBarImage& ImageFor(IconState state) {
  // Built on first use and kept for the process, so Refresh can set the icon repeatedly without
  // converting pixels again. The array is indexed by the state's integer value.
  static const std::array<MenuBarImage, 3> kImages = [] {
    std::array<MenuBarImage, 3> images;
    for (IconState s : {IconState::kOffline, IconState::kOnline, IconState::kPrinting}) {
      const Icon& icon = IconSet::Get()[s];
      images[static_cast<int>(s)] = {.png = icon.png,
                                     .width = Canvas::kSize,
                                     .height = Canvas::kSize,
                                     .argb32 = Argb32(icon.pixels),
                                     .template_image = true};
    }
    return images;
  }();
  return kImages[static_cast<int>(state)];
}

// Combines several lambdas into one visitor, so std::visit can select the handler by event type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide that lets Overloaded{...} be written without naming the lambda types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string UpdateTitle(const std::string& version, bool newer) {
  // For example, version "1.2" with newer set gives "Update available (1.2)" followed by the
  // download suffix.
  if (newer) return "Update available (" + version + ") \u2014 download";
  return "Up to date (" + version + ")";
}

Ui::Ui(UiOptions options, MenuBar& menu_bar) : options_(std::move(options)), menu_bar_(menu_bar) {}

Ui::~Ui() {
  // Run joins every thread; a Ui that never ran has none.
  for (std::thread* t : {&loop_thread_, &agent_thread_, &check_thread_, &enroll_thread_}) {
    if (t->joinable()) t->join();
  }
}

Error Ui::Run(const Context& ctx) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // The lambdas hold the mailbox through this shared_ptr, not through the Ui.
  std::shared_ptr<TrayEvents> events = events_;
  // Ending the context, whether from outside or through cancel_, wakes the loop with an
  // EndedEvent. The registration lives until Run returns.
  Context::Registration on_end = ctx_.OnCancel([events] { events->PostEnded(); });
  menu_bar_.SetClickHandler([events](MenuItemId item) { events->PostClick(item); });

  // Blocks until Shutdown calls Quit. If setup fails, Ready never runs and no thread has been
  // started.
  Error failed = menu_bar_.Run([this] { Ready(); });
  // Cancelling stops the agent's Run, an update check in flight and the enrollment waiter, so the
  // joins below can finish.
  cancel_();
  // The loop ends at the end of the context; the agent and a check in
  // flight stop promptly once it has ended.
  for (std::thread* t : {&loop_thread_, &agent_thread_, &check_thread_, &enroll_thread_}) {
    if (t->joinable()) t->join();
  }
  // Jobs in flight end with the tray: their tools stopped, their staged files
  // removed and the journal written, within the agent's stop limit.
  if (running_ && !running_->agent->StopJobs()) {
    running_->agent->logger().Warn("stopped with jobs still running", {});
  }
  // A menu bar failure takes precedence over the agent's stop error.
  if (!failed.ok()) return failed;
  return stop_err_;
}

void Ui::Ready() {
  has_agent_ = options_.agent.has_value();
  menu_bar_.SetTooltip("Quorvane Agent " + options_.version);
  menu_bar_.SetIcon(ImageFor(IconState::kOffline));

  // Both status lines are disabled, so Clicked drops any click on them.
  line1_ = menu_bar_.AddItem("", "");
  menu_bar_.SetEnabled(line1_, false);
  line2_ = menu_bar_.AddItem("", "");
  menu_bar_.SetEnabled(line2_, false);
  if (std::string hint = options_.login.InstallHint(); !hint.empty()) {
    MenuItemId hint_item = menu_bar_.AddItem(hint, "");
    menu_bar_.SetEnabled(hint_item, false);
  }
  menu_bar_.AddSeparator();
  enroll_item_ = menu_bar_.AddItem(kEnrollTitle, kEnrollTooltip);
  // The enroll item stays in the menu but is hidden when there is already an agent or no enroller.
  if (has_agent_ || !options_.enroller) menu_bar_.SetVisible(enroll_item_, false);
  update_item_ = menu_bar_.AddItem(kCheckTitle, kUpdateTooltip);
  if (!options_.updates) menu_bar_.SetVisible(update_item_, false);
  dashboard_item_ = menu_bar_.AddItem(kDashboardTitle, options_.dashboard_url);
  // The check mark starts from the current start-at-login setting.
  login_item_ = menu_bar_.AddCheckItem(kLoginTitle, kLoginTooltip, options_.login.StartAtLogin());
  menu_bar_.AddSeparator();
  quit_item_ = menu_bar_.AddItem(kQuitTitle, kQuitTooltip);

  if (has_agent_) StartAgent(*options_.agent);
  // Started last, so the loop only sees ids that have all been assigned.
  loop_thread_ = std::thread([this] { Loop(); });
}

void Ui::StartAgent(TrayAgent agent) {
  std::shared_ptr<TrayEvents> events = events_;
  agent.agent->SetStatusListener([events](const agent::Status& status) { events->PostStatus(status); });
  // A copy is kept so Run can stop its jobs after the threads are joined.
  running_ = agent;
  // The thread holds its own copies of the agent, the context and the mailbox. Its only output is
  // the exit event.
  agent_thread_ = std::thread([agent = agent.agent, ctx = ctx_, events] { events->PostAgentExit(agent->Run(ctx)); });
}

void Ui::Loop() {
  const UiSettings& settings = options_.settings;
  Refresh();
  // For example, with a 30-second refresh interval and a 6-hour update interval, the first wait
  // ends 30 seconds from now.
  Clock::time_point next_refresh = Clock::now() + settings.refresh_interval;
  Clock::time_point next_update = Clock::now() + settings.update_interval;
  StartUpdateCheck(false);

  while (true) {
    Clock::time_point now = Clock::now();
    if (now >= next_refresh) {
      next_refresh = now + settings.refresh_interval;
      Refresh();
    }
    if (now >= next_update) {
      next_update = now + settings.update_interval;
      StartUpdateCheck(false);
    }
    // Restores the plain check title once a user-started check's result has been shown long
    // enough.
    if (reset_at_ && now >= *reset_at_) {
      reset_at_.reset();
      menu_bar_.SetTitle(update_item_, kCheckTitle);
    }
    Clock::time_point deadline = std::min(next_refresh, next_update);
    if (reset_at_) deadline = std::min(deadline, *reset_at_);

    // Returns nullopt when the deadline passes, and the loop then re-checks its timers.
    std::optional<TrayEvent> event = events_->Next(deadline);
    if (event && Handle(*event)) return;
  }
}

bool Ui::Handle(TrayEvent& event) {
  return std::visit(Overloaded{
                        [this](StatusEvent& e) {
                          status_ = e.status;
                          Refresh();
                          return false;
                        },
                        [this](AgentExitEvent& e) {
                          // The exit was caused by the context ending, so the tray closes as well.
                          if (ctx_.Done()) {
                            Shutdown();
                            return true;
                          }
                          // The agent is not restarted: its two ways of ending by itself
                          // need the user (re-enroll, or stop the other agent).
                          stop_err_ = std::move(e.err);
                          stopped_ = true;
                          status_.connected = false;
                          Refresh();
                          return false;
                        },
                        [this](CheckEvent& e) {
                          HandleCheck(std::move(e));
                          return false;
                        },
                        [this](EnrolledEvent& e) {
                          waiting_enrollment_ = false;
                          // Enrollment is complete, so the enroller is stopped and the enroll item
                          // hidden.
                          options_.enroller->Stop();
                          menu_bar_.SetVisible(enroll_item_, false);
                          if (!has_agent_) {
                            has_agent_ = true;
                            // Guarded by has_agent_, so agent_thread_ is assigned at most once.
                            StartAgent(options_.new_agent(e.config));
                          }
                          Refresh();
                          return false;
                        },
                        [this](ClickEvent& e) { return HandleClick(e.item); },
                        [this](EndedEvent&) {
                          Shutdown();
                          return true;
                        },
                    },
                    event);
}

bool Ui::HandleClick(MenuItemId item) {
  if (item == quit_item_) {
    // Cancelling first makes the agent and any check stop before Run joins them.
    cancel_();
    Shutdown();
    return true;
  }
  if (item == enroll_item_) {
    // Once an agent exists the page has nothing more to do.
    if (has_agent_ || !options_.enroller) return false;
    // Started again on every click. A failure is ignored and the browser is not opened.
    Result<std::string> url = options_.enroller->Start(ctx_);
    if (!url.ok()) return false;
    if (!waiting_enrollment_) {
      waiting_enrollment_ = true;
      // Assigning to a joinable std::thread terminates the program, so any earlier waiter is
      // joined first.
      if (enroll_thread_.joinable()) enroll_thread_.join();
      enroll_thread_ = std::thread([done = options_.enroller->Done(), ctx = ctx_, events = events_] {
        if (std::optional<api::Config> config = done->Take(ctx)) events->PostEnrolled(std::move(*config));
      });
    }
    options_.open_browser(*url);
  } else if (item == login_item_) {
    // Toggles from the shown state. The check mark changes only when the setting was actually
    // saved.
    bool on = !menu_bar_.IsChecked(login_item_);
    if (options_.login.SetStartAtLogin(on).ok()) menu_bar_.SetChecked(login_item_, on);
  } else if (item == update_item_) {
    // Once a newer release is known, the item opens its download page instead of checking again.
    if (available_) {
      options_.open_browser(available_->url);
    } else {
      StartUpdateCheck(true);
    }
  } else if (item == dashboard_item_) {
    options_.open_browser(options_.dashboard_url);
  }
  return false;
}

void Ui::Refresh() {
  StatusTexts lines = StatusLines(status_, options_.device_name, has_agent_, std::chrono::system_clock::now());
  if (stopped_) lines.line1 = stop_err_.ok() ? "Agent stopped \u2014 see log" : "Stopped: " + stop_err_.text();
  menu_bar_.SetTitle(line1_, lines.line1);
  menu_bar_.SetTitle(line2_, lines.line2);
  menu_bar_.SetIcon(ImageFor(IconFor(status_, has_agent_ && !stopped_)));
}

void Ui::StartUpdateCheck(bool by_user) {
  // At most one check runs at a time; checking_ is cleared only in HandleCheck.
  if (!options_.updates || checking_) return;
  checking_ = true;
  if (by_user) {
    menu_bar_.SetTitle(update_item_, kCheckingTitle);
    // A pending title reset would otherwise overwrite the checking title.
    reset_at_.reset();
  }
  // The previous check has delivered its result, so its thread is ending.
  if (check_thread_.joinable()) check_thread_.join();
  // The thread works only on copies it captures and reports through the mailbox, never touching
  // the Ui.
  check_thread_ = std::thread([checker = options_.updates, ctx = ctx_, events = events_, by_user] {
    Result<update::Release> got = checker->Check(ctx);
    CheckEvent result{.by_user = by_user};
    if (got.ok()) {
      result.release = std::move(*got);
    } else {
      result.err = std::move(got).error();
    }
    events->PostCheck(std::move(result));
  });
}

void Ui::HandleCheck(CheckEvent result) {
  checking_ = false;
  if (!result.err.ok()) {
    // Failed automatic checks leave the title as it was.
    if (result.by_user) {
      menu_bar_.SetTitle(update_item_, kCheckFailedTitle);
      reset_at_ = Clock::now() + options_.settings.title_reset;
    }
    return;
  }
  // A newer release keeps its title with no reset timer, and is stored for the next click.
  if (update::Newer(options_.version, result.release->version)) {
    reset_at_.reset();
    menu_bar_.SetTitle(update_item_, UpdateTitle(result.release->version, true));
    available_ = std::move(result.release);
    return;
  }
  if (result.by_user) {
    menu_bar_.SetTitle(update_item_, UpdateTitle(options_.version, false));
    reset_at_ = Clock::now() + options_.settings.title_reset;
  } else {
    menu_bar_.SetTitle(update_item_, kCheckTitle);
  }
  // No newer release, so clicking the item starts a fresh check again.
  available_.reset();
}

// Quitting makes the menu bar's Run return, which lets Ui::Run carry on with its cleanup.
void Ui::Shutdown() { menu_bar_.Quit(); }

}  // namespace qv::tray
