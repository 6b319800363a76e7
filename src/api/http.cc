/*
 * Runs one HTTP or HTTPS request through libcurl and returns an HTTPResponse or an error whose
 * text starts with the method and a redacted URL. Transfer::Prepare copies the request into a
 * State, checks the scheme, and sets up an easy handle whose callbacks write into that State.
 * Perform drives the handle through a multi handle so a Context cancellation can wake it.
 * Transfer::Finish then maps the curl result, the body limit and any sink error into the answer.
 */
#include "api/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "base/file.h"
#include "base/strings.h"

namespace qv::api {

namespace {

constexpr const char* kAllowedProtocols = "http,https";

// "Get", "Post": how a failed request names itself in its error.
std::string OpName(const std::string& method) {
  // Lowercases all but the first letter, so "GET" becomes "Get" and "DELETE" becomes "Delete".
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// How every error of a request begins: `Get "URL": `.
// Texts show the address without its secrets (RedactURL).
std::string Prefix(const HTTPRequest& req) { return OpName(req.method) + " " + Quote(RedactURL(req.url)) + ": "; }

// The scheme of `url`, or why it does not parse.
Result<std::string> ParseScheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Error::New("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so an unwanted scheme reaches Prepare's own
  // clearer message rather than a parse error.
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return Error::New(std::string("invalid URL: ") + curl_url_strerror(uc));
  }
  char* raw_scheme = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  std::unique_ptr<char, CurlFree> scheme_holder(raw_scheme);
  return std::string(raw_scheme ? raw_scheme : "");
}

// The standard reason for a status the server gave none for.
std::string_view StandardReason(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "";
}

// Keeps the reason of the latest status line: after redirects, the final answer's.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the reason is what follows the version and the code.
    std::string_view rest = TrimWhitespace(line);
    std::string reason;
    size_t after_version = rest.find(' ');
    // For "HTTP/1.1 404 Not Found" the spaces sit at 8 and 12, leaving "Not Found". For "HTTP/2
    // 200" there is no second space, so the reason is cleared and Finish falls back to
    // StandardReason.
    size_t after_code = after_version == std::string_view::npos ? after_version : rest.find(' ', after_version + 1);
    if (after_code != std::string_view::npos) reason = std::string(TrimWhitespace(rest.substr(after_code + 1)));
    *static_cast<std::string*>(user) = reason;
  }
  return len;
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string FirstSet(const EnvLookup& env, const char* a, const char* b) {
  auto v = env(a);
  // The first name is used only if it is set and non-empty. The second is returned as it is, empty
  // or not.
  if (v && !v->empty()) return *v;
  v = env(b);
  return v ? *v : "";
}

constexpr std::string_view kHiddenQuery = "?\u2026";

// RedactURL for text Boost.URL refuses, which curl may still accept.
std::string RedactUnparsedURL(std::string_view url) {
  size_t end = url.find_first_of("?#");
  std::string out(url.substr(0, end));
  if (size_t scheme_end = out.find("://"); scheme_end != std::string::npos) {
    size_t authority = scheme_end + 3;
    size_t authority_end = std::min(out.find('/', authority), out.size());
    size_t at = out.rfind('@', authority_end);
    if (at != std::string::npos && at > authority) {
      size_t colon = out.find(':', authority);
      if (colon < at) out.erase(colon, at - colon);
    }
  }
  if (end == std::string_view::npos) return out;
  std::string_view rest = url.substr(end);
  if (rest.starts_with('?')) {
    out += kHiddenQuery;
    size_t fragment = rest.find('#');
    rest = fragment == std::string_view::npos ? std::string_view() : rest.substr(fragment);
  }
  out += rest;
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return RedactUnparsedURL(url);
  boost::urls::url u(*parsed);
  // The user name stays visible and only the password is dropped. The query is replaced by
  // kHiddenQuery, while the fragment is kept.
  u.remove_password();
  const bool had_query = u.has_query();
  u.remove_query();
  const bool had_fragment = u.has_fragment();
  std::string fragment(u.encoded_fragment());
  u.remove_fragment();
  std::string out(u.buffer());
  if (had_query) out += kHiddenQuery;
  if (had_fragment) out += "#" + fragment;
  return out;
}

ProxySettings ProxyFromEnv(std::string_view scheme, const EnvLookup& env) {
  ProxySettings s;
  if (scheme == "http") {
    auto lower = env("http_proxy");
    auto upper = env("HTTP_PROXY");
    // libcurl reads the lowercase http_proxy by itself. So only the uppercase form is passed
    // explicitly, and only when the lowercase one is unset or empty.
    if ((!lower || lower->empty()) && upper && !upper->empty()) s.proxy = *upper;
  }
  std::string no_proxy = FirstSet(env, "no_proxy", "NO_PROXY");
  if (TrimWhitespace(no_proxy) == "*") {
    s.no_proxy = "*";
  } else {
    s.no_proxy = no_proxy.empty() ? "" : no_proxy + ",";
    s.no_proxy += "localhost,127.0.0.0/8,::1";
  }
  return s;
}

std::string EscapePathSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  // A whole "." or ".." is escaped to "%2E" or "%2E%2E" so it cannot act as a dot segment. Dots
  // inside longer names stay as they are.
  const bool dots = s == "." || s == "..";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == '=' ||
                c == ':' || c == '@' || (c == '.' && !dots);
    // The c < 0x80 test escapes every non-ASCII byte, whatever isalnum says for it under the
    // current locale. For example, "a b" becomes "a%20b".
    if (keep && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void InitHttp() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // With SIGPIPE ignored, writing to a socket the peer has closed fails with EPIPE instead of
  // ending the process. CURLOPT_NOSIGNAL, set per transfer, keeps curl from touching signals
  // itself.
  signal(SIGPIPE, SIG_IGN);
}

// Everything a running transfer reads or fills: the request it was made
// from (libcurl keeps pointers into its body), and the answer it collects.
struct Transfer::State {
  HTTPRequest req;
  std::string prefix;  // `Get "URL": `
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  ProxySettings proxy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string reason;          // of the latest status line
  std::optional<size_t> keep;  // fixed by the final answer's status when its body begins
  HTTPResponse resp;
  Error sink_error;      // what the body sink failed with
  int socket_errno = 0;  // why a socket could not be opened

