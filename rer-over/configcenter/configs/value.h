// The two contracts every configuration record offers the configuration sources: a record can make a
// fresh copy of itself filled with its built-in defaults, decode documents over its current values
// through its field table, and (some records) validate itself.
//
// Records declare their fields once, in a static Fields(S&, V&) table (see fields.h); every
// operation below beyond Default is generated from that table by CONFIG_RECORD / CONFIG_RECORD_IMPL.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rer_over::configcenter::configs {

// FieldDecryptor opens the Base64 ciphertext of one encrypted field.
using FieldDecryptor = std::function<base::Result<std::string>(std::string_view ciphertext)>;

class DefaultValue {
 public:
  virtual ~DefaultValue() = default;

  // Default returns a new record of the implementing type filled with that type's built-in
  // defaults. It never depends on the receiver's field values.
  virtual std::shared_ptr<DefaultValue> Default() const = 0;

  // DecodeTOML and DecodeJSON decode one document over the record's current field values, matching
  // field names without regard to case (or the record's TOML / JSON keys where it declares them).
  virtual base::Error DecodeTOML(std::string_view document) = 0;
  virtual base::Error DecodeJSON(std::string_view document) = 0;

  // NewZero returns a new record of the same type with every field zero.
  virtual std::shared_ptr<DefaultValue> NewZero() const = 0;
  // TypeName is the qualified record name ("configs.RedisConfig") that messages print.
  virtual std::string TypeName() const = 0;
  // BindingKeys lists the environment binding keys of the record, nested records joined with ".",
  // in lower case and in declaration order.
  virtual std::vector<std::string> BindingKeys() const = 0;
  // BareBindingKeys lists the binding keys that may also be read from their unprefixed variable.
  virtual std::vector<std::string> BareBindingKeys() const { return {}; }
  // DecodeStrings decodes texts keyed by binding key (as BindingKeys names them) with weak typing.
  virtual base::Error DecodeStrings(const std::map<std::string, std::string>& values) = 0;
  // IsEmpty is true when every field holds its zero value.
  virtual bool IsEmpty() const = 0;
  // DecryptFields walks the record and its nested records, opening every encrypted field into its
  // target with open. Failures of single fields are logged and collected into the returned error;
  // the walk goes on past them.
  virtual base::Error DecryptFields(const FieldDecryptor& open) = 0;
};

class ValidatedValue {
 public:
  virtual ~ValidatedValue() = default;
  virtual base::Error Validate() const = 0;
};

using DefaultValuePtr = std::shared_ptr<DefaultValue>;
using ConstDefaultValuePtr = std::shared_ptr<const DefaultValue>;

}  // namespace rer_over::configcenter::configs
