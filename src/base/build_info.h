// Values fixed for the whole build.
#pragma once

#include <string_view>

namespace qv {

// Printed by `version`, logged at start, sent to the service and compared by the update check.
inline constexpr std::string_view kVersion = "v0.1.10";

// The service's enrollment tokens begin with this tag.
inline constexpr std::string_view kEnrollTokenPrefix = "qve_";

// The service's public REST API, the default for enrollment.
inline constexpr std::string_view kDefaultServerURL = "https://api.quorvane.com";

}  // namespace qv
