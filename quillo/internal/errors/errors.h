// The catalog of server errors and the RPC error records built from it. Every error the server
// reports to the client is a JSON-RPC error whose data carries localised business data taken from
// one fixed catalog; the operations here are pure functions over read-only tables and never fail:
// each bad input ends in a defined fallback entry.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillo/internal/backendapi/backendapi.h"

namespace quillo::internal::errors {

// ServerError is the name of one catalog entry; the client sees it as `result`.
using ServerError = std::string;

// ServerErrorDefinition is one catalog entry.
struct ServerErrorDefinition {
  int64_t V7Code = 0;  // the business code reported as v7code
  ServerError Result;  // the entry's name
  int ErrNum = 0;      // the short number shown inside msg
  int HTTPStatus = 0;  // the status the entry's RPC code derives from
  std::string Hint;    // the localised sentence shown to the user; may be empty
  friend bool operator==(const ServerErrorDefinition&, const ServerErrorDefinition&) = default;
};

// BusinessErrorData lives with the backend error records, which carry it too.
using BusinessErrorData = backendapi::BusinessErrorData;

// RPCError is the JSON-RPC error object: {"code":…,"message":…,"data":…}, data left out when empty.
struct RPCError {
  int Code = 0;
  std::string Message;
  std::string Data;  // raw JSON; empty for none

  // Text is "rpc error %d: %s" with the code and the message.
  std::string Text() const;
  // MarshalJSON writes the object with the keys in the order code, message, data.
  std::string MarshalJSON() const;
  friend bool operator==(const RPCError&, const RPCError&) = default;
};

// UnmarshalRPCError decodes an error object; data is kept as its raw bytes (null counts as none).
base::Result<RPCError> UnmarshalRPCError(std::string_view json);

// RPCErrorValue carries an RPCError in an error chain (base::As<RPCErrorValue> finds it).
class RPCErrorValue : public base::ErrorValue {
 public:
  explicit RPCErrorValue(RPCError e) : e_(std::move(e)) {}
  const RPCError& Get() const { return e_; }
  std::string Text() const override { return e_.Text(); }
  std::string TypeName() const override { return "errors::RPCError"; }

