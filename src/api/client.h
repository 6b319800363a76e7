// The REST client for the service's API and for job document URLs.
//
// One Client is shared by every task of the agent (the sync loop, each job)
// and used from many threads at once; after construction only Enroll and
// the two setters change it, and they are only called on a client nobody
// else uses yet. Document fetches share the client's transfer engine, whose
// thread the client joins when it goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/transfer_engine.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::api {

// The service's error body, found through any wrapping with
// err.As<ApiError>(). Its text is "message (code)", or "request failed (code)".
struct ApiError : ErrorDetail {
  std::string type;
  std::string code;
  std::string message;
  std::string request_id;

  std::string text() const;
  Error ToError() const;
};

// One printer as the printer list reports it.
struct ReportedPrinter {
  std::string system_name;
  std::string state;
  json::Object capabilities;  // left out of the request when empty
};

// The computer, as enrollment describes it.
struct HostDescription {
  std::string hostname;  // left out when empty
  std::string os_family;
  std::string os_version;
};

struct Enrollment {
  std::string device_token;
  std::string device_id;
};

// Where a fetched document goes as it arrives: its bytes, in order, on the
// transfer engine's thread. An error stops the fetch, which then fails with
// that error as it is.
using DocumentSink = std::function<Error(std::string_view piece)>;

// The service's error body, {"error":{"type","code","message","request_id"}},
// as an error answer carries it; whatever follows the JSON value is ignored.
Result<ApiError> DecodeApiError(std::string_view body);
// The enrollment answer, {"device_token":...,"device":{"id":...}}, read the
// same way.
Result<Enrollment> DecodeEnrollment(std::string_view body);

class Client {
 public:
  // Document fetches that run at once; the others wait their turn.
  static constexpr size_t kConcurrentFetches = 16;

  // Trailing slashes are removed from `base_url`.
  Client(std::string base_url, std::string token, std::string version);

  Result<Enrollment> Enroll(const Context& ctx, const std::string& enrollment_token, const HostDescription& host);
  Error SyncPrinters(const Context& ctx, const std::vector<ReportedPrinter>& printers);
  Error SyncScales(const Context& ctx);
  // The document fetches stream the body into `sink`, at most the 50 MB
  // limit of it, and return its length.
  Result<uint64_t> FetchInlineContent(const Context& ctx, const std::string& job_id, const DocumentSink& sink);
  // `fetch_auth` may be null.
  Result<uint64_t> FetchURLContent(const Context& ctx, const std::string& url, const json::Object* fetch_auth,
                                   const DocumentSink& sink);

  const std::string& BaseUrl() const { return base_url_; }
  const std::string& Token() const { return token_; }
  const std::string& Version() const { return version_; }

  // The overall limit per request (connect, redirects, whole body); 60 s unless a test shortens it.
  void SetRequestLimit(std::chrono::milliseconds limit) { request_limit_ = limit; }
  // How many document fetches run at once; kConcurrentFetches unless a test or benchmark changes it.
  void SetConcurrentFetches(size_t n) { fetches_ = std::make_unique<TransferEngine>(n); }

 private:
  // The one path of every JSON call: headers under their conditions, a
  // status below 400 succeeds, an error body becomes an ApiError. `body`
  // may be null; a success body is read into `answer` unless it is null.
  Error DoRequest(const Context& ctx, const std::string& method, const std::string& path, const json::Value* body,
                  std::string* answer);
  // A document GET with its limit: fails with `status_error` for any status but 200.
  Result<uint64_t> FetchDocument(const Context& ctx, HTTPRequest req, const DocumentSink& sink,
                                 const std::function<std::string(long status)>& status_error);

  std::string base_url_;
  std::string token_;
  std::string version_;
  std::chrono::milliseconds request_limit_{std::chrono::seconds(60)};
  std::unique_ptr<TransferEngine> fetches_ = std::make_unique<TransferEngine>(kConcurrentFetches);
};

}  // namespace qv::api
