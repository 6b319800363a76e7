/*
 * Tests the tray's Ui against a development service and an in-memory menu bar, and tests the
 * TrayEvents mailbox on its own. Each UiTest starts the service and points HOME and
 * XDG_CONFIG_HOME at a temporary folder. It builds a Ui from Options() plus whatever the test
 * adds, runs Run on a thread of its own and waits until the menu bar reports running. The tests
 * observe the tray only through the bar's items, title histories and icon, the browser log and the
 * service's request log. They poll with Eventually because the loop updates these asynchronously.
 * TearDown cancels the shared context, so a test that never clicks Quit still ends.
 */
#include "tray/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api/client.h"
#include "api/http.h"
#include "devservice/devservice.h"
#include "jobs/runner.h"
#include "testing/agent_support.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "tray/icons.h"
#include "tray/login_item_testing.h"
#include "tray/memory_menu_bar.h"

namespace qv::tray {
namespace {

using devservice::DevService;
using devservice::Script;
using ::qv::test::Eventually;
using ::qv::test::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

constexpr char kVersion[] = "v0.1.10";
constexpr char kHost[] = "printhost";
constexpr char kDashboard[] = "https://dashboard.example/devices";
constexpr char kRecordPath[] = "/qvagent-latest-macos.json";
// Upper bound for each Eventually wait that depends on the network or another thread.
constexpr auto kLimit = 20s;

std::string Record(const std::string& version) {
  return R"({"version":")" + version + R"(","url":"https://dl.example/qvagent-)" + version + R"(.pkg"})";
}

// What "opening a browser" was asked to open, from the loop's thread.
class BrowserLog {
 public:
  // Called through open_browser from the Ui's loop thread while the test thread reads, hence the
  // lock.
  void Open(const std::string& url) {
    MutexLock lock(mu_);
    urls_.push_back(url);
  }
  // Returns a copy, so callers inspect it without holding the lock.
  std::vector<std::string> Urls() const {
    MutexLock lock(mu_);
    return urls_;
  }
  // Polls with Eventually's default limit until `url` is among those opened.
  bool Opened(const std::string& url) const {
    return Eventually([&] {
      std::vector<std::string> urls = Urls();
      return std::find(urls.begin(), urls.end(), url) != urls.end();
    });
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> urls_ GUARDED_BY(mu_);
};

// Keeps every job printing until the test lets them finish, so that a job's
// thread (which the agent does not wait for) ends within the test.
class HeldSpooler : public ::qv::test::FixedSpooler {
 public:
  using FixedSpooler::FixedSpooler;
  Result<cups::SpoolStatus> Status(const Context&, const std::string&) override {
    return finish_.load() ? cups::SpoolStatus::kCompleted : cups::SpoolStatus::kPrinting;
  }
  void Finish() { finish_.store(true); }

 private:
  // Atomic because the agent's job thread reads it while the test thread sets it.
  std::atomic<bool> finish_{false};
};

class UiTest : public ::testing::Test {
 protected:
  // HTTP is set up once for the suite, before any client or checker runs.
  static void SetUpTestSuite() { api::InitHttp(); }

  void SetUp() override {
    // The service must be running before Enrolled or Updates ask for its base address.
    ASSERT_THAT(service_.Start(), IsOk());
    // The login item is written under this temporary home; clearing env later makes writing it
    // fail.
    host_.env = {{"HOME", home_.Path()}, {"XDG_CONFIG_HOME", home_ / "config"}};
    host_.executable = "/usr/bin/qvagent";
  }

  void TearDown() override {
    // Ending the shared context ends Run even when the test never clicked Quit, so the join below
    // cannot wait forever.
    cancel_();
    if (ui_thread_.joinable()) ui_thread_.join();
  }

  // An agent against the development service, with one printer and quick
  // reconnects.
  TrayAgent MakeAgent(const api::Config& config) {
    auto client = std::make_shared<api::Client>(config.server_url, config.device_token, kVersion);
    std::shared_ptr<cups::Spooler> spooler = spooler_;
    agent::AgentSettings settings;
    // Short backoffs let the agent reconnect soon after the service stops refusing handshakes.
    settings.initial_backoff = 20ms;
    settings.max_backoff = 100ms;
    std::shared_ptr<agent::Agent> agent =
        agent::Agent::Create(client, spooler, Logger(std::make_shared<::qv::test::LogCapture>()), settings);
    // The runner goes back as the TrayAgent's companion, because the agent reaches it only weakly
    // and nothing else would keep it alive.
    auto runner = std::make_shared<jobs::Runner>(client, spooler, agent);
    agent->SetJobRunner(runner->AsJobRunner());
    return {agent, runner};
  }

