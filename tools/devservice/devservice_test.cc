/*
 * Drives a local development HTTP and WebSocket service over real loopback sockets, covering
 * device enrollment, agent routes guarded by bearer device tokens, request recording, scripted and
 * faulty answers, documents behind Basic authentication, and the agent gateway session. Each
 * client helper builds its own io_context and connection, and blocks until it has the answer or
 * the connection ends. DevServiceTest starts a service with base path "/api/" in SetUp.
 * GatewayTest also registers device dev_3 before that start and opens sessions through Open, which
 * reads the welcome and waits for the connection to count. Scripts, documents and devices are set
 * up before the requests that depend on them.
 */
#include "devservice/devservice.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <thread>

#include "devservice/control.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace qv::devservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Response = http::response<http::string_body>;

// Builds an HTTP/1.1 request with a fixed loopback Host and adds the given headers in order, so
// duplicate names stay separate lines. prepare_payload runs for every POST and for any non-empty
// body. A POST with an empty body therefore still carries Content-Length: 0, while a bodiless GET
// carries no length header.
http::request<http::string_body> MakeRequest(const std::string& method, const std::string& target,
                                             const Headers& headers, const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  return req;
}

// One request on a fresh connection, answered in full.
Response Fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
               const std::string& body = "") {
  // Each call owns its io_context and socket, so every request starts on a new connection and the
  // test needs no running loop of its own.
  asio::io_context ioc;
  Tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::write(socket, MakeRequest(method, target, headers, body));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 100 << 20 is 104,857,600 bytes, set so that the 52,428,801-byte bodies in the scripted and
  // document tests parse within the parser's body limit.
  parser.body_limit(100 << 20);
  http::read(socket, buffer, parser);
  return parser.release();
}

// Expects the body to be a JSON object that holds an "error" object. Any other shape makes
// Boost.JSON throw, which fails the test.
boost::json::object ErrorOf(const Response& res) {
  return boost::json::parse(res.body()).as_object().at("error").as_object();
}

// The token is pasted into the JSON unescaped, so callers pass only tokens the service issued.
std::string EnrollBody(const std::string& token) {
  return R"({"agent_version":"v0.1.10","hostname":"mac","os":{"family":"darwin","version":""},"token":")" + token +
         "\"}";
}

class DevServiceTest : public ::testing::Test {
 protected:
  // Start must succeed before any test body runs, because every helper connects to the port it
  // bound.
  void SetUp() override { ASSERT_THAT(service_.Start(), test::IsOk()); }

  Response Post(const std::string& path, const std::string& body, const Headers& headers = {}) {
    return Fetch(service_.Port(), "POST", "/api" + path, headers, body);
  }

  // The base path is given with a trailing slash. The first test expects BaseURL to drop it, and
  // the agent routes to answer under "/api/v1/...".
  static Options WithBasePath() {
    Options o;
    o.base_path = "/api/";
    return o;
  }

  DevService service_{WithBasePath()};
};

TEST_F(DevServiceTest, EnrollmentTokenWorksOnce) {
  // BaseURL joins the loopback address, the bound port and the base path without its trailing
  // slash.
  EXPECT_EQ(service_.BaseURL(), "http://127.0.0.1:" + std::to_string(service_.Port()) + "/api");
  std::string token = service_.IssueEnrollmentToken();
  EXPECT_TRUE(token.starts_with("qve_")) << token;

  // The same token is offered twice. The first enrollment must return 201 with a qvd_ credential
  // and device id dev_1. The second must get 401, which shows the token is spent by a successful
  // enrollment.
  Response first = Post("/v1/agent/enroll", EnrollBody(token));
  ASSERT_EQ(first.result_int(), 201) << first.body();
  auto body = boost::json::parse(first.body()).as_object();
  std::string device_token(body.at("device_token").as_string());
  EXPECT_TRUE(device_token.starts_with("qvd_")) << device_token;
  EXPECT_EQ(body.at("device").at("id"), "dev_1");

  Response again = Post("/v1/agent/enroll", EnrollBody(token));
  EXPECT_EQ(again.result_int(), 401);
  auto err = ErrorOf(again);
  EXPECT_EQ(err.at("code"), "invalid_enrollment_token");
  EXPECT_EQ(err.at("message"), "enrollment token is invalid or already used");
  // Only the req_ prefix of request_id is checked.
  EXPECT_TRUE(err.at("request_id").as_string().starts_with("req_"));

  // The credential it handed out is good for the agent's routes.
  Response printers = Post("/v1/agent/printers", R"({"printers":[]})", {{"Authorization", "Bearer " + device_token}});
  // A 204 for an empty printer list shows that the credential from enrollment is accepted on an
  // authenticated agent route.
  EXPECT_EQ(printers.result_int(), 204);
}

