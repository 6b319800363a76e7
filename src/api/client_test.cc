#include "api/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <thread>

#include "api/http.h"
#include "base/strings.h"
#include "devservice/devservice.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace qv::api {
namespace {

using devservice::DevService;
using devservice::RecordedRequest;
using devservice::Script;

constexpr size_t kLimit = 52428800;

// The document as a caller that keeps it in memory sees it; the length the
// fetch returns must be what reached the sink.
Result<std::string> Collected(const std::function<Result<uint64_t>(const DocumentSink&)>& fetch) {
  std::string doc;
  auto got = fetch([&doc](std::string_view piece) {
    doc.append(piece);
    return Error();
  });
  if (!got.ok()) return got.error();
  EXPECT_EQ(*got, doc.size());
  return doc;
}

Result<std::string> FetchURL(Client& client, const Context& ctx, const std::string& url, const json::Object* auth) {
  return Collected([&](const DocumentSink& sink) { return client.FetchURLContent(ctx, url, auth, sink); });
}

Result<std::string> FetchInline(Client& client, const Context& ctx, const std::string& job_id) {
  return Collected([&](const DocumentSink& sink) { return client.FetchInlineContent(ctx, job_id, sink); });
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api::InitHttp(); }

  void SetUp() override {
    ASSERT_THAT(service_.Start(), test::IsOk());
    base_ = service_.BaseURL();
  }

  // The only request the service saw.
  RecordedRequest OnlyRequest() const {
    auto all = service_.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.back();
  }

  // The last request for `target`.
  std::optional<RecordedRequest> RequestFor(const std::string& target) const {
    std::optional<RecordedRequest> found;
    for (const auto& r : service_.Requests()) {
      if (r.target == target) found = r;
    }
    return found;
  }

  DevService service_;
  std::string base_;
};

TEST_F(ClientTest, EnrollSendsTheSortedObjectWithoutCredentials) {
  std::string token = service_.IssueEnrollmentToken();
  auto client = std::make_shared<Client>(base_ + "//", "", "v0.1.10");
  EXPECT_EQ(client->BaseUrl(), base_);

  auto got = client->Enroll(Context::Background(), token, {"", "darwin", ""});
  ASSERT_THAT(got, test::IsOk());
  EXPECT_FALSE(got.value().device_token.empty());
  EXPECT_FALSE(got.value().device_id.empty());
  EXPECT_EQ(client->Token(), got.value().device_token);

  auto req = OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/agent/enroll");
  EXPECT_EQ(req.body, "{\"agent_version\":\"v0.1.10\",\"os\":{\"family\":\"darwin\",\"version\":\"\"},\"token\":\"" +
                          token + "\"}");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Quorvane-Agent-Version"), "v0.1.10");
  EXPECT_EQ(req.Header("Authorization"), std::nullopt);

  // A host name takes its sorted place; the system's escaping applies.
  service_.ClearRequests();
  auto again =
      std::make_shared<Client>(base_, "", "")->Enroll(Context::Background(), " qve_x ", {"mac<1>", "linux", ""});
  EXPECT_THAT(again, test::ErrorText("enrollment token is invalid or already used (invalid_enrollment_token)"));
  req = OnlyRequest();
  EXPECT_EQ(
      req.body,
      "{\"agent_version\":\"\",\"hostname\":\"mac\\u003c1\\u003e\",\"os\":{\"family\":\"linux\",\"version\":\"\"},"
      "\"token\":\" qve_x \"}");
  EXPECT_EQ(req.Header("X-Quorvane-Agent-Version"), std::nullopt);
}

