/*
 * Tests the update checker's version parsing, its version comparison and its fetch of the release
 * record. The fetch tests run against a DevService on loopback. SetUpTestSuite initialises HTTP
 * once for the suite, SetUp starts the service and builds url_, Publish scripts the answer at
 * kRecordPath, and Check makes a fresh Checker that claims the current version "v0.1.10". The
 * assertions pin down the exact error texts: a "fetch URL: " prefix for transport and status
 * failures, "decode URL: " for JSON failures, and a bare "URL: " for a record that decodes but
 * fails validation.
 */
#include "update/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/http.h"
#include "devservice/devservice.h"
#include "testing/matchers.h"

namespace qv::update {

// Found by gtest next to Release; a function of the anonymous namespace would not be.
void PrintTo(const Result<Release>& got, std::ostream* os) {
  // Prints the version and download URL on success, or the error text, so a failed EXPECT_THAT
  // shows the checker's answer instead of raw bytes.
  if (got.ok()) {
    *os << "release " << got->version << " at " << got->url;
  } else {
    *os << "error \"" << got.error().text() << "\"";
  }
}

namespace {

using devservice::DevService;
using devservice::Script;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This is both the route the service answers and the path kDefaultURL must end with, as checked in
// CheckerAddress.
constexpr char kRecordPath[] = "/qvagent-latest-macos.json";
// Every Release field is set here, so ReturnsTheRecordAndSendsTheTwoHeaders can check each one.
constexpr char kGoodRecord[] =
    R"({"version":"v1.4.2","build_date":"2026-01-02","sha256":"abc","size":1234,"url":"https://dl.example/qv.pkg"})";

struct VersionCase {
  std::string name;
  std::string text;
  // nullopt means ParseVersion must reject the text.
  std::optional<Version> want;
};

// Only the case name is printed, so a failure reads as the case name rather than as the struct's
// bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class ParseVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ParseVersionTest, ReadsOnlyTheTripleForm) {
  std::optional<Version> got = ParseVersion(GetParam().text);
  // This is an ASSERT so that, when got holds a value, want is known to hold one too before want->
  // is dereferenced.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (got) {
    EXPECT_EQ(got->major, GetParam().want->major);
    EXPECT_EQ(got->minor, GetParam().want->minor);
    EXPECT_EQ(got->patch, GetParam().want->patch);
  }
}

// Whitespace around the text and a sign before the major part are accepted, while a sign inside a
// later part is rejected. The major part may be as large as INT64_MAX (9223372036854775807); one
// more overflows and is rejected. The lambda turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Versions, ParseVersionTest,
    ::testing::Values(
        VersionCase{"Plain", "v1.2.3", Version{1, 2, 3}}, VersionCase{"WithoutV", "1.2.3", Version{1, 2, 3}},
        VersionCase{"WhiteSpaceAround", " \tv1.2.3\n ", Version{1, 2, 3}},
        VersionCase{"LeadingZeros", "v007.0.010", Version{7, 0, 10}},
        VersionCase{"PlusSign", "v+1.2.3", Version{1, 2, 3}}, VersionCase{"MinusZero", "v-0.0.1", Version{0, 0, 1}},
        VersionCase{"Largest", "v9223372036854775807.0.0", Version{9223372036854775807, 0, 0}},
        VersionCase{"CapitalV", "V1.2.3", std::nullopt}, VersionCase{"TwoParts", "v1.2", std::nullopt},
        VersionCase{"FourParts", "v1.2.3.4", std::nullopt}, VersionCase{"Suffix", "v1.2.3-beta", std::nullopt},
        VersionCase{"Negative", "v1.-1.3", std::nullopt}, VersionCase{"EmptyPart", "v1..3", std::nullopt},
        VersionCase{"SignOnly", "v1.+.3", std::nullopt}, VersionCase{"TwoVs", "vv1.2.3", std::nullopt},
        VersionCase{"InnerSpace", "v1. 2.3", std::nullopt},
        VersionCase{"OutOfRange", "v9223372036854775808.0.0", std::nullopt}, VersionCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct NewerCase {
  std::string name;
  std::string current;
  std::string candidate;
  bool want;
};

void PrintTo(const NewerCase& c, std::ostream* os) { *os << c.name; }

class NewerTest : public ::testing::TestWithParam<NewerCase> {};

// Newer compares numerically part by part, so "9" < "10" in PatchAsNumber. It is false whenever
// either side fails to parse.
TEST_P(NewerTest, ComparesPartsAsNumbers) {
  EXPECT_EQ(Newer(GetParam().current, GetParam().candidate), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Versions, NewerTest,
                         ::testing::Values(NewerCase{"PatchAsNumber", "v1.2.9", "v1.2.10", true},
                                           NewerCase{"OlderPatch", "v1.2.10", "v1.2.9", false},
                                           NewerCase{"Equal", "v1.2.3", "v1.2.3", false},
                                           NewerCase{"EqualWithoutV", "v1.0.0", "1.0.0", false},
                                           NewerCase{"MinorBeatsPatch", "v1.2.9", "v1.3.0", true},
                                           NewerCase{"MajorBeatsMinor", "v1.9.9", "v2.0.0", true},
                                           NewerCase{"OlderMajor", "v2.0.0", "v1.9.9", false},
                                           NewerCase{"CurrentNotAVersion", "dev", "v9.9.9", false},
                                           NewerCase{"CandidateNotAVersion", "v0.1.0", "v9.9", false}),
                         [](const auto& info) { return info.param.name; });

class CheckerTest : public ::testing::Test {
 protected:
  // Runs once before any test of the suite sends a request.
  static void SetUpTestSuite() { api::InitHttp(); }

  void SetUp() override {
    // If the service cannot bind, the ASSERT ends the test before url_ is built.
    ASSERT_THAT(service_.Start(), test::IsOk());
    url_ = service_.BaseURL() + kRecordPath;
  }

  void Publish(Script script) { service_.ScriptRoute(kRecordPath, std::move(script)); }

  // "v0.1.10" reappears in the User-Agent the service records (qvagent/v0.1.10).
  Result<Release> Check(std::chrono::milliseconds limit = kCheckTimeLimit) {
    return Checker(url_, "v0.1.10", limit).Check(Context::Background());
  }

  DevService service_;
  std::string url_;
};

TEST_F(CheckerTest, ReturnsTheRecordAndSendsTheTwoHeaders) {
  Publish({.body = kGoodRecord});
  EXPECT_THAT(Check(),
              test::IsOkAndHolds(AllOf(Field(&Release::version, "v1.4.2"), Field(&Release::build_date, "2026-01-02"),
                                       Field(&Release::sha256, "abc"), Field(&Release::size, 1234),
                                       Field(&Release::url, "https://dl.example/qv.pkg"))));
  // Requests returns a copy of the recorded requests; exactly one shows that the checker makes no
  // retry or extra request.
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kRecordPath);
  EXPECT_EQ(requests[0].Header("User-Agent"), "qvagent/v0.1.10");
  EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[0].body, "");
}