TEST_F(DevServiceTest, MalformedEnrollmentIsABadRequest) {
  std::string token = service_.IssueEnrollmentToken();
  // The bad bodies are non-JSON text, a JSON array, one without token or hostname, one without
  // hostname or os.version, and one with a numeric hostname. The final enrollment with the same
  // token must still give 201.
  for (const std::string& body : std::vector<std::string>{
           "not json", "[]", R"({"agent_version":"v","os":{"family":"darwin","version":""}})",
           R"({"agent_version":"v","os":{"family":"darwin"},"token":")" + token + "\"}",
           R"({"agent_version":"v","hostname":7,"os":{"family":"darwin","version":""},"token":")" + token + "\"}"}) {
    SCOPED_TRACE(body);
    Response res = Post("/v1/agent/enroll", body);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(ErrorOf(res).at("code"), "invalid_request");
  }
  // None of them spent the token.
  EXPECT_EQ(Post("/v1/agent/enroll", EnrollBody(token)).result_int(), 201);
}

TEST_F(DevServiceTest, AgentRoutesWantALiveDeviceToken) {
  std::string good = service_.AddDevice("dev_7");
  std::string revoked = service_.AddDevice("dev_8");
  service_.RevokeDevice(revoked);
  // The explicit length 11 keeps the embedded NUL: "%PDF" is 4 bytes, the NUL is 1 and "binary" is
  // 6. This lets the test check that the content route returns binary bytes unchanged.
  service_.SetJobContent("job-1", std::string("%PDF\0binary", 11));

  struct Route {
    std::string method, path, body;
  };
  const Route routes[] = {{"POST", "/v1/agent/printers", R"({"printers":[{"name":"a"}]})"},
                          {"POST", "/v1/agent/scales", R"({"scales":[]})"},
                          {"GET", "/v1/agent/jobs/job-1/content", ""}};
  for (const Route& r : routes) {
    for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer qvd_unknown"}},
                             Headers{{"Authorization", "Bearer " + revoked}}, Headers{{"Authorization", good}}}) {
      SCOPED_TRACE(r.method + " " + r.path + (h.empty() ? " without credentials" : " with " + h[0].second));
      Response res = Fetch(service_.Port(), r.method, "/api" + r.path, h, r.body);
      EXPECT_EQ(res.result_int(), 401);
      auto err = ErrorOf(res);
      EXPECT_EQ(err.at("code"), "invalid_device_token");
      EXPECT_EQ(err.at("message"), "device token is invalid or revoked");
    }
  }
  // None of the refused printer reports may have been stored.
  EXPECT_EQ(service_.LastPrinters(), std::nullopt);

  const Headers auth{{"Authorization", "Bearer " + good}};
  EXPECT_EQ(Post("/v1/agent/printers", routes[0].body, auth).result_int(), 204);
  EXPECT_EQ(service_.LastPrinters(), routes[0].body);
  EXPECT_EQ(Post("/v1/agent/scales", routes[1].body, auth).result_int(), 204);
  EXPECT_EQ(service_.LastScales(), routes[1].body);
  // "{}" passes the token check but lacks the printers field, so it fails validation with
  // invalid_request.
  EXPECT_EQ(ErrorOf(Post("/v1/agent/printers", "{}", auth)).at("code"), "invalid_request");

  Response content = Fetch(service_.Port(), "GET", "/api/v1/agent/jobs/job-1/content", auth);
  EXPECT_EQ(content.result_int(), 200);
  EXPECT_EQ(content.body(), std::string("%PDF\0binary", 11));
  Response missing = Fetch(service_.Port(), "GET", "/api/v1/agent/jobs/job-2/content", auth);
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(ErrorOf(missing).at("code"), "not_found");

  // Outside the base path the agent's routes do not exist.
  EXPECT_EQ(Fetch(service_.Port(), "POST", "/v1/agent/printers", auth, routes[0].body).result_int(), 404);
}