  // Registers a fresh device with the service and builds a config that carries the token AddDevice
  // returns.
  api::Config Enrolled() { return {service_.BaseURL(), service_.AddDevice("device-1"), "device-1"}; }

  // Leaves agent, enroller and updates empty, so by default the tray starts unenrolled, with no
  // enrollment page and no update item. The 300ms title_reset makes outcome titles revert quickly.
  // The 6h interval means only the check at start runs unless a test shortens it.
  UiOptions Options() {
    return {.version = kVersion,
            .device_name = kHost,
            .dashboard_url = kDashboard,
            .new_agent = [this](const api::Config& config) { return MakeAgent(config); },
            .login = host_.Item(),
            .open_browser = [this](const std::string& url) { browser_.Open(url); },
            .settings = {.refresh_interval = 30s, .update_interval = 6h, .title_reset = 300ms}};
  }

  std::shared_ptr<update::Checker> Updates() {
    return std::make_shared<update::Checker>(service_.BaseURL() + kRecordPath, kVersion);
  }

  // Run blocks, so it gets its own thread and the test thread stays free to click; waiting for
  // Running makes sure the items exist before any Find or Click.
  void Start(UiOptions options) {
    ui_ = std::make_unique<Ui>(std::move(options), bar_);
    ui_thread_ = std::thread([this] { result_ = ui_->Run(ctx_); });
    ASSERT_TRUE(Eventually([&] { return bar_.Running(); }, kLimit));
  }

  // Waits for Run to return, and its result.
  Error Finish() {
    ui_thread_.join();
    return result_;
  }

  // When no item has `title`, fails the test but returns 0 so the caller can go on.
  MenuItemId Id(const std::string& title) {
    std::optional<MenuItem> item = bar_.Find(title);
    EXPECT_TRUE(item) << "no item " << title;
    return item ? item->id : 0;
  }
  // Found by its tooltip: its title may have changed already.
  MenuItemId UpdateItem() {
    for (const MenuItem& item : bar_.Items()) {
      if (item.tooltip == "Check the downloads bucket for a newer agent") return item.id;
    }
    ADD_FAILURE() << "no update item";
    return 0;
  }
  std::string Title(MenuItemId id) { return bar_.Item(id) ? bar_.Item(id)->title : "<none>"; }
  // `n` is 1-based: the status lines are the first two items.
  std::string Line(int n) { return bar_.Items().at(n - 1).title; }
  bool LineBecomes(int n, const std::string& want) {
    return Eventually([&] { return Line(n) == want; }, kLimit);
  }

  // Matches both the PNG and the ARGB32 pixels of each state; nullopt when there is no icon or it
  // matches none.
  std::optional<IconState> Shown() {
    std::optional<MenuBarImage> image = bar_.Icon();
    if (!image) return std::nullopt;
    for (IconState s : {IconState::kOffline, IconState::kOnline, IconState::kPrinting}) {
      if (image->png == IconSet::Get()[s].png && image->argb32 == Argb32(IconSet::Get()[s].pixels)) return s;
    }
    return std::nullopt;
  }
  bool IconBecomes(IconState want) {
    return Eventually([&] { return Shown() == want; }, kLimit);
  }

  // Clicks the dashboard item and waits until the loop has opened it: every
  // click made before has been handled by then.
  void Barrier() {
    // The loop handles clicks in the order they were posted, so once the dashboard URL is logged
    // every earlier click has been handled.
    size_t before = browser_.Urls().size();
    ASSERT_TRUE(bar_.Click(kDashboardTitle));
    ASSERT_TRUE(Eventually([&] { return browser_.Urls().size() > before; }, kLimit));
  }

