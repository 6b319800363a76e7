/*
 * Pins the exact bytes of outgoing envelopes and which statuses are final, along with the
 * rejection of non-finite payloads and a status round trip through the wire form. Tables of
 * envelope and dispatch-payload texts check case-insensitive keys, raw payload bytes, strict value
 * types and failure on malformed input. Deeply nested messages up to the size limit are checked
 * too, as are the welcome and cancel records.
 */
#include "gateway/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "testing/matchers.h"

namespace qv::gateway {
namespace {

using test::ErrorText;
using test::IsOk;
using ::testing::Field;
using ::testing::Optional;

// Holding the Result, not a Message, lets a failed NewMessage show up as a test failure rather
// than during setup.
struct WireCase {
  std::string name;
  Result<Message> msg;
  std::string want;
};

// gtest prints only the case's name for a failing parameter.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireBytesTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireBytesTest, OutgoingMessagesAreExactBytes) {
  const WireCase& c = GetParam();
  ASSERT_THAT(c.msg, IsOk());
  EXPECT_EQ(EncodeWire(*c.msg), c.want);
}

// Builds a status record whose status field is the wire text of `status`.
JobStatusData Status(std::string id, JobStatus status, std::optional<JobStatusError> error = std::nullopt,
                     std::optional<std::string> confidence = std::nullopt) {
  return {std::move(id), std::string(JobStatusText(status)), std::move(error), std::move(confidence)};
}

INSTANTIATE_TEST_SUITE_P(
    Messages, WireBytesTest,
    ::testing::Values(
        WireCase{"PingWithoutPayload", NewMessage("ping"), "{\"type\":\"ping\"}\n"},
        WireCase{"PingWithTime", NewMessage("ping", json::Value(int64_t{1765888201123})),
                 "{\"type\":\"ping\",\"data\":1765888201123}\n"},
        WireCase{"Sent", NewMessage("job.status", Status("j-1", JobStatus::kSent)),
                 "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j-1\",\"status\":\"sent\",\"error\":null,"
                 "\"completion_confidence\":null}}\n"},
        WireCase{"Printing", NewMessage("job.status", Status("j-1", JobStatus::kPrinting)),
                 "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j-1\",\"status\":\"printing\",\"error\":null,"
                 "\"completion_confidence\":null}}\n"},
        WireCase{"Succeeded", NewMessage("job.status", Status("j-1", JobStatus::kSucceeded, std::nullopt, "spooler")),
                 "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j-1\",\"status\":\"succeeded\",\"error\":null,"
                 "\"completion_confidence\":\"spooler\"}}\n"},
        WireCase{"FailedAndEscaped",
                 NewMessage("job.status", Status("j<&>", JobStatus::kFailed,
                                                 JobStatusError{"spool_error",
                                                                "The local spooler rejected the job: \"lp\" <x> & y"})),
                 "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j\\u003c\\u0026\\u003e\",\"status\":\"failed\","
                 "\"error\":{\"code\":\"spool_error\",\"message\":\"The local spooler rejected the job: \\\"lp\\\" "
                 "\\u003cx\\u003e \\u0026 y\"},\"completion_confidence\":null}}\n"},
        WireCase{"NullPayloadIsKept", NewMessage("x", json::Value(nullptr)), "{\"type\":\"x\",\"data\":null}\n"}),
    [](const auto& info) { return info.param.name; });

TEST(JobStatusTest, OnlySucceededAndFailedAreFinal) {
  EXPECT_FALSE(IsFinal(JobStatus::kSent));
  EXPECT_FALSE(IsFinal(JobStatus::kPrinting));
  EXPECT_TRUE(IsFinal(JobStatus::kSucceeded));
  EXPECT_TRUE(IsFinal(JobStatus::kFailed));
}

// NaN inside an object is found by the recursive check, which gives the encoder's error text.
TEST(WireTest, NonFinitePayloadFailsWithTheEncodersError) {
  json::Object o;
  o["v"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(NewMessage("job.status", json::Value(o)), ErrorText("json: unsupported value: non-finite number"));
}

// The status is encoded, then decoded as an envelope and as a payload; a null error and a null
// confidence come back as empty optionals.
TEST(WireTest, StatusRoundTrips) {
  auto m = NewMessage("job.status", Status("j", JobStatus::kFailed, JobStatusError{"content_unavailable", "m"}));
  ASSERT_THAT(m, IsOk());
  auto back = DecodeMessage(EncodeWire(*m));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->type, "job.status");
  ASSERT_TRUE(back->data.has_value());
  auto rec = DecodeJobStatus(*back->data);
  ASSERT_THAT(rec, IsOk());
  EXPECT_EQ(rec->job_id, "j");
  EXPECT_EQ(rec->status, "failed");
  EXPECT_THAT(rec->error, Optional(Field(&JobStatusError::code, "content_unavailable")));
  EXPECT_FALSE(rec->completion_confidence.has_value());
}

// The cases cover keys in any case, a duplicate type where the last wins, and data bytes kept
// exactly, with spaces, "1.50" and braces inside strings. They also cover null giving an empty
// envelope, and failure for a non-object, a non-string type, truncated text and empty text.
TEST(EnvelopeTest, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::optional<std::string> data;
  };
  Case cases[] = {
      {R"({"type":"welcome","data":{"device_id":"d"}})", true, "welcome", R"({"device_id":"d"})"},
      {R"({"TYPE":"pong"})", true, "pong", std::nullopt},
      {R"({"Type":"job.cancel","DaTa":null})", true, "job.cancel", "null"},
      {R"(  {"data" : { "a" : [1, "}"] } , "type":"x", "extra": {"type": 5}}  )", true, "x", R"({ "a" : [1, "}"] })"},
      {R"({"type":"a","type":"b"})", true, "b", std::nullopt},
      {R"({"type":null,"data":1.50})", true, "", "1.50"},
      {R"({"data":"s\"}"})", true, "", R"("s\"}")"},
      {"{}", true, "", std::nullopt},
      {"null", true, "", std::nullopt},
      {R"({"type":5})", false, "", std::nullopt},
      {R"({"type":["x"]})", false, "", std::nullopt},
      {R"([{"type":"x"}])", false, "", std::nullopt},
      {R"("ping")", false, "", std::nullopt},
      {"not json", false, "", std::nullopt},
      {R"({"type":"x")", false, "", std::nullopt},
      {"", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = DecodeMessage(c.text);
    EXPECT_EQ(m.ok(), c.ok);
    // Fields are checked only when success was expected and came; the EXPECT above already reports
    // any mismatch.
    if (!c.ok || !m.ok()) continue;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->data, c.data);
  }
}

