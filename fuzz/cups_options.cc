// A job's print options, as the service sends them, mapped to the "-o"
// arguments of lp. Every argument is one option, and a quoted value reads
// back, by the tools' rule for double quotes, as exactly what was quoted.
#include "base/json.h"
#include "check.h"
#include "cups/cups_spooler.h"

namespace {

// The tools' reading of a double-quoted value: a backslash takes the next
// byte as it is. Nullopt when `quoted` is not one whole quoted value.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= quoted.size()) return std::nullopt;
      c = quoted[++i];
    }
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  auto parsed = qv::json::Parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) {
    // Any text at all as one value.
    std::string value = qv::cups::CupsOptionValue(text);
    if (value != text) {
      auto back = Unquote(value);
      FUZZ_CHECK(back && *back == text);
    }
    return 0;
  }
  std::vector<std::string> args = qv::cups::CupsOptions(parsed.value().as_object());
  FUZZ_CHECK(args.size() % 2 == 0);
  for (size_t i = 0; i < args.size(); i += 2) {
    FUZZ_CHECK(args[i] == "-o");
    const std::string& option = args[i + 1];
    FUZZ_CHECK(!option.empty() && option[0] != '-');
    size_t eq = option.find('=');
    if (eq == std::string::npos) continue;
    std::string_view value = std::string_view(option).substr(eq + 1);
    FUZZ_CHECK(!value.empty());
    if (value.front() == '"') FUZZ_CHECK(Unquote(value).has_value());
  }
  return 0;
}
