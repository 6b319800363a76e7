/*
 * Builds the enrollment page as one HTML string: a fixed head with inline styles, then either the
 * token form or the success notice, then a fixed tail. Every value that comes from outside (the
 * device id, hostname, error, submitted token and the placeholder) goes through EscapeHTML before
 * it is placed in text or in an attribute.
 */
#include "tray/enroll_page.h"

#include "base/build_info.h"

namespace qv::tray {

namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Enroll — Quorvane Agent</title>
<style>
  body {
    margin: 0;
    padding-top: 10vh;
    background: #f4f6f4;
    font-family: -apple-system, BlinkMacSystemFont, system-ui, "Segoe UI", sans-serif;
  }
  .card {
    max-width: 26rem;
    margin: 0 auto;
    padding: 32px 36px;
    background: #fff;
    border-radius: 10px;
    box-shadow: 0 2px 12px rgba(0, 0, 0, 0.08);
  }
  h1 { font-size: 1.2rem; margin: 0 0 0.4rem; }
  h1 .dot { color: #2e7d32; }
  p { color: #444; font-size: 0.92rem; line-height: 1.45; }
  input {
    box-sizing: border-box;
    width: 100%;
    padding: 10px;
    font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
    font-size: 0.9rem;
    line-height: 1.4;
    border: 1px solid #bbb;
    border-radius: 6px;
  }
  button {
    width: 100%;
    margin-top: 14px;
    padding: 10px;
    color: #fff;
    background: #2e7d32;
    border: none;
    border-radius: 6px;
    cursor: pointer;
  }
  .error, .success { padding: 10px 12px; border-radius: 6px; }
  .error { color: #8a1c12; background: #fdecea; font-size: 0.9rem; margin-bottom: 14px; }
  .success { color: #1d5220; background: #e7f2e8; }
</style>
</head>
<body>
<main class="card">
)";

constexpr std::string_view kTail = R"(</main>
</body>
</html>
)";

}  // namespace

// Escapes both quote kinds as well as &, < and >, so the result fits in text or in a quoted
// attribute; a NUL becomes U+FFFD, and every other byte passes through unchanged, UTF-8 included.
// For example, a<b"c becomes a&lt;b&#34;c. The reserve is only a lower bound.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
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
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The form has no action, so it posts back to the page's own address. The token field is refilled
// with data.token so a rejected token stays on screen for correction, and the error box appears
// only when there is an error. The success view adds the hostname in parentheses only when one is
// set.
std::string RenderPage(const PageData& data) {
  std::string html(kHead);
  if (data.enrolled) {
    html += "<h1><span class=\"dot\">●</span> Device enrolled</h1>\n";
    html += "<div class=\"success\">This computer is now connected as <b>" + EscapeHTML(data.device_id) + "</b>";
    if (!data.hostname.empty()) html += " (" + EscapeHTML(data.hostname) + ")";
    html += ".</div>\n";
    html +=
        "<p>You can close this tab — the Quorvane tray icon is now connected and\n"
        "this page has shut down.</p>\n";
  } else {
    html += "<h1><span class=\"dot\">●</span> Enroll this device</h1>\n";
    html +=
        "<p>Paste an enrollment token to connect this computer's printers to\n"
        "Quorvane. Each token can only be used once.</p>\n";
    if (!data.error.empty()) html += "<div class=\"error\">" + EscapeHTML(data.error) + "</div>\n";
    html += "<form method=\"post\">\n";
    html += "<input type=\"text\" name=\"token\" value=\"" + EscapeHTML(data.token) + "\" placeholder=\"" +
            EscapeHTML(std::string(kEnrollTokenPrefix) + "...") +
            "\" autofocus autocomplete=\"off\" spellcheck=\"false\">\n";
    html += "<button type=\"submit\">Enroll</button>\n";
    html += "</form>\n";
  }
  html += kTail;
  return html;
}

}  // namespace qv::tray
