#include "gateway/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "testing/matchers.h"

namespace qv::gateway {
namespace {

std::string Wire(const Result<Message>& m) {
  EXPECT_TRUE(m.ok()) << m.error().text();
  return EncodeWire(m.value());
}

TEST(WireTest, OutgoingMessagesAreExactBytes) {
  struct Case {
    const char* name;
    Result<Message> msg;
    std::string want;
  };
  JobStatusData sent{"j-1", "sent", std::nullopt, std::nullopt};
  JobStatusData printing{"j-1", "printing", std::nullopt, std::nullopt};
  JobStatusData ok{"j-1", "succeeded", std::nullopt, "spooler"};
  JobStatusData failed{"j<&>", "failed",
                       JobStatusError{"spool_error", "The local spooler rejected the job: \"lp\" <x> & y"},
                       std::nullopt};
  Case cases[] = {
      {"ping without payload", NewMessage("ping"), "{\"type\":\"ping\"}\n"},
      {"ping with time", NewMessage("ping", json::Value(int64_t{1765888201123})),
       "{\"type\":\"ping\",\"data\":1765888201123}\n"},
      {"sent", NewMessage("job.status", sent),
       "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j-1\",\"status\":\"sent\",\"error\":null,"
       "\"completion_confidence\":null}}\n"},
      {"printing", NewMessage("job.status", printing),
       "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j-1\",\"status\":\"printing\",\"error\":null,"
       "\"completion_confidence\":null}}\n"},
      {"succeeded", NewMessage("job.status", ok),
       "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j-1\",\"status\":\"succeeded\",\"error\":null,"
       "\"completion_confidence\":\"spooler\"}}\n"},
      {"failed, escaped", NewMessage("job.status", failed),
       "{\"type\":\"job.status\",\"data\":{\"job_id\":\"j\\u003c\\u0026\\u003e\",\"status\":\"failed\","
       "\"error\":{\"code\":\"spool_error\",\"message\":\"The local spooler rejected the job: \\\"lp\\\" "
       "\\u003cx\\u003e \\u0026 y\"},\"completion_confidence\":null}}\n"},
      {"null payload is kept", NewMessage("x", json::Value(nullptr)), "{\"type\":\"x\",\"data\":null}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wire(c.msg), c.want) << c.name;
  }
}

TEST(WireTest, NonFinitePayloadFailsWithTheEncodersError) {
  json::Object o;
  o["v"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(NewMessage("job.status", json::Value(o)), test::ErrorText("json: unsupported value: non-finite number"));
}

TEST(WireTest, StatusRoundTrips) {
  JobStatusData failed{"j", "failed", JobStatusError{"content_unavailable", "m"}, std::nullopt};
  auto m = NewMessage("job.status", failed);
  ASSERT_TRUE(m.ok());
  auto back = DecodeMessage(EncodeWire(m.value()));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back.value().type, "job.status");
  auto rec = DecodeJobStatus(*back.value().data);
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_EQ(rec.value().job_id, "j");
  ASSERT_TRUE(rec.value().error.has_value());
  EXPECT_EQ(rec.value().error->code, "content_unavailable");
  EXPECT_FALSE(rec.value().completion_confidence.has_value());
}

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
    auto m = DecodeMessage(c.text);
    EXPECT_EQ(m.ok(), c.ok) << c.text;
    if (!c.ok || !m.ok()) continue;
    EXPECT_EQ(m.value().type, c.type) << c.text;
    EXPECT_EQ(m.value().data, c.data) << c.text;
  }
}

std::string Nested(size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(EnvelopeTest, DeeplyNestedMessagesDecode) {
  const std::string pong_data = Nested(40, "1765900000000");
  auto pong = DecodeMessage(R"({"type":"pong","data":)" + pong_data + "}");
  ASSERT_THAT(pong, test::IsOk());
  EXPECT_EQ(pong.value().type, "pong");
  EXPECT_EQ(pong.value().data, pong_data);

  // As deep as the largest message the session accepts can go.
  const std::string envelope = R"({"type":"pong","data":)";
  const size_t depth = (32768 - envelope.size() - 1) / 2;
  const std::string deepest = envelope + Nested(depth, "") + "}";
  auto got = DecodeMessage(deepest);
  ASSERT_THAT(got, test::IsOk());
  EXPECT_EQ(got.value().data, Nested(depth, ""));
}

TEST(PayloadTest, DispatchWithDeepOptionsDecodes) {
  const std::string deep = Nested(100, R"({"k":"v"})");
  auto d = DecodeJobDispatch(R"({"job_id":"j1","printer_system_name":"Office","copies":1,)"
                             R"("options":{"duplex":"long_edge","vendor":)" +
                             deep + R"(},"content":{"format":"raw","inline":true}})");
  ASSERT_THAT(d, test::IsOk());
  EXPECT_EQ(d.value().job_id, "j1");
  EXPECT_EQ(json::Encode(d.value().options), R"({"duplex":"long_edge","vendor":)" + deep + "}");
  EXPECT_TRUE(d.value().content.is_inline);
}

TEST(PayloadTest, DispatchDecodesEveryField) {
  auto d = DecodeJobDispatch(R"({"JOB_ID":"j1","printer_id":"p","Printer_System_Name":"Office","title":"T",
      "copies":2,"options":{"duplex":"long","n":[1]},"unknown":true,
      "content":{"format":"pdf","URL":"http://h/doc","fetch_auth":{"type":"basic","username":"u"},"inline":true}})");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d.value().job_id, "j1");
  EXPECT_EQ(d.value().printer_id, "p");
  EXPECT_EQ(d.value().printer_system_name, "Office");
  EXPECT_EQ(d.value().title, "T");
  EXPECT_EQ(d.value().copies, 2);
  EXPECT_EQ(json::Encode(d.value().options), R"({"duplex":"long","n":[1]})");
  EXPECT_EQ(d.value().content.format, "pdf");
  EXPECT_EQ(d.value().content.url, "http://h/doc");
  EXPECT_EQ(json::Encode(d.value().content.fetch_auth), R"({"type":"basic","username":"u"})");
  EXPECT_TRUE(d.value().content.is_inline);
}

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
    auto d = DecodeJobDispatch(c.data);
    EXPECT_EQ(d.ok(), c.ok) << c.data;
    if (!c.ok || !d.ok()) continue;
    EXPECT_EQ(d.value().title, c.title) << c.data;
    EXPECT_EQ(d.value().copies, c.copies) << c.data;
    EXPECT_EQ(d.value().content.url, c.url) << c.data;
    EXPECT_EQ(d.value().options.empty(), c.options_empty) << c.data;
  }
}

TEST(PayloadTest, WelcomeAndCancel) {
  auto w = DecodeWelcome(R"({"Device_ID":"dev-1","heartbeat_interval_seconds":5})");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value().device_id, "dev-1");
  EXPECT_EQ(w.value().heartbeat_interval_seconds, 5);
  EXPECT_FALSE(DecodeWelcome(R"({"heartbeat_interval_seconds":"5"})").ok());

  auto c = DecodeJobCancel(R"({"JOB_ID":"j9"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().job_id, "j9");
  auto null_cancel = DecodeJobCancel("null");
  ASSERT_TRUE(null_cancel.ok());
  EXPECT_EQ(null_cancel.value().job_id, "");
  EXPECT_FALSE(DecodeJobCancel(R"({"job_id":1})").ok());
}

}  // namespace
}  // namespace qv::gateway