// Wraps `inner` in `depth` pairs of square brackets.
std::string Nested(size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(EnvelopeTest, DeeplyNestedMessagesDecode) {
  const std::string pong_data = Nested(40, "1765900000000");
  auto pong = DecodeMessage(R"({"type":"pong","data":)" + pong_data + "}");
  ASSERT_THAT(pong, IsOk());
  EXPECT_EQ(pong->type, "pong");
  EXPECT_EQ(pong->data, pong_data);

  // As deep as the largest message the session accepts can go.
  const std::string envelope = R"({"type":"pong","data":)";
  // The envelope prefix is 22 characters, so depth = (32768 - 22 - 1) / 2 = 16372, giving a
  // message of 22 + 32744 + 1 = 32767 bytes, within the limit.
  const size_t depth = (32768 - envelope.size() - 1) / 2;
  const std::string deepest = envelope + Nested(depth, "") + "}";
  auto got = DecodeMessage(deepest);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->data, Nested(depth, ""));
}

// One hundred levels of nesting inside options decode and encode back to the same text.
TEST(PayloadTest, DispatchWithDeepOptionsDecodes) {
  const std::string deep = Nested(100, R"({"k":"v"})");
  auto d = DecodeJobDispatch(R"({"job_id":"j1","printer_system_name":"Office","copies":1,)"
                             R"("options":{"duplex":"long_edge","vendor":)" +
                             deep + R"(},"content":{"format":"raw","inline":true}})");
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->job_id, "j1");
  EXPECT_EQ(json::Encode(d->options), R"({"duplex":"long_edge","vendor":)" + deep + "}");
  EXPECT_TRUE(d->content.is_inline);
}