  Error Fail(const std::string& why) const { return Error::New(prefix + why); }
};

namespace {

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<Transfer::State*>(user);
  size_t len = size * count;
  HTTPResponse& out = st->resp;
  if (!st->keep) {
    long status = 0;
    curl_easy_getinfo(st->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    st->keep = st->req.body_limit(status);
    // Grow a kept body once when its length is announced: doubling a large
    // body while it arrives would hold two copies at the peak.
    curl_off_t announced = -1;
    curl_easy_getinfo(st->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // A body that goes to body_sink is not stored, so only an in-memory body is reserved, capped
    // at the limit.
    if (announced > 0 && !st->req.body_sink) out.body.reserve(std::min(static_cast<size_t>(announced), *st->keep));
  }
  // Take a limit of 10 and chunks of 6 and 6 bytes: the first chunk is taken whole, and the second
  // gets room 4. So 4 bytes are kept, over_limit is set, and returning 0 stops the transfer.
  // Finish then treats that stop as success.
  size_t room = *st->keep - out.body_bytes;
  size_t take = std::min(len, room);
  if (take > 0) {
    if (st->req.body_sink) {
      if (Error err = st->req.body_sink(std::string_view(data, take)); !err.ok()) {
        st->sink_error = std::move(err);
        return 0;  // anything but `len` stops the transfer with CURLE_WRITE_ERROR
      }
    } else {
      out.body.append(data, take);
    }
    out.body_bytes += take;
  }
  if (len > room) {
    out.over_limit = true;
    return 0;
  }
  return len;
}

// Opens the transfer's sockets as libcurl would, but keeps why one could
// not be opened: curl itself reports that as "Couldn't connect to server".
curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  int type = address->socktype;
#ifdef SOCK_CLOEXEC
  // SOCK_CLOEXEC keeps the socket from leaking into programs started with exec. Where the flag is
  // missing, fcntl sets the same flag after creation.
  type |= SOCK_CLOEXEC;
#endif
  curl_socket_t fd = socket(address->family, type, address->protocol);
  // Finish uses this errno to replace curl's generic connect failure.
  if (fd == CURL_SOCKET_BAD) static_cast<Transfer::State*>(user)->socket_errno = errno;
#ifndef SOCK_CLOEXEC
  if (fd != CURL_SOCKET_BAD) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  return fd;
}

}  // namespace

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)), easy_(state_->easy.get()) {}

Transfer::~Transfer() = default;

Result<std::unique_ptr<Transfer>> Transfer::Prepare(const HTTPRequest& request) {
  // The State lives on the heap so its address, handed to curl as callback data, stays fixed when
  // the Transfer takes it over.
  auto st = std::make_unique<State>();
  st->req = request;
  st->prefix = Prefix(request);
  const HTTPRequest& req = st->req;

  // Only http and https; anything else would read local files or reach other services.
  Result<std::string> parsed_scheme = ParseScheme(req.url);
  if (!parsed_scheme.ok()) return st->Fail(parsed_scheme.error().text());
  const std::string& scheme = *parsed_scheme;
  if (scheme != "http" && scheme != "https") {
    return st->Fail("unsupported protocol scheme " + Quote(scheme) + " (only http and https are allowed)");
  }

  st->easy.reset(curl_easy_init());
  if (!st->easy) return st->Fail("out of memory");
  CURL* e = st->easy.get();
  st->proxy = ProxyFromEnv(scheme, ProcessEnv);

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);
  // Both the first request and every redirect are limited to http and https, matching the scheme
  // check above.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.time_limit.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Always set, so the loopback entries from ProxyFromEnv apply even when the environment names
  // none.
  curl_easy_setopt(e, CURLOPT_NOPROXY, st->proxy.no_proxy.c_str());
  if (st->proxy.proxy) curl_easy_setopt(e, CURLOPT_PROXY, st->proxy.proxy->c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st->reason);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, st.get());

  // Credentials through curl's own options: curl keeps those to the first
  // host, port and scheme of the request.
  if (req.bearer) {
    // A bearer token takes precedence; basic credentials are used only when no bearer token is
    // given.
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, req.bearer->c_str());
  } else if (req.basic) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basic->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basic->second.c_str());
  }

  std::vector<std::string> lines;
  if (req.json_body) {
    // POSTFIELDS makes curl send a POST of exactly this size. It points into State's copy of the
    // body rather than a copy of its own.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.json_body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.json_body->data());
    lines = {"Content-Type: application/json", "Expect:"};  // "Expect:" drops curl's 100-continue
    // For a method such as PUT or PATCH the body stays, but the verb sent is replaced.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    // A bodiless method other than GET, such as DELETE, is sent as a custom verb.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  lines.insert(lines.end(), req.headers.begin(), req.headers.end());
  for (const auto& line : lines) {
    curl_slist* head = curl_slist_append(st->headers.get(), line.c_str());
    if (head == nullptr) return st->Fail("out of memory");
    (void)st->headers.release();
    st->headers.reset(head);
  }
  if (st->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, st->headers.get());
  return std::unique_ptr<Transfer>(new Transfer(std::move(st)));
}

