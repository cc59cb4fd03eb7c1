#include "adk/sandbox/errs/errs.h"

#include <memory>

#include "base/fmt.h"

namespace adk::sandbox::errs {

std::string Error::Text() const {
  auto code = static_cast<int64_t>(Code);
  if (InnerErr) return base::Sprintf("[%d] %s: %s", code, Message, InnerErr.Text());
  return base::Sprintf("[%d] %s", code, Message);
}

std::vector<base::Error> Error::Unwrap() const {
  if (!InnerErr) return {};
  return {InnerErr};
}

base::Error New(errs::Code code, std::string message, base::Error inner) {
  return base::Error(std::make_shared<const Error>(code, std::move(message), std::move(inner)));
}

bool Is(const base::Error& err, errs::Code code) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->Code == code;
}

}  // namespace adk::sandbox::errs
