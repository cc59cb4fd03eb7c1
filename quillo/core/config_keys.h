// The configuration file as a generic JSON document, for the configuration manager: the key tree of
// the Config record, dotted key paths resolved against it, one value applied at a path ("replace"
// or "upsert"), the unknown keys of the old document carried into the new one, API keys a client
// did not send back restored, and sensitive values removed from what is read. Everything here works
// on in-memory trees; nothing reads files or takes locks. Used by config_manager.cpp and its tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::core {

// The fixed errors of configuration reads and writes, recognisable with base::Is when wrapped.
extern const base::Error errInvalidClientConfiguration;  // "invalid client configuration"
extern const base::Error errConfigVersionConflict;       // "configuration version conflict"
extern const base::Error errConfigSchemaKeyUnknown;      // "configuration schema key is unknown"
extern const base::Error errConfigFieldNotReadable;      // "configuration field is not readable"

// configJSON is one JSON value. Numbers keep their literal text, so a document is written back with
// its numbers exactly as they were; object keys are kept sorted by byte value.
struct configJSON {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's literal, a string's value
  std::vector<configJSON> items;
  std::map<std::string, configJSON> members;

  static configJSON object() {
    configJSON v;
    v.kind = Kind::Object;
    return v;
  }
  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }
  // member: the member key of an object, or null when there is none (or this is no object).
  const configJSON* member(const std::string& key) const;
  configJSON* member(const std::string& key);
  friend bool operator==(const configJSON&, const configJSON&) = default;
};

// parseConfigJSON decodes the first JSON value of text; *end receives the offset just past it.
base::Result<configJSON> parseConfigJSON(std::string_view text, size_t* end = nullptr);
// encodeConfigJSON writes v compact, keys sorted, <, > and & escaped as \u003c ...
std::string encodeConfigJSON(const configJSON& v);
// indentConfigJSON is the file form: two-space indentation and a final line break.
std::string indentConfigJSON(const configJSON& v);

// configSchema is one node of the key tree: a record (children by JSON key), a list (element) or a
// value.
struct configSchema {
  enum class Type : uint8_t { Record, List, Value };
  Type typ = Type::Value;
  std::map<std::string, configSchema> children;
  std::shared_ptr<const configSchema> element;
};

// newConfigSchema builds the key tree of Config: every key the file is written with.
configSchema newConfigSchema();

// splitConfigKeyPath trims the path and splits it at every ".".
std::vector<std::string> splitConfigKeyPath(std::string_view keyPath);
// schemaAtPath resolves segments from the root; a path may end at any node but never names a list
// element.
base::Result<const configSchema*> schemaAtPath(const configSchema& schema, const std::vector<std::string>& segments);

// applyConfigValue applies the JSON text value at keyPath with strategy "replace" or "upsert"; a null
// value removes the key.
base::Error applyConfigValue(configJSON& doc, const configSchema& schema, std::string_view keyPath,
                             std::string_view value, std::string_view strategy);
base::Error validateConfigValue(const configSchema& node, const configJSON& value);
base::Error mergeConfigObject(configJSON& target, const configJSON& patch, const configSchema& node);
base::Error setRawPath(configJSON& doc, const configSchema& schema, const std::vector<std::string>& segments,
                       configJSON value);

// mergeUnknownConfig copies into target every key of source that node does not know, recursing into
// records and matching list elements by identity.
void mergeUnknownConfig(configJSON& target, const configJSON& source, const configSchema& node);
void mergeUnknownConfigSlice(configJSON& target, const configJSON& source, const configSchema& element);
// configArrayElementIdentity: normalised provider, a zero byte, normalised model name; none for an
// element without a valid pair.
std::optional<std::string> configArrayElementIdentity(const configJSON& element);

// preserveRedactedCustomModelAPIKeys gives each new custom model without an "api_key" member the key
// of the old model with the same identity and the same endpoint; a model whose endpoint changed
// gets no key, so a key is never sent to a host it was not stored for.
void preserveRedactedCustomModelAPIKeys(configJSON& newDoc, const configJSON& oldDoc);

// sanitizeConfigReadValue removes from value, read at segments, every member a sensitive path names.
configJSON sanitizeConfigReadValue(const configJSON& value, const std::vector<std::string>& segments);
configJSON redactConfigPath(const configJSON& value, const std::vector<std::string>& remaining);

// configFieldPolicy of a full key path: readable, sensitive.
struct configFieldPolicy {
  bool readable = true;
  bool sensitive = false;
};
configFieldPolicy configFieldPolicyOf(std::string_view path);

}  // namespace quillo::core