TEST_F(ClientTest, InventoryPostsCarryTheDeviceToken) {
  std::string device = service_.AddDevice("dev-a");
  auto client = std::make_shared<Client>(base_ + "/", device, "");

  json::Object caps;
  caps["duplex"] = true;
  caps["color"] = false;
  json::Object papers;
  papers["Letter"] = nullptr;
  papers["A4"] = nullptr;
  caps["papers"] = std::move(papers);
  std::vector<ReportedPrinter> printers = {{"Office", "idle", caps}, {"Label", "stopped", {}}};
  ASSERT_TRUE(client->SyncPrinters(Context::Background(), printers).ok());
  auto req = OnlyRequest();
  EXPECT_EQ(req.target, "/v1/agent/printers");
  EXPECT_EQ(req.body,
            "{\"printers\":[{\"system_name\":\"Office\",\"state\":\"idle\",\"capabilities\":{\"color\":false,"
            "\"duplex\":true,\"papers\":{\"A4\":null,\"Letter\":null}}},{\"system_name\":\"Label\",\"state\":"
            "\"stopped\"}]}");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + device);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Quorvane-Agent-Version"), std::nullopt);
  EXPECT_EQ(service_.LastPrinters(), req.body);

  service_.ClearRequests();
  ASSERT_TRUE(client->SyncPrinters(Context::Background(), {}).ok());
  EXPECT_EQ(OnlyRequest().body, "{\"printers\":[]}");
  ASSERT_TRUE(client->SyncScales(Context::Background()).ok());
  EXPECT_EQ(service_.LastScales(), "{\"scales\":[]}");

  // A large list goes out in one go: no "Expect: 100-continue" round trip.
  service_.ClearRequests();
  json::Object big;
  big["ppd_text"] = std::string(3 << 20, 'p');
  ASSERT_TRUE(client->SyncPrinters(Context::Background(), {{"Big", "idle", big}}).ok());
  EXPECT_EQ(OnlyRequest().Header("Expect"), std::nullopt);
  EXPECT_EQ(OnlyRequest().body,
            "{\"printers\":[{\"system_name\":\"Big\",\"state\":\"idle\",\"capabilities\":{"
            "\"ppd_text\":\"" +
                std::string(3 << 20, 'p') + "\"}}]}");

  service_.RevokeDevice(device);
  Error err = client->SyncScales(Context::Background());
  ASSERT_NE(err.As<ApiError>(), nullptr) << err.text();
  EXPECT_EQ(err.As<ApiError>()->code, "invalid_device_token");
  EXPECT_EQ(err.text(), "device token is invalid or revoked (invalid_device_token)");
}

TEST_F(ClientTest, ErrorBodies) {
  const std::string pad(2 << 20, ' ');
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
    bool api;
  };
  const std::vector<Case> cases = {
      {"code and message", 403, R"({"error":{"type":"t","code":"C","message":"M","request_id":"r"}})", "M (C)", true},
      {"code only", 403, R"({"error":{"code":"C"}})", "request failed (C)", true},
      {"keys in other case", 409, R"({"ERROR":{"Code":"C","Message":"M"}})", "M (C)", true},
      {"empty code", 403, R"({"error":{"code":"","message":"M"}})", "POST /v1/agent/enroll: HTTP 403", false},
      {"not JSON", 403, "<html>forbidden</html>", "POST /v1/agent/enroll: HTTP 403", false},
      {"empty", 500, "", "POST /v1/agent/enroll: HTTP 500", false},
      {"code of the wrong type", 400, R"({"error":{"code":7}})", "POST /v1/agent/enroll: HTTP 400", false},
      // Only the first MiB is read: a valid object fits, what follows is never looked at.
      {"padded after the object", 403, R"({"error":{"code":"C","message":"M"}})" + pad, "M (C)", true},
      {"object beyond the first MiB", 403, pad + R"({"error":{"code":"C"}})", "POST /v1/agent/enroll: HTTP 403", false},
  };
  auto client = std::make_shared<Client>(base_, "", "v0.1.10");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ScriptRoute("/v1/agent/enroll", Script{.status = c.status, .body = c.body});
    auto got = client->Enroll(Context::Background(), "qve_t", {"h", "darwin", ""});
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().As<ApiError>() != nullptr, c.api);
    if (c.api) {
      EXPECT_EQ(got.error().As<ApiError>()->code, "C");
    }
  }
}

TEST_F(ClientTest, EnrollSuccessRules) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error;  // empty: success with token "t" and id "d"
  };
  const std::vector<Case> cases = {
      {"201", 201, R"({"device_token":"t","device":{"id":"d"}})", ""},
      {"200 with more after the value", 200, R"({"Device_Token":"t","device":{"ID":"d","x":1},"y":[]} trailing)", ""},
      {"302 without a location is below 400", 302, R"({"device_token":"t","device":{"id":"d"}})", ""},
      {"empty body", 200, "", "unexpected end of JSON input"},
      {"wrong type", 201, R"({"device_token":5})",
       "json: cannot unmarshal number into field enrollResponse.device_token of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<Client>(base_, "", "v0.1.10");
    service_.ScriptRoute("/v1/agent/enroll", Script{.status = c.status, .body = c.body});
    auto got = client->Enroll(Context::Background(), "qve_t", {"", "darwin", ""});
    EXPECT_EQ(got.error().text(), c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(got.value().device_token, "t");
      EXPECT_EQ(got.value().device_id, "d");
      EXPECT_EQ(client->Token(), "t");
    } else {
      EXPECT_EQ(client->Token(), "");
    }
  }
}