// Keys in any case are matched, an unknown key is ignored, and fetch_auth keeps only the keys it
// was given.
TEST(PayloadTest, DispatchDecodesEveryField) {
  auto d = DecodeJobDispatch(R"({"JOB_ID":"j1","printer_id":"p","Printer_System_Name":"Office","title":"T",
      "copies":2,"options":{"duplex":"long","n":[1]},"unknown":true,
      "content":{"format":"pdf","URL":"http://h/doc","fetch_auth":{"type":"basic","username":"u"},"inline":true}})");
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->job_id, "j1");
  EXPECT_EQ(d->printer_id, "p");
  EXPECT_EQ(d->printer_system_name, "Office");
  EXPECT_EQ(d->title, "T");
  EXPECT_EQ(d->copies, 2);
  EXPECT_EQ(json::Encode(d->options), R"({"duplex":"long","n":[1]})");
  EXPECT_EQ(d->content.format, "pdf");
  EXPECT_EQ(d->content.url, "http://h/doc");
  EXPECT_EQ(json::Encode(d->content.fetch_auth), R"({"type":"basic","username":"u"})");
  EXPECT_TRUE(d->content.is_inline);
}

// A null title or null options give empty values, an empty url still counts as present, and a null
// content or null payload gives defaults. copies must be a JSON integer that fits int64: "2", 1.5,
// 1.0, 1e2 and 2^63 all fail, as does any other wrong type.
TEST(PayloadTest, DispatchTable) {
  struct Case {
    std::string data;
    bool ok;
    std::string title;
    int64_t copies;
    std::optional<std::string> url;
    bool options_empty;
  };
  Case cases[] = {
      {R"({"title":null,"copies":1,"options":null})", true, "", 1, std::nullopt, true},
      {R"({"copies":3,"content":{"url":""}})", true, "", 3, "", true},
      {R"({"content":{"url":null,"inline":true}})", true, "", 0, std::nullopt, true},
      {R"({"content":null})", true, "", 0, std::nullopt, true},
      {"null", true, "", 0, std::nullopt, true},
      {R"({"copies":"2"})", false, "", 0, std::nullopt, true},
      {R"({"copies":1.5})", false, "", 0, std::nullopt, true},
      {R"({"copies":1.0})", false, "", 0, std::nullopt, true},
      {R"({"copies":1e2})", false, "", 0, std::nullopt, true},
      {R"({"copies":9223372036854775808})", false, "", 0, std::nullopt, true},
      {R"({"title":7})", false, "", 0, std::nullopt, true},
      {R"({"options":[1]})", false, "", 0, std::nullopt, true},
      {R"({"content":{"inline":"yes"}})", false, "", 0, std::nullopt, true},
      {R"({"content":{"fetch_auth":"basic"}})", false, "", 0, std::nullopt, true},
      {R"({"content":"inline"})", false, "", 0, std::nullopt, true},
      {R"([1])", false, "", 0, std::nullopt, true},
      {R"({"job_id":)", false, "", 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto d = DecodeJobDispatch(c.data);
    EXPECT_EQ(d.ok(), c.ok);
    if (!c.ok || !d.ok()) continue;
    EXPECT_EQ(d->title, c.title);
    EXPECT_EQ(d->copies, c.copies);
    EXPECT_EQ(d->content.url, c.url);
    EXPECT_EQ(d->options.empty(), c.options_empty);
  }
}

// Welcome and cancel records match keys in any case and reject a number given as a string; a null
// cancel payload gives an empty job id.
TEST(PayloadTest, WelcomeAndCancel) {
  auto w = DecodeWelcome(R"({"Device_ID":"dev-1","heartbeat_interval_seconds":5})");
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->device_id, "dev-1");
  EXPECT_EQ(w->heartbeat_interval_seconds, 5);
  EXPECT_THAT(DecodeWelcome(R"({"heartbeat_interval_seconds":"5"})"), ::testing::Not(IsOk()));

  auto c = DecodeJobCancel(R"({"JOB_ID":"j9"})");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->job_id, "j9");
  auto null_cancel = DecodeJobCancel("null");
  ASSERT_THAT(null_cancel, IsOk());
  EXPECT_EQ(null_cancel->job_id, "");
  EXPECT_THAT(DecodeJobCancel(R"({"job_id":1})"), ::testing::Not(IsOk()));
}

}  // namespace
}  // namespace qv::gateway
