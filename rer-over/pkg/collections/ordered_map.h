// OrderedMap: a map of records that remembers the order in which keys were first inserted and keeps
// it through a JSON round trip. Tool parameter schemas travel in it, because the order of their
// properties is what the model sees. Open JSON (any value) is a document of base/json instead.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace rer_over::pkg::collections {

// UnmarshalTypeError: a JSON value of a kind its target type cannot hold (the record codec's).
using UnmarshalTypeError = base::record::TypeMismatch;

// Key types: text, integers, and types with their own text form (MarshalText for writing,
// UnmarshalText for reading).
template <class K>
concept TextKey = requires(const K& ck, K& k, std::string_view s) {
  { ck.MarshalText() } -> std::same_as<base::Result<std::string>>;
  { k.UnmarshalText(s) } -> std::same_as<base::Error>;
};
template <class K>
concept IntegerKey =
    std::integral<K> && !std::same_as<K, bool> && !std::same_as<K, char> && !std::same_as<K, char8_t> &&
    !std::same_as<K, char16_t> && !std::same_as<K, char32_t> && !std::same_as<K, wchar_t>;
template <class K>
concept MapKey = std::same_as<K, std::string> || IntegerKey<K> || TextKey<K>;

// A record value type writes and reads its own JSON form. A type mismatch inside it is reported as an
// UnmarshalTypeError, after filling what it could. A type whose decoding is entirely its own (not field
// by field) declares `static constexpr bool kOwnJSONDecoding = true`: then every failure is final.
template <class V>
concept JSONRecord = requires(const V& cv, V& v, std::string& out, std::string_view raw) {
  { cv.AppendJSON(out) } -> std::same_as<base::Error>;
  { v.DecodeJSON(raw) } -> std::same_as<base::Error>;
};

template <MapKey K, JSONRecord V>
class OrderedMap;

// KeyValuePair is one entry as Items hands it out.
template <class K, class V>
struct KeyValuePair {
  K Key;
  V Value;
};

namespace detail {

base::Error typeMismatch(std::string value, std::string type);

// typeName names an integer key's type in a decoding error ("int64", "uint8").
template <class T>
std::string typeName() {
  return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

template <MapKey K>
base::Result<std::string> encodeMapKey(const K& key) {
  if constexpr (std::same_as<K, std::string>)
    return key;
  else if constexpr (TextKey<K>)
    return key.MarshalText();
  else
    return std::to_string(key);
}

}  // namespace detail

template <MapKey K, JSONRecord V>
class OrderedMap {
 public:
  // n is a capacity hint, reused whenever the storage is made anew.
  explicit OrderedMap(int n = 0) : n_(n < 0 ? 0 : n) { makeStorage(); }

  // Set appends a new key or keeps an existing key's place, and stores the value.
  OrderedMap& Set(K key, V value) {
    auto it = values_.find(key);
    if (it != values_.end()) {
      it->second = std::move(value);
      return *this;
    }
    keys_.push_back(key);
    values_.emplace(std::move(key), std::move(value));
    return *this;
  }

  // Get returns the value and true, or the empty value and false.
  std::pair<V, bool> Get(const K& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return {V{}, false};
    return {it->second, true};
  }

  // Find is the value held for key, read in place (valid until the map changes), or null.
  const V* Find(const K& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }

  bool Contains(const K& key) const { return values_.contains(key); }

