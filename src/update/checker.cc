/*
 * Fetches the published version record, checks it, and parses and compares vX.Y.Z versions. Check
 * sends a GET with a body limit and a time limit, then decodes the JSON into a Release with
 * DecodeRelease. It rejects a record whose version ParseVersion refuses or whose url is not https.
 * ParseVersion needs exactly three parts, each read by ParsePart and not negative. Newer compares
 * two parsed versions with Version's defaulted ordering. The build must define QV_UPDATE_HOST,
 * which forms kDefaultURL.
 */
#include "update/checker.h"

#include <charconv>
#include <utility>
#include <vector>

#include "api/http.h"
#include "base/json.h"
#include "base/strings.h"

#ifndef QV_UPDATE_HOST
#error "QV_UPDATE_HOST names the host that publishes the version record"
#endif

namespace qv::update {

const std::string_view kDefaultURL = "https://" QV_UPDATE_HOST "/qvagent-latest-macos.json";

namespace {

// The record is small; a larger body is cut here rather than read to its end.
constexpr size_t kMaxRecordBytes = 65536;

// A decimal integer with an optional sign, within the signed 64-bit range.
std::optional<int64_t> ParsePart(std::string_view part) {
  std::string_view digits = part;
  // The sign is stripped only for the digit check: "+7" checks "7", and "-3" checks "3".
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus but not a plus.
  std::string_view number = part[0] == '+' ? digits : part;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A value beyond the 64-bit range, such as "9223372036854775808", returns an error code and
  // yields nullopt.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<Release> DecodeRelease(std::string_view body) {
  ASSIGN_OR_RETURN(json::Value value, json::ParseFirst(body));
  Release release;
  json::ObjectDecoder decoder("Release");
  decoder.Field("version", &release.version);
  decoder.Field("build_date", &release.build_date);
  decoder.Field("sha256", &release.sha256);
  decoder.Field("size", &release.size);
  decoder.Field("url", &release.url);
  RETURN_IF_ERROR(decoder.Decode(value));
  return release;
}

std::optional<Version> ParseVersion(std::string_view text) {
  text = TrimWhitespace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::string_view> parts = Split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  int64_t values[3];
  for (size_t i = 0; i < 3; ++i) {
    std::optional<int64_t> value = ParsePart(parts[i]);
    // A sign is accepted by ParsePart, but "1.-2.3" fails here.
    if (!value || *value < 0) return std::nullopt;
    values[i] = *value;
  }
  return Version{values[0], values[1], values[2]};
}

bool Newer(std::string_view current, std::string_view candidate) {
  std::optional<Version> have = ParseVersion(current);
  std::optional<Version> offered = ParseVersion(candidate);
  // Compares major, then minor, then patch: 0.1.10 is newer than 0.1.9 because 10 > 9 at the
  // patch.
  return have && offered && *offered > *have;
}

Checker::Checker(std::string url, std::string current, std::chrono::milliseconds time_limit)
    : url_(url.empty() ? std::string(kDefaultURL) : std::move(url)),
      current_(std::move(current)),
      time_limit_(time_limit) {}

Result<Release> Checker::Check(const Context& ctx) const {
  api::HTTPRequest req;
  req.method = "GET";
  req.url = url_;
  req.headers = {"User-Agent: qvagent/" + current_, "Cache-Control: no-cache"};
  // Only a 200 answer's body is read, up to 64 KiB; any other status reads no body and is reported
  // by its status text below.
  req.body_limit = [](long status) -> size_t { return status == 200 ? kMaxRecordBytes : 0; };
  req.time_limit = time_limit_;
  // An address that cannot be parsed fails as it is: nothing was sent.
  RETURN_IF_ERROR(api::CheckAddress(req));

  Result<api::HTTPResponse> resp = api::Perform(ctx, req);
  if (!resp.ok()) return Error::Wrap("fetch " + url_, resp.error());
  if (resp->status != 200) return Error::New("fetch " + url_ + ": unexpected status " + resp->status_text);

  Result<Release> release = DecodeRelease(resp->body);
  if (!release.ok()) return Error::Wrap("decode " + url_, release.error());
  // The version must parse and the url must be https before a Release is returned.
  if (!ParseVersion(release->version)) {
    return Error::New(url_ + ": " + Quote(release->version) + " is not a vX.Y.Z version");
  }
  if (!release->url.starts_with("https://")) {
    return Error::New(url_ + ": download url " + Quote(release->url) + " is not https");
  }
  return release;
}

}  // namespace qv::update
