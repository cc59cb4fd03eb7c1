// The two holders of secret bytes: StdString (the library's text type) and StdByteArray. Both
// overwrite their bytes with zeros before the storage goes back to the allocator, so that keys,
// passphrases and plain texts do not linger in freed memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gatelite {

// WipeBytes overwrites n bytes at p with zeros in a way the compiler does not drop.
void WipeBytes(void* p, size_t n);

class StdString : public std::string {
 public:
  StdString() = default;
  StdString(const char* text) : std::string(text) {}
  StdString(const char* data, size_t n) : std::string(data, n) {}
  StdString(std::string_view text) : std::string(text) {}
  StdString(const std::string& text) : std::string(text) {}
  StdString(size_t n, char c) : std::string(n, c) {}
  // A move copies and wipes the source: a moved-from short text would keep its bytes in place.
  StdString(const StdString& other) : std::string(other) {}
  StdString(StdString&& other) : std::string(other) { other.wipe(); }
  StdString& operator=(const StdString& other);
  StdString& operator=(StdString&& other);
  StdString& operator=(std::string_view text);
  StdString& operator=(const char* text) { return *this = std::string_view(text); }
  StdString& operator=(const std::string& text) { return *this = std::string_view(text); }
  virtual ~StdString();

  // wipe zeroes the text and empties it.
  void wipe();
};

class StdByteArray {
 public:
  StdByteArray() = default;
  // The raw bytes of a text, unconverted.
  explicit StdByteArray(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  StdByteArray(const unsigned char* data, size_t n) : bytes_(data, data + n) {}
  explicit StdByteArray(size_t n) : bytes_(n, 0) {}
  StdByteArray(const StdByteArray& other) = default;
  StdByteArray& operator=(const StdByteArray& other);
  virtual ~StdByteArray();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::vector<unsigned char>& bytes() { return bytes_; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }
  // text is the bytes as a StdString.
  StdString text() const { return StdString(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()); }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace gatelite