TEST_F(ClientTest, InlineContent) {
  std::string device = service_.AddDevice("dev-a");
  service_.SetJobContent("job-1", "%PDF-1.7 inline");
  auto client = std::make_shared<Client>(base_ + "//", device, "v0.1.10");
  auto got = FetchInline(*client, Context::Background(), "job-1");
  ASSERT_THAT(got, test::IsOk());
  EXPECT_EQ(got.value(), "%PDF-1.7 inline");
  auto req = OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/agent/jobs/job-1/content");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + device);
  EXPECT_EQ(req.Header("X-Quorvane-Agent-Version"), std::nullopt);
  EXPECT_EQ(req.Header("Content-Type"), std::nullopt);

  // Without a token the bearer header still goes out, empty.
  service_.ClearRequests();
  auto anonymous = FetchInline(*std::make_shared<Client>(base_, "", "v0.1.10"), Context::Background(), "job-1");
  EXPECT_THAT(anonymous, test::ErrorText("fetch job content: HTTP 401"));
  auto auth = OnlyRequest().Header("Authorization");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(TrimWhitespace(*auth), "Bearer");

  for (int status : {204, 202, 404, 500}) {
    service_.ScriptRoute("/v1/agent/jobs/job-2/content", Script{.status = status, .body = "{}"});
    EXPECT_EQ(FetchInline(*client, Context::Background(), "job-2").error().text(),
              "fetch job content: HTTP " + std::to_string(status));
  }
}

TEST_F(ClientTest, JobIdIsOnePathSegment) {
  auto client = std::make_shared<Client>(base_, service_.AddDevice("dev-a"), "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"job_42-a.b~c", "/v1/agent/jobs/job_42-a.b~c/content"},
      {"../../enroll", "/v1/agent/jobs/..%2F..%2Fenroll/content"},
      {"..", "/v1/agent/jobs/%2E%2E/content"},
      {"a/b?c#d", "/v1/agent/jobs/a%2Fb%3Fc%23d/content"},
      {"100% sure", "/v1/agent/jobs/100%25%20sure/content"},
  };
  for (const auto& [id, target] : cases) {
    service_.ClearRequests();
    service_.SetJobContent(id, "content of " + id);
    auto got = FetchInline(*client, Context::Background(), id);
    EXPECT_EQ(OnlyRequest().target, target) << id;
    EXPECT_EQ(got.value(), "content of " + id) << got.error().text();
  }
}