TEST_F(DevServiceTest, RecordsRequestsAsSent) {
  // Clears the records so that the hand-written request below is the only entry Requests returns.
  service_.ClearRequests();
  // Written by hand: Beast's own request would group the equal names.
  asio::io_context ioc;
  Tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), service_.Port()});
  // The raw bytes repeat X-B under two spellings and pad the value of X-A with spaces. The record
  // must keep each header line in order, spelled as sent. The answer is 400 because "{}" lacks
  // every enrollment field.
  asio::write(socket, asio::buffer(std::string("POST /api/v1/agent/enroll?x=1 HTTP/1.1\r\nHost: h\r\nX-B: 2\r\n"
                                               "X-A:  1 \r\nx-b: 3\r\nContent-Length: 2\r\n\r\n{}")));
  beast::flat_buffer buffer;
  Response res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 400);
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/agent/enroll?x=1");
  EXPECT_EQ(r.body, "{}");
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  // Header lookup ignores case and returns the first match. "x-B" finds the "2" of X-B, not the
  // "3" of x-b, and "x-a" gets "1" without the surrounding spaces. An absent name gives nullopt.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-B", "X-A", "x-b", "Content-Length"}));
  EXPECT_EQ(r.Header("x-B"), "2");
  EXPECT_EQ(r.Header("x-a"), "1");
  EXPECT_EQ(r.Header("Authorization"), std::nullopt);
}

TEST_F(DevServiceTest, ScriptedAnswers) {
  // Agent routes are scripted by their path below the base path and requested with "/api" in
  // front. Document paths such as /docs/moved are scripted and requested as they are.
  const std::string doc = "/v1/agent/jobs/j/content";
  const std::string target = "/api" + doc;

  Script busy;
  busy.status = 503;
  busy.body = "busy";
  busy.headers = {{"Retry-After", "1"}};
  // times = 2 limits the script to two answers. The third request falls through to the real
  // content route, which gives 401 because no device token is sent.
  busy.times = 2;
  service_.ScriptRoute(doc, busy);
  for (int i = 0; i < 2; i++) {
    Response res = Fetch(service_.Port(), "GET", target);
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "busy");
    EXPECT_EQ(res[http::field::retry_after], "1");
  }
  EXPECT_EQ(Fetch(service_.Port(), "GET", target).result_int(), 401) << "the script answers twice, then the route";

  Script redirect;
  redirect.status = 302;
  // DocumentURL yields an absolute loopback URL, so the Location header can be compared with the
  // port spelled out.
  redirect.headers = {{"Location", service_.DocumentURL("here")}};
  service_.ScriptRoute("/docs/moved", redirect);
  Response moved = Fetch(service_.Port(), "GET", "/docs/moved");
  EXPECT_EQ(moved.result_int(), 302);
  EXPECT_EQ(moved[http::field::location], "http://127.0.0.1:" + std::to_string(service_.Port()) + "/docs/here");

  // One byte more than 50 MiB (50 × 1,048,576 = 52,428,800), and still under the 100 MiB body
  // limit set in Fetch.
  const size_t oversize = 52'428'801;
  Script chunked_script;
  chunked_script.chunked = true;
  chunked_script.body_size = oversize;
  // Scripting the same path again puts the new script in effect. With chunked set, the answer must
  // use chunked transfer, carry no Content-Length, and have a body of body_size 'x' bytes.
  service_.ScriptRoute(doc, chunked_script);
  Response chunked = Fetch(service_.Port(), "GET", target);
  EXPECT_TRUE(chunked.chunked());
  EXPECT_EQ(chunked.count(http::field::content_length), 0u);
  EXPECT_EQ(chunked.body().size(), oversize);
  EXPECT_EQ(chunked.body().find_first_not_of('x'), std::string::npos);

  Script slow;
  // The answer is held back 150 ms, and the elapsed time is measured around the whole Fetch.
  // Without chunked, the 10-byte body is sent with Content-Length 10.
  slow.delay = 150ms;
  slow.body_size = 10;
  service_.ScriptRoute(doc, slow);
  auto start = Clock::now();
  Response sized = Fetch(service_.Port(), "GET", target);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(sized[http::field::content_length], "10");
  EXPECT_EQ(sized.body(), "xxxxxxxxxx");

  service_.ClearScripts();
  EXPECT_EQ(Fetch(service_.Port(), "GET", target).result_int(), 401);
}