 private:
  RPCError e_;
};
base::Error AsError(RPCError e);

// RPCErrorSpec is what classifiers and constructors return and NewRPCError consumes. When Data is
// present Name is not used.
struct RPCErrorSpec {
  int Code = 0;
  ServerError Name;
  std::optional<BusinessErrorData> Data;
  friend bool operator==(const RPCErrorSpec&, const RPCErrorSpec&) = default;
};

// The accepted JSON-RPC codes.
inline constexpr int CodeParseError = -32700;
inline constexpr int CodeInternalError = -32603;
inline constexpr int CodeInvalidParams = -32602;
inline constexpr int CodeMethodNotFound = -32601;
inline constexpr int CodeInvalidRequest = -32600;
inline constexpr int CodeUnauthorized = -32041;
inline constexpr int CodeRateLimited = -32001;

// CatalogSize is the number of catalog entries.
inline constexpr size_t CatalogSize = 121;

// LookupServerError finds a catalog entry by its exact name; nullptr when there is none. The
// pointer stays valid for the life of the process.
const ServerErrorDefinition* LookupServerError(std::string_view name);

// ServerErrorCatalog returns a fresh copy of the entries in catalog order.
std::vector<ServerErrorDefinition> ServerErrorCatalog();

// NewBusinessErrorData builds the business data of an entry ("Unavailable" for an unknown name);
// msg is "%s（%d）" of the entry's name and number.
BusinessErrorData NewBusinessErrorData(std::string_view name);

// ValidBusinessErrorData: non-zero v7code, non-blank result and msg, detail empty or valid JSON.
bool ValidBusinessErrorData(const BusinessErrorData& data);

// BusinessErrorMessage is the first of hint, msg and result that is not blank, trimmed.
std::string BusinessErrorMessage(const BusinessErrorData& data);

// NewBusinessErrorSpec: a code the server names itself; an unaccepted code becomes -32603 and the
// name "InternalError".
RPCErrorSpec NewBusinessErrorSpec(int code, std::string_view name);

// NewRPCErrorSpec names a bare code (protocol errors): the code normalised, the name of the code.
RPCErrorSpec NewRPCErrorSpec(int code);

// NewTrustedBusinessErrorSpec carries the data unchecked; NewRPCError checks it later.
RPCErrorSpec NewTrustedBusinessErrorSpec(int code, const BusinessErrorData& data);

// NewRPCError builds the error written to the client. Data that is invalid or a code that is not
// accepted gives the "InternalError" error with code -32603.
RPCError NewRPCError(int code, std::string_view name, const std::optional<BusinessErrorData>& data);
RPCError NewRPCError(int code, std::string_view name, const BusinessErrorData* data);
RPCError NewRPCError(const RPCErrorSpec& e);

// DecodeData decodes the error's data into target: "rpc error: no data to decode" when there is
// no error or no data; a decoding failure is wrapped as "decode rpc error data: %w".
base::Error DecodeData(const RPCError* e, BusinessErrorData& target);
base::Error DecodeData(const RPCError* e, nlohmann::json& target);

// RPCErrorNames are the label values of the RPC error metric: "none", "other" and the catalog names.
std::vector<std::string> RPCErrorNames();

// RPCErrorName labels an RPC error for metrics: "none" for none, the catalog name of its data,
// else the name of its code, else "other".
std::string RPCErrorName(const RPCError* e);

// Detail records of errors that carry a structured detail.
using ConfigWriteErrorCode = std::string;
inline constexpr std::string_view ConfigValidationError = "configValidationError";
inline constexpr std::string_view ConfigSchemaUnknownKey = "configSchemaUnknownKey";
inline constexpr std::string_view ConfigVersionConflict = "configVersionConflict";

using ConfigReadErrorCode = std::string;
inline constexpr std::string_view ConfigReadValidationError = "configReadValidationError";
inline constexpr std::string_view ConfigReadFieldNotReadable = "configReadFieldNotReadable";
inline constexpr std::string_view ConfigReadSchemaUnknownKey = "configReadSchemaUnknownKey";

using AccountReadiness = std::string;
inline constexpr std::string_view AccountReadinessBound = "bound";
inline constexpr std::string_view AccountReadinessBinding = "binding";
inline constexpr std::string_view AccountReadinessUnbound = "unbound";
inline constexpr std::string_view AccountReadinessTransitionFailed = "transition_failed";

using RunStateErrorReason = std::string;
inline constexpr std::string_view RunStateNoActiveRun = "no_active_run";
inline constexpr std::string_view RunStateExpectedRunMismatch = "expected_run_mismatch";
inline constexpr std::string_view RunStateActiveRunNotSteerable = "active_run_not_steerable";

struct ConfigWriteErrorDetail {
  ConfigWriteErrorCode config_write_error_code;
  std::string key_path;  // the key the write named; left out when empty
  std::string reason;    // the rule it broke, as a -32602 reason is told; left out when empty
  std::string MarshalJSON() const;
};
struct ConfigReadErrorDetail {
  ConfigReadErrorCode config_read_error_code;
  std::string MarshalJSON() const;
};
struct AccountErrorDetail {
  AccountReadiness account_readiness;  // left out when empty
  bool restart_required = false;       // left out when false
  std::string MarshalJSON() const;
};
// InvalidParamsErrorDetail says what was wrong with a request's params: the field (a path such as
// "text" or "input[0].type", left out when the cause names none) and the cause in words.
struct InvalidParamsErrorDetail {
  std::string type = "invalid_params";
  std::string field;  // left out when empty
  std::string reason;
  std::string MarshalJSON() const;
};
struct RunStateErrorDetail {
  std::string type = "run_state";
  RunStateErrorReason reason;
  std::string expected_run_id;  // left out when empty
  std::string actual_run_id;    // left out when empty
  std::string MarshalJSON() const;
};

// Constructors of errors with a detail; each returns the fallback (-32603 "InternalError",
// no data) for input it does not accept.
// A refused write names its key and, for a value the file cannot take, the rule the value broke.
RPCErrorSpec NewConfigWriteErrorSpec(int code, std::string_view name, std::string_view write_code,
                                     std::string_view key_path = "", const base::Error& cause = {});
RPCErrorSpec NewConfigReadErrorSpec(int code, std::string_view name, std::string_view read_code);
RPCErrorSpec NewAccountUnavailableErrorSpec(std::string_view readiness);
// NewInvalidParamsErrorSpec answers -32602 "InvalidArgument" with the catalog's message and a detail
// naming the field and the cause (the decode error of the params' record, or the handler's check).
// A handler that knows the field names it (field); one that answers another catalog entry for
// the refusal gives it (name, e.g. "ExternalModelError").
RPCErrorSpec NewInvalidParamsErrorSpec(const base::Error& cause, std::string_view field = "",
                                       std::string_view name = "InvalidArgument");
// InvalidParamsReason is the cause's text as a -32602 answer tells it: redacted as a log line is,
// but a field's name before the reason's own words ("api_key: want a string, got a number") is
// never taken for a secret and its value.
std::string InvalidParamsReason(const base::Error& cause);
// HandshakeErrorDetail says why a request was refused before the connection was ready.
struct HandshakeErrorDetail {
  std::string type = "handshake";
  std::string reason;
  std::string MarshalJSON() const;
};
inline constexpr std::string_view HandshakeNotInitialized =
    "the connection is not initialized: send initialize, wait for its answer, then the initialized notification";
inline constexpr std::string_view HandshakeAlreadyInitialized =
    "initialize was already sent on this connection";
// NewHandshakeErrorSpec answers a request the handshake refuses: -32600 "InvalidArgument" with the
// catalog's message and a detail that says why (one of the two reasons above).
RPCErrorSpec NewHandshakeErrorSpec(std::string_view reason);
// FieldError names the member of a request's params that a refusal is about; its text is its
// cause's. NewInvalidParamsErrorSpec answers the field it names, wherever it stands in the chain,
// so that a check whose words name several members ("session_id, expected_run_id and steer_id are
// required") or none still says which one was wrong.
class FieldError : public base::ErrorValue {
 public:
  FieldError(std::string field, base::Error cause) : field_(std::move(field)), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  const std::string& Field() const { return field_; }

