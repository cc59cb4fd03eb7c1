// String helpers with Go's meaning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// TrimSpace removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// ToLower and ToUpper map Unicode letters (ASCII fast path).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with);
bool Contains(std::string_view s, std::string_view sub);

// ParseInt parses a decimal integer with an optional sign (strconv.ParseInt(s, 10, bits));
// errors read as `strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
Result<double> ParseFloat(std::string_view s);
Result<bool> ParseBool(std::string_view s);
std::string FormatInt(int64_t v);
// FormatFloat is strconv.FormatFloat(v, fmt, prec, bits) for fmt in 'e' 'E' 'f' 'g' 'G';
// prec -1 is the shortest form that reads back exactly.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

}  // namespace base
