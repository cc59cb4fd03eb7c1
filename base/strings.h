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
// HTMLEscape writes & ' < > " as the entities &amp; &#39; &lt; &gt; &#34; (html.EscapeString).
std::string HTMLEscape(std::string_view s);

// NumError records a failed number conversion; its text reads
// `strconv.ParseInt: parsing "x": invalid syntax`. It wraps ErrSyntax or ErrRange.
class NumError : public ErrorValue {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  const std::string& Func() const { return func_; }  // "ParseInt", "ParseUint", ...
  const std::string& Num() const { return num_; }    // the input
  const Error& Err() const { return err_; }
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  std::string TypeName() const override { return "base::NumError"; }

 private:
  std::string func_, num_;
  Error err_;
};
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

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
// AppendFloat appends what FormatFloat returns; 'b', 'x' and 'X' are accepted as well.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits = 64);

}  // namespace base
