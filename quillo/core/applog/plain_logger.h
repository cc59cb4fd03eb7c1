// The process's plain line logger: an output and a text prefix in front of every line, for code
// that writes free-form lines rather than structured records.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "rer-over/pkg/logs/structured.h"

namespace quillo::core::applog {

class PlainLogger {
 public:
  PlainLogger();

  void SetOutput(std::shared_ptr<rer_over::pkg::logs::Writer> out);
  std::shared_ptr<rer_over::pkg::logs::Writer> Output() const;
  void SetPrefix(std::string prefix);
  std::string Prefix() const;
  // SetMicroseconds adds the microseconds to the time of every line ("15:04:05.000000").
  void SetMicroseconds(bool on);

  // Print writes one line: the prefix, the local date and time ("2006/01/02 15:04:05 "), the
  // text, and a line feed unless the text ends in one.
  void Print(std::string_view text);
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Print(base::Sprintf(format, args...));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<rer_over::pkg::logs::Writer> out_;
  std::string prefix_;
  bool micros_ = false;
};

// StandardPlainLogger is the process-wide plain logger (standard error, no prefix at start).
PlainLogger& StandardPlainLogger();

}  // namespace quillo::core::applog