Error Transfer::Canceled(const Context& ctx) const {
  // The text names the request and the context's reason, and the context error is kept as the
  // cause.
  return Error::WithCause(state_->prefix + ctx.Err().text(), ctx.Err());
}

Error Transfer::Failed(const std::string& reason) const { return state_->Fail(reason); }

Result<HTTPResponse> Transfer::Finish(CURLcode rc) {
  State& st = *state_;
  // A sink failure comes back exactly as the sink reported it, without the request prefix.
  if (rc == CURLE_WRITE_ERROR && !st.sink_error.ok()) return st.sink_error;
  if (rc == CURLE_WRITE_ERROR && st.resp.over_limit) rc = CURLE_OK;
  // Prepare already rejected other schemes for the first URL, so here this result is reported as a
  // refused redirect.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    char* target = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &target);
    return st.Fail("refused to follow a redirect to " + Quote(RedactURL(target ? target : "")) +
                   " (only http and https are allowed)");
  }
  if (rc == CURLE_COULDNT_CONNECT && st.socket_errno != 0) {
    return st.Fail(SystemError("open a socket", st.socket_errno).text());
  }
  // When curl's error buffer is filled it names the specific failure; otherwise the generic text
  // for the code is used.
  if (rc != CURLE_OK) return st.Fail(st.errbuf[0] != '\0' ? st.errbuf : curl_easy_strerror(rc));
  HTTPResponse resp = std::move(st.resp);
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &resp.status);
  std::string reason = st.reason.empty() ? std::string(StandardReason(resp.status)) : st.reason;
  // Yields texts such as "404 Not Found", or "200 OK" from the table when the server gave no
  // reason, or a bare "299" when neither source has one.
  resp.status_text = std::to_string(resp.status) + (reason.empty() ? "" : " " + reason);
  return resp;
}

Result<HTTPResponse> Perform(const Context& ctx, const HTTPRequest& req) {
  ASSIGN_OR_RETURN(std::unique_ptr<Transfer> transfer, Transfer::Prepare(req));
  // A context that is already done stops the request before any connection is opened.
  if (ctx.Done()) return transfer->Canceled(ctx);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return transfer->Failed("out of memory");
  CURL* e = transfer->Easy();

  if (CURLMcode mc = curl_multi_add_handle(multi.get(), e)) return transfer->Failed(curl_multi_strerror(mc));
  // Declared after multi, so it runs before the multi handle is cleaned up and before the Transfer
  // frees its easy handle.
  Defer detach([&] { curl_multi_remove_handle(multi.get(), e); });

  std::atomic<bool> stop{false};
  {
    CURLM* m = multi.get();
    // The callback only sets an atomic flag and wakes curl_multi_poll, and the loop checks the
    // flag after its next perform. The registration is scoped to this block, so it ends before
    // stop and multi go away.
    auto registration = ctx.OnCancel([&stop, m] {
      stop.store(true);
      curl_multi_wakeup(m);
    });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running)) return transfer->Failed(curl_multi_strerror(mc));
      if (running == 0) break;
      // Cancellation is checked only while the transfer is still running, so a transfer that
      // finished in the same perform keeps its result.
      if (stop.load()) return transfer->Canceled(ctx);
      // Waits at most one second for socket activity or a wakeup before performing again.
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr)) {
        return transfer->Failed(curl_multi_strerror(mc));
      }
    }
  }

  CURLcode rc = CURLE_OK;
  int left = 0;
  // Drains every queued message. With one easy handle, the DONE message carries that transfer's
  // result.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  return transfer->Finish(rc);
}

Error CheckAddress(const HTTPRequest& req) {
  // Only checks that the URL parses, giving the same error prefix a failed request would carry.
  // The scheme is not checked here.
  Result<std::string> scheme = ParseScheme(req.url);
  if (!scheme.ok()) return Error::New(Prefix(req) + scheme.error().text());
  return {};
}

}  // namespace qv::api
