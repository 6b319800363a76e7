/*
 * Turns a raw page request into an action and a token. ReadPageRequest checks the Origin header
 * against the Host, then the method, and for a POST pulls the "token" field through FormValue,
 * which tries a form-encoded body before the query string. FormLookup splits on '&' and decodes
 * each name and value with Unescape; a pair whose escapes are broken is passed over rather than
 * ending the lookup.
 */
#include "tray/enroll_request.h"

#include <optional>
#include <string_view>

#include "base/strings.h"

namespace qv::tray {

namespace {

namespace http = boost::beast::http;

// -1 marks a non-hex character so Unescape can reject the escape; both letter cases count, so
// "%2f" and "%2F" both give 47.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two characters after '%': in "x%4" (size 3, '%' at 1), 1 + 2 >= 3, so the
      // text is broken.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%3C" gives 3 * 16 + 12 = 60, the byte for '<'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a form-encoded text; pairs that do not decode are skipped.
std::optional<std::string> FormLookup(std::string_view form, std::string_view key) {
  for (std::string_view pair : Split(form, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // With no '=', eq is npos, so the whole pair is the name and the value is empty: a bare
    // "token" yields "".
    std::optional<std::string> name = Unescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    std::optional<std::string> value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // A value with a broken escape does not end the search; a later pair with the same name may
    // still answer.
    if (value) return value;
  }
  return std::nullopt;
}

// A form field from a form-encoded body first, then from the query.
std::string FormValue(const PageRequest& req, std::string_view key) {
  std::string_view media = req[http::field::content_type];
  // Parameters after ';', such as a charset, are cut off, and the media type is compared without
  // regard to case.
  media = TrimWhitespace(media.substr(0, media.find(';')));
  if (EqualsIgnoreCase(media, "application/x-www-form-urlencoded")) {
    // A body that holds no token falls through to the query, so "?token=" still serves for such a
    // POST.
    if (auto v = FormLookup(req.body(), key)) return *v;
  }
  std::string_view target = req.target();
  size_t query = target.find('?');
  if (query != std::string_view::npos) {
    if (auto v = FormLookup(target.substr(query + 1), key)) return *v;
  }
  return "";
}

}  // namespace

PageRead ReadPageRequest(const PageRequest& req) {
  std::string_view origin = req[http::field::origin];
  if (!origin.empty() && origin != "http://" + std::string(req[http::field::host])) return {PageAction::kForbidden};
  // The method is compared exactly, so "get" and "HEAD" both fall to kMethodNotAllowed.
  if (req.method_string() == "GET") return {PageAction::kShowForm};
  if (req.method_string() != "POST") return {PageAction::kMethodNotAllowed};
  return {PageAction::kEnroll, std::string(TrimWhitespace(FormValue(req, "token")))};
}

}  // namespace qv::tray
