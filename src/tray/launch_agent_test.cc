/*
 * Tests the start-at-login helpers as pure functions, with no macOS needed. HOME comes from an
 * injected lookup and the plist is compared byte for byte. The escaping and install-location rules
 * run as table-driven cases, each named after the input it covers.
 */
#include "tray/launch_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "testing/matchers.h"

namespace qv::tray {
namespace {

using qv::test::ErrorText;
using qv::test::IsOkAndHolds;

platform::EnvLookup HomeEnv(std::optional<std::string> home) {
  // The lambda keeps its own copy of `home` and answers only for HOME; every other name is unset.
  return [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
}

TEST(LaunchAgentPathTest, UnderTheHomeFolder) {
  EXPECT_THAT(LaunchAgentPath(HomeEnv("/Users/ann")),
              IsOkAndHolds(std::string("/Users/ann/Library/LaunchAgents/com.quorvane.agent.plist")));
  EXPECT_THAT(LaunchAgentPath(HomeEnv(std::nullopt)), ErrorText("$HOME is not defined"));
  // An empty HOME fails just like a missing one.
  EXPECT_THAT(LaunchAgentPath(HomeEnv("")), ErrorText("$HOME is not defined"));
}

TEST(LaunchAgentPlistTest, TwentyLinesByteForByte) {
  const std::string plist = LaunchAgentPlist("/Applications/Quorvane Agent.app/Contents/MacOS/qvagent");
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.quorvane.agent</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/Quorvane Agent.app/Contents/MacOS/qvagent</string>\n"
            "\t\t<string>tray</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<dict>\n"
            "\t\t<key>SuccessfulExit</key>\n"
            "\t\t<false/>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
  // There is one newline per line, the last line included.
  EXPECT_EQ(std::count(plist.begin(), plist.end(), '\n'), 20);
}

TEST(LaunchAgentPlistTest, PathIsEscapedOnItsLine) {
  const std::string plist = LaunchAgentPlist("/Users/a/Tom & Jerry/<x>.app/Contents/MacOS/qvagent");
  EXPECT_THAT(
      plist,
      testing::HasSubstr(
          "\n\t\t<string>/Users/a/Tom &amp; Jerry/&lt;x&gt;.app/Contents/MacOS/qvagent</string>\n\t\t<string>tray"));
  // A line feed in the path stays a reference: the file keeps its 20 lines.
  const std::string two_lines = LaunchAgentPlist("/tmp/a\nb/qvagent");
  // The path's line feed is written as &#xA;, so the count stays at 20.
  EXPECT_EQ(std::count(two_lines.begin(), two_lines.end(), '\n'), 20);
}

struct EscapeCase {
  std::string name;
  std::string in;
  std::string out;
};

class EscapeXmlTextTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeXmlTextTest, Escapes) { EXPECT_EQ(EscapeXmlText(GetParam().in), GetParam().out); }

// This is U+FFFD in UTF-8, the text that every rejected character becomes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Each invalid byte gives its own replacement, so a truncated prefix yields two, an overlong form
// two and an encoded surrogate three. NonCharacterFFFE and NonCharacterFFFF decode correctly but
// are not XML characters, so each whole sequence becomes one replacement. Delete and
// ReplacementCharacterItself stay as they are, because XML allows both.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeXmlTextTest,
    testing::Values(
        EscapeCase{"Plain", "/Applications/Q.app", "/Applications/Q.app"}, EscapeCase{"Ampersand", "a&b", "a&amp;b"},
        EscapeCase{"Angles", "<b>", "&lt;b&gt;"}, EscapeCase{"Quotes", "\"it's\"", "&#34;it&#39;s&#34;"},
        EscapeCase{"TabLineFeedReturn", "a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
        EscapeCase{"EntityLooksAlreadyEscaped", "&amp;", "&amp;amp;"},
        EscapeCase{"ValidNonAscii", "/Users/Jos\xC3\xA9/\xF0\x9F\x96\xA8", "/Users/Jos\xC3\xA9/\xF0\x9F\x96\xA8"},
        EscapeCase{"Delete", "a\x7F", "a\x7F"},
        EscapeCase{"ControlCharacter", std::string("a\x01z\x1F", 4), "a" + kReplacement + "z" + kReplacement},
        EscapeCase{"Nul", std::string("a\0b", 3), "a" + kReplacement + "b"},
        EscapeCase{"InvalidByte", "a\xFFz", "a" + kReplacement + "z"},
        EscapeCase{"TruncatedSequence", "\xE2\x82", kReplacement + kReplacement},
        EscapeCase{"Overlong", "\xC0\xAF", kReplacement + kReplacement},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        EscapeCase{"NonCharacterFFFE", "\xEF\xBF\xBE", kReplacement},
        EscapeCase{"NonCharacterFFFF", "\xEF\xBF\xBF", kReplacement},
        EscapeCase{"ReplacementCharacterItself", kReplacement, kReplacement},
        EscapeCase{"LastPlane", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const auto& info) { return info.param.name; });

struct PathCase {
  std::string name;
  std::optional<std::string> executable;
  bool translocated;
  std::string hint;
};

class InstallLocationTest : public testing::TestWithParam<PathCase> {};

TEST_P(InstallLocationTest, TranslocationAndHint) {
  const PathCase& c = GetParam();
  // IsTranslocated is checked only when there is a path to check.
  EXPECT_EQ(MacInstallHint(c.executable), c.hint);
  if (c.executable) {
    EXPECT_EQ(IsTranslocated(*c.executable), c.translocated);
  }
}

const std::string kMove = "Move to /Applications for reliable startup";

// The hint needs an executable under Contents/MacOS and a path that does not start with
// /Applications/. So a translocated copy and the home-folder lookalike both get it, while a bundle
// resource and a bare /usr/local/bin binary do not. Translocation depends only on the
// /AppTranslocation/ path component.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallLocationTest,
    testing::Values(
        PathCase{"Unknown", std::nullopt, false, ""},
        PathCase{"Applications", "/Applications/Quorvane Agent.app/Contents/MacOS/qvagent", false, ""},
        PathCase{"Downloads", "/Users/ann/Downloads/Quorvane Agent.app/Contents/MacOS/qvagent", false, kMove},
        PathCase{"Translocated",
                 "/private/var/folders/x1/T/AppTranslocation/0A1B/d/Quorvane Agent.app/Contents/MacOS/qvagent", true,
                 kMove},
        PathCase{"NoBundle", "/usr/local/bin/qvagent", false, ""},
        PathCase{"ApplicationsLookalike", "/Users/ann/Applications/Q.app/Contents/MacOS/qvagent", false, kMove},
        PathCase{"BundleResource", "/Applications/Q.app/Contents/Resources/qvagent", false, ""}),
    [](const auto& info) { return info.param.name; });

TEST(TranslocatedErrorTest, Text) {
  EXPECT_THAT(TranslocatedError(),
              ErrorText("running translocated (launched from Downloads); move the app to /Applications first"));
}

}  // namespace
}  // namespace qv::tray
