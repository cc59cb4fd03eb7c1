#include "base/error.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace base {
namespace {

class textError final : public ErrorValue {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  std::string TypeName() const override { return "base::textError"; }

 private:
  std::string text_;
};

class wrapError final : public ErrorValue {
 public:
  wrapError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }
  std::string TypeName() const override { return "base::wrapError"; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class joinError final : public ErrorValue {
 public:
  explicit joinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }
  std::string TypeName() const override { return "base::joinError"; }

 private:
  std::vector<Error> errs_;
};

std::vector<Error> withoutEmpty(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  return errs;
}

}  // namespace

std::vector<Error> ErrorValue::Unwrap() const { return {}; }

bool ErrorValue::Is(const Error&) const { return false; }

std::string ErrorValue::TypeName() const { return DemangleTypeName(typeid(*this).name()); }

std::string DemangleTypeName(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return mangled;
  std::string name(demangled);
  std::free(demangled);
  return name;
}

std::string Error::Text() const { return value_ ? value_->Text() : "<nil>"; }

std::string Error::Detailed() const { return value_ ? value_->Detailed() : "<nil>"; }

std::vector<Error> Error::Unwrap() const { return value_ ? value_->Unwrap() : std::vector<Error>{}; }

std::string Error::TypeName() const { return value_ ? value_->TypeName() : "<nil>"; }

Error New(std::string text) { return Error(std::make_shared<textError>(std::move(text))); }

Error Wrap(std::string text, std::vector<Error> causes) {
  // An empty cause would only make every walker skip it.
  return Error(std::make_shared<wrapError>(std::move(text), withoutEmpty(std::move(causes))));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  if (err == target) return true;
  if (err.Value()->Is(target)) return true;
  for (const auto& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  errs = withoutEmpty(std::move(errs));
  if (errs.empty()) return Error();
  return Error(std::make_shared<joinError>(std::move(errs)));
}

// Sentinels are built before any other static object of the program so that constants elsewhere
// may be initialised from them.
__attribute__((init_priority(101))) const Error ErrEOF = New("EOF");
__attribute__((init_priority(101))) const Error ErrUnexpectedEOF = New("unexpected EOF");
__attribute__((init_priority(101))) const Error ErrNotExist = New("file does not exist");
__attribute__((init_priority(101))) const Error ErrExist = New("file already exists");
__attribute__((init_priority(101))) const Error ErrPermission = New("permission denied");
__attribute__((init_priority(101))) const Error ErrClosed = New("use of closed resource");

std::string ErrnoError::Text() const {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  std::string text = strerror_r(code_, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool ErrnoError::Is(const Error& target) const {
  if (target == ErrNotExist) return code_ == ENOENT;
  if (target == ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrPermission) return code_ == EACCES || code_ == EPERM;
  // Errno values compare by number, whichever error object carries them.
  if (auto other = dynamic_cast<const ErrnoError*>(target.Value())) return other->code_ == code_;
  return false;
}

Error Errno(int code) { return Error(std::make_shared<ErrnoError>(code)); }

std::string PathError::Text() const { return op_ + " " + path_ + ": " + err_.Text(); }

Error PathErr(std::string op, std::string path, int errno_code) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), Errno(errno_code)));
}

}  // namespace base
