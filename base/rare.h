// Rare<T> and RareText hold, out of line behind one pointer that is null when unset, a value that
// most of its holders leave unset or share; copies share the value (copy on write, so a copy is a
// reference count and never a copy of the bytes). A member held inline costs its whole size in every
// object that has it, and objects held by the thousand (a conversation's messages in its several
// lists, a long session's stored items) mostly leave it unset or hold what many share. They read as
// the member they replace did: a RareText where a string is wanted, a Rare<T> as a const T& or
// through ->.
//
//   m.ReasoningContent = "thinking";   // a RareText
//   std::string_view r = m.ReasoningContent;
//   int64_t n = m.Usage->PromptTokens; // a Rare<Usage>; an unset one reads as Usage{}
//   m.Usage.Mut().TotalTokens = n;      // the message's own, unshared
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class FmtState;

// Rare is a T held out of line, shared by copies; unset reads as a value-initialised T.
template <class T>
class Rare {
 public:
  Rare() = default;
  Rare(T v) : rep_(new Rep{std::move(v)}) {}  // NOLINT(google-explicit-constructor): stands where a T did
  Rare(const Rare& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Rare(Rare&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  Rare& operator=(const Rare& o) noexcept {
    Rare(o).swap(*this);
    return *this;
  }
  Rare& operator=(Rare&& o) noexcept {
    Rare(std::move(o)).swap(*this);
    return *this;
  }
  Rare& operator=(T v) {
    if (unique()) {
      rep_->value = std::move(v);
    } else {
      Rare(std::move(v)).swap(*this);
    }
    return *this;
  }
  ~Rare() { reset(); }

  const T& get() const { return rep_ ? rep_->value : none(); }
  operator const T&() const { return get(); }  // NOLINT(google-explicit-constructor)
  const T* operator->() const { return &get(); }
  // Mut is this holder's own value, made (from T{}) when unset and unshared first when shared.
  T& Mut() {
    if (!rep_) {
      rep_ = new Rep{T{}};
    } else if (!unique()) {
      Rare(T(rep_->value)).swap(*this);
    }
    return rep_->value;
  }
  // IsSet: a value is held (it may still equal T{}).
  bool IsSet() const { return rep_ != nullptr; }
  // SharesWith: both hold the very same value (both unset counts).
  bool SharesWith(const Rare& o) const { return rep_ == o.rep_; }
  void reset() noexcept {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
    rep_ = nullptr;
  }
  void swap(Rare& o) noexcept { std::swap(rep_, o.rep_); }

 private:
  struct Rep {
    T value;
    std::atomic<uint32_t> refs{1};
  };
  // unique: set and held by this holder alone, so that it may be changed in place. The acquire pairs
  // with the release of another holder's reset: its reads of the value are done before we write.
  bool unique() const { return rep_ && rep_->refs.load(std::memory_order_acquire) == 1; }
  static const T& none() {
    static const T nothing{};
    return nothing;
  }
  Rep* rep_ = nullptr;
};

// RareText is a text held as Rare<std::string>: empty is unset, so an empty text costs a null pointer
// and a set one is never empty. It reads, compares and prints as a std::string.
class RareText {
 public:
  RareText() = default;
  RareText(std::string s) { assign(std::move(s)); }           // NOLINT(google-explicit-constructor)
  RareText(std::string_view s) : RareText(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  RareText(const char* s) : RareText(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  RareText& operator=(std::string s) { return assign(std::move(s)); }
  RareText& operator=(std::string_view s) { return assign(std::string(s)); }
  RareText& operator=(const char* s) { return assign(std::string(s)); }

  const std::string& str() const { return t_.get(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)

  bool empty() const { return !t_.IsSet(); }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  char operator[](size_t i) const { return str()[i]; }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }
  size_t find(std::string_view s, size_t pos = 0) const { return str().find(s, pos); }

  RareText& operator+=(std::string_view s) { return append(s); }
  RareText& append(std::string_view s) {
    if (!s.empty()) t_.Mut().append(s);
    return *this;
  }
  void clear() { t_.reset(); }
  // Take moves the text out when this holder has it alone, copies it otherwise; this is left empty.
  std::string Take() {
    std::string out = t_.IsSet() ? std::move(t_.Mut()) : std::string();
    t_.reset();
    return out;
  }
  bool SharesWith(const RareText& o) const { return t_.SharesWith(o.t_); }
  // ShareFrom makes this hold other's bytes where the two are equal, so that both hold them once.
  void ShareFrom(const RareText& other) {
    if (!SharesWith(other) && str() == other.str()) *this = other;
  }
  // Format formats the text as a string (base::Sprintf's verbs).
  void Format(FmtState& f, char verb) const;

  friend bool operator==(const RareText& a, const RareText& b) {
    return a.t_.SharesWith(b.t_) || a.str() == b.str();
  }
  friend bool operator==(const RareText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const RareText& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const RareText& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const RareText& a, const RareText& b) { return a.str() <=> b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const RareText& t) { return os << t.str(); }
  friend std::string operator+(std::string a, const RareText& b) { return std::move(a.append(b.str())); }
  friend std::string operator+(const char* a, const RareText& b) { return std::string(a) + b.str(); }
  friend std::string operator+(const RareText& a, std::string_view b) {
    return std::string(a.str()).append(b);
  }
  friend std::string operator+(const RareText& a, const char* b) { return a.str() + b; }

 private:
  RareText& assign(std::string s) {
    if (s.empty()) {
      t_.reset();
    } else {
      t_ = std::move(s);
    }
    return *this;
  }
  Rare<std::string> t_;
};

}  // namespace base
