// Field tables of configuration records. A record lists its fields once:
//
//   template <class S, class V>
//   static void Fields(S& s, V& v) {
//     v(F("Server", "server"), s.Server);
//     v(F("EncryptedPassword", "encrypted_password").Decrypt("Password"), s.EncryptedPassword);
//   }
//
// and every reader of records (environment binding, TOML and JSON decoding, decryption, the
// emptiness test) walks that table. A field carries its declared name and up to three keys:
//   Bind  the environment binding key ("" none, "-" never read from the environment)
//   TOML  the TOML key ("" match the field name without regard to case, "-" never read)
//   JSON  the JSON key (same rules)
// and optionally the declared name of the field its ciphertext is decrypted into.
#pragma once

#include <string>
#include <string_view>

#include "rer-over/configcenter/configs/value.h"

namespace rer_over::configcenter::configs {

struct FieldInfo {
  std::string_view Name;
  std::string_view Bind;
  std::string_view TOML;
  std::string_view JSON;
  std::string_view DecryptTo;
  bool Embedded = false;
  // BareEnv lets the environment source fall back to the unprefixed variable name of this field
  // (and of the fields inside it). Without it only the record-prefixed name is read, so generic
  // variables such as USERNAME or HOST never leak into a record.
  bool BareEnv = false;

  constexpr FieldInfo WithTOML(std::string_view k) const {
    FieldInfo f = *this;
    f.TOML = k;
    return f;
  }
  constexpr FieldInfo WithJSON(std::string_view k) const {
    FieldInfo f = *this;
    f.JSON = k;
    return f;
  }
  constexpr FieldInfo Decrypt(std::string_view target) const {
    FieldInfo f = *this;
    f.DecryptTo = target;
    return f;
  }
  constexpr FieldInfo AllowBareEnv() const {
    FieldInfo f = *this;
    f.BareEnv = true;
    return f;
  }
  constexpr FieldInfo Embed() const {
    FieldInfo f = *this;
    f.Embedded = true;
    return f;
  }
};

// F names a field and its binding key.
constexpr FieldInfo F(std::string_view name, std::string_view bind = {}) {
  FieldInfo f;
  f.Name = name;
  f.Bind = bind;
  return f;
}

// AnyValue is a value of any JSON type kept as its compact JSON text (empty when absent).
struct AnyValue {
  std::string JSON;
  friend bool operator==(const AnyValue&, const AnyValue&) = default;
};

}  // namespace rer_over::configcenter::configs

// CONFIG_RECORD declares, inside a record class deriving from DefaultValue, the operations that
// CONFIG_RECORD_IMPL (codec.h) generates from the record's field table. The record defines
// `static T Defaults()` itself.
#define CONFIG_RECORD(T)                                                                     \
 public:                                                                                     \
  static T Defaults();                                                                       \
  std::shared_ptr<::rer_over::configcenter::configs::DefaultValue> Default() const override; \
  ::base::Error DecodeTOML(std::string_view document) override;                              \
  ::base::Error DecodeJSON(std::string_view document) override;                              \
  std::shared_ptr<::rer_over::configcenter::configs::DefaultValue> NewZero() const override; \
  std::string TypeName() const override;                                                     \
  std::vector<std::string> BindingKeys() const override;                                     \
  std::vector<std::string> BareBindingKeys() const override;                                 \
  ::base::Error DecodeStrings(const std::map<std::string, std::string>& values) override;    \
  bool IsEmpty() const override;                                                             \
  ::base::Error DecryptFields(const ::rer_over::configcenter::configs::FieldDecryptor& open) override;
