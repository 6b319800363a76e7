// Secret tokens of the development service.
#pragma once

#include <string>
#include <string_view>

namespace qv::devservice {

// `prefix` followed by 48 hex digits from OpenSSL's CSPRNG.
std::string RandomToken(std::string_view prefix);

}  // namespace qv::devservice