TEST_F(DevServiceTest, StalledRouteNeverAnswers) {
  Script stall;
  // stall keeps the connection open without answering. times = 1 makes this the only stalled
  // request, so the later Post reaches the real route and gets 401.
  stall.stall = true;
  stall.times = 1;
  service_.ScriptRoute("/v1/agent/printers", stall);
  asio::io_context ioc;
  // A beast::tcp_stream is used instead of a bare socket so that expires_after can bound the read.
  // After 300 ms the async read, driven by ioc.run on this thread, must end with
  // beast::error::timeout.
  beast::tcp_stream stream(ioc);
  stream.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), service_.Port()));
  http::write(stream, MakeRequest("POST", "/api/v1/agent/printers", {}, "{}"));
  beast::flat_buffer buffer;
  Response res;
  beast::error_code got;
  stream.expires_after(300ms);
  http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) { got = ec; });
  ioc.run();
  EXPECT_EQ(got, beast::error::timeout);
  // Other connections are served meanwhile.
  EXPECT_EQ(Post("/v1/agent/printers", "{}").result_int(), 401);
}

// What a raw client reads from one request for `path`: the answer's bytes
// until the connection ends, and how it ended.
std::pair<std::string, beast::error_code> ReadToEnd(uint16_t port, const std::string& path) {
  // Reads raw bytes with read_some instead of parsing HTTP, so a body that disagrees with its
  // Content-Length is seen exactly as sent. The loop ends only on an error: eof for an orderly
  // close, connection_reset for an abort. Bytes from the final call are appended before returning.
  asio::io_context ioc;
  Tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::write(socket, MakeRequest("GET", path, {}, ""));
  std::string got;
  beast::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) return {got, ec};
  }
}

TEST_F(DevServiceTest, LyingLengthsAndResetsEndTheConnection) {
  struct Case {
    const char* name;
    Script script;
    std::string header;  // in the answer
    size_t body_bytes;   // after the header block
    beast::error_code end;
  };
  // Designated initializers must follow the member order of Script. "ten bytes!" is 10 bytes:
  // claiming 100 leaves the client 90 short, and claiming 4 sends 6 extra, yet the raw reader sees
  // all 10 either way. The third case promises 1 << 20 = 1,048,576 bytes and resets after 1000.
  const Case cases[] = {
      {"longer than sent", Script{.body = "ten bytes!", .claimed_length = 100}, "Content-Length: 100\r\n", 10,
       asio::error::eof},
      {"shorter than sent", Script{.body = "ten bytes!", .claimed_length = 4}, "Content-Length: 4\r\n", 10,
       asio::error::eof},
      {"reset after some", Script{.body_size = 1 << 20, .reset_after = 1000}, "Content-Length: 1048576\r\n", 1000,
       asio::error::connection_reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts the same path again, replacing the previous script.
    service_.ScriptRoute("/docs/faulty", c.script);
    auto [got, end] = ReadToEnd(service_.Port(), "/docs/faulty");
    size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got;
    // head + 2 keeps the CRLF that ends the last header line, so c.header with its trailing "\r\n"
    // still matches when Content-Length is the final header.
    EXPECT_THAT(got.substr(0, head + 2), HasSubstr(c.header));
    // A reset may also discard bytes the client had not read yet.
    if (end == asio::error::connection_reset) {
      // The body is everything after the 4-byte blank line, so its length is got.size() - head -
      // 4.
      EXPECT_LE(got.size() - head - 4, c.body_bytes);
    } else {
      EXPECT_EQ(got.size() - head - 4, c.body_bytes);
    }
    EXPECT_EQ(end, c.end) << end.message();
  }
}

TEST_F(DevServiceTest, DocumentsWithBasicAuthentication) {
  service_.SetDocument("open", "plain text");
  // The password contains a colon, and the test expects it to be accepted whole when matching
  // Basic credentials are sent.
  service_.SetDocument("secret", "for alice", std::pair<std::string, std::string>{"alice", "pa:ss"});
  EXPECT_EQ(service_.DocumentURL("open"), "http://127.0.0.1:" + std::to_string(service_.Port()) + "/docs/open");

  Response open = Fetch(service_.Port(), "GET", "/docs/open");
  EXPECT_EQ(open.result_int(), 200);
  EXPECT_EQ(open.body(), "plain text");

  // alice:pa:ss and alice:wrong in base64.
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "Basic YWxpY2U6d3Jvbmc="}},
                           Headers{{"Authorization", "Bearer YWxpY2U6cGE6c3M="}}}) {
    // Each header must get 401 with a WWW-Authenticate challenge for the Basic scheme. The Bearer
    // case sends the same encoded value that the allowed request below sends with Basic, so the
    // scheme itself is checked.
    SCOPED_TRACE(h.empty() ? "without credentials" : h[0].second);
    Response denied = Fetch(service_.Port(), "GET", "/docs/secret", h);
    EXPECT_EQ(denied.result_int(), 401);
    EXPECT_TRUE(denied[http::field::www_authenticate].starts_with("Basic ")) << denied[http::field::www_authenticate];
  }
  Response allowed = Fetch(service_.Port(), "GET", "/docs/secret", {{"Authorization", "Basic YWxpY2U6cGE6c3M="}});
  EXPECT_EQ(allowed.result_int(), 200);
  EXPECT_EQ(allowed.body(), "for alice");

  EXPECT_EQ(Fetch(service_.Port(), "GET", "/docs/none").result_int(), 404);
}

