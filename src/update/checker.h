// The update check: fetches the published version record and compares
// versions.
//
// A Checker is not changed after it is built; Check may run on any thread,
// several at once, and calls share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qv::update {

// The publisher's version record, used when a Checker is given no address.
extern const std::string_view kDefaultURL;

// The overall limit of one check: connecting, redirects and the whole body.
inline constexpr std::chrono::milliseconds kCheckTimeLimit = std::chrono::seconds(15);

// The version record as published.
struct Release {
  std::string version;     // "vX.Y.Z"
  std::string build_date;  // carried, not examined
  std::string sha256;      // carried, not examined
  int64_t size = 0;        // carried, not examined
  std::string url;         // the download address; always https
};

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The record as the body of the publisher's answer holds it (whatever follows
// the JSON value is ignored), not yet checked.
Result<Release> DecodeRelease(std::string_view body);

// "v1.2.3" or "1.2.3", white space around it allowed; nullopt otherwise.
std::optional<Version> ParseVersion(std::string_view text);

// Whether `candidate` is a strictly greater version than `current`; false
// when either is not a version.
bool Newer(std::string_view current, std::string_view candidate);

class Checker {
 public:
  // An empty `url` means kDefaultURL. `current` is the running version, sent
  // in the User-Agent header.
  Checker(std::string url, std::string current, std::chrono::milliseconds time_limit = kCheckTimeLimit);

  // One fetch-and-validate pass: no retries, no caching.
  Result<Release> Check(const Context& ctx) const;

  const std::string& Url() const { return url_; }

 private:
  std::string url_;
  std::string current_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace qv::update
