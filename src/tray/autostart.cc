/*
 * Writes and reads the freedesktop autostart entry for the agent. DesktopExec builds the Exec
 * value in two steps: QuoteArgument quotes and escapes each argument for the Exec parser, then
 * EscapeValue escapes the joined line as a key-file string. AutostartEntry places that value in a
 * fixed entry and adds Hidden=true when disabled, and AutostartEnabled reads it back from the
 * [Desktop Entry] group only.
 */
#include "tray/autostart.h"

#include "base/strings.h"

namespace qv::tray {

namespace {

// Characters that make the Exec parser split or interpret an argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One argument of the Exec command line, before the key-file layer.
std::string QuoteArgument(std::string_view arg) {
  // An empty argument is quoted too, so it still counts as an argument: "" becomes "\"\"".
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // Every percent sign is doubled whether or not the argument is quoted, so "100%" becomes
    // "100%%".
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside quotes only these four characters take a backslash, so /a\b becomes "/a\\b" before
    // the key-file step doubles each backslash again.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// A key-file string value: a line of its own, backslash as the escape.
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> AutostartPath(const platform::EnvLookup& env) {
  ASSIGN_OR_RETURN(std::string config, platform::UserConfigDir(platform::OS::kLinux, env));
  return platform::JoinPath({config, "autostart", "com.quorvane.agent.desktop"});
}

std::string DesktopExec(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteArgument(arg);
  }
  // Escaping is applied to the whole joined line, after quoting; reversing the order would change
  // the result.
  return EscapeValue(line);
}

std::string AutostartEntry(std::string_view executable, bool enabled) {
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvane Agent\n"
      "Comment=Run the agent when you sign in\n"
      "Exec=" +
      DesktopExec({std::string(executable), "tray"}) +
      "\n"
      "Terminal=false\n";
  if (!enabled) entry += "Hidden=true\n";
  return entry;
}

bool AutostartEnabled(std::string_view entry) {
  bool in_main_group = false;
  for (std::string_view line : Split(entry, '\n')) {
    // Trimming also removes a trailing \r, so entries with CRLF line endings are read the same
    // way.
    line = TrimWhitespace(line);
    if (line.starts_with('[')) {
      // Any other group header switches matching off until [Desktop Entry] appears again; lines
      // before the first header are ignored.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    size_t eq = line.find('=');
    // The key must be exactly Hidden after trimming, so "Hidden[de]" and "# Hidden" do not count.
    if (eq == std::string_view::npos || TrimWhitespace(line.substr(0, eq)) != "Hidden") continue;
    std::string_view value = TrimWhitespace(line.substr(eq + 1));
    // Any value other than true or 1 leaves the entry enabled, and a later Hidden line is still
    // checked.
    if (value == "true" || value == "1") return false;
  }
  return true;
}

}  // namespace qv::tray
