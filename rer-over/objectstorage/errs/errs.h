// The result-coded error of the object-storage layer: a result code ("NoSuchKey", "InvalidArgument",
// ...), a message and a cause. The shared values below carry only their result code; a copy with a
// message or a cause still counts as its shared value (base::Is compares result codes).
//
//   return errs::WithMessage(errs::InvalidArgument, "unsupported source type");
//   if (base::Is(err, errs::NoSuchKey)) ...
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rer_over::objectstorage::errs {

class Error final : public base::ErrorValue {
 public:
  explicit Error(std::string result, std::string message = {}, base::Error err = {})
      : result_(std::move(result)), message_(std::move(message)), err_(std::move(err)) {}

  // Text reads "result: <result>, message: <message>, caused by: <cause> " (with the blank).
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  // Is: the target is an errs error with the same result code.
  bool Is(const base::Error& target) const override;
  std::string TypeName() const override { return "errs::Error"; }

  const std::string& Result() const { return result_; }
  const std::string& Message() const { return message_; }
  const base::Error& RawErr() const { return err_; }
  // WithMessage and WithError return a copy with the message or the cause replaced.
  base::Error WithMessage(std::string message) const;
  base::Error WithError(base::Error err) const;

 private:
  std::string result_;
  std::string message_;
  base::Error err_;
};

extern const base::Error Canceled;
extern const base::Error Timeout;
extern const base::Error InternalError;
extern const base::Error ConfigError;
extern const base::Error NoImpl;
extern const base::Error AccessDenied;
extern const base::Error InvalidAccessKey;
extern const base::Error InvalidArgument;
extern const base::Error SignatureDoesNotMatch;
extern const base::Error NoSuchBucket;
extern const base::Error NoSuchKey;

// WithMessage and WithError copy an errs error (a shared value) with the message or the cause
// replaced; an error that is none is returned as it is.
base::Error WithMessage(const base::Error& e, std::string message);
base::Error WithError(const base::Error& e, base::Error err);

}  // namespace rer_over::objectstorage::errs