TEST_F(DevServiceTest, LargeDocumentArrivesWhole) {
  // The first and last bytes differ from the rest, so a truncated or shifted body fails the
  // comparison. EXPECT_TRUE on == keeps gtest from printing two 50 MiB strings on failure.
  std::string big(52'428'801, 'a');
  big[0] = '<';
  big.back() = '>';
  service_.SetDocument("big", big);
  Response res = Fetch(service_.Port(), "GET", "/docs/big");
  EXPECT_EQ(res[http::field::content_length], "52428801");
  EXPECT_TRUE(res.body() == big);
}

// A minimal agent side of the gateway.
struct GatewayClient {
  // The handshake's error; `response` holds the HTTP answer.
  beast::error_code Connect(uint16_t port, const std::string& token) {
    // Connects the TCP layer first. The decorator then adds an Authorization header only for a
    // non-empty token, so the empty-token case sends none. The handshake overload that takes
    // response keeps the server's HTTP answer even when the upgrade is declined.
    ws.next_layer().connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    }));
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1", "/api/v1/agent/ws", ec);
    return ec;
  }

  std::string Read(beast::error_code& ec) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    return beast::buffers_to_string(buffer.data());
  }

  std::string Read() {
    beast::error_code ec;
    std::string text = Read(ec);
    EXPECT_FALSE(ec) << ec.message();
    return text;
  }

  // ioc is declared before ws, so it is constructed first and can be passed to the initializer of
  // ws. Swapping the two members would hand ws a context that is not yet built.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  websocket::response_type response;
};

class GatewayTest : public DevServiceTest {
 protected:
  // A session of a known device, welcome read.
  void Open(GatewayClient& client) {
    // Expects the welcome as the first frame, carrying dev_3 and a 15-second heartbeat. It then
    // waits up to 5 s for the service to count the session as connected.
    ASSERT_FALSE(client.Connect(service_.Port(), token_));
    EXPECT_EQ(client.Read(), R"({"type":"welcome","data":{"device_id":"dev_3","heartbeat_interval_seconds":15}})");
    ASSERT_TRUE(service_.WaitConnected(5s));
  }

  // Initialized when the fixture is built, before SetUp calls Start, so the device exists before
  // any handshake.
  std::string token_ = service_.AddDevice("dev_3");
};

TEST_F(GatewayTest, HandshakeWantsALiveDeviceToken) {
  std::string revoked = service_.AddDevice("dev_4");
  service_.RevokeDevice(revoked);
  // Empty, unknown and revoked tokens must each end the handshake with upgrade_declined and HTTP
  // 401.
  for (const std::string& t : {std::string(), std::string("qvd_unknown"), revoked}) {
    SCOPED_TRACE("token \"" + t + "\"");
    GatewayClient c;
    EXPECT_EQ(c.Connect(service_.Port(), t), websocket::error::upgrade_declined);
    EXPECT_EQ(c.response.result_int(), 401);
  }
  // A 503 refusal declines even the valid token. None of these attempts counts as a connection, so
  // Send returns false. Passing 0 afterwards turns refusal off.
  service_.RefuseHandshakes(503);
  {
    GatewayClient c;
    EXPECT_EQ(c.Connect(service_.Port(), token_), websocket::error::upgrade_declined);
    EXPECT_EQ(c.response.result_int(), 503);
  }
  EXPECT_FALSE(service_.Connected());
  EXPECT_EQ(service_.Connections(), 0);
  EXPECT_FALSE(service_.Send("nobody listens"));

  service_.RefuseHandshakes(0);
  GatewayClient c;
  Open(c);
  EXPECT_EQ(service_.Connections(), 1);
  // The handshake itself is recorded as the latest HTTP request, with its Authorization header.
  auto requests = service_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/api/v1/agent/ws");
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer " + token_);
}

