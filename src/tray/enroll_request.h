// How the local enrollment page reads a request before any call to the
// service: whether to answer it at all, and the token a form post carries.
// Free functions, no shared state.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>

namespace qv::tray {

using PageRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A pasted token is short; a larger request is not a browser's form post.
inline constexpr uint64_t kMaxRequestBody = 64 * 1024;

enum class PageAction {
  kForbidden,         // sent by a page of another origin
  kMethodNotAllowed,  // neither GET nor POST
  kShowForm,          // GET
  kEnroll,            // POST; the token may be empty
};

struct PageRead {
  PageAction action = PageAction::kShowForm;
  std::string token;  // for kEnroll: the form's "token", white space around it removed
};

// A request to the page's path, read. The token comes from a form-encoded
// body first, then from the query; a field whose %-escapes are broken counts
// as absent.
PageRead ReadPageRequest(const PageRequest& req);

}  // namespace qv::tray