TEST(EscapePathSegment, KeepsOrdinaryIdsAndEscapesTheRest) {
  EXPECT_EQ(EscapePathSegment("3f2c9a1e-77b0-4d0e-9c1a-5b6f8e2d4a10"), "3f2c9a1e-77b0-4d0e-9c1a-5b6f8e2d4a10");
  EXPECT_EQ(EscapePathSegment("a:b@c=d&e+f$g"), "a:b@c=d&e+f$g");
  EXPECT_EQ(EscapePathSegment("."), "%2E");
  EXPECT_EQ(EscapePathSegment("..."), "...");
  EXPECT_EQ(EscapePathSegment("a;b,c\\d"), "a%3Bb%2Cc%5Cd");
  EXPECT_EQ(EscapePathSegment("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(EscapePathSegment(""), "");
}

TEST_F(ClientTest, URLContentAndFetchAuth) {
  service_.SetDocument("open", "open bytes");
  service_.SetDocument("secret", "secret bytes", std::make_pair(std::string("u"), std::string("p")));
  // A token and a version on the client never reach a document host.
  auto client = std::make_shared<Client>(base_, "qvd_device", "v0.1.10");

  auto open = FetchURL(*client, Context::Background(), service_.DocumentURL("open"), nullptr);
  ASSERT_THAT(open, test::IsOk());
  EXPECT_EQ(open.value(), "open bytes");
  auto req = OnlyRequest();
  EXPECT_EQ(req.Header("Authorization"), std::nullopt);
  EXPECT_EQ(req.Header("X-Quorvane-Agent-Version"), std::nullopt);

  auto parse = [](const char* text) { return json::Parse(text).value().as_object(); };
  struct Case {
    std::string name;
    std::optional<json::Object> auth;
    std::optional<std::string> header;  // what the document host saw
  };
  const std::vector<Case> cases = {
      {"basic", parse(R"({"type":"basic","username":"u","password":"p"})"), "Basic dTpw"},
      {"capital B", parse(R"({"type":"Basic","username":"u","password":"p"})"), std::nullopt},
      {"bearer", parse(R"({"type":"bearer","username":"u","password":"p"})"), std::nullopt},
      {"no map", std::nullopt, std::nullopt},
      {"numeric user", parse(R"({"type":"basic","username":7,"password":"p"})"), "Basic OnA="},
      {"nothing but the type", parse(R"({"type":"basic"})"), "Basic Og=="},
  };
  const std::string url = service_.DocumentURL("secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    auto got = FetchURL(*client, Context::Background(), url, c.auth ? &*c.auth : nullptr);
    EXPECT_EQ(OnlyRequest().Header("Authorization"), c.header);
    if (c.name == "basic") {
      EXPECT_EQ(got.value(), "secret bytes");
    } else {
      EXPECT_EQ(got.error().text(), "fetch content from " + url + ": HTTP 401");
    }
  }
}

TEST(RedactURL, HidesThePasswordAndTheQuery) {
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "https://docs.example.com/a/b.pdf", "https://docs.example.com/a/b.pdf"},
      {"user and password", "http://alice:S3cretPw@docs.example.com:8080/x.pdf",
       "http://alice@docs.example.com:8080/x.pdf"},
      {"user without password", "http://alice@docs.example.com/x.pdf", "http://alice@docs.example.com/x.pdf"},
      {"empty password", "http://alice:@docs.example.com/x.pdf", "http://alice@docs.example.com/x.pdf"},
      {"pre-signed query", "https://bucket.s3.amazonaws.com/d.pdf?X-Amz-Signature=abc123&X-Amz-Expires=300",
       "https://bucket.s3.amazonaws.com/d.pdf?\u2026"},
      {"both", "http://alice:S3cretPw@h/d?sig=S1gn", "http://alice@h/d?\u2026"},
      {"empty query", "http://h/d?", "http://h/d?\u2026"},
      {"fragment stays", "http://h/d?sig=S1gn#page=2", "http://h/d?\u2026#page=2"},
      {"encoded path stays encoded", "http://h/a%20b/%C3%A9.pdf?t=1", "http://h/a%20b/%C3%A9.pdf?\u2026"},
      {"ipv6 host", "http://u:p@[::1]:8080/d?s=1", "http://u@[::1]:8080/d?\u2026"},
      {"path only", "/v1/agent/enroll", "/v1/agent/enroll"},
      {"no scheme", "127.0.0.1/docs/x", "127.0.0.1/docs/x"},
      {"empty", "", ""},
      // Boost.URL refuses these; curl might not, and they still lose their secrets.
      {"unparsable with blank", "http://alice:S3cretPw@h/a b?sig=S1gn", "http://alice@h/a b?\u2026"},
      {"unparsable at in password", "http://alice:p@ss w@h/d?sig=S1gn", "http://alice@h/d?\u2026"},
      {"unparsable fragment", "http://h/a b?sig=S1gn#frag", "http://h/a b?\u2026#frag"},
      {"unparsable without secrets", "http://h/a b", "http://h/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactURL(c.url), c.want);
  }
}

// Document URLs carry secrets in their user-info and query; the request
// uses them and no error text shows them.
TEST_F(ClientTest, DocumentURLSecretsReachTheHostButNoErrorText) {
  const std::string port = std::to_string(service_.Port());
  const std::string secret_url = "http://alice:S3cretPw@127.0.0.1:" + port + "/docs/signed?sig=S1gnature&exp=9";
  const std::string shown = "http://alice@127.0.0.1:" + port + "/docs/signed?\u2026";
  auto client = std::make_shared<Client>(base_, "", "");
  auto no_secret = [](const std::string& text) {
    return text.find("S3cretPw") == std::string::npos && text.find("S1gnature") == std::string::npos;
  };

  // The credentials and the signature are sent unchanged.
  service_.SetDocument("signed", "signed bytes", std::make_pair(std::string("alice"), std::string("S3cretPw")));
  auto ok = FetchURL(*client, Context::Background(), secret_url, nullptr);
  ASSERT_THAT(ok, test::IsOk());
  EXPECT_EQ(ok.value(), "signed bytes");
  EXPECT_EQ(OnlyRequest().target, "/docs/signed?sig=S1gnature&exp=9");
  EXPECT_EQ(OnlyRequest().Header("Authorization"), "Basic YWxpY2U6UzNjcmV0UHc=");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused credentials",
       [&] { service_.SetDocument("signed", "x", std::make_pair(std::string("alice"), std::string("other"))); },
       secret_url, "fetch content from " + shown + ": HTTP 401"},
      {"over the size limit", [&] { service_.ScriptRoute("/docs/signed", Script{.body_size = kLimit + 1}); },
       secret_url, "content from " + shown + " exceeds the 50 MB limit"},
      {"redirect to another scheme",
       [&] {
         service_.ScriptRoute("/docs/signed",
                              Script{.status = 302, .headers = {{"Location", "ftp://bob:Hunter2@h/f?sig=S1gnature"}}});
       },
       secret_url,
       "Get \"" + shown +
           "\": refused to follow a redirect to \"ftp://bob@h/f?\u2026\" (only http and https are allowed)"},
      {"connection refused", [] {}, "http://alice:S3cretPw@127.0.0.1:1/docs/signed?sig=S1gnature",
       "Get \"http://alice@127.0.0.1:1/docs/signed?\u2026\": "},
      {"unsupported scheme", [] {}, "ftp://alice:S3cretPw@h/d?sig=S1gnature",
       "Get \"ftp://alice@h/d?\u2026\": unsupported protocol scheme \"ftp\" (only http and https are allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = FetchURL(*client, Context::Background(), c.url, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().substr(0, c.want.size()), c.want);
    EXPECT_TRUE(no_secret(got.error().text())) << got.error().text();
    service_.ClearScripts();
  }
}