TEST_F(GatewayTest, MessagesBothWays) {
  GatewayClient c;
  Open(c);
  // The first frame is text, and binary(true) makes the second a binary frame; both must be
  // recorded as their raw bytes. Waiting for the second frame is enough because ReadLoop records
  // messages in the order it reads them.
  c.ws.write(asio::buffer(std::string("{\"type\":\"ping\",\"data\":1}\n")));
  c.ws.binary(true);
  c.ws.write(asio::buffer(std::string("second\n")));
  auto second = service_.WaitForMessage([](const RecordedMessage& m) { return m.text == "second\n"; }, 5s);
  ASSERT_TRUE(second);
  // This is the fixture's first gateway session, so its connection number is 1.
  EXPECT_EQ(second->connection, 1);
  auto messages = service_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "{\"type\":\"ping\",\"data\":1}\n");
  EXPECT_LE(messages[0].at, messages[1].at);

  // 32,769 bytes is one more than 32 KiB. The gateway writes it as a single frame because
  // auto_fragment is off.
  const std::string oversize(32769, 'o');
  EXPECT_TRUE(service_.Send(oversize));
  EXPECT_TRUE(service_.DispatchJob(R"({"job_id":"j1"})"));
  EXPECT_TRUE(service_.CancelJob("j<1>"));
  EXPECT_EQ(c.Read(), oversize);
  EXPECT_EQ(c.Read(), R"({"type":"job.dispatch","data":{"job_id":"j1"}})");
  EXPECT_EQ(c.Read(), R"({"type":"job.cancel","data":{"job_id":"j\u003c1\u003e"}})");
  // With no match within 10 ms, WaitForMessage yields an empty result.
  EXPECT_FALSE(service_.WaitForMessage([](const RecordedMessage& m) { return m.text == "never"; }, 10ms));
}

TEST_F(GatewayTest, CloseFrameReachesTheAgent) {
  GatewayClient c;
  Open(c);
  // Send and Close use the same queue, so the text frame goes out before the close frame.
  service_.Send("before the close");
  service_.Close(4001, "revoked");
  EXPECT_EQ(c.Read(), "before the close");
  beast::error_code ec;
  c.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 4001);
  EXPECT_EQ(c.ws.reason().reason, "revoked");
  EXPECT_TRUE(test::Eventually([&] { return !service_.Connected(); }));
  // The gateway sets closing before it sends its close frame, so the agent's echo is not recorded
  // as a close the agent started.
  EXPECT_EQ(service_.LastCloseCodeFromAgent(), std::nullopt);
}

