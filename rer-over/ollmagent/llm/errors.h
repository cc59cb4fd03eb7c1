// The model-call error record every chat model and gateway client returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace rer_over::ollmagent::llm {

// Error is a failed model call. Code is the gateway's or adapter's error code; for user-configured
// endpoints Message holds the raw error body. HTTPCode is 0 when no HTTP answer was received.
class Error : public base::ErrorValue {
 public:
  std::string Code;
  std::string Message;
  std::string TaskID;
  std::string RequestID;
  int HTTPCode = 0;
  base::Error InnerErr;
  std::string ExternalID;
  int64_t RetryAfterMs = 0;
  std::string Provider;

  // Text is "code:%s message:%s taskid:%s requestid:%s".
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "llm::Error"; }
};

// NewError wraps a filled record as an error value.
base::Error NewError(Error e);

}  // namespace rer_over::ollmagent::llm