// The limit is counted on the bytes as they stream in, whatever length the
// server announces, and the sink never receives more than the limit.
TEST_F(ClientTest, DocumentSizeLimitWhileStreaming) {
  auto client = std::make_shared<Client>(base_, "tok", "");
  const std::string url = service_.DocumentURL("big");
  const std::string inline_url = base_ + "/v1/agent/jobs/big/content";
  struct Case {
    std::string name;
    Script script;
    std::optional<uint64_t> length;  // the document's, or the fetch fails with `error`
    std::string error;
  } cases[] = {
      {"exactly the limit, with its length", {.body_size = kLimit}, kLimit, ""},
      {"exactly the limit, without a length", {.chunked = true, .body_size = kLimit}, kLimit, ""},
      {"one byte over, with its length", {.body_size = kLimit + 1}, std::nullopt, "exceeds the 50 MB limit"},
      {"one byte over, without a length",
       {.chunked = true, .body_size = kLimit + 1},
       std::nullopt,
       "exceeds the 50 MB limit"},
      {"far over, without a length",
       {.chunked = true, .body_size = 3 * kLimit},
       std::nullopt,
       "exceeds the 50 MB limit"},
      {"announces a length within the limit beside a longer chunked body",
       {.chunked = true, .body_size = kLimit + 1, .claimed_length = 1000},
       std::nullopt,
       "exceeds the 50 MB limit"},
      {"announces more than the limit but sends little and closes",
       {.body_size = 1000, .claimed_length = 2 * kLimit},
       std::nullopt,
       "transfer closed with"},
      {"announces a short length and sends more", {.body_size = kLimit + 1, .claimed_length = 10}, 10, ""},
  };
  for (const auto& c : cases) {
    for (bool inline_content : {false, true}) {
      SCOPED_TRACE(c.name + (inline_content ? " (inline)" : " (url)"));
      service_.ScriptRoute("/docs/big", c.script);
      service_.ScriptRoute("/v1/agent/jobs/big/content", c.script);
      uint64_t received = 0;
      bool only_x = true;
      DocumentSink count = [&](std::string_view piece) {
        received += piece.size();
        only_x = only_x && piece.find_first_not_of('x') == std::string_view::npos;
        return Error();
      };
      auto got = inline_content ? client->FetchInlineContent(Context::Background(), "big", count)
                                : client->FetchURLContent(Context::Background(), url, nullptr, count);
      EXPECT_LE(received, kLimit);
      EXPECT_TRUE(only_x);
      if (c.length) {
        ASSERT_THAT(got, test::IsOkAndHolds(*c.length));
        EXPECT_EQ(received, *c.length);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_THAT(got.error().text(), ::testing::HasSubstr(c.error));
        if (c.error.starts_with("exceeds")) {
          EXPECT_EQ(got.error().text(), "content from " + (inline_content ? inline_url : url) + " " + c.error);
        }
      }
    }
  }
}

