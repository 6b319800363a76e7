// A request to the local enrollment page, as bytes from the browser's
// connection: the HTTP parser with the page's limits, the page's reading of
// it, and the page rendered with what the request carried. Whatever a request
// carries appears in the page only escaped.
#include "tray/enroll_request.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/strings.h"
#include "check.h"
#include "tray/enroll_page.h"

namespace http = boost::beast::http;
using namespace qv::tray;

namespace {

bool Escaped(std::string_view html) {
  return html.find_first_of(std::string_view("<>\"'\0", 5)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxRequestBody);
  parser.eager(true);
  boost::asio::const_buffer rest(data, size);
  while (!parser.is_done()) {
    boost::system::error_code ec;
    size_t used = parser.put(rest, ec);
    if (ec || used == 0) return 0;
    rest += used;
  }
  PageRequest req = parser.release();

  PageRead read = ReadPageRequest(req);
  if (read.action != PageAction::kEnroll) return 0;
  FUZZ_CHECK(read.token == qv::TrimWhitespace(read.token));
  FUZZ_CHECK(Escaped(EscapeHTML(read.token)));
  std::string html = RenderPage({.error = "Enrollment failed: " + read.token, .token = read.token});
  FUZZ_CHECK(html.find(EscapeHTML(read.token)) != std::string::npos);
  return 0;
}
