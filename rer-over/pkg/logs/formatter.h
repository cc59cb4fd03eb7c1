// The three record formats: "text" (key=value, coloured on a terminal), "json" and
// "pri_std_json" (a fixed top level with the rest under "extra").
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rer-over/pkg/logs/structured.h"

namespace rer_over::pkg::logs {

// ReservedErrorKey is where the formats write a record's own error text (refused fields).
inline constexpr std::string_view ReservedErrorKey = "log_error";

// CallerPrettyfier renders a caller as (function text, "@file:line").
std::pair<std::string, std::string> CallerPrettyfier(const Caller& caller);

class TextFormatter : public RecordFormatter {
 public:
  // Colours: Detect decides once, from the output of the first record's logger.
  enum class Colors { Detect, Never, Always };
  explicit TextFormatter(Colors colors = Colors::Detect) : colors_(colors) {}
  base::Error Format(const Entry& entry, std::string& out) override;

 private:
  bool colored(const Entry& entry);
  Colors colors_;
  std::once_flag once_;
  bool terminal_ = false;
};

class JSONFormatter : public RecordFormatter {
 public:
  base::Error Format(const Entry& entry, std::string& out) override;
};

class PriStdJSONFormatter : public RecordFormatter {
 public:
  base::Error Format(const Entry& entry, std::string& out) override;
};

// The shared instances, made once per process.
std::shared_ptr<RecordFormatter> TextFormatterInstance();
std::shared_ptr<RecordFormatter> JSONFormatterInstance();
std::shared_ptr<RecordFormatter> PriStdJSONFormatterInstance();

// ParseErrorCode follows single-cause unwrapping to the first error that is an ErrorCoder and
// answers its code; "unknown" when there is none.
std::string ParseErrorCode(const base::Error& err);

// AppendTextValue writes a text-format value: bare when every character is an ASCII letter or
// digit or one of - . / @ ^ _ + (and when empty), else as a double-quoted literal.
void AppendTextValue(std::string& out, std::string_view value);

}  // namespace rer_over::pkg::logs
