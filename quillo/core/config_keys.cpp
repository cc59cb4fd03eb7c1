#include "quillo/core/config_keys.h"

#include <utility>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/config_codec.h"
#include "quillo/core/custom_models.h"

namespace quillo::core {

const base::Error errInvalidClientConfiguration = base::New("invalid client configuration");
const base::Error errConfigVersionConflict = base::New("configuration version conflict");
const base::Error errConfigSchemaKeyUnknown = base::New("configuration schema key is unknown");
const base::Error errConfigFieldNotReadable = base::New("configuration field is not readable");

// ---- the tree

const configJSON* configJSON::member(const std::string& key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

configJSON* configJSON::member(const std::string& key) {
  return const_cast<configJSON*>(std::as_const(*this).member(key));
}

namespace {

std::string_view trimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// buildConfigJSON turns one valid encoded value into a tree.
base::Result<configJSON> buildConfigJSON(std::string_view raw) {
  raw = trimJSONSpace(raw);
  configJSON v;
  const char c = raw.empty() ? 'n' : raw.front();
  switch (c) {
    case '{': {
      auto members = base::json::Members(raw);
      if (!members) return std::unexpected(members.error());
      v.kind = configJSON::Kind::Object;
      for (const auto& m : *members) {
        auto child = buildConfigJSON(m.value);
        if (!child) return child;
        v.members[m.key] = std::move(*child);  // a later duplicate wins
      }
      return v;
    }
    case '[': {
      v.kind = configJSON::Kind::Array;
      for (std::string_view e : protocol::codec::SplitArray(raw)) {
        auto child = buildConfigJSON(e);
        if (!child) return child;
        v.items.push_back(std::move(*child));
      }
      return v;
    }
    case '"': {
      auto s = base::json::Unquote(raw);
      if (!s) return std::unexpected(s.error());
      v.kind = configJSON::Kind::String;
      v.text = std::move(*s);
      return v;
    }
    case 't':
    case 'f':
      v.kind = configJSON::Kind::Bool;
      v.boolean = c == 't';
      return v;
    case 'n':
      return v;
    default:
      v.kind = configJSON::Kind::Number;
      v.text = std::string(raw);
      return v;
  }
}

void writeConfigJSON(base::json::Writer& w, const configJSON& v) {
  switch (v.kind) {
    case configJSON::Kind::Null:
      w.Null();
      break;
    case configJSON::Kind::Bool:
      w.Bool(v.boolean);
      break;
    case configJSON::Kind::Number:
      w.RawValue(v.text);
      break;
    case configJSON::Kind::String:
      w.String(v.text);
      break;
    case configJSON::Kind::Array:
      w.BeginArray();
      for (const auto& e : v.items) writeConfigJSON(w, e);
      w.EndArray();
      break;
    case configJSON::Kind::Object:
      w.BeginObject();
      for (const auto& [k, e] : v.members) {
        w.Key(k);
        writeConfigJSON(w, e);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

base::Result<configJSON> parseConfigJSON(std::string_view text, size_t* end) {
  auto first = base::json::FirstValue(text, end);
  if (!first) return std::unexpected(first.error());
  return buildConfigJSON(*first);
}

std::string encodeConfigJSON(const configJSON& v) {
  base::json::Writer w;
  writeConfigJSON(w, v);
  return w.Take();
}

std::string indentConfigJSON(const configJSON& v) {
  std::string out;
  // The compact form is valid JSON by construction, so indenting it cannot fail.
  (void)base::json::Indent(out, encodeConfigJSON(v), "", "  ");
  out += '\n';
  return out;
}

// ---- the key tree

namespace {

template <class T>
struct isOptionalField : std::false_type {};
template <class T>
struct isOptionalField<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
configSchema schemaOf();

template <class F>
configSchema fieldSchema() {
  if constexpr (isOptionalField<F>::value) {
    return fieldSchema<typename isOptionalField<F>::type>();
  } else if constexpr (protocol::codec::IsVector<F>::value) {
    configSchema node;
    node.typ = configSchema::Type::List;
    node.element = std::make_shared<const configSchema>(fieldSchema<typename F::value_type>());
    return node;
  } else if constexpr (protocol::codec::Record<F>) {
    return schemaOf<F>();
  } else {
    return configSchema{};
  }
}

struct schemaCollector {
  configSchema& node;
  template <class F>
  void operator()(std::string_view key, F&, unsigned = 0) {
    // A key that is only read (and dropped) is not part of the record: it stays unknown, so a
    // write through the manager keeps it as the file has it.
    if constexpr (!protocol::codec::IsDiscard<std::remove_const_t<F>>::value) {
      node.children.emplace(std::string(key), fieldSchema<std::remove_const_t<F>>());
    }
  }
};

template <class T>
configSchema schemaOf() {
  configSchema node;
  node.typ = configSchema::Type::Record;
  T instance{};
  schemaCollector collect{node};
  protocol::codec::VisitFields<T>(instance, collect);
  return node;
}

std::string joinSegments(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '.';
    out += segments[i];
  }
  return out;
}

}  // namespace

configSchema newConfigSchema() { return schemaOf<Config>(); }

std::vector<std::string> splitConfigKeyPath(std::string_view keyPath) {
  std::string_view p = base::TrimSpace(keyPath);
  std::vector<std::string> out;
  if (p.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t dot = p.find('.', start);
    out.emplace_back(p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

base::Result<const configSchema*> schemaAtPath(const configSchema& schema, const std::vector<std::string>& segments) {
  const configSchema* node = &schema;
  for (const auto& seg : segments) {
    if (node->typ != configSchema::Type::Record) {
      return std::unexpected(base::Errorf("%w: %w: array indexes and unknown paths are not supported",
                                          errInvalidClientConfiguration, errConfigSchemaKeyUnknown));
    }
    auto it = seg.empty() ? node->children.end() : node->children.find(seg);
    if (it == node->children.end()) {
      return std::unexpected(base::Errorf("%w: %w: unknown key path %s", errInvalidClientConfiguration,
                                          errConfigSchemaKeyUnknown, joinSegments(segments)));
    }
    node = &it->second;
  }
  return node;
}

// ---- applying a value

base::Error validateConfigValue(const configSchema& node, const configJSON& value) {
  switch (node.typ) {
    case configSchema::Type::Record:
      if (!value.isObject()) return base::New("expected object");
      for (const auto& [key, member] : value.members) {
        auto child = node.children.find(key);
        if (child == node.children.end()) return base::Errorf("%w: unknown field %s", errConfigSchemaKeyUnknown, key);
        if (member.isNull()) continue;
        if (auto err = validateConfigValue(child->second, member)) return base::Errorf("%s: %w", key, err);
      }
      return {};
    case configSchema::Type::List:
      if (!value.isArray()) return base::New("expected array");
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (value.items[i].isNull()) continue;
        if (auto err = validateConfigValue(*node.element, value.items[i])) return base::Errorf("[%d]: %w", i, err);
      }
      return {};
    case configSchema::Type::Value:
      // A value of the wrong type fails when the changed document is decoded into the record.
      return {};
  }
  return {};
}

base::Error mergeConfigObject(configJSON& target, const configJSON& patch, const configSchema& node) {
  if (!target.isObject()) target = configJSON::object();
  for (const auto& [key, member] : patch.members) {
    auto child = node.children.find(key);
    if (child == node.children.end()) return base::Errorf("%w: unknown field %s", errConfigSchemaKeyUnknown, key);
    if (member.isNull()) {
      target.members.erase(key);
      continue;
    }
    auto existing = target.members.find(key);
    if (member.isObject() && child->second.typ == configSchema::Type::Record && existing != target.members.end() &&
        existing->second.isObject()) {
      configJSON merged = existing->second;
      if (auto err = mergeConfigObject(merged, member, child->second)) return err;
      existing->second = std::move(merged);
      continue;
    }
    if (auto err = validateConfigValue(child->second, member)) return base::Errorf("%s: %w", key, err);
    target.members[key] = member;
  }
  return {};
}

base::Error setRawPath(configJSON& doc, const configSchema& schema, const std::vector<std::string>& segments,
                       configJSON value) {
  if (auto node = schemaAtPath(schema, segments); !node) return node.error();
  if (segments.empty()) return base::Errorf("%w: keyPath is required", errInvalidClientConfiguration);
  if (!doc.isObject()) doc = configJSON::object();
  configJSON* cur = &doc;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    configJSON& next = cur->members[segments[i]];
    if (!next.isObject()) next = configJSON::object();
    cur = &next;
  }
  cur->members[segments.back()] = std::move(value);
  return {};
}

base::Error applyConfigValue(configJSON& doc, const configSchema& schema, std::string_view keyPath,
                             std::string_view value, std::string_view strategy) {
  auto segments = splitConfigKeyPath(keyPath);
  if (segments.empty() || segments[0].empty()) {
    return base::Errorf("%w: keyPath is required", errInvalidClientConfiguration);
  }
  auto node = schemaAtPath(schema, segments);
  if (!node) return node.error();
  if (strategy != "replace" && strategy != "upsert") {
    return base::Errorf("%w: unsupported merge strategy %q", errInvalidClientConfiguration, strategy);
  }
  size_t end = 0;
  auto parsed = parseConfigJSON(value, &end);
  if (!parsed) return base::Errorf("%w: invalid value for %s", errInvalidClientConfiguration, keyPath);
  if (!trimJSONSpace(value.substr(end)).empty()) {
    return base::Errorf("%w: trailing value for %s", errInvalidClientConfiguration, keyPath);
  }
  if (parsed->isNull()) {
    configJSON* cur = &doc;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      auto it = cur->isObject() ? cur->members.find(segments[i]) : cur->members.end();
      if (!cur->isObject() || it == cur->members.end() || !it->second.isObject()) return {};
      cur = &it->second;
    }
    if (cur->isObject()) cur->members.erase(segments.back());
    return {};
  }
  if (auto err = validateConfigValue(**node, *parsed)) {
    return base::Errorf("%w: %s: %w", errInvalidClientConfiguration, keyPath, err);
  }
  if (strategy == "replace") return setRawPath(doc, schema, segments, std::move(*parsed));

  if ((*node)->typ != configSchema::Type::Record) {
    return base::Errorf("%w: upsert requires an object field", errInvalidClientConfiguration);
  }
  if (!parsed->isObject()) return base::Errorf("%w: upsert requires an object value", errInvalidClientConfiguration);
  configJSON merged = configJSON::object();
  const configJSON* cur = &doc;
  for (const auto& seg : segments) {
    cur = cur ? cur->member(seg) : nullptr;
  }
  if (cur && cur->isObject()) merged = *cur;
  if (auto err = mergeConfigObject(merged, *parsed, **node)) {
    return base::Errorf("%w: %s: %w", errInvalidClientConfiguration, keyPath, err);
  }
  return setRawPath(doc, schema, segments, std::move(merged));
}

// ---- unknown keys

namespace {

// unknownConfigOf collects the keys of source that node does not know, recursively.
configJSON unknownConfigOf(const configJSON& source, const configSchema& node) {
  configJSON out = configJSON::object();
  mergeUnknownConfig(out, source, node);
  return out;
}

}  // namespace

void mergeUnknownConfig(configJSON& target, const configJSON& source, const configSchema& node) {
  if (!target.isObject() || !source.isObject()) return;
  for (const auto& [key, member] : source.members) {
    auto child = node.children.find(key);
    if (child == node.children.end()) {
      target.members[key] = member;
      continue;
    }
    const configSchema& c = child->second;
    if (c.typ == configSchema::Type::List) {
      auto t = target.members.find(key);
      if (t != target.members.end() && t->second.isArray() && member.isArray()) {
        mergeUnknownConfigSlice(t->second, member, *c.element);
      }
    } else if (c.typ == configSchema::Type::Record && member.isObject()) {
      auto t = target.members.find(key);
      if (t != target.members.end() && t->second.isObject()) {
        mergeUnknownConfig(t->second, member, c);
      } else {
        configJSON unknown = unknownConfigOf(member, c);
        if (!unknown.members.empty()) target.members[key] = std::move(unknown);
      }
    }
  }
}

std::optional<std::string> configArrayElementIdentity(const configJSON& element) {
  const configJSON* provider = element.member("provider");
  const configJSON* model = element.member("model_name");
  if (!provider || !model || !provider->isString() || !model->isString()) return std::nullopt;
  auto ref = normalizeModelRef(ModelRef{.Provider = provider->text, .ModelName = model->text});
  if (!ref) return std::nullopt;
  return ref->Provider + '\0' + ref->ModelName;
}

void mergeUnknownConfigSlice(configJSON& target, const configJSON& source, const configSchema& element) {
  if (element.typ != configSchema::Type::Record) return;
  std::map<std::string, const configJSON*> byIdentity;
  for (const auto& s : source.items) {
    if (!s.isObject()) continue;
    if (auto id = configArrayElementIdentity(s)) byIdentity[*id] = &s;
  }
  for (size_t i = 0; i < target.items.size(); ++i) {
    configJSON& t = target.items[i];
    if (!t.isObject()) continue;
    const configJSON* from = nullptr;
    if (auto id = configArrayElementIdentity(t)) {
      auto it = byIdentity.find(*id);
      if (it == byIdentity.end()) continue;
      from = it->second;
    } else if (i < source.items.size() && source.items[i].isObject()) {
      from = &source.items[i];
    }
    if (from) mergeUnknownConfig(t, *from, element);
  }
}

// ---- API keys

namespace {

const configJSON* customModelsIn(const configJSON& doc) {
  const configJSON* llm = doc.member("llm");
  const configJSON* list = llm ? llm->member("custom_models") : nullptr;
  return list && list->isArray() ? list : nullptr;
}

std::string endpointOf(const configJSON& element) {
  const configJSON* e = element.member("endpoint");
  return e && e->isString() ? normalizedEndpoint(e->text) : std::string();
}

}  // namespace

void preserveRedactedCustomModelAPIKeys(configJSON& newDoc, const configJSON& oldDoc) {
  const configJSON* oldList = customModelsIn(oldDoc);
  if (!oldList || !customModelsIn(newDoc)) return;
  configJSON& newList = *newDoc.member("llm")->member("custom_models");
  std::map<std::string, const configJSON*> old;
  for (const auto& e : oldList->items) {
    if (!e.isObject() || !e.member("api_key")) continue;
    if (auto id = configArrayElementIdentity(e)) old[*id] = &e;
  }
  for (auto& e : newList.items) {
    if (!e.isObject() || e.member("api_key")) continue;
    auto id = configArrayElementIdentity(e);
    if (!id) continue;
    auto it = old.find(*id);
    // The key belongs to the host it was stored for: a model now pointing elsewhere gets none.
    if (it == old.end() || endpointOf(*it->second) != endpointOf(e)) continue;
    e.members["api_key"] = *it->second->member("api_key");
  }
}

// ---- reads

configFieldPolicy configFieldPolicyOf(std::string_view path) {
  if (path == "llm.custom_models.api_key") return {.readable = false, .sensitive = true};
  return {};
}

namespace {

// The paths whose values never leave the server through a read.
const std::vector<std::string>& sensitiveConfigPaths() {
  static const std::vector<std::string> paths = {"llm.custom_models.api_key"};
  return paths;
}

}  // namespace

configJSON redactConfigPath(const configJSON& value, const std::vector<std::string>& remaining) {
  if (remaining.empty()) return configJSON{};
  if (value.isObject()) {
    configJSON out = value;
    if (remaining.size() == 1) {
      out.members.erase(remaining[0]);
    } else if (auto it = out.members.find(remaining[0]); it != out.members.end()) {
      it->second = redactConfigPath(it->second, {remaining.begin() + 1, remaining.end()});
    }
    return out;
  }
  if (value.isArray()) {
    configJSON out;
    out.kind = configJSON::Kind::Array;
    for (const auto& e : value.items) out.items.push_back(redactConfigPath(e, remaining));
    return out;
  }
  return value;
}

configJSON sanitizeConfigReadValue(const configJSON& value, const std::vector<std::string>& segments) {
  configJSON out = value;
  for (const auto& path : sensitiveConfigPaths()) {
    auto parts = splitConfigKeyPath(path);
    if (parts.size() < segments.size() || !std::equal(segments.begin(), segments.end(), parts.begin())) continue;
    out = redactConfigPath(out, {parts.begin() + static_cast<std::ptrdiff_t>(segments.size()), parts.end()});
  }
  return out;
}

}  // namespace quillo::core
