// AError: an error value with a short machine-readable code beside its text, an optional raw JSON
// payload and an optional cause. It presents itself as an RPC status with a typed detail so that a
// handler returning it hands its code to a remote caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rer_over::pkg::aerror {

// Code names the class of an error ("LLMError", "AgentRunError"); creators choose it freely.
using Code = std::string;

// AErrorDetail is the typed detail message of the status: the proto3 message aerror.AErrorDetail of
// the file "pkg/aerror/aerror.proto", fields code = 1 (string), message = 2 (string), extra = 3 (bytes).
class AErrorDetail {
 public:
  static constexpr std::string_view kFullName = "aerror.AErrorDetail";
  static constexpr std::string_view kFileName = "pkg/aerror/aerror.proto";
  static constexpr std::string_view kTypeURL = "type.googleapis.com/aerror.AErrorDetail";

  AErrorDetail() = default;
  AErrorDetail(std::string code, std::string message, std::string extra)
      : code_(std::move(code)), message_(std::move(message)), extra_(std::move(extra)) {}

  const std::string& GetCode() const { return code_; }
  const std::string& GetMessage() const { return message_; }
  const std::string& GetExtra() const { return extra_; }
  void set_code(std::string v) { code_ = std::move(v); }
  void set_message(std::string v) { message_ = std::move(v); }
  void set_extra(std::string v) { extra_ = std::move(v); }
  void Reset() { *this = AErrorDetail(); }

  // Marshal writes the binary wire form; empty fields are left out, as proto3 does.
  std::string Marshal() const;
  // Unmarshal reads the binary wire form, skipping unknown fields.
  static base::Result<AErrorDetail> Unmarshal(std::string_view wire);
  // JSON is the JSON form: fields left out when empty, extra as base64.
  std::string JSON() const;
  // String is the text form: code:"..." message:"..." extra:"...".
  std::string String() const;

  friend bool operator==(const AErrorDetail&, const AErrorDetail&) = default;

 private:
  std::string code_, message_, extra_;
};

// The accessors on an absent message give the empty value.
inline std::string GetCode(const AErrorDetail* d) { return d ? d->GetCode() : std::string(); }
inline std::string GetMessage(const AErrorDetail* d) { return d ? d->GetMessage() : std::string(); }
inline std::string GetExtra(const AErrorDetail* d) { return d ? d->GetExtra() : std::string(); }

// StatusCode is an RPC status code; only the ones this package uses are named.
enum class StatusCode : int32_t { OK = 0, Unknown = 2, Internal = 13 };

// AnyDetail is a packed detail message: its type URL and its wire bytes.
struct AnyDetail {
  std::string TypeURL;
  std::string Value;
  friend bool operator==(const AnyDetail&, const AnyDetail&) = default;
};

// Status is an RPC status: code, message and packed details.
class Status {
 public:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::vector<AnyDetail>& Details() const { return details_; }
  // WithDetails returns a copy with the detail appended; a status with code OK carries none.
  base::Result<Status> WithDetails(const AErrorDetail& detail) const;
  // AErrorDetails unpacks the details that are AErrorDetail messages.
  std::vector<AErrorDetail> AErrorDetails() const;
  // Proto is the google.rpc.Status wire form (code = 1, message = 2, details = 3), as carried in the
  // grpc-status-details-bin trailer.
  std::string Proto() const;

 private:
  StatusCode code_;
  std::string message_;
  std::vector<AnyDetail> details_;
};

class AError;
using AErrorPtr = std::shared_ptr<AError>;

// AError is created as a record and handed around by reference (AErrorPtr). As a base::Error it
// reads as Text and unwraps to its cause, so base::Is and base::As see through it.
class AError : public base::ErrorValue {
 public:
  AError() = default;
  AError(aerror::Code code, std::string message, std::string extra = {}, base::Error cause = {})
      : Code(std::move(code)),
        Message(std::move(message)),
        Extra(std::move(extra)),
        Cause(std::move(cause)) {}

  aerror::Code Code;
  std::string Message;
  std::string Extra;  // raw JSON, written into the JSON form unchanged; empty: left out
  base::Error Cause;  // never written

  // Text is Message, else the cause's text, else Code.
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "*aerror.AError"; }

  // JSON is {"code":...,"message":...[,"extra":...]}. It fails when Extra is not one JSON value.
  base::Result<std::string> JSON() const;
};

// New makes an AError handle.
AErrorPtr New(Code code, std::string message);

// The operations also answer for an absent error, as the record's methods do.
// Error is the text; "" for an absent error.
std::string Error(const AError* e);
// Unwrap is the cause; none for an absent error.
base::Error Unwrap(const AError* e);
// WithExtra and WithCause set the field in place and return the same handle; an absent error stays
// absent.
const AErrorPtr& WithExtra(const AErrorPtr& e, std::string extra);
const AErrorPtr& WithCause(const AErrorPtr& e, base::Error cause);
// GRPCStatus is code 13 with the text as message and one AErrorDetail carrying code, text and extra;
// an absent error gives code 13 and the message "unknown" without details.
Status GRPCStatus(const AError* e);

// AsError wraps the handle as a base::Error; an absent handle is no error.
inline base::Error AsError(AErrorPtr e) { return base::Error(std::move(e)); }

}  // namespace rer_over::pkg::aerror
