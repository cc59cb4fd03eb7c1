#include "adk/sandbox/errs/errs.h"

#include <array>
#include <memory>

#include "base/json.h"

namespace adk::sandbox::errs {

std::string_view String(Code code) {
  static constexpr std::array<std::string_view, 20> names = {
      "Unknown",         "KeyNotExisted",         "DocumentContentNotExisted",
      "InvalidArgument", "NotFound",              "NotSupported",
      "ServerError",     "NotImplemented",        "InvalidFormat",
      "OperationFailed", "AgentFinish",           "MaxGenerationExceeded",
      "ToolNameNotFound", "ToolArgumentsInvalid", "ContentEmpty",
      "ParamNil",        "Timeout",               "RateLimited",
      "ClientReadFailed", "CompactFailed",
  };
  const auto v = static_cast<int64_t>(code);
  if (v < 0 || v >= static_cast<int64_t>(names.size())) return names[0];
  return names[static_cast<size_t>(v)];
}

std::string Error::Text() const {
  auto code = static_cast<int64_t>(Code);
  if (InnerErr) return base::Sprintf("[%d] %s: %s", code, Message, InnerErr.Text());
  return base::Sprintf("[%d] %s", code, Message);
}

std::vector<base::Error> Error::Unwrap() const {
  if (!InnerErr) return {};
  return {InnerErr};
}

std::string Error::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("code").Int(static_cast<int64_t>(Code));
  w.Key("message").String(Message);
  w.EndObject();
  return w.Take();
}

base::Error New(errs::Code code, std::string message) { return Wrap(code, std::move(message), {}); }

base::Error Wrap(errs::Code code, std::string message, base::Error cause) {
  return base::Error(std::make_shared<const Error>(code, std::move(message), std::move(cause)));
}

bool Is(const base::Error& err, errs::Code code) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->Code == code;
}

Code CodeOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e != nullptr ? e->Code : Code::Unknown;
}

}  // namespace adk::sandbox::errs
