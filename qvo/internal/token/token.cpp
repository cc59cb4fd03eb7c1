#include "qvo/internal/token/token.h"

#include "base/fmt.h"

namespace qvo::internal::token {

namespace {

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool getVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

const base::Error errTruncated = base::New("proto: cannot parse invalid wire-format data");

}  // namespace

std::string QvoRefreshTokenLite::String() const {
  if (key_id.empty()) return {};
  std::string out = "key_id:\"";
  for (unsigned char c : key_id) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f)
          out += base::Sprintf("\\%03o", static_cast<int>(c));
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string QvoRefreshTokenLite::Marshal() const {
  std::string out;
  if (key_id.empty()) return out;  // proto3: a default value is not written
  out += '\x0a';                   // field 1, length-delimited
  putVarint(out, key_id.size());
  out += key_id;
  return out;
}

base::Error QvoRefreshTokenLite::Unmarshal(std::string_view in) {
  Reset();
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!getVarint(in, tag)) return errTruncated;
    const uint64_t field = tag >> 3, type = tag & 7;
    uint64_t n = 0;
    switch (type) {
      case 0:
        if (!getVarint(in, n)) return errTruncated;
        break;
      case 1:
      case 5:
        n = type == 1 ? 8 : 4;
        if (in.size() < n) return errTruncated;
        in.remove_prefix(n);
        break;
      case 2:
        if (!getVarint(in, n) || in.size() < n) return errTruncated;
        if (field == 1) key_id.assign(in.substr(0, n));
        in.remove_prefix(n);
        break;
      default:
        return errTruncated;
    }
  }
  return {};
}

const Descriptor& QvoRefreshTokenLite::GetDescriptor() {
  static const Descriptor d{"qvo_token_lite.proto", "api.QvoRefreshTokenLite", "proto3"};
  return d;
}

}  // namespace qvo::internal::token
