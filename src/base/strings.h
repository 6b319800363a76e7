// Small text helpers shared by every subsystem.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A text in double quotes with '"', '\\' and non-printing characters written
// as backslash escapes (\n, \t, \x00, \u00ad ...); invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// A duration as hours, minutes and seconds with leading zero units left out:
// 3m0s, 1h0m0s, 1.5s; below a second in ms, µs or ns (250ms); 0s for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

// `s` without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimWhitespace(std::string_view s);

// The words of `s`, split at runs of white space.
std::vector<std::string_view> SplitFields(std::string_view s);

// `s` split at each occurrence of `sep` (a trailing separator gives a last, empty piece).
std::vector<std::string_view> Split(std::string_view s, char sep);

// Joins with a separator.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` with every trailing '/' removed.
std::string_view TrimTrailingSlashes(std::string_view s);

bool IsSpace(char c);

// Equal when ASCII letters are compared without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qv
