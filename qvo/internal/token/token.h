// The kit's token record: the message QvoRefreshTokenLite of qvo_token_lite.proto (proto3, package
// "api") with its one field key_id (number 1, bytes, JSON name "keyId"), coded by hand in the
// Protocol Buffers wire and text forms.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qvo::internal::token {

struct Descriptor {
  std::string_view File;      // "qvo_token_lite.proto"
  std::string_view FullName;  // "api.QvoRefreshTokenLite"
  std::string_view Syntax;    // "proto3"
};

class QvoRefreshTokenLite {
 public:
  std::string key_id;

  // GetKeyId returns no bytes for an absent message.
  static std::string GetKeyId(const QvoRefreshTokenLite* m) { return m ? m->key_id : std::string(); }
  void Reset() { key_id.clear(); }
  // String is the text form: key_id:"..." with bytes escaped, empty for an empty message.
  std::string String() const;
  std::string Marshal() const;
  // Unmarshal reads the wire form; unknown fields are skipped.
  base::Error Unmarshal(std::string_view wire);
  static const Descriptor& GetDescriptor();
};

}  // namespace qvo::internal::token