// A sink that fails stops the fetch at once, and its error is the fetch's.
TEST_F(ClientTest, ASinkErrorEndsTheFetch) {
  auto client = std::make_shared<Client>(base_, "tok", "");
  service_.ScriptRoute("/docs/big", Script{.body_size = kLimit});
  uint64_t received = 0;
  auto got =
      client->FetchURLContent(Context::Background(), service_.DocumentURL("big"), nullptr, [&](std::string_view piece) {
        received += piece.size();
        return received > (1 << 20) ? Error::New("write /tmp/qvjob-1: disk full") : Error();
      });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "write /tmp/qvjob-1: disk full");
  EXPECT_LT(received, kLimit);
}

TEST_F(ClientTest, RedirectsAreFollowedUpToTen) {
  service_.SetDocument("final", "landed");
  auto hop = [&](int i) { return "/hop/" + std::to_string(i); };
  auto chain = [&](int redirects) {
    service_.ClearScripts();
    for (int i = 0; i < redirects; ++i) {
      std::string next = i + 1 < redirects ? base_ + hop(i + 1) : service_.DocumentURL("final");
      service_.ScriptRoute(hop(i), Script{.status = i % 2 ? 302 : 307, .headers = {{"Location", next}}});
    }
  };
  auto client = std::make_shared<Client>(base_, "", "");

  chain(10);
  auto ten = FetchURL(*client, Context::Background(), base_ + hop(0), nullptr);
  ASSERT_THAT(ten, test::IsOk());
  EXPECT_EQ(ten.value(), "landed");

  chain(11);
  auto eleven = FetchURL(*client, Context::Background(), base_ + hop(0), nullptr);
  EXPECT_EQ(eleven.error().text(), "Get \"" + base_ + hop(0) + "\": Maximum (10) redirects followed");

  // The status rules apply to the final answer; errors name the URL asked for.
  service_.ScriptRoute("/hop/0", Script{.status = 301, .headers = {{"Location", service_.DocumentURL("missing")}}});
  EXPECT_EQ(FetchURL(*client, Context::Background(), base_ + hop(0), nullptr).error().text(),
            "fetch content from " + base_ + hop(0) + ": HTTP 404");
}

TEST_F(ClientTest, CredentialsStayWithTheFirstHost) {
  const std::string device = service_.AddDevice("dev-a");
  auto client = std::make_shared<Client>(base_, device, "v0.1.10");
  const std::string port = std::to_string(service_.Port());
  service_.SetJobContent("here", "same host");
  service_.SetDocument("there", "other host");

  // Same host: the bearer token follows, which shows the check below can see it.
  service_.ScriptRoute("/v1/agent/jobs/j1/content",
                       Script{.status = 302, .headers = {{"Location", base_ + "/v1/agent/jobs/here/content"}}});
  auto same = FetchInline(*client, Context::Background(), "j1");
  EXPECT_EQ(same.value(), "same host");
  ASSERT_TRUE(RequestFor("/v1/agent/jobs/here/content"));
  EXPECT_EQ(RequestFor("/v1/agent/jobs/here/content")->Header("Authorization"), "Bearer " + device);

  // 127.0.0.1 -> localhost is another host.
  service_.ScriptRoute("/v1/agent/jobs/j2/content",
                       Script{.status = 302, .headers = {{"Location", "http://localhost:" + port + "/docs/there"}}});
  auto other = FetchInline(*client, Context::Background(), "j2");
  EXPECT_EQ(other.value(), "other host");
  auto seen = RequestFor("/docs/there");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Header("Host"), "localhost:" + port);
  EXPECT_EQ(seen->Header("Authorization"), std::nullopt);

  // Basic credentials likewise.
  service_.ClearRequests();
  service_.ScriptRoute("/docs/hop",
                       Script{.status = 307, .headers = {{"Location", "http://localhost:" + port + "/docs/there"}}});
  auto auth = json::Parse(R"({"type":"basic","username":"u","password":"p"})").value().as_object();
  EXPECT_EQ(FetchURL(*client, Context::Background(), service_.DocumentURL("hop"), &auth).value(), "other host");
  EXPECT_EQ(RequestFor("/docs/hop")->Header("Authorization"), "Basic dTpw");
  EXPECT_EQ(RequestFor("/docs/there")->Header("Authorization"), std::nullopt);
}