  size_t RecordRequests() {
    // Counts only the version-record fetches; each match adds 1 and every other target adds 0.
    size_t n = 0;
    for (const auto& r : service_.Requests()) n += r.target == kRecordPath;
    return n;
  }

  const std::shared_ptr<HeldSpooler> spooler_ =
      std::make_shared<HeldSpooler>(std::vector<cups::DiscoveredPrinter>{{"Office", "online", {}}});
  DevService service_;
  ::qv::test::TempDir home_;
  test::FakeHost host_;
  BrowserLog browser_;
  MemoryMenuBar bar_;
  std::unique_ptr<Ui> ui_;
  // ctx_ and cancel_ refer into this pair, which is declared before them and so is built first.
  std::pair<Context, CancelFunc> ctx_pair_ = WithCancel(Context::Background());
  Context& ctx_ = ctx_pair_.first;
  CancelFunc& cancel_ = ctx_pair_.second;
  std::thread ui_thread_;
  // Written on ui_thread_ by Run and read by Finish only after the join.
  Error result_;
};

TEST_F(UiTest, EnrolledStartMirrorsTheAgentAndQuitsCleanly) {
  service_.RefuseHandshakes(503);
  UiOptions options = Options();
  options.agent = MakeAgent(Enrolled());
  Start(std::move(options));

  // Separators read as "---"; the two wildcards are the status lines, whose titles change with the
  // agent.
  std::vector<std::string> titles;
  for (const MenuItem& item : bar_.Items()) {
    titles.push_back(item.kind == MenuItem::Kind::kSeparator ? "---" : item.title);
  }
  EXPECT_THAT(titles, ElementsAre(testing::_, testing::_, "---", kEnrollTitle, kCheckTitle, kDashboardTitle,
                                  kLoginTitle, "---", kQuitTitle));
  EXPECT_EQ(bar_.Tooltip(), "Quorvane Agent v0.1.10");
  EXPECT_FALSE(bar_.Items()[0].enabled);
  EXPECT_FALSE(bar_.Items()[1].enabled);
  EXPECT_FALSE(bar_.Find(kEnrollTitle)->visible);
  EXPECT_FALSE(bar_.Find(kCheckTitle)->visible) << "no checker: no update item";
  EXPECT_EQ(bar_.Find(kDashboardTitle)->tooltip, kDashboard);
  EXPECT_TRUE(bar_.Find(kLoginTitle)->kind == MenuItem::Kind::kCheck);
  EXPECT_TRUE(bar_.Icon()->template_image);

  EXPECT_TRUE(LineBecomes(1, "Disconnected \u2014 reconnecting"));
  EXPECT_EQ(Shown(), IconState::kOffline);

  // A status of 0 stops the refusals, so the agent's next reconnect succeeds.
  service_.RefuseHandshakes(0);
  EXPECT_TRUE(LineBecomes(1, "Connected as printhost"));
  EXPECT_TRUE(LineBecomes(2, "1 printer \u00b7 no jobs yet"));
  EXPECT_TRUE(IconBecomes(IconState::kOnline));

  // The job prints until the spooler lets it finish.
  service_.SetJobContent("job-1", "%PDF-1.4");
  // The service may take a moment after the agent to count the session as open.
  ASSERT_TRUE(Eventually(
      [&] {
        // Retried until the service accepts the dispatch.
        return service_.DispatchJob(
            R"({"job_id":"job-1","printer_id":"p","printer_system_name":"Office","copies":1,"content":{"format":"pdf","inline":true}})");
      },
      kLimit));
  EXPECT_TRUE(LineBecomes(2, "1 printer \u00b7 printing 1 job"));
  EXPECT_TRUE(IconBecomes(IconState::kPrinting));
  // From here the spooler reports the job completed.
  spooler_->Finish();
  EXPECT_TRUE(LineBecomes(2, "1 printer \u00b7 last job just now"));
  EXPECT_TRUE(IconBecomes(IconState::kOnline));

  ASSERT_TRUE(bar_.Click(kQuitTitle));
  EXPECT_THAT(Finish(), IsOk());
  EXPECT_TRUE(bar_.Quitted());
  EXPECT_THAT(bar_.TitleHistory(bar_.Items()[0].id), Not(Contains(HasSubstr("Stopped"))));
  EXPECT_THAT(bar_.TitleHistory(bar_.Items()[0].id), Not(Contains(HasSubstr("Agent stopped"))));
  EXPECT_TRUE(Eventually([&] { return !service_.Connected(); }, kLimit)) << "the agent's session ends with the tray";
}

TEST_F(UiTest, UnenrolledStartEnrollsAndRunsTheAgentWithoutARestart) {
  // The enroller writes the completed enrollment's configuration to this path under the temporary
  // home.
  std::string config_path = home_ / "agent.json";
  UiOptions options = Options();
  options.enroller = std::make_shared<Enroller>(EnrollerSettings{service_.BaseURL(), config_path, kVersion, kHost});
  Start(std::move(options));

  EXPECT_TRUE(LineBecomes(1, "Not enrolled"));
  EXPECT_TRUE(LineBecomes(2, "Use \u201cEnroll this device\u2026\u201d below"));
  EXPECT_EQ(Shown(), IconState::kOffline);
  ASSERT_TRUE(bar_.Find(kEnrollTitle)->visible);
  EXPECT_EQ(bar_.Find(kEnrollTitle)->tooltip, "Open the enrollment page in your browser");

  // The first click opens a local page at a random 32-hex-digit path.
  ASSERT_TRUE(bar_.Click(kEnrollTitle));
  ASSERT_TRUE(Eventually([&] { return !browser_.Urls().empty(); }, kLimit));
  std::string page = browser_.Urls()[0];
  EXPECT_THAT(page, testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/enroll-[0-9a-f]{32})"));
  // A second click reopens the same page.
  ASSERT_TRUE(bar_.Click(kEnrollTitle));
  ASSERT_TRUE(Eventually([&] { return browser_.Urls().size() == 2; }, kLimit));
  EXPECT_EQ(browser_.Urls()[1], page);

  ::qv::test::Finished post =
      ::qv::test::RunProgram({"curl", "-sS", "--data-urlencode", "token=" + service_.IssueEnrollmentToken(), page});
  ASSERT_EQ(post.exit_status, 0) << post.err;
  EXPECT_THAT(post.out, HasSubstr("Device enrolled"));

  EXPECT_TRUE(Eventually([&] { return !bar_.Find(kEnrollTitle)->visible; }, kLimit));
  EXPECT_TRUE(LineBecomes(1, "Connected as printhost"));
  EXPECT_TRUE(IconBecomes(IconState::kOnline));
  EXPECT_THAT(bar_.TitleHistory(bar_.Items()[0].id), Contains("Not enrolled"));
  // The enroller saved the new configuration with the service's address.
  EXPECT_THAT(api::LoadConfig(config_path),
              ::qv::test::IsOkAndHolds(testing::Field(&api::Config::server_url, service_.BaseURL())));
  // The page has shut down.
  ::qv::test::Finished again = ::qv::test::RunProgram({"curl", "-sS", "--max-time", "10", page});
  EXPECT_NE(again.exit_status, 0);

  // The end of the tray's context (a signal) ends Run without an error.
  cancel_();
  EXPECT_THAT(Finish(), IsOk());
  EXPECT_TRUE(bar_.Quitted());
}

TEST_F(UiTest, UnenrolledWithoutAPageOffersNoEnrollItem) {
  // No enroller in the options: the enroll item is hidden, and a hidden item cannot be clicked.
  Start(Options());
  EXPECT_TRUE(LineBecomes(1, "Not enrolled"));
  EXPECT_FALSE(bar_.Find(kEnrollTitle)->visible);
  EXPECT_FALSE(bar_.Click(kEnrollTitle));
}

TEST_F(UiTest, AgentStoppingWithATerminalErrorIsShownAndReturned) {
  api::Config config = Enrolled();
  service_.RevokeDevice(config.device_token);
  UiOptions options = Options();
  options.agent = MakeAgent(config);
  Start(std::move(options));

  EXPECT_TRUE(LineBecomes(1, "Stopped: device was revoked; re-enroll with a new enrollment token"));
  EXPECT_EQ(Shown(), IconState::kOffline);
  // The rest of the menu keeps working.
  Barrier();
  EXPECT_EQ(Line(1), "Stopped: device was revoked; re-enroll with a new enrollment token");

  ASSERT_TRUE(bar_.Click(kQuitTitle));
  Error err = Finish();
  EXPECT_TRUE(err.Is(agent::ErrRevoked())) << err.text();
}

TEST_F(UiTest, NewerReleaseIsOfferedAndItsClickOpensTheDownload) {
  // A record newer than kVersion, so the automatic check at start offers it.
  service_.ScriptRoute(kRecordPath, {.body = Record("v9.0.0")});
  UiOptions options = Options();
  options.updates = Updates();
  Start(std::move(options));
  MenuItemId update = UpdateItem();

  ASSERT_TRUE(Eventually([&] { return Title(update) == "Update available (v9.0.0) \u2014 download"; }, kLimit));
  // Clicking a known release opens its download; the record count must not change.
  size_t checks = RecordRequests();
  ASSERT_TRUE(bar_.Click(update));
  EXPECT_TRUE(browser_.Opened("https://dl.example/qvagent-v9.0.0.pkg"));
  EXPECT_EQ(RecordRequests(), checks) << "a known release is opened, not checked again";
  EXPECT_EQ(Title(update), "Update available (v9.0.0) \u2014 download");
}

// `name` names the instance, `answer` is the service's scripted reply, and `shown` is the title
// expected between "Checking" and the reset.
struct UserCheckCase {
  std::string name;
  Script answer;
  std::string shown;
};

class UserCheckTest : public UiTest, public ::testing::WithParamInterface<UserCheckCase> {};

TEST_P(UserCheckTest, ShowsTheOutcomeThenPutsTheTitleBack) {
  service_.ScriptRoute(kRecordPath, GetParam().answer);
  UiOptions options = Options();
  options.updates = Updates();
  Start(std::move(options));
  MenuItemId update = UpdateItem();

  // A click during the automatic check at start is ignored: click until one
  // starts a check of its own.
  ASSERT_TRUE(Eventually(
      [&] {
        bar_.Click(update);
        return Title(update) != kCheckTitle;
      },
      kLimit));
  // The history starts at the check title, so a user check leaves at least four entries: check,
  // checking, outcome and check again after title_reset.
  ASSERT_TRUE(Eventually(
      [&] {
        std::vector<std::string> h = bar_.TitleHistory(update);
        return h.size() >= 4 && h.back() == kCheckTitle;
      },
      kLimit));
  std::vector<std::string> history = bar_.TitleHistory(update);
  EXPECT_THAT(std::vector<std::string>(history.end() - 3, history.end()),
              ElementsAre(kCheckingTitle, GetParam().shown, kCheckTitle));
  // No outcome in these cases offers a download, so nothing was opened.
  EXPECT_TRUE(browser_.Urls().empty());
}

// NotHttps offers a newer version but a plain-http url, which Checker::Check rejects, so it shows
// as a failure.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UserCheckTest,
    ::testing::Values(
        UserCheckCase{"NoNewerRelease", {.body = Record("v0.1.10")}, "Up to date (v0.1.10)"},
        UserCheckCase{"OlderRelease", {.body = Record("v0.1.9")}, "Up to date (v0.1.10)"},
        UserCheckCase{"Failure", {.status = 500}, kCheckFailedTitle},
        UserCheckCase{"NotHttps", {.body = R"({"version":"v9.0.0","url":"http://dl.example/x"})"}, kCheckFailedTitle}),
    [](const auto& info) { return info.param.name; });

TEST_F(UiTest, ClickDuringTheAutomaticCheckIsIgnored) {
  // The 3s delay keeps the automatic check at start in flight while the test clicks.
  service_.ScriptRoute(kRecordPath, {.body = Record("v0.1.10"), .delay = 3s});
  UiOptions options = Options();
  options.updates = Updates();
  Start(std::move(options));
  MenuItemId update = UpdateItem();

  // The automatic check's request has arrived and is now being held by the delay.
  ASSERT_TRUE(Eventually([&] { return RecordRequests() == 1; }, kLimit));
  ASSERT_TRUE(bar_.Click(update));
  Barrier();
  EXPECT_EQ(Title(update), kCheckTitle);
  EXPECT_THAT(bar_.TitleHistory(update), ElementsAre(kCheckTitle));
  EXPECT_EQ(RecordRequests(), 1u);
}

TEST_F(UiTest, FailedAutomaticCheckKeepsAKnownRelease) {
  // Only the first answer is the v9.0.0 record; the 503 set later answers from then on, and the
  // 200ms interval makes the automatic checks repeat.
  service_.ScriptRoute(kRecordPath, {.body = Record("v9.0.0"), .times = 1});
  UiOptions options = Options();
  options.updates = Updates();
  options.settings.update_interval = 200ms;
  Start(std::move(options));
  MenuItemId update = UpdateItem();

  ASSERT_TRUE(Eventually([&] { return Title(update) == "Update available (v9.0.0) \u2014 download"; }, kLimit));
  service_.ScriptRoute(kRecordPath, {.status = 503});
  size_t before = RecordRequests();
  // Automatic checks go on every interval; their failures change nothing.
  ASSERT_TRUE(Eventually([&] { return RecordRequests() >= before + 2; }, kLimit));
  Barrier();
  EXPECT_EQ(Title(update), "Update available (v9.0.0) \u2014 download");
  ASSERT_TRUE(bar_.Click(update));
  EXPECT_TRUE(browser_.Opened("https://dl.example/qvagent-v9.0.0.pkg"));
}

TEST_F(UiTest, LoginToggleWritesTheItemAndKeepsTheMarkOnFailure) {
  Start(Options());
  MenuItemId login = Id(kLoginTitle);
  EXPECT_FALSE(bar_.IsChecked(login));

  ASSERT_TRUE(bar_.Click(login));
  ASSERT_TRUE(Eventually([&] { return bar_.IsChecked(login); }, kLimit));
  EXPECT_TRUE(host_.Item().StartAtLogin());

  // Without a home folder the item cannot be written: the mark stays.
  host_.env.clear();
  ASSERT_TRUE(bar_.Click(login));
  Barrier();
  EXPECT_TRUE(bar_.IsChecked(login));
}

TEST_F(UiTest, DashboardOpensItsAddress) {
  Start(Options());
  ASSERT_TRUE(bar_.Click(kDashboardTitle));
  EXPECT_TRUE(browser_.Opened(kDashboard));
}

TEST(TrayEventsTest, NewestSnapshotWinsAndPostingNeverWaits) {
  TrayEvents events;
  std::thread agent([&] {
    // 5000 snapshots posted with no reader; the mailbox keeps only the newest.
    for (int i = 1; i <= 5000; ++i) events.PostStatus({.connected = true, .printers = i});
  });
  agent.join();  // done without anyone reading
  std::optional<TrayEvent> first = events.Next(Clock::now());
  ASSERT_TRUE(first && std::holds_alternative<StatusEvent>(*first));
  EXPECT_EQ(std::get<StatusEvent>(*first).status.printers, 5000);
  EXPECT_FALSE(events.Next(Clock::now()).has_value()) << "one snapshot at most";
}

TEST(TrayEventsTest, ClicksKeepTheirOrderAndTheEndComesFirst) {
  TrayEvents events;
  for (MenuItemId id : {3, 1, 2}) events.PostClick(id);
  std::vector<MenuItemId> order;
  while (std::optional<TrayEvent> e = events.Next(Clock::now())) order.push_back(std::get<ClickEvent>(*e).item);
  EXPECT_THAT(order, ElementsAre(3, 1, 2));

  events.PostClick(1);
  // Posted after the click, the end event still comes out first.
  events.PostEnded();
  std::optional<TrayEvent> e = events.Next(Clock::now() + 10s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<EndedEvent>(*e));
}

TEST(TrayEventsTest, WaitsForAnEventPostedLater) {
  TrayEvents events;
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    events.PostAgentExit(agent::ErrAnotherAgent());
  });
  // Next blocks until its deadline; here the poster's event arrives after about 50ms.
  std::optional<TrayEvent> e = events.Next(Clock::now() + 60s);
  poster.join();
  ASSERT_TRUE(e && std::holds_alternative<AgentExitEvent>(*e));
  EXPECT_TRUE(std::get<AgentExitEvent>(*e).err.Is(agent::ErrAnotherAgent()));
}

}  // namespace
}  // namespace qv::tray
