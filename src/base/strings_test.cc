/*
 * Table tests for Quote and FormatDuration, plus spot checks of splitting, trimming and
 * case-insensitive comparison.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheConventions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},  // printable non-ASCII stays
      {"soft\xc2\xad", R"("soft\u00ad")"},
      {"line\xe2\x80\xa8", R"("line\u2028")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The cases cross every unit the formatter picks: ns, µs, ms, and seconds with minutes and hours
// added once they are non-zero.
TEST(FormatDuration, CompactUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {3min, "3m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-2s, "-2s"},
      {100h, "100h0m0s"},
  };
  // The << prints a failing case's count in nanoseconds.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Strings, FieldsSplitAndTrim) {
  EXPECT_EQ(SplitFields("  printer  hp\tis idle.\r\n"),
            (std::vector<std::string_view>{"printer", "hp", "is", "idle."}));
  EXPECT_TRUE(SplitFields(" \t ").empty());
  // A trailing separator yields a final empty piece.
  EXPECT_EQ(Split("a\nb\n", '\n'), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(TrimWhitespace("\t x y \n"), "x y");
  EXPECT_EQ(TrimTrailingSlashes("https://h/api///"), "https://h/api");
  // Stripping every slash leaves an empty view.
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
  EXPECT_TRUE(EqualsIgnoreCase("Job_ID", "job_id"));
  EXPECT_FALSE(EqualsIgnoreCase("job_id", "job_ids"));
  EXPECT_FALSE(EqualsIgnoreCase("caf\xc3\xa9", "CAF\xc3\x89"));  // ASCII letters only
}

}  // namespace
}  // namespace qv
