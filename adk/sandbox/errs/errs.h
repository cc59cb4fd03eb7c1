// The agent kit's coded error: failures whose meaning the host must react to (an invalid argument,
// a turn limit, a failed compaction) carry a Code beside their message. The server maps the code
// to what it reports to the client, and the run engine classifies run failures by it (CodeOf, Is).
// The record is written as {"code","message"} and is also an agent-UI event of type "error".
//
//   return std::unexpected(errs::Wrap(errs::Code::CompactFailed, "compact failed", cause));
//   if (errs::Is(err, errs::Code::Timeout)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace adk::sandbox::errs {

enum class Code : int64_t {
  Unknown = 0,
  KeyNotExisted = 1,
  DocumentContentNotExisted = 2,
  InvalidArgument = 3,
  NotFound = 4,
  NotSupported = 5,
  ServerError = 6,
  NotImplemented = 7,
  InvalidFormat = 8,
  OperationFailed = 9,
  AgentFinish = 10,
  MaxGenerationExceeded = 11,
  ToolNameNotFound = 12,
  ToolArgumentsInvalid = 13,
  ContentEmpty = 14,
  ParamNil = 15,
  Timeout = 16,
  RateLimited = 17,
  ClientReadFailed = 18,
  CompactFailed = 19,
};

// String names a code; every value outside the table (negative ones too) is "Unknown".
std::string_view String(Code code);

class Error : public base::ErrorValue {
 public:
  Error(errs::Code code, std::string message, base::Error inner = {})
      : Code(code), Message(std::move(message)), InnerErr(std::move(inner)) {}

  errs::Code Code;
  std::string Message;
  base::Error InnerErr;  // not written

  // Text is "[%d] %s: %s" (code, message, inner error), or "[%d] %s" without an inner error; the
  // code's name is not part of it.
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "*errs.Error"; }
  // EventType: the record is an agent-UI event of this type.
  static std::string_view EventType() { return "error"; }
  // MarshalJSON writes {"code":<number>,"message":...}.
  std::string MarshalJSON() const;
};

// New makes a coded error without a cause.
base::Error New(Code code, std::string message);
// Newf formats the message first.
template <class... A>
base::Error Newf(Code code, std::string_view format, const A&... args) {
  return New(code, base::Sprintf(format, args...));
}
// Wrap makes a coded error around cause; an absent cause gives what New gives.
base::Error Wrap(Code code, std::string message, base::Error cause);
// Wrapf formats the message first.
template <class... A>
base::Error Wrapf(Code code, std::string_view format, base::Error cause, const A&... args) {
  return Wrap(code, base::Sprintf(format, args...), std::move(cause));
}

// Is reports whether the first coded Error along err's chain has the code; false when there is none.
bool Is(const base::Error& err, Code code);
// CodeOf is the code of the first coded Error along err's chain; Unknown when there is none.
Code CodeOf(const base::Error& err);

}  // namespace adk::sandbox::errs
