// The generic protocol through which every side effect of an agent reaches its host: the host
// creates an operation of a kind, the caller starts it with the kind's payload and ends it, and the
// future of the end gives the host's answer.
//
//   auto op = host.NewOperation(ctx, "fs_stat");        // a kind the host refuses fails here
//   if (auto err = (*op)->Start(payload)) return err;   // a failed start is never ended
//   auto fut = (*op)->End(OpValue());
//   auto answer = (*fut)->Result();
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/context.h"
#include "base/error.h"

namespace adk::runtime::desktop {

// OperationType names a host-operation kind ("bash_exec", "fs_read_file", ...).
using OperationType = std::string;

// OpRecord is a typed record travelling as an operation payload or answer; the host reads it by
// its JSON form, and names its type in refusals.
class OpRecord {
 public:
  virtual ~OpRecord() = default;
  virtual void AppendJSON(nlohmann::json& out) const = 0;
  virtual std::string_view TypeName() const = 0;
};

// OpValue is a payload or an answer: nothing, a JSON document (maps, texts, numbers, lists), or a
// typed record. Copies share the value, which is never changed once made.
class OpValue {
 public:
  OpValue() = default;
  OpValue(nlohmann::json doc);  // NOLINT: a document is a value
  OpValue(std::shared_ptr<const OpRecord> rec) : rec_(std::move(rec)) {}

  bool IsNone() const { return !doc_ && !rec_; }
  // Doc is the document, or null for nothing and for records.
  const nlohmann::json* Doc() const { return doc_.get(); }
  const OpRecord* Record() const { return rec_.get(); }
  // As is the record when it is exactly a T, or null.
  template <class T>
  const T* As() const {
    return rec_ && typeid(*rec_) == typeid(T) ? static_cast<const T*>(rec_.get()) : nullptr;
  }
  // ToJSON is the value's JSON form (null for nothing).
  nlohmann::json ToJSON() const;
  // TypeName names the value's type as the host's refusals print it: "<nil>", "string",
  // "float64", "int", "bool", "map[string]interface {}", "[]interface {}", or the record's name.
  std::string TypeName() const;

 private:
  std::shared_ptr<const nlohmann::json> doc_;
  std::shared_ptr<const OpRecord> rec_;
};

// JSONTypeName is OpValue::TypeName of a document.
std::string JSONTypeName(const nlohmann::json& v);

// Future is the answer of one ended operation; Result blocks until the host resolved it.
class Future {
 public:
  virtual ~Future() = default;
  virtual base::Result<OpValue> Result() = 0;
};

// Operation is one host operation: Start gives the payload, End starts the work and returns its
// future. Content passes further input; the callers of this kit go from Start to End directly.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual base::Error Content(const OpValue& payload) = 0;
  virtual base::Result<std::shared_ptr<Future>> End(const OpValue& payload) = 0;
  virtual base::Error Start(const OpValue& payload) = 0;
};

// OperationHost creates host operations; a kind the host does not support fails here.
class OperationHost {
 public:
  virtual ~OperationHost() = default;
  virtual base::Result<std::unique_ptr<Operation>> NewOperation(const base::Context& ctx,
                                                                const OperationType& kind) = 0;
};

}  // namespace adk::runtime::desktop