// Keys match regardless of letter case ("Version", "URL"). A null or absent field leaves the zero
// value ("" or 0). Unknown keys and the bytes after the object are ignored.
TEST_F(CheckerTest, ToleratesUnknownKeysLetterCaseAndNulls) {
  Publish({.body = R"({"Version":"v2.0.0","URL":"https://dl.example/a","sha256":null,"notes":[1,2]} trailing bytes)"});
  EXPECT_THAT(Check(),
              test::IsOkAndHolds(AllOf(Field(&Release::version, "v2.0.0"), Field(&Release::sha256, ""),
                                       Field(&Release::size, 0), Field(&Release::url, "https://dl.example/a"))));
}

TEST_F(CheckerTest, FollowsRedirectsToTheFinalAnswer) {
  // The relative Location "/moved.json" is resolved against the service, and the record is read
  // from the redirect's target.
  service_.ScriptRoute("/moved.json", {.body = kGoodRecord});
  Publish({.status = 302, .headers = {{"Location", "/moved.json"}}});
  EXPECT_THAT(Check(), test::IsOkAndHolds(Field(&Release::version, "v1.4.2")));

  service_.ScriptRoute("/gone.json", {.status = 404});
  Publish({.status = 301, .headers = {{"Location", "/gone.json"}}});
  // The error names url_, the address first asked for, and not the redirect's target.
  EXPECT_THAT(Check(), test::ErrorText("fetch " + url_ + ": unexpected status 404 Not Found"));
}

TEST_F(CheckerTest, LargeBodies) {
  // The object ends within the first 65,536 bytes; what follows is not read.
  std::string complete = kGoodRecord;
  // kGoodRecord is padded with spaces to exactly 65536 bytes, and 100000 'x' bytes follow that the
  // decoder must never reach.
  complete += std::string(65536 - complete.size(), ' ') + std::string(100000, 'x');
  Publish({.body = complete, .times = 1});
  EXPECT_THAT(Check(), test::IsOkAndHolds(Field(&Release::version, "v1.4.2")));

  // One byte too many: the object's closing brace lies past the limit.
  std::string cut = R"({"version":"v1.4.2","url":"https://dl.example/qv.pkg","pad":")";
  // prefix + (65536 - prefix - 1) 'p' + two closing bytes = 65537, so the final '}' sits at offset
  // 65536, just past the limit.
  cut += std::string(65536 - cut.size() - 1, 'p') + "\"}";
  ASSERT_EQ(cut.size(), 65537u);
  Publish({.body = cut, .times = 1});
  EXPECT_THAT(Check(), test::ErrorText(StartsWith("decode " + url_ + ": ")));

  // The same object one byte shorter fits exactly.
  cut.erase(cut.size() - 3, 1);
  Publish({.body = cut, .chunked = true, .times = 1});
  EXPECT_THAT(Check(), test::IsOkAndHolds(Field(&Release::version, "v1.4.2")));
}

struct FailureCase {
  std::string name;
  Script script;
  std::string want;  // "URL" stands for the record's address
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Reuses CheckerTest's service and helpers, with a FailureCase parameter per test.
class CheckerFailureTest : public CheckerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CheckerFailureTest, NamesTheAddressAndTheReason) {
  Publish(GetParam().script);
  std::string want = GetParam().want;
  // Every want must contain "URL": otherwise find returns npos and replace throws
  // std::out_of_range.
  want.replace(want.find("URL"), 3, url_);
  EXPECT_THAT(Check(), test::ErrorText(want));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CheckerFailureTest,
    ::testing::Values(
        FailureCase{"NoContentIsNotOk", {.status = 204}, "fetch URL: unexpected status 204 No Content"},
        FailureCase{"NotFound", {.status = 404, .body = kGoodRecord}, "fetch URL: unexpected status 404 Not Found"},
        FailureCase{"ServerError", {.status = 503}, "fetch URL: unexpected status 503 Service Unavailable"},
        FailureCase{"HttpDownload",
                    {.body = R"({"version":"v1.4.2","url":"http://dl.example/qv.pkg"})"},
                    "URL: download url \"http://dl.example/qv.pkg\" is not https"},
        FailureCase{"UpperCaseScheme",
                    {.body = R"({"version":"v1.4.2","url":"HTTPS://dl.example/qv.pkg"})"},
                    "URL: download url \"HTTPS://dl.example/qv.pkg\" is not https"},
        FailureCase{
            "MissingVersion", {.body = R"({"url":"https://dl.example/qv.pkg"})"}, "URL: \"\" is not a vX.Y.Z version"},
        FailureCase{"VersionQuoted",
                    {.body = R"({"version":"v1\"2\n","url":"https://dl.example/qv.pkg"})"},
                    "URL: \"v1\\\"2\\n\" is not a vX.Y.Z version"},
        FailureCase{"VersionCheckedBeforeUrl",
                    {.body = R"({"version":"1.2","url":"ftp://x"})"},
                    "URL: \"1.2\" is not a vX.Y.Z version"},
        FailureCase{"WrongType",
                    {.body = R"({"version":"v1.4.2","size":"big"})"},
                    "decode URL: json: cannot unmarshal string into field Release.size of type int64"},
        FailureCase{"NotAnObject", {.body = R"(["v1.4.2"])"}, "decode URL: json: cannot unmarshal array into Release"},
        FailureCase{"EmptyBody", {.body = ""}, "decode URL: unexpected end of JSON input"}),
    [](const auto& info) { return info.param.name; });

// The route never answers, so only the checker's own 300 ms limit can end the request.
TEST_F(CheckerTest, AStalledServerMeetsTheTimeLimit) {
  Publish({.stall = true});
  auto started = Clock::now();
  EXPECT_THAT(Check(std::chrono::milliseconds(300)),
              test::ErrorText(AllOf(StartsWith("fetch " + url_ + ": Get \"" + url_ + "\": "), HasSubstr("timed out"))));
  // An elapsed time of at least 300 ms shows the failure came from the limit and not from an
  // earlier error.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(CheckerTest, AnEndedContextAbortsAndStaysAttached) {
  Publish({.stall = true});
  // The context's 200 ms deadline is shorter than kCheckTimeLimit, so the context ends the request
  // first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Result<Release> got = Checker(url_, "v0.1.10").Check(ctx);
  EXPECT_THAT(got, test::ErrorText(StartsWith("fetch " + url_ + ": ")));
  // Is finds ErrDeadlineExceeded through the "fetch" wrapping, so callers can tell a cancelled
  // check from a failed one.
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded()));
}

// Needs no service: each address fails before a connection is made, and the empty address only
// selects kDefaultURL.
TEST(CheckerAddress, OnlyHttpAndHttps) {
  // A malformed address fails before anything is sent, without the fetch prefix.
  EXPECT_THAT(Checker("http://[::1", "v1.0.0").Check(Context::Background()),
              test::ErrorText(StartsWith("Get \"http://[::1\": invalid URL")));
  EXPECT_THAT(Checker("file:///etc/hostname", "v1.0.0").Check(Context::Background()),
              test::ErrorText("fetch file:///etc/hostname: Get \"file:///etc/hostname\": unsupported protocol scheme "
                              "\"file\" (only http and https are allowed)"));
  EXPECT_EQ(Checker("", "v1.0.0").Url(), kDefaultURL);
  EXPECT_THAT(std::string(kDefaultURL), AllOf(StartsWith("https://"), ::testing::EndsWith(kRecordPath)));
}

}  // namespace
}  // namespace qv::update
