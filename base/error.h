// Errors are values: an empty Error means success. An error carries a text, optional wrapped
// causes and, through its implementation type, an optional typed payload that As<T> finds.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error;

// ErrorValue is the immutable body of an error. Implement it for an error type of your own.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // Text is the error's message (what %v and %s print).
  virtual std::string Text() const = 0;
  // Detailed is the %+v form; by default the text.
  virtual std::string Detailed() const { return Text(); }
  // Unwrap returns the wrapped causes: none, one, or several for a joined error.
  virtual std::vector<Error> Unwrap() const;
  // Is reports whether this error counts as target beyond identity (like a sentinel mapping).
  virtual bool Is(const Error& target) const;
  // TypeName names the error's type for %T and diagnostics.
  virtual std::string TypeName() const;
};

// An Error is [[nodiscard]]: a call whose error is dropped is a compile warning. Where dropping it is
// right (best-effort cleanup, a destructor), write (void) and say why.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) noexcept : value_(std::move(value)) {}

  explicit operator bool() const noexcept { return value_ != nullptr; }
  // Identity comparison, as Go compares sentinel errors.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.value_ == b.value_; }

  // Text returns the message; "<nil>" for no error.
  std::string Text() const;
  std::string Detailed() const;
  std::vector<Error> Unwrap() const;
  std::string TypeName() const;
  const ErrorValue* Value() const noexcept { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& Shared() const noexcept { return value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

template <class T>
using Result = std::expected<T, Error>;

// New returns an error with the given text. Each call makes a distinct error.
Error New(std::string text);

// Wrap returns an error with the given text whose causes are the given errors (as Errorf with %w).
Error Wrap(std::string text, std::vector<Error> causes);

// Is reports whether any error in err's tree is target (identity) or says it is (ErrorValue::Is).
bool Is(const Error& err, const Error& target);

// As finds the first error in err's tree whose value is a T (depth first, in order) and returns
// its value, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto p = dynamic_cast<const T*>(err.Value())) return p;
  for (const auto& cause : err.Unwrap()) {
    if (auto p = As<T>(cause)) return p;
  }
  return nullptr;
}

// Join returns an error wrapping the non-empty errors, or no error when all are empty.
// Its text is the texts of its members on separate lines.
Error Join(std::vector<Error> errs);
template <class... E>
  requires(std::convertible_to<const E&, const Error&> && ...)
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// DemangleTypeName turns a mangled type name (typeid(T).name()) into the readable C++ one.
std::string DemangleTypeName(const char* mangled);

// Common sentinels.
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrNotExist;       // "file does not exist"
extern const Error ErrExist;          // "file already exists"
extern const Error ErrPermission;     // "permission denied"
extern const Error ErrClosed;         // "use of closed resource"

// NetError is implemented by network errors; ErrorKind-style classification asks Timeout.
class NetError : public ErrorValue {
 public:
  virtual bool Timeout() const = 0;
};

// Errno is an operating-system error number. Its text is the system's message starting in lower
// case ("no such file or directory"); it is ErrNotExist, ErrExist or ErrPermission when its number
// says so.
class ErrnoError : public ErrorValue {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Text() const override;
  bool Is(const Error& target) const override;
  std::string TypeName() const override { return "base::ErrnoError"; }

 private:
  int code_;
};
Error Errno(int code);

// PathError records an error and the operation and file path that caused it:
// "open /x/y: no such file or directory".
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const Error& Err() const { return err_; }
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  std::string TypeName() const override { return "base::PathError"; }

 private:
  std::string op_, path_;
  Error err_;
};
// PathErr makes a PathError from an operation, a path and an errno value.
Error PathErr(std::string op, std::string path, int errno_code);

}  // namespace base
