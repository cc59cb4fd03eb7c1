// The agent kit's coded error: failures whose meaning the host must react to (an invalid argument,
// a turn limit, a failed compaction) carry a Code beside their message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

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

class Error : public base::ErrorValue {
 public:
  Error(errs::Code code, std::string message, base::Error inner = {})
      : Code(code), Message(std::move(message)), InnerErr(std::move(inner)) {}

  errs::Code Code;
  std::string Message;
  base::Error InnerErr;

  // Text is "[%d] %s: %s" (code, message, inner error), or "[%d] %s" without an inner error.
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "errs::Error"; }
};

// New makes a coded error.
base::Error New(Code code, std::string message, base::Error inner = {});

// Is reports whether the first coded Error in err's chain has the code; false when there is none.
bool Is(const base::Error& err, Code code);

}  // namespace adk::sandbox::errs
