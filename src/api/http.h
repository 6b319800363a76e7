// One HTTP exchange over libcurl, bound to a Context.
//
// Called from any thread at once: every call has a transfer of its own and
// shares nothing with other calls. InitHttp must have run first.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::api {

struct HTTPRequest {
  std::string method;                    // "GET" or "POST"
  std::string url;                       // only http and https, also for every redirect
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  // Authorization: Bearer (sent even when empty) or Basic (user, password).
  // Neither is ever sent to another host, port or scheme after a redirect.
  std::optional<std::string> bearer;
  std::optional<std::pair<std::string, std::string>> basic;
  std::vector<std::string> headers;  // more "Name: value" lines
  // How many body bytes to keep for the final status; the transfer stops
  // as soon as more arrive. 0 leaves the body unread.
  std::function<size_t(long status)> body_limit = [](long) -> size_t { return 0; };
  // When set, the kept body goes here piece by piece, in order, as it
  // arrives, instead of into HTTPResponse::body. An error it returns stops
  // the transfer, and the request fails with that error as it is.
  std::function<Error(std::string_view piece)> body_sink;
  // Overall limit: connect, redirects and the whole body.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
};

struct HTTPResponse {
  long status = 0;
  // The final answer's code and reason ("404 Not Found"); the standard
  // reason when the server sent none (HTTP/2 never does).
  std::string status_text;
  std::string body;         // at most body_limit(status) bytes
  uint64_t body_bytes = 0;  // how many were kept, here or by the body sink
  bool over_limit = false;  // the body went on beyond them
};

// The process-wide set-up of the HTTP layer; call it once, before any thread
// starts: libcurl's global set-up is not thread-safe, and a peer closing a
// socket must fail a write, not kill the process.
void InitHttp();

// Fails with one line: `Get "URL": reason`. A context that ends during the
// transfer aborts it at once; the error then wraps the context's error.
Result<HTTPResponse> Perform(const Context& ctx, const HTTPRequest& req);

// One request set up on a libcurl easy handle, for a multi handle to drive:
// Perform's own or a TransferEngine's. While the multi handle runs it, only
// the thread driving that handle touches it; its owner reads the outcome
// after the multi handle has let go of it.
class Transfer {
 public:
  // Fails, before any transfer, when the address does not parse or names
  // another scheme than http or https.
  static Result<std::unique_ptr<Transfer>> Prepare(const HTTPRequest& req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* Easy() const { return easy_; }
  // The outcome, once the multi handle has reported `code` for it.
  Result<HTTPResponse> Finish(CURLcode code);
  // The error of a transfer that `ctx` ended before it finished.
  Error Canceled(const Context& ctx) const;
  // The error of a transfer that could not be run at all.
  Error Failed(const std::string& reason) const;

  // What libcurl's callbacks fill; defined and used in http.cc alone.
  struct State;

 private:
  explicit Transfer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  CURL* easy_;
};

// The error Perform fails with, before any transfer, when `req.url` does not
// parse as an address at all; ok when it does (whatever its scheme).
Error CheckAddress(const HTTPRequest& req);

// `url` as texts the agent logs or sends show it: the user-info loses its
// password and a query, which pre-signed URLs sign with, becomes "?…". Text
// that does not parse as a URL is treated alike: the query goes from the
// first "?", and the password from between "://" and the user-info's "@".
std::string RedactURL(std::string_view url);

// `s` percent-encoded as one path segment: "/", "?", "#", "%" and the like
// are escaped, as are "." and ".." as a whole; ordinary ids stay unchanged.
std::string EscapePathSegment(std::string_view s);

// Proxy settings from the environment, with the gaps of curl's own lookup
// filled: curl ignores HTTP_PROXY, and it would proxy loopback too.
struct ProxySettings {
  std::optional<std::string> proxy;  // set: use it; unset: curl's own lookup
  std::string no_proxy;              // always includes loopback
};
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
ProxySettings ProxyFromEnv(std::string_view scheme, const EnvLookup& env);

}  // namespace qv::api