TEST_F(GatewayTest, DropSendsNoCloseFrame) {
  GatewayClient c;
  Open(c);
  // Drop ends the session through EndSession, which closes the socket without a close frame. The
  // client therefore sees end of stream, eof or a reset instead of websocket::error::closed.
  service_.Drop();
  beast::error_code ec;
  c.Read(ec);
  EXPECT_TRUE(ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
      << ec.message();
  // Checked at once, without Eventually, because EndSession clears the connected state before it
  // shuts the socket the client just saw close.
  EXPECT_FALSE(service_.Connected());

  // The next session counts as the second; no welcome when turned off.
  service_.SendWelcome(false);
  GatewayClient next;
  ASSERT_FALSE(next.Connect(service_.Port(), token_));
  // With the welcome off, the first frame the client reads is the one from the service's own Send.
  ASSERT_TRUE(service_.WaitConnected(5s, 2));
  service_.Send("first");
  EXPECT_EQ(next.Read(), "first");
  next.ws.write(asio::buffer(std::string("hello")));
  auto m = service_.WaitForMessage([](const RecordedMessage& m) { return m.text == "hello"; }, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->connection, 2);
}

TEST_F(GatewayTest, AgentCloseCodeIsRecorded) {
  GatewayClient c;
  Open(c);
  // bad_payload is close code 1007. The agent starts this close, so ReadLoop records the code.
  // Both checks poll, because recording and ending happen on the service's io thread.
  c.ws.close(websocket::close_reason(websocket::close_code::bad_payload, "failed to unmarshal JSON"));
  EXPECT_TRUE(test::Eventually([&] { return service_.LastCloseCodeFromAgent() == 1007; }));
  EXPECT_TRUE(test::Eventually([&] { return !service_.Connected(); }));
}

TEST_F(GatewayTest, StalledReadsStallTheAgentsWrites) {
  GatewayClient c;
  Open(c);
  service_.StallReads(true);
  // With 4 KiB chunks, 512 writes make at most 2 MiB. A write still pending after 500 ms of
  // running the client's loop counts as stalled. restart is needed because run_for leaves the
  // context stopped.
  const std::string chunk(4 << 10, 'm');
  bool done = false;
  beast::error_code write_error;
  int written = 0;
  // The agent's write time-out tests rely on a stall well within 2 MiB.
  for (; written < 512; written++) {
    done = false;
    c.ws.async_write(asio::buffer(chunk), [&](beast::error_code ec, size_t) {
      done = true;
      write_error = ec;
    });
    c.ioc.restart();
    c.ioc.run_for(500ms);
    if (!done) break;
    ASSERT_FALSE(write_error) << write_error.message();
  }
  ASSERT_FALSE(done) << "writes never stalled";

  // Turning the stall off cancels the reader's unstall timer so that it resumes reading. run_for
  // returns once the context has no work left, which here is when the pending write completes.
  service_.StallReads(false);
  c.ioc.restart();
  // Returns as soon as the pending write completes.
  c.ioc.run_for(30s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(write_error);
  // written counts the writes that completed before the stall, and the pending write adds one more
  // message. For example, 20 completed writes and a stalled 21st give 21 recorded messages.
  EXPECT_TRUE(test::Eventually([&] { return service_.Messages().size() == static_cast<size_t>(written + 1); }));
  EXPECT_EQ(service_.Messages().back().text, chunk);
}

TEST_F(GatewayTest, StopEndsTheSession) {
  GatewayClient c;
  Open(c);
  service_.Stop();
  beast::error_code ec;
  c.Read(ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(service_.Connected());
}

TEST_F(GatewayTest, SessionCallsMayRaceWithStop) {
  GatewayClient c;
  Open(c);
  std::atomic<bool> stopped = false;
  // Send, StallReads, Close and Drop post their work to the io thread. The test expects repeated
  // calls racing with Stop to neither crash nor hang.
  std::thread caller([&] {
    // Keeps calling until Stop has returned, and once more after that.
    for (bool last = false; !last;) {
      last = stopped;
      service_.Send("racing");
      service_.StallReads(false);
      service_.Close(1000, "racing");
      service_.Drop();
    }
  });
  service_.Stop();
  stopped = true;
  caller.join();
  EXPECT_FALSE(service_.Connected());
  // After Stop no session is connected, so Send reports false.
  EXPECT_FALSE(service_.Send("after the stop"));
}

TEST_F(GatewayTest, ControlAPIDrivesTheService) {
  // Control routes answer under the base path at /api/dev/... Before any agent connects, job
  // creation gives 409, printers read as JSON null because none were reported, and an unknown dev
  // path gives 404.
  InstallControlAPI(service_);
  auto fetch = [&](const std::string& method, const std::string& path, const std::string& body = "",
                   const Headers& h = {}) { return Fetch(service_.Port(), method, "/api" + path, h, body); };
  EXPECT_EQ(fetch("POST", "/dev/jobs", R"({"printer":"p"})").result_int(), 409) << "no agent yet";
  EXPECT_EQ(fetch("GET", "/dev/printers").body(), "null");
  EXPECT_EQ(fetch("GET", "/dev/nothing").result_int(), 404);

  // A token issued through the control API must work on the real enroll route. The gateway session
  // below still uses the fixture's dev_3 token, not the newly enrolled device.
  Response issued = fetch("POST", "/dev/enrollment_tokens");
  EXPECT_EQ(issued.result_int(), 201);
  std::string enrollment(boost::json::parse(issued.body()).at("token").as_string());
  EXPECT_EQ(Post("/v1/agent/enroll", EnrollBody(enrollment)).result_int(), 201);

  GatewayClient c;
  Open(c);
  // Mode url_basic makes the dispatch carry a URL to the job's document plus Basic fetch
  // credentials. The refused 409 request above did not use up the id job_1.
  Response created = fetch(
      "POST", "/dev/jobs",
      R"({"printer":"office","title":"T","content":"hello","mode":"url_basic","copies":2,"options":{"media":"a4"}})");
  ASSERT_EQ(created.result_int(), 201) << created.body();
  EXPECT_EQ(created.body(), R"({"job_id":"job_1"})");
  auto dispatch = boost::json::parse(c.Read()).as_object();
  EXPECT_EQ(dispatch.at("type"), "job.dispatch");
  const auto& data = dispatch.at("data").as_object();
  EXPECT_EQ(data.at("job_id"), "job_1");
  EXPECT_EQ(data.at("printer_system_name"), "office");
  EXPECT_EQ(data.at("title"), "T");
  EXPECT_EQ(data.at("copies"), 2);
  EXPECT_EQ(data.at("options").at("media"), "a4");
  const auto& content = data.at("content").as_object();
  EXPECT_EQ(content.at("url").as_string(), service_.DocumentURL("job_1"));
  const auto& auth = content.at("fetch_auth").as_object();
  EXPECT_EQ(auth.at("type"), "basic");
  std::string credentials =
      std::string(auth.at("username").as_string()) + ":" + std::string(auth.at("password").as_string());
  // EVP_EncodeBlock writes 4 bytes for each started 3-byte group, plus a NUL. For example, 10
  // bytes of credentials need 4 × 4 + 1 = 17 bytes, and the call returns 16, the length without
  // the NUL, which resize keeps.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  encoded.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size()));
  // The document needs those credentials: a request without them gets 401, and one with them gets
  // the job's content.
  EXPECT_EQ(Fetch(service_.Port(), "GET", "/docs/job_1").result_int(), 401);
  EXPECT_EQ(Fetch(service_.Port(), "GET", "/docs/job_1", {{"Authorization", "Basic " + encoded}}).body(), "hello");

  // Without a mode the content is inline. The dispatch carries only format and inline, and job_2's
  // bytes come from the agent content route under a device token.
  ASSERT_EQ(fetch("POST", "/dev/jobs", R"({"printer":"office","content":"inline text"})").result_int(), 201);
  EXPECT_EQ(boost::json::parse(c.Read()).at("data").at("content"),
            boost::json::parse(R"({"format":"text/plain","inline":true})"));
  EXPECT_EQ(fetch("GET", "/v1/agent/jobs/job_2/content", "", {{"Authorization", "Bearer " + token_}}).body(),
            "inline text");
  EXPECT_EQ(fetch("POST", "/dev/jobs", R"({"printer":"office","mode":"ftp"})").result_int(), 400);

  EXPECT_EQ(fetch("POST", "/dev/jobs/job_1/cancel").result_int(), 204);
  EXPECT_EQ(c.Read(), R"({"type":"job.cancel","data":{"job_id":"job_1"}})");

  c.ws.write(asio::buffer(std::string("one\n")));
  c.ws.write(asio::buffer(std::string("two\n")));
  ASSERT_TRUE(service_.WaitForMessage([](const RecordedMessage& m) { return m.text == "two\n"; }, 5s));
  // since=1 skips the first recorded message: with "one\n" at index 0 and "two\n" at index 1, only
  // "two\n" returns. Without since, both do.
  EXPECT_EQ(fetch("GET", "/dev/messages?since=1").body(), R"(["two\n"])");
  EXPECT_EQ(fetch("GET", "/dev/messages").body(), R"(["one\n","two\n"])");
}

TEST(DevServiceStart, PortInUseIsAnError) {
  // The first service starts with default options and binds a port. A second service told to use
  // that port must fail Start with text that names the address and port.
  DevService first;
  ASSERT_THAT(first.Start(), test::IsOk());
  Options taken;
  taken.port = first.Port();
  DevService second(taken);
  EXPECT_THAT(second.Start(), test::ErrorText(HasSubstr("listen on 127.0.0.1:" + std::to_string(first.Port()) + ": ")));
}

}  // namespace
}  // namespace qv::devservice