 private:
  std::string field_;
  base::Error cause_;
};
// InvalidField is cause, refusing the member field (a path such as "offset" or "model.endpoint").
base::Error InvalidField(std::string field, base::Error cause);
// InvalidMember is cause, the refusal of a member that holds a record of its own: the field is the
// path inside it that the cause's decode error names ("agent_input.input[0].type"), else member.
base::Error InvalidMember(std::string_view member, base::Error cause);
// InvalidParamsField is the field a cause names: the path after the record's name in a decode error
// ("decode Rec.items[0].name: ..." names "items[0].name"), or the leading key of "KEY is required",
// "KEY must ..." or "KEY exceeds ..."; empty when it names none.
std::string InvalidParamsField(std::string_view cause);
RPCErrorSpec NewAccountRestartRequiredErrorSpec();
RPCErrorSpec NewRunStateErrorSpec(std::string_view reason, std::string_view expected_run_id,
                                  std::string_view actual_run_id);
RPCErrorSpec NewBusinessTypeMismatchErrorSpec(std::string_view current_business_type,
                                              std::string_view requested_business_type);

// The no-charge hint: for the entries whose failed turn is not billed, the hint tells the user so.
bool IsNoChargeResult(std::string_view result);
std::vector<std::string> NoChargeResults();
// ApplyNoChargeHint returns data with the extended hint (and an empty name) for a no-charge
// entry, its input unchanged otherwise.
RPCErrorSpec ApplyNoChargeHint(const RPCErrorSpec& in);
// AppendNoChargeHint appends the no-charge sentence (with the code in full-width parentheses when
// it is not 0) to a hint.
std::string AppendNoChargeHint(std::string_view hint, int64_t code);

// Helpers shared inside the package (and with its tests).
int normalizeRPCErrorCode(int code);
bool acceptedRPCErrorCode(int code);
int rpcCodeForBusinessHTTPStatus(int status);
ServerError serverErrorForRPCCode(int code);
RPCErrorSpec serverRPCErrorSpec(std::string_view name);
RPCErrorSpec fallbackRPCErrorSpec();
RPCErrorSpec newAccountDetailErrorSpec(int code, std::string_view name, std::string_view readiness,
                                       bool restart_required);

// ErrHistoryNotWritten marks a run whose history the store refused ("the history could not be
// written"); the client is told so in the storage fault's own words.
extern const base::Error ErrHistoryNotWritten;
// HistoryNotWritten wraps a refused write of a run's history: "the history could not be written:
// <StorageReason of cause>", ErrHistoryNotWritten and the cause both kept.
base::Error HistoryNotWritten(const base::Error& cause);
// ErrSessionInUse: another server holds the session's folder past the operation's wait ("session
// is in use by another server"); the holder, where known, follows in the error's text.
extern const base::Error ErrSessionInUse;
// ErrTooManyRunsWaiting: a run refused because the runs' queue holds all it may ("too many runs
// wait to start"); told as such, for the user to try again once some ended.
extern const base::Error ErrTooManyRunsWaiting;
// StorageReason is what a file error says without its paths: the system's message of the errno it
// carries ("no space left on device"), else its text.
std::string StorageReason(const base::Error& err);

// Classification of arbitrary errors onto the catalog: see classify.h.
RPCErrorSpec RPCErrorSpecFor(const base::Error& err);
// LocalFaultSpec is how a method tells a fault of this machine it met while it read or wrote a file
// for the client: a disk that is full, read-only, failing or refuses the server its own folder
// ("StorageWriteFailed"), the descriptors ("TooManyOpenFiles"), each in the system's words without
// paths; none for any other error.
std::optional<RPCErrorSpec> LocalFaultSpec(const base::Error& err);
// MethodFailureSpec answers an error a method's handler has no answer of its own for: a local
// fault as LocalFaultSpec tells it; an error the catalog knows as it classifies it; anything else
// -32603 "LocalOperationFailed" with the error's words, never the network's hint nor bad parameters.
RPCErrorSpec MethodFailureSpec(const base::Error& err);
BusinessErrorData BusinessErrorDataFor(const base::Error& err);

}  // namespace quillo::internal::errors
