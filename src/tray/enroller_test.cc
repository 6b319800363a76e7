/*
 * Checks the enrollment page end to end against a local development service. Each Enroller test
 * starts a page, speaks raw HTTP to its address with Exchange or Post, and checks the status, the
 * body, the service's recorded requests, the saved configuration file and the CompletionQueue.
 * Parse splits the returned URL into port, path and Host, and TokenValue reads the token input
 * back out of the rendered HTML. Other tests cover the queue alone and the page's escaping. The
 * last two hold connections open or stall the service to check that Stop and context cancellation
 * end work without hanging.
 */
#include "tray/enroller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "api/config.h"
#include "api/http.h"
#include "base/strings.h"
#include "devservice/devservice.h"
#include "platform/paths.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/subprocess.h"
#include "tray/enroll_page.h"

namespace qv::tray {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using Tcp = net::ip::tcp;
using devservice::DevService;
using devservice::Script;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The configuration is offered once the success page is on the wire, which
// may be a moment after the client has read it: wait for it.
std::optional<api::Config> TakeDelivered(Enroller& enroller) {
  // Ten seconds bounds the wait, so a missing delivery fails rather than hangs.
  auto [wait, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  std::optional<api::Config> config = enroller.Done()->Take(wait);
  cancel();
  return config;
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string content_length;
  std::string body;
};

// The page address split into what a raw request needs.
struct Address {
  uint16_t port = 0;
  std::string path;
  std::string host;  // "127.0.0.1:PORT"
};

Address Parse(const std::string& url) {
  std::smatch m;
  // The regex pins the address form: loopback, a port, and "/enroll-" with 32 lowercase hex
  // digits. A mismatch fails the test and yields a zero Address.
  EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/enroll-[0-9a-f]{32}))"))) << url;
  if (m.empty()) return {};
  return {static_cast<uint16_t>(std::stoi(m[1])), m[2], "127.0.0.1:" + std::string(m[1])};
}

// One request on a connection of its own.
Answer Exchange(const Address& at, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
  // A new context and socket per call, so no connection is reused.
  net::io_context io;
  Tcp::socket socket(io);
  socket.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), at.port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, at.host);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD answer has a Content-Length but no body; skip keeps the parser from waiting for one.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          std::string(res[http::field::content_length]), res.body()};
}

Answer Post(const Address& at, const std::string& form, const std::string& origin = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  return Exchange(at, "POST", at.path, headers, form);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value attribute of the token input.
std::string TokenValue(const std::string& html) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(R"re(<input type="text" name="token" value="([^"]*)")re")))
    return "<none>";
  return m[1];
}

TEST(CompletionQueueTest, HoldsOneConfigurationUntilTaken) {
  CompletionQueue queue;
  EXPECT_EQ(queue.TryTake(), std::nullopt);
  EXPECT_TRUE(queue.Offer({"https://a", "tok-1", "dev-1"}));
  // The slot is full, so this offer is refused and its configuration dropped.
  EXPECT_FALSE(queue.Offer({"https://a", "tok-2", "dev-2"}));
  auto first = queue.TryTake();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->device_id, "dev-1");
  EXPECT_EQ(queue.TryTake(), std::nullopt);

  // A waiting taker wakes for an offer from another thread, and gives up when its context ends.
  std::thread offer([&] { queue.Offer({"https://a", "tok-3", "dev-3"}); });
  // Take may run before or after the offer; either way it returns dev-3.
  auto third = queue.Take(Context::Background());
  offer.join();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->device_id, "dev-3");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // With nothing queued, Take returns nullopt once the 50 ms timeout ends ctx.
  EXPECT_EQ(queue.Take(ctx), std::nullopt);
}

TEST(EnrollPageTest, EscapesForTextAndAttributes) {
  // The explicit length of 11 keeps the NUL in the string, so its replacement is checked.
  EXPECT_EQ(EscapeHTML(std::string("a<b>&\"c'd\0e", 11)),
            "a&lt;b&gt;&amp;&#34;c&#39;d\xEF\xBF\xBD"
            "e");
  std::string form = RenderPage({.error = "<x>", .token = "\"><script>"});
  EXPECT_THAT(form, HasSubstr("<div class=\"error\">&lt;x&gt;</div>"));
  EXPECT_EQ(TokenValue(form), "&#34;&gt;&lt;script&gt;");
  EXPECT_THAT(form, Not(HasSubstr("<script>")));
  EXPECT_THAT(RenderPage({}), Not(HasSubstr("class=\"error\"")));
  std::string done = RenderPage({.enrolled = true, .device_id = "d"});
  EXPECT_THAT(done, HasSubstr("now connected as <b>d</b>.</div>"));
  EXPECT_THAT(done, Not(HasSubstr("<form")));
}

class EnrollerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api::InitHttp(); }

  void SetUp() override {
    ASSERT_THAT(service_.Start(), test::IsOk());
    // The trailing "//" on the server URL checks that the call drops the slashes while the saved
    // file keeps them.
    settings_ = {service_.BaseURL() + "//", dir_ / "conf/agent.json", "v0.1.10", "test-host"};
  }

  // Starts `enroller` and returns its address.
  Address StartPage(Enroller& enroller, const Context& ctx = Context::Background()) {
    Result<std::string> url = enroller.Start(ctx);
    EXPECT_THAT(url, test::IsOk());
    return url.ok() ? Parse(*url) : Address{};
  }

  DevService service_;
  test::TempDir dir_;
  EnrollerSettings settings_;
};

TEST_F(EnrollerTest, StartIsIdempotentAndARestartMovesPortAndPath) {
  Enroller enroller(settings_);
  Result<std::string> first = enroller.Start(Context::Background());
  ASSERT_THAT(first, test::IsOk());
  Result<std::string> again = enroller.Start(Context::Background());
  ASSERT_THAT(again, test::IsOk());
  EXPECT_EQ(*again, *first);
  auto done = enroller.Done();
  EXPECT_EQ(enroller.Done(), done);
  Address before = Parse(*first);

  enroller.Stop();
  enroller.Stop();  // nothing left to stop
  // After Stop the old port no longer accepts, so connect throws.
  EXPECT_THROW(Exchange(before, "GET", before.path), boost::system::system_error);
  EXPECT_EQ(enroller.Done(), done);  // kept until the next Start

  Address after = StartPage(enroller);
  // A restart gets a fresh port and path.
  EXPECT_NE(after.port, before.port);
  EXPECT_NE(after.path, before.path);
  EXPECT_NE(enroller.Done(), done);
  EXPECT_EQ(Exchange(after, "GET", after.path).status, 200);
}

