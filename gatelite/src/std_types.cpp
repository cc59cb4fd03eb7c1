#include "gatelite/src/std_types.h"

#include <openssl/crypto.h>

namespace gatelite {

void WipeBytes(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

StdString& StdString::operator=(const StdString& other) {
  if (this != &other) {
    wipe();
    std::string::operator=(static_cast<const std::string&>(other));
  }
  return *this;
}

StdString& StdString::operator=(StdString&& other) {
  if (this != &other) {
    wipe();
    std::string::operator=(static_cast<const std::string&>(other));
    other.wipe();
  }
  return *this;
}

StdString& StdString::operator=(std::string_view text) {
  wipe();
  std::string::assign(text);
  return *this;
}

StdString::~StdString() { WipeBytes(data(), size()); }

void StdString::wipe() {
  WipeBytes(data(), size());
  clear();
}

StdByteArray& StdByteArray::operator=(const StdByteArray& other) {
  if (this != &other) {
    WipeBytes(bytes_.data(), bytes_.size());
    bytes_ = other.bytes_;
  }
  return *this;
}

StdByteArray::~StdByteArray() { WipeBytes(bytes_.data(), bytes_.size()); }

}  // namespace gatelite
