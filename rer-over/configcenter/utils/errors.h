// The coded invalid-argument error the configuration center reports ("unsupported source type",
// "unsupported config file type"): result "InvalidArgument" with a message and an optional cause.
#pragma once

#include <string>

#include "base/error.h"

namespace rer_over::configcenter::utils {

class InvalidArgumentError : public base::ErrorValue {
 public:
  explicit InvalidArgumentError(std::string message, base::Error cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}
  const std::string& Result() const { return result_; }
  const std::string& Message() const { return message_; }
  // Text reads "result: InvalidArgument, message: <message>, caused by: <cause> ".
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "*errs.Error"; }

 private:
  std::string result_ = "InvalidArgument";
  std::string message_;
  base::Error cause_;
};

// InvalidArgument makes an invalid-argument error with the message.
base::Error InvalidArgument(std::string message);

}  // namespace rer_over::configcenter::utils