TEST_F(EnrollerTest, ServesTheFormOnlyAtItsPath) {
  Enroller enroller(settings_);
  Address at = StartPage(enroller);
  Answer form = Exchange(at, "GET", at.path);
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(form.body, RenderPage({}));
  EXPECT_EQ(Exchange(at, "GET", at.path + "?from=tray").status, 200);

  // substr(8) drops "/enroll-", leaving the 32 digits.
  std::string digits = at.path.substr(8);
  std::string wrong_digit = at.path;
  // Changing the last digit keeps the path's length but not its value.
  wrong_digit.back() = wrong_digit.back() == '0' ? '1' : '0';
  // Each target is a near miss: the root, the bare prefix, one digit short, one too many, a
  // changed digit, half the digits, a trailing slash, another case.
  for (const std::string& target :
       {std::string("/"), std::string("/enroll-"), at.path.substr(0, at.path.size() - 1), at.path + "0", wrong_digit,
        "/enroll-" + digits.substr(0, 16), at.path + "/", "/ENROLL-" + digits}) {
    SCOPED_TRACE(target);
    Answer a = Exchange(at, "GET", target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
}

TEST_F(EnrollerTest, RefusesForeignOriginsAndOtherMethods) {
  Enroller enroller(settings_);
  Address at = StartPage(enroller);

  // The page's own origin is served.
  Answer own = Post(at, "token=+", "http://" + at.host);
  EXPECT_EQ(own.status, 200);
  EXPECT_THAT(own.body, HasSubstr("<div class=\"error\">Paste an enrollment token first.</div>"));

  for (const std::string& origin : {std::string("http://evil.example"), "http://localhost:" + std::to_string(at.port),
                                    "https://" + at.host, "http://" + at.host + "/", std::string("null")}) {
    SCOPED_TRACE(origin);
    Answer a = Post(at, "token=qve_x", origin);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "forbidden\n");
    // A GET with a foreign Origin is refused too, since the origin is checked before the method.
    EXPECT_EQ(Exchange(at, "GET", at.path, {{"Origin", origin}}).status, 403);
  }

  Answer head = Exchange(at, "HEAD", at.path);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  // 19 is the length of "method not allowed\n".
  EXPECT_EQ(head.content_length, "19");
  // Methods are matched case-sensitively, so lowercase "get" is refused.
  for (const char* method : {"PUT", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    Answer a = Exchange(at, method, at.path);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "method not allowed\n");
  }
  // None of these reached the service.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(EnrollerTest, EnrollsSavesAndQueuesOnce) {
  Enroller enroller(settings_);
  Address at = StartPage(enroller);
  std::string token = service_.IssueEnrollmentToken();

  // %20 and "+%0A" decode to a leading blank and a trailing blank and newline, which are trimmed
  // before the service call.
  Answer a = Post(at, "token=%20" + token + "+%0A");
  EXPECT_EQ(a.status, 200);
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/agent/enroll");  // the trailing slashes are dropped for the call
  // The exact JSON pins what is sent: version and hostname from the settings, the platform family,
  // an empty OS version and the trimmed token.
  EXPECT_EQ(requests[0].body, "{\"agent_version\":\"v0.1.10\",\"hostname\":\"test-host\",\"os\":{\"family\":\"" +
                                  std::string(platform::Family(platform::Current())) +
                                  "\",\"version\":\"\"},\"token\":\"" + token + "\"}");

  auto saved = api::LoadConfig(settings_.config_path);
  ASSERT_THAT(saved, test::IsOk());
  EXPECT_EQ(saved->server_url, settings_.server_url);  // stored as given, slashes kept
  EXPECT_EQ(a.body, RenderPage({.enrolled = true, .device_id = saved->device_id, .hostname = "test-host"}));
  EXPECT_THAT(a.body, HasSubstr("now connected as <b>" + saved->device_id + "</b> (test-host).</div>"));

  // The offer runs only after the write completes, so the test waits for it.
  auto delivered = TakeDelivered(enroller);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(api::EncodeConfig(*delivered), Slurp(settings_.config_path));

  // A second success while one is unread saves the file but queues nothing more.
  ASSERT_EQ(Post(at, "token=" + service_.IssueEnrollmentToken()).status, 200);
  ASSERT_EQ(Post(at, "token=" + service_.IssueEnrollmentToken()).status, 200);
  auto second = TakeDelivered(enroller);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(enroller.Done()->TryTake(), std::nullopt);
  auto last = api::LoadConfig(settings_.config_path);
  ASSERT_THAT(last, test::IsOk());
  // The file holds the third enrollment while the queue still holds the second.
  EXPECT_NE(last->device_id, second->device_id);
}

TEST_F(EnrollerTest, FailuresKeepTheFormAndOnlyTheTypedToken) {
  Enroller enroller(settings_);
  Address at = StartPage(enroller);

  // %20%09 decodes to a space and a tab, which trim to empty, so the service is not called.
  Answer blank = Post(at, "token=%20%09");
  EXPECT_EQ(blank.body, RenderPage({.error = "Paste an enrollment token first."}));
  EXPECT_TRUE(service_.Requests().empty());

  // The leading '+' is a blank that is trimmed away; %22, %3C and %3E become a quote, '<' and '>',
  // which come back escaped in the input.
  Answer wrong = Post(at, "token=+qve_%22wrong%3C%3E");
  EXPECT_THAT(wrong.body,
              HasSubstr("<div class=\"error\">Enrollment failed: enrollment token is invalid or already used "
                        "(invalid_enrollment_token)</div>"));
  EXPECT_EQ(TokenValue(wrong.body), "qve_&#34;wrong&lt;&gt;");

  // The query serves too, when the body holds no token.
  Answer from_query = Exchange(at, "POST", at.path + "?token=qve_q");
  EXPECT_EQ(TokenValue(from_query.body), "qve_q");

  // A success without a device token saves nothing.
  service_.ScriptRoute("/v1/agent/enroll",
                       {.status = 201, .body = R"({"device_token":"","device":{"id":"d1"}})", .times = 1});
  Answer no_token = Post(at, "token=qve_t");
  EXPECT_THAT(no_token.body,
              HasSubstr("<div class=\"error\">Enrollment failed: the service returned no device token</div>"));
  EXPECT_EQ(TokenValue(no_token.body), "qve_t");
  EXPECT_FALSE(std::filesystem::exists(settings_.config_path));

  // /dev/null is not a directory, so the configuration cannot be written there and saving fails
  // after a successful enroll call.
  Enroller unsaved({settings_.server_url, "/dev/null/agent.json", "v0.1.10", "test-host"});
  Address other = StartPage(unsaved);
  Answer not_saved = Post(other, "token=" + service_.IssueEnrollmentToken());
  EXPECT_THAT(not_saved.body, HasSubstr("<div class=\"error\">Could not save the device credential: "));
  // The token is not put back in the form after a successful enroll call.
  EXPECT_EQ(TokenValue(not_saved.body), "");
  EXPECT_EQ(unsaved.Done()->TryTake(), std::nullopt);
  // Neither enroller queued anything, and each has a queue of its own.
  EXPECT_EQ(enroller.Done()->TryTake(), std::nullopt);
}

TEST_F(EnrollerTest, ShowsServiceAndHostValuesEscaped) {
  service_.ScriptRoute("/v1/agent/enroll",
                       {.body = R"({"device_token":"t","device":{"id":"<img src=x onerror=alert(1)>&\"'"}})"});
  settings_.hostname = "mac<b>&\"";
  Enroller enroller(settings_);
  Address at = StartPage(enroller);
  Answer a = Post(at, "token=qve_any");
  EXPECT_THAT(a.body, HasSubstr("now connected as <b>&lt;img src=x onerror=alert(1)&gt;&amp;&#34;&#39;</b> "
                                "(mac&lt;b&gt;&amp;&#34;).</div>"));
  EXPECT_THAT(a.body, Not(HasSubstr("<img")));
}