  // Index is the key's position, or 0 and false.
  std::pair<int, bool> Index(const K& key) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return {static_cast<int>(i), true};
    }
    return {0, false};
  }

  void Delete(const K& key) {
    if (values_.erase(key) == 0) return;
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      if (*it == key) {
        keys_.erase(it);
        break;
      }
    }
  }

  void DeleteBatch(const std::vector<K>& keys) {
    std::unordered_set<K> drop(keys.begin(), keys.end());
    std::vector<K> kept;
    kept.reserve(keys_.size());
    for (auto& k : keys_) {
      if (drop.contains(k)) {
        values_.erase(k);
      } else {
        kept.push_back(std::move(k));
      }
    }
    keys_ = std::move(kept);
  }

  void Reset() {
    keys_ = {};
    values_ = {};
    makeStorage();
  }

  // Truncate keeps the first c keys; c <= 0 empties the map.
  void Truncate(int c) {
    if (c <= 0) {
      Reset();
      return;
    }
    if (static_cast<size_t>(c) >= keys_.size()) return;
    for (size_t i = static_cast<size_t>(c); i < keys_.size(); ++i) values_.erase(keys_[i]);
    keys_.resize(static_cast<size_t>(c));
  }

  // Merge takes every entry of other in its order: new keys are appended, present keys keep their
  // place, and values are replaced.
  void Merge(const OrderedMap& other) {
    if (&other == this) return;
    for (const auto& k : other.keys_) Set(k, other.values_.at(k));
  }

  // Keys is the map's own key sequence; callers only read it.
  const std::vector<K>& Keys() const { return keys_; }

  std::vector<KeyValuePair<K, V>> Items() const {
    std::vector<KeyValuePair<K, V>> out;
    out.reserve(keys_.size());
    for (const auto& k : keys_) out.push_back({k, values_.at(k)});
    return out;
  }

  int Len() const { return static_cast<int>(keys_.size()); }

  // MarshalJSON writes the entries in key order, compact, with the encoder's escaping.
  base::Result<std::string> MarshalJSON() const {
    std::string out;
    if (base::Error err = AppendJSON(out)) return std::unexpected(err);
    return out;
  }

  base::Error AppendJSON(std::string& out) const {
    if (keys_.empty()) {
      out += "{}";
      return {};
    }
    const size_t start = out.size();
    out.reserve(start + 4096);
    out += '{';
    for (size_t i = 0; i < keys_.size(); ++i) {
      auto keyText = detail::encodeMapKey(keys_[i]);
      if (!keyText) {
        out.resize(start);
        return keyText.error();
      }
      base::json::AppendString(out, *keyText);
      out += ':';
      if (base::Error err = values_.at(keys_[i]).AppendJSON(out)) {
        out.resize(start);
        return err;
      }
      if (i + 1 < keys_.size()) out += ',';
    }
    out += '}';
    return {};
  }

  // UnmarshalJSON decodes an object into the map without clearing it: entries already present stay.
  // With duplicate keys the first occurrence fixes the position and the last the value. "null" empties
  // the map and drops its capacity hint. A value of the wrong kind for a record is a soft failure: the
  // rest is decoded and the first such error is returned at the end.
  base::Error UnmarshalJSON(std::string_view data) {
    if (base::Error err = base::json::Valid(data)) return err;
    const std::string_view trimmed = base::TrimSpace(data);
    if (trimmed == "null") {
      n_ = 0;
      keys_ = {};
      values_ = {};
      return {};
    }
    if (trimmed.front() != '{') {
      return detail::typeMismatch(std::string(base::json::KindName(trimmed)), "object");
    }
    if (keys_.capacity() == 0) keys_.reserve(static_cast<size_t>(n_));
    auto members = base::json::Members(trimmed);
    if (!members) return base::Errorf("read opening token: %w", members.error());

    base::Error soft;
    for (const auto& m : *members) {
      K key{};
      if constexpr (TextKey<K>) {
        if (base::Error err = key.UnmarshalText(m.key)) return base::Errorf("decode key %q: %w", m.key, err);
      } else if constexpr (std::same_as<K, std::string>) {
        key = m.key;
      } else {
        bool ok = false;
        if constexpr (std::is_signed_v<K>) {
          auto v = base::ParseInt(m.key, sizeof(K) * 8);
          if ((ok = v.has_value())) key = static_cast<K>(*v);
        } else {
          auto v = base::ParseUint(m.key, sizeof(K) * 8);
          if ((ok = v.has_value())) key = static_cast<K>(*v);
        }
        if (!ok) {
          // A key that is not a number of K's width is skipped; the rest of the object still decodes.
          if (!soft) {
            soft = base::Errorf("decode key %q: %w", m.key,
                                detail::typeMismatch("number " + m.key, detail::typeName<K>()));
          }
          continue;
        }
      }

      V value{};
      if (base::Error err = value.DecodeJSON(m.value)) {
        const bool final = ownJSONDecoding() || (ownTextDecoding() && base::TrimSpace(m.value).starts_with('"')) ||
                           base::As<UnmarshalTypeError>(err) == nullptr;
        base::Error wrapped = base::Errorf("decode value for key %q: %w", m.key, err);
        if (final) return wrapped;
        if (!soft) soft = wrapped;
      }
      Set(std::move(key), std::move(value));
    }
    return soft;
  }

 private:
  static constexpr bool ownJSONDecoding() {
    if constexpr (requires { V::kOwnJSONDecoding; })
      return V::kOwnJSONDecoding;
    else
      return false;
  }
  static constexpr bool ownTextDecoding() {
    return requires(V & v, std::string_view s) {
      { v.UnmarshalText(s) } -> std::same_as<base::Error>;
    };
  }
  void makeStorage() {
    keys_.reserve(static_cast<size_t>(n_));
    values_.reserve(static_cast<size_t>(n_));
  }

  int n_ = 0;
  std::vector<K> keys_;
  std::unordered_map<K, V> values_;
};

// NewOrderedMap returns an empty map with capacity hint n, shared so it can nest inside a value.
template <MapKey K, JSONRecord V>
std::shared_ptr<OrderedMap<K, V>> NewOrderedMap(int n = 0) {
  return std::make_shared<OrderedMap<K, V>>(n);
}

}  // namespace rer_over::pkg::collections
