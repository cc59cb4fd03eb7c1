#include "base/json_box.h"

#include <nlohmann/json.hpp>

namespace base::json {

namespace {

// nullDocument is what an empty box reads as.
template <class J>
const J& nullDocument() {
  static const J null;
  return null;
}

}  // namespace

template <class J>
Box<J>::Box() noexcept = default;

template <class J>
Box<J>::Box(const J& doc) : doc_(std::make_unique<J>(doc)) {}

template <class J>
Box<J>::Box(J&& doc) : doc_(std::make_unique<J>(std::move(doc))) {}

template <class J>
Box<J>::Box(std::initializer_list<nlohmann::detail::json_ref<J>> init) : doc_(std::make_unique<J>(init)) {}

template <class J>
Box<J>::Box(std::nullptr_t) : doc_(std::make_unique<J>(nullptr)) {}
template <class J>
Box<J>::Box(bool v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(int v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(unsigned v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(long v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(unsigned long v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(long long v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(unsigned long long v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(double v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(const char* v) : doc_(std::make_unique<J>(v)) {}
template <class J>
Box<J>::Box(std::string v) : doc_(std::make_unique<J>(std::move(v))) {}
template <class J>
Box<J>::Box(std::string_view v) : doc_(std::make_unique<J>(v)) {}

template <class J>
Box<J>::Box(const Box& other) : doc_(other.doc_ ? std::make_unique<J>(*other.doc_) : nullptr) {}

template <class J>
Box<J>::Box(Box&& other) noexcept = default;

template <class J>
Box<J>& Box<J>::operator=(const Box& other) {
  if (this != &other) doc_ = other.doc_ ? std::make_unique<J>(*other.doc_) : nullptr;
  return *this;
}

template <class J>
Box<J>& Box<J>::operator=(Box&& other) noexcept = default;

template <class J>
Box<J>::~Box() = default;

template <class J>
const J& Box<J>::operator*() const {
  return doc_ ? *doc_ : nullDocument<J>();
}

template <class J>
J& Box<J>::operator*() {
  if (!doc_) doc_ = std::make_unique<J>();
  return *doc_;
}

template <class J>
bool Box<J>::Equal(const Box& a, const J& b) {
  return *a == b;
}

template class Box<nlohmann::json>;
template class Box<nlohmann::ordered_json>;

}  // namespace base::json
