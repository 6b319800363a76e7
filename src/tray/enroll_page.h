// The local enrollment page's HTML: the form and the success view.
#pragma once

#include <string>
#include <string_view>

namespace qv::tray {

// The values the page is rendered with.
struct PageData {
  std::string error;      // shown in the error box; empty for none
  std::string token;      // put back into the token input
  bool enrolled = false;  // true selects the success view
  std::string device_id;  // success view
  std::string hostname;   // success view; left out when empty
};

// The whole HTML5 document, every value escaped for where it stands.
std::string RenderPage(const PageData& data);

// `s` with & < > " ' written as character references and NUL as U+FFFD: safe
// both as HTML text and inside a double-quoted attribute value.
std::string EscapeHTML(std::string_view s);

}  // namespace qv::tray
