// SharedText is text that never changes once made, shared by every copy of it instead of copied:
// a record read many times (a stored event's payload) holds its bytes once, and may hold them
// inside the object they came from.
//
//   base::SharedText a = std::move(body);                          // takes the string
//   base::SharedText b = base::SharedText::Within(item, &item->Content);  // the item's own bytes
//   std::string_view v = b;  const std::string& s = b.str();       // read where a string is wanted
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

class FmtState;

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string s)  // NOLINT(google-explicit-constructor): stands where a string did
      : text_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  SharedText(std::string_view s) : SharedText(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  SharedText(const char* s) : SharedText(std::string(s)) {}       // NOLINT(google-explicit-constructor)

  // Within shares text that lives inside another shared object: owner is kept while the text is.
  template <class T>
  static SharedText Within(std::shared_ptr<T> owner, const std::string* text) {
    SharedText out;
    if (owner && text && !text->empty())
      out.text_ = std::shared_ptr<const std::string>(std::move(owner), text);
    return out;
  }

  // Static shares text that lives as long as the process and is never freed: no owner is kept, so
  // that copying it (a name every thread's events hold) touches no counter the threads share.
  static SharedText Static(const std::string* text) {
    SharedText out;
    if (text && !text->empty())
      out.text_ = std::shared_ptr<const std::string>(std::shared_ptr<const void>(), text);
    return out;
  }

  const std::string& str() const { return text_ ? *text_ : none(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)

  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  std::string_view substr(size_t pos, size_t n = std::string_view::npos) const {
    return std::string_view(str()).substr(pos, n);
  }
  // SharesWith: both hold the very same bytes (not merely equal ones).
  bool SharesWith(const SharedText& o) const { return text_ == o.text_; }
  // ShareFrom makes this hold other's bytes where the two are equal, so that both hold them once.
  void ShareFrom(const SharedText& other) {
    if (text_ != other.text_ && str() == other.str()) text_ = other.text_;
  }
  // Format formats the text as a string (base::Sprintf's verbs).
  void Format(FmtState& f, char verb) const;

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.str() <=> b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }
  // + joins it to a text, as a string's would.
  friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }

 private:
  static const std::string& none() {
    static const std::string nothing;
    return nothing;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace base
