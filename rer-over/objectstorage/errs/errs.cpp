#include "rer-over/objectstorage/errs/errs.h"

#include "base/fmt.h"

namespace rer_over::objectstorage::errs {

namespace {
base::Error shared(const char* result) { return base::Error(std::make_shared<const Error>(result)); }
}  // namespace

const base::Error Canceled = shared("Canceled");
const base::Error Timeout = shared("Timeout");
const base::Error InternalError = shared("InternalError");
const base::Error ConfigError = shared("ConfigError");
const base::Error NoImpl = shared("NoImpl");
const base::Error AccessDenied = shared("AccessDenied");
const base::Error InvalidAccessKey = shared("InvalidAccessKey");
const base::Error InvalidArgument = shared("InvalidArgument");
const base::Error SignatureDoesNotMatch = shared("SignatureDoesNotMatch");
const base::Error NoSuchBucket = shared("NoSuchBucket");
const base::Error NoSuchKey = shared("NoSuchKey");

std::string Error::Text() const {
  return base::Sprintf("result: %v, message: %v, caused by: %v ", result_, message_, err_);
}

std::vector<base::Error> Error::Unwrap() const {
  if (!err_) return {};
  return {err_};
}

bool Error::Is(const base::Error& target) const {
  const auto* other = dynamic_cast<const Error*>(target.Value());
  return other && other->result_ == result_;
}

base::Error Error::WithMessage(std::string message) const {
  return base::Error(std::make_shared<const Error>(result_, std::move(message), err_));
}

base::Error Error::WithError(base::Error err) const {
  return base::Error(std::make_shared<const Error>(result_, message_, std::move(err)));
}

base::Error WithMessage(const base::Error& e, std::string message) {
  const auto* v = dynamic_cast<const Error*>(e.Value());
  return v ? v->WithMessage(std::move(message)) : e;
}

base::Error WithError(const base::Error& e, base::Error err) {
  const auto* v = dynamic_cast<const Error*>(e.Value());
  return v ? v->WithError(std::move(err)) : e;
}

}  // namespace rer_over::objectstorage::errs
