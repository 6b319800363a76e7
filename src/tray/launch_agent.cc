/*
 * Builds the pieces of macOS start-at-login as plain strings and checks: the job file's path under
 * HOME, its property-list text with the executable's path escaped as XML character data, and tests
 * of where the executable lives. Nothing here touches the file system.
 */
#include "tray/launch_agent.h"

#include "base/utf8.h"

namespace qv::tray {

namespace {

// This is XML 1.0's Char production: tab, LF, CR and every other code point except surrogates,
// U+FFFE and U+FFFF.
bool IsXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

Result<std::string> LaunchAgentPath(const platform::EnvLookup& env) {
  std::string home = env("HOME").value_or("");
  // An empty HOME is refused the same as an unset one.
  if (home.empty()) return Error::New("$HOME is not defined");
  return home + "/Library/LaunchAgents/com.quorvane.agent.plist";
}

std::string EscapeXmlText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    utf8::Decoded d = utf8::Decode(text);
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    // The decoder reports a bad byte as U+FFFD of length 1, one byte at a time. A real U+FFFD in
    // the input is three bytes long and passes through.
    bool invalid = d.code_point == utf8::kReplacementChar && d.size == 1;
    if (invalid || !IsXmlChar(d.code_point)) {
      utf8::Append(out, utf8::kReplacementChar);
      continue;
    }
    switch (d.code_point) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // The whitespace controls become references so a parser keeps them as written, CR included,
      // and a line feed never splits the plist's line.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += raw;
    }
  }
  return out;
}

std::string LaunchAgentPlist(std::string_view executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>com.quorvane.agent</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         EscapeXmlText(executable) +
         "</string>\n"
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
         "</plist>\n";
}

bool IsTranslocated(std::string_view executable) {
  return executable.find("/AppTranslocation/") != std::string_view::npos;
}

Error TranslocatedError() {
  return Error::New("running translocated (launched from Downloads); move the app to /Applications first");
}

std::string MacInstallHint(const std::optional<std::string>& executable) {
  if (!executable) return "";
  if (executable->find(".app/Contents/MacOS/") == std::string::npos) return "";
  // The prefix must start at the root, so an Applications folder inside a home folder still gets
  // the hint.
  if (executable->starts_with("/Applications/")) return "";
  return "Move to /Applications for reliable startup";
}

}  // namespace qv::tray