TEST_F(ClientTest, OnlyHTTPAndHTTPS) {
  auto client = std::make_shared<Client>(base_, "tok", "");
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1:70/"}) {
    std::string scheme = url.substr(0, url.find(':'));
    EXPECT_EQ(FetchURL(*client, Context::Background(), url, nullptr).error().text(),
              "Get \"" + url + "\": unsupported protocol scheme \"" + scheme + "\" (only http and https are allowed)");
  }
  EXPECT_EQ(FetchURL(*client, Context::Background(), "127.0.0.1/docs/x", nullptr).error().text(),
            "Get \"127.0.0.1/docs/x\": invalid URL: Bad scheme");

  service_.ScriptRoute("/docs/to-file", Script{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  EXPECT_EQ(FetchURL(*client, Context::Background(), service_.DocumentURL("to-file"), nullptr).error().text(),
            "Get \"" + service_.DocumentURL("to-file") +
                "\": refused to follow a redirect to \"file:///etc/passwd\" (only http and https are allowed)");
}

TEST_F(ClientTest, TransportErrorsAreOneLine) {
  auto refused = std::make_shared<Client>("http://127.0.0.1:1/", "", "")->SyncScales(Context::Background());
  EXPECT_EQ(refused.text().rfind("Post \"http://127.0.0.1:1/v1/agent/scales\": ", 0), 0u) << refused.text();
  EXPECT_NE(refused.text().find("Couldn't connect to server"), std::string::npos) << refused.text();
  EXPECT_EQ(refused.text().find('\n'), std::string::npos);

  auto empty_base = std::make_shared<Client>("", "", "")->Enroll(Context::Background(), "qve_t", {});
  EXPECT_EQ(empty_base.error().text().rfind("Post \"/v1/agent/enroll\": invalid URL: ", 0), 0u)
      << empty_base.error().text();
}

TEST_F(ClientTest, TimeLimitCoversTheWholeRequest) {
  auto client = std::make_shared<Client>(base_, "tok", "");
  client->SetRequestLimit(std::chrono::milliseconds(300));
  service_.ScriptRoute("/v1/agent/printers", Script{.stall = true});
  Error err = client->SyncPrinters(Context::Background(), {});
  EXPECT_EQ(err.text().rfind("Post \"" + base_ + "/v1/agent/printers\": Operation timed out after ", 0), 0u)
      << err.text();

  // Headers in time do not stop the clock: the body must arrive within the limit too.
  service_.ScriptRoute("/docs/slow-body", Script{.body = "late", .body_delay = std::chrono::seconds(3)});
  auto doc = FetchURL(*client, Context::Background(), service_.DocumentURL("slow-body"), nullptr);
  EXPECT_NE(doc.error().text().find("Operation timed out after "), std::string::npos) << doc.error().text();
}

TEST_F(ClientTest, ContextEndsARequestPromptly) {
  auto client = std::make_shared<Client>(base_, "tok", "");
  service_.ScriptRoute("/v1/agent/scales", Script{.stall = true});
  service_.ScriptRoute("/docs/stall", Script{.stall = true});

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<Clock::rep> canceled_at{0};
  std::thread canceler([&, cancel = cancel] {
    test::Eventually([&] { return !service_.Requests().empty(); });
    // Let the client settle into waiting on the silent server first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    canceled_at.store(Clock::now().time_since_epoch().count());
    cancel();
  });
  Error err = client->SyncScales(ctx);
  auto returned = Clock::now();
  canceler.join();
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.text();
  EXPECT_EQ(err.text(), "Post \"" + base_ + "/v1/agent/scales\": context canceled");
  // Under curl's own wake-ups, which come only about once a second here,
  // with room for a busy machine to schedule the threads late.
  auto took = returned - Clock::time_point(Clock::duration(canceled_at.load()));
  EXPECT_LT(took, std::chrono::milliseconds(600));

  auto [short_ctx, stop] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto doc = FetchURL(*client, short_ctx, service_.DocumentURL("stall"), nullptr);
  stop();
  EXPECT_TRUE(doc.error().Is(ErrDeadlineExceeded())) << doc.error().text();

  // A context that has ended already sends nothing.
  service_.ClearRequests();
  auto [done, end] = WithCancel(Context::Background());
  end();
  EXPECT_TRUE(FetchInline(*client, done, "j").error().Is(ErrCanceled()));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(ClientTest, SharedByManyThreads) {
  std::string device = service_.AddDevice("dev-a");
  for (int i = 0; i < 8; ++i) service_.SetJobContent("job-" + std::to_string(i), std::string(100000 + i, 'a' + i));
  auto client = std::make_shared<Client>(base_, device, "v0.1.10");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto got = FetchInline(*client, Context::Background(), "job-" + std::to_string(i));
        bool ok = got.ok() && got.value() == std::string(100000 + i, 'a' + i);
        ok = ok && client->SyncScales(Context::Background()).ok();
        if (ok) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// Fetches beyond the bound wait, unsent, for a running one to end; one whose
// context ends while it waits fails with that context's error and never
// reaches the server, and the running ones are not disturbed.
TEST_F(ClientTest, FetchesBeyondTheBoundWaitTheirTurn) {
  auto client = std::make_shared<Client>(base_, "tok", "");
  client->SetConcurrentFetches(1);
  service_.ScriptRoute("/docs/stall", Script{.stall = true});
  service_.SetDocument("quick", "quick");
  auto [stall_ctx, stop_stall] = WithCancel(Context::Background());
  Result<std::string> stalled = Error::New("not run");
  std::thread first([&, c = stall_ctx] { stalled = FetchURL(*client, c, service_.DocumentURL("stall"), nullptr); });
  ASSERT_TRUE(test::Eventually([&] { return RequestFor("/docs/stall").has_value(); }));

  auto [late_ctx, release] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto late = FetchURL(*client, late_ctx, service_.DocumentURL("quick"), nullptr);
  release();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(late.error().text(), "Get \"" + service_.DocumentURL("quick") + "\": context deadline exceeded");
  EXPECT_FALSE(RequestFor("/docs/quick").has_value()) << "sent beyond the bound";

  // The turn passes on once the running fetch ends.
  std::thread waiting([&] {
    EXPECT_THAT(FetchURL(*client, Context::Background(), service_.DocumentURL("quick"), nullptr),
                test::IsOkAndHolds(std::string("quick")));
  });
  stop_stall();
  first.join();
  waiting.join();
  EXPECT_TRUE(stalled.error().Is(ErrCanceled()));
}

TEST(ProxyFromEnv, FillsCurlsGapsAndNeverProxiesLoopback) {
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const std::string loopback = "localhost,127.0.0.0/8,::1";

  auto none = ProxyFromEnv("http", env_of({}));
  EXPECT_EQ(none.proxy, std::nullopt);
  EXPECT_EQ(none.no_proxy, loopback);

  EXPECT_EQ(ProxyFromEnv("http", env_of({{"HTTP_PROXY", "http://up:3128"}})).proxy, "http://up:3128");
  EXPECT_EQ(ProxyFromEnv("http", env_of({{"HTTP_PROXY", "http://up:3128"}, {"http_proxy", ""}})).proxy,
            "http://up:3128");
  // Lower case wins, and curl reads it (and both forms for https) itself.
  EXPECT_EQ(ProxyFromEnv("http", env_of({{"HTTP_PROXY", "http://up"}, {"http_proxy", "http://low"}})).proxy,
            std::nullopt);
  EXPECT_EQ(ProxyFromEnv("https", env_of({{"HTTP_PROXY", "http://up"}})).proxy, std::nullopt);

  EXPECT_EQ(ProxyFromEnv("https", env_of({{"NO_PROXY", "corp.example"}})).no_proxy, "corp.example," + loopback);
  EXPECT_EQ(ProxyFromEnv("https", env_of({{"no_proxy", "a"}, {"NO_PROXY", "b"}})).no_proxy, "a," + loopback);
  EXPECT_EQ(ProxyFromEnv("https", env_of({{"no_proxy", "*"}})).no_proxy, "*");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first.c_str(), it->second);
  }

 private:
  static void Apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ClientTest, UpperCaseProxyIsUsedButNotForLoopback) {
  ScopedEnv env;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.Set(name, std::nullopt);
  env.Set("HTTP_PROXY", base_);
  auto client = std::make_shared<Client>(base_, "", "");

  auto far = FetchURL(*client, Context::Background(), "http://docs.quorvane.invalid/a.pdf", nullptr);
  EXPECT_THAT(far, test::ErrorText("fetch content from http://docs.quorvane.invalid/a.pdf: HTTP 404"));
  EXPECT_EQ(OnlyRequest().target, "http://docs.quorvane.invalid/a.pdf");

  // A proxy that would refuse every connection: loopback goes direct.
  env.Set("HTTP_PROXY", "http://127.0.0.1:1");
  service_.SetDocument("near", "direct");
  EXPECT_EQ(FetchURL(*client, Context::Background(), service_.DocumentURL("near"), nullptr).value(), "direct");
}

}  // namespace
}  // namespace qv::api
