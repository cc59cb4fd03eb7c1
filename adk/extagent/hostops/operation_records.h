// What the records of every family share: the start of each result record, the answers the host
// passes on as they came, the package installs' answer, and the typed operation values that carry a
// record through the generic protocol (adk/runtime/desktop/operation.h). Each family's own records
// are in its header (files.h, shell.h, ...); the host's interfaces are not needed to name them.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "adk/extagent/common/records.h"
#include "adk/runtime/desktop/operation.h"
#include "base/json_record.h"

namespace adk::sandbox::shell {
struct SandboxBashResult;
}

namespace adk::extagent::common {

// ---- host operations: the generic protocol through which every side effect reaches the host
// (declared with the host's interfaces in the desktop runtime package)

using runtime::desktop::Future;
using runtime::desktop::JSONTypeName;
using runtime::desktop::OperationHost;
using runtime::desktop::Operation;
using runtime::desktop::OperationType;
using runtime::desktop::OpRecord;
using runtime::desktop::OpValue;

// BaseResult starts every result record: Err is the host's failure text, empty on success.
struct BaseResult {
  std::string Err;
  const std::string& Error() const { return Err; }
};

// RelayedAnswer is an answer the host passes on as it came (the client's object, a connector's
// envelope): the tool reads it. Err is the failure the answer reports, for the host's records.
struct RelayedAnswer : BaseResult {
  OpValue Answer;
};

// PipInstallResult is the host's answer to a package install (a generic operation of no family).
struct PipInstallResult : BaseResult {
  std::string Output;

  static constexpr std::string_view kRecordName = "PipInstallResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("output", s.Output);
  }
};

namespace internal {
// RecordDocument is a record's JSON form as a document (through the record codec).
void RecordDocument(std::string_view encoded, nlohmann::json& out);
}  // namespace internal

// How the host's refusals name the records that travel as operation values (each record is its
// family's: shell.h, client_requests.h, files.h).
struct BashExecParams;
struct PermissionRequestData;
struct ListDirParams;
std::string_view RecordTypeName(const BashExecParams*);
std::string_view RecordTypeName(const PermissionRequestData*);
std::string_view RecordTypeName(const ListDirParams*);
std::string_view RecordTypeName(const adk::sandbox::shell::SandboxBashResult*);

// TypedRecord carries a record as an operation value.
template <class T>
class TypedRecord final : public OpRecord {
 public:
  explicit TypedRecord(T v) : v_(std::move(v)) {}
  const T& Value() const { return v_; }
  void AppendJSON(nlohmann::json& out) const override {
    internal::RecordDocument(base::record::Marshal(v_).value(), out);
  }
  std::string_view TypeName() const override { return RecordTypeName(static_cast<const T*>(nullptr)); }

 private:
  T v_;
};

template <class T>
OpValue RecordValue(T v) {
  return OpValue(std::shared_ptr<const OpRecord>(std::make_shared<TypedRecord<T>>(std::move(v))));
}
// RecordIn is the record of type T the value carries, or null.
template <class T>
const T* RecordIn(const OpValue& v) {
  auto r = v.As<TypedRecord<T>>();
  return r ? &r->Value() : nullptr;
}

}  // namespace adk::extagent::common