// A raw connection that sent part of a request and then went quiet.
class StalledClient {
 public:
  StalledClient(uint16_t port, const std::string& partial) : socket_(io_) {
    socket_.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Only part of a request is sent, so the server's read stays pending.
    net::write(socket_, net::buffer(partial));
  }
  // Blocks until the server closes the connection; what it sent before.
  std::string ReadToClose() {
    std::string got;
    boost::system::error_code ec;
    // The read ends with an error at end of stream or reset; the error is ignored and whatever
    // arrived is returned.
    net::read(socket_, net::dynamic_buffer(got), ec);
    return got;
  }

 private:
  net::io_context io_;
  Tcp::socket socket_;
};

TEST_F(EnrollerTest, StaysResponsiveWhileConnectionsStallAndStopClosesThem) {
  // The service stalls every enroll call, so the third client's worker blocks in the call until it
  // is cancelled.
  service_.ScriptRoute("/v1/agent/enroll", {.stall = true});
  Enroller enroller(settings_);
  Address at = StartPage(enroller);

  // The headers lack their closing blank line.
  StalledClient headers(at.port, "GET " + at.path + " HTTP/1.1\r\nHost: " + at.host + "\r\n");
  // Declares 50 body bytes but sends two.
  StalledClient body(at.port,
                     "POST " + at.path + " HTTP/1.1\r\nHost: " + at.host +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 50\r\n\r\nto");
  // This one waits on the service, which never answers.
  std::string form = "token=qve_slow";
  StalledClient enrolling(at.port, "POST " + at.path + " HTTP/1.1\r\nHost: " + at.host +
                                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(form.size()) + "\r\n\r\n" + form);
  // Waits until the enroll call has reached the service, so a worker is surely blocked in it.
  ASSERT_TRUE(test::Eventually([&] { return service_.Requests().size() == 1; }));

  // A fresh connection is still served while three others are stuck.
  EXPECT_EQ(Exchange(at, "GET", at.path).status, 200);
  EXPECT_EQ(Exchange(at, "GET", "/other").status, 404);

  // Stop runs on its own thread because it blocks until the stuck connections close and the worker
  // returns.
  std::thread stop([&] { enroller.Stop(); });
  // The partial requests get no answer, only a close.
  EXPECT_EQ(headers.ReadToClose(), "");
  EXPECT_EQ(body.ReadToClose(), "");
  // The enroll call was cancelled; its answer may or may not have gone out before the close.
  std::string answered = enrolling.ReadToClose();
  EXPECT_THAT(answered, ::testing::AnyOf("", HasSubstr("Enrollment failed: ")));
  stop.join();
  // The cancelled enrollment offered nothing.
  EXPECT_EQ(enroller.Done()->TryTake(), std::nullopt);
}

TEST_F(EnrollerTest, TheTrayContextEndsEnrollCallsButNotTheServer) {
  service_.ScriptRoute("/v1/agent/enroll", {.stall = true, .times = 1});
  // The page is started with this cancellable context, which becomes the parent of every request's
  // context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Enroller enroller(settings_);
  Address at = StartPage(enroller, ctx);

  // Cancels only once the call has reached the service, so the Post below is waiting on it.
  std::thread later([&, cancel = cancel] {
    test::Eventually([&] { return service_.Requests().size() == 1; });
    cancel();
  });
  Answer a = Post(at, "token=qve_slow");
  later.join();
  // The cancelled call shows up as a failure on the page, with the typed token kept.
  EXPECT_THAT(a.body, HasSubstr("<div class=\"error\">Enrollment failed: Post "));
  EXPECT_EQ(TokenValue(a.body), "qve_slow");
  // Ending the context stops enroll calls but leaves the listener serving.
  EXPECT_EQ(Exchange(at, "GET", at.path).status, 200);
}

}  // namespace
}  // namespace qv::tray
