#include "quillo/internal/errors/errors.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/internal/errors/catalog.h"
#include "quillo/internal/nohint/nohint.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

namespace quillo::internal::errors {

namespace {

// Lookups go through maps keyed by views into the catalog entries, which live for the process.
const std::unordered_map<std::string_view, const ServerErrorDefinition*>& catalogIndex() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const ServerErrorDefinition*> m;
    for (const auto& e : catalogEntries()) m.emplace(e.Result, &e);
    return m;
  }();
  return index;
}

const std::unordered_set<std::string_view>& noChargeIndex() {
  static const auto index = [] {
    std::unordered_set<std::string_view> s;
    for (const auto& n : noChargeResults()) s.insert(n);
    return s;
  }();
  return index;
}

const base::Error& errNoData() {
  static const base::Error err = base::New("rpc error: no data to decode");
  return err;
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

RPCErrorSpec withDetail(int code, std::string_view name, std::string detail) {
  BusinessErrorData data = NewBusinessErrorData(name);
  data.Detail = std::move(detail);
  return RPCErrorSpec{code, "", std::move(data)};
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

std::string RPCError::Text() const { return base::Sprintf("rpc error %d: %s", Code, Message); }

std::string RPCError::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("code").Int(Code);
  w.Key("message").String(Message);
  if (!Data.empty() && !base::json::Valid(Data)) {
    std::string compact;
    backendapi::AppendCompactJSON(compact, Data);
    w.Key("data").RawValue(compact);
  }
  w.EndObject();
  return w.Take();
}

base::Result<RPCError> UnmarshalRPCError(std::string_view json) {
  auto members = base::json::Members(json);
  if (!members) {
    if (auto err = base::json::Valid(json)) return std::unexpected(err);
    if (base::TrimSpace(json) == "null") return RPCError{};
    return std::unexpected(
        base::New(base::json::MismatchText("RPCError", "object", base::json::KindName(base::TrimSpace(json)))));
  }
  RPCError out;
  for (const auto& m : *members) {
    if (base::EqualFold(m.key, "code")) {
      if (m.value == "null") continue;
      auto v = base::ParseInt(m.value, 32);
      if (!v) {
        const std::string_view kind = base::json::KindName(m.value);
        return std::unexpected(base::New(base::json::MismatchText(
            "RPCError.code", "int32", kind == "number" ? "number " + std::string(m.value) : std::string(kind))));
      }
      out.Code = static_cast<int>(*v);
    } else if (base::EqualFold(m.key, "message")) {
      if (m.value == "null") continue;
      auto s = base::json::Unquote(m.value);
      if (!s) {
        return std::unexpected(
            base::New(base::json::MismatchText("RPCError.message", "string", base::json::KindName(m.value))));
      }
      out.Message = std::move(*s);
    } else if (base::EqualFold(m.key, "data")) {
      out.Data = std::string(m.value);
    }
  }
  return out;
}

base::Error AsError(RPCError e) { return base::Error(std::make_shared<const RPCErrorValue>(std::move(e))); }

// --- catalog ---------------------------------------------------------------------------------

const ServerErrorDefinition* LookupServerError(std::string_view name) {
  const auto& index = catalogIndex();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::vector<ServerErrorDefinition> ServerErrorCatalog() { return catalogEntries(); }

BusinessErrorData NewBusinessErrorData(std::string_view name) {
  const ServerErrorDefinition* def = LookupServerError(name);
  if (def == nullptr) def = LookupServerError("Unavailable");
  BusinessErrorData data;
  data.V7Code = def->V7Code;
  data.Result = def->Result;
  data.Msg = base::Sprintf("%s（%d）", def->Result, def->ErrNum);
  data.Hint = def->Hint;
  return data;
}

bool ValidBusinessErrorData(const BusinessErrorData& data) {
  if (data.V7Code == 0) return false;
  if (base::TrimSpace(data.Result).empty() || base::TrimSpace(data.Msg).empty()) return false;
  return data.Detail.empty() || !base::json::Valid(data.Detail);
}

std::string BusinessErrorMessage(const BusinessErrorData& data) {
  return firstNonBlank({data.Hint, data.Msg, data.Result});
}

// --- codes and answers -------------------------------------------------------------------------

bool acceptedRPCErrorCode(int code) {
  switch (code) {
    case CodeParseError:
    case CodeInternalError:
    case CodeInvalidParams:
    case CodeMethodNotFound:
    case CodeInvalidRequest:
    case CodeUnauthorized:
    case CodeRateLimited:
      return true;
  }
  return false;
}

int normalizeRPCErrorCode(int code) { return acceptedRPCErrorCode(code) ? code : CodeInternalError; }

int rpcCodeForBusinessHTTPStatus(int status) {
  if (status == 429 || status == 503) return CodeRateLimited;
  if (status < 500) return CodeInvalidRequest;
  return CodeInternalError;
}

ServerError serverErrorForRPCCode(int code) {
  switch (code) {
    case CodeParseError:
      return "JsonSyntaxError";
    case CodeInvalidParams:
    case CodeInvalidRequest:
      return "InvalidArgument";
    case CodeMethodNotFound:
      return "NoImpl";
    case CodeUnauthorized:
      return "UserUnauthorized";
    case CodeRateLimited:
      return "RateLimiter";
  }
  return "InternalError";
}

RPCErrorSpec fallbackRPCErrorSpec() { return RPCErrorSpec{CodeInternalError, "InternalError", std::nullopt}; }

RPCErrorSpec NewBusinessErrorSpec(int code, std::string_view name) {
  if (!acceptedRPCErrorCode(code)) return fallbackRPCErrorSpec();
  return RPCErrorSpec{code, std::string(name), std::nullopt};
}

RPCErrorSpec serverRPCErrorSpec(std::string_view name) {
  const ServerErrorDefinition* def = LookupServerError(name);
  if (def == nullptr) def = LookupServerError("Unavailable");
  return NewBusinessErrorSpec(rpcCodeForBusinessHTTPStatus(def->HTTPStatus), def->Result);
}

RPCErrorSpec NewRPCErrorSpec(int code) {
  const int normalized = normalizeRPCErrorCode(code);
  return RPCErrorSpec{normalized, serverErrorForRPCCode(normalized), std::nullopt};
}

RPCErrorSpec NewTrustedBusinessErrorSpec(int code, const BusinessErrorData& data) {
  return RPCErrorSpec{code, "", data};
}

namespace {

RPCError buildRPCError(int code, const BusinessErrorData& data) {
  return RPCError{code, BusinessErrorMessage(data), data.MarshalJSON()};
}

}  // namespace

RPCError NewRPCError(int code, std::string_view name, const BusinessErrorData* data) {
  if (data != nullptr) {
    if (acceptedRPCErrorCode(code) && ValidBusinessErrorData(*data)) return buildRPCError(code, *data);
    return NewRPCError(CodeInternalError, "InternalError", nullptr);
  }
  if (acceptedRPCErrorCode(code) && LookupServerError(name) != nullptr) {
    return buildRPCError(code, NewBusinessErrorData(name));
  }
  return buildRPCError(CodeInternalError, NewBusinessErrorData("InternalError"));
}

RPCError NewRPCError(int code, std::string_view name, const std::optional<BusinessErrorData>& data) {
  return NewRPCError(code, name, data ? &*data : nullptr);
}

RPCError NewRPCError(const RPCErrorSpec& e) { return NewRPCError(e.Code, e.Name, e.Data); }

// --- decoding and metric names ---------------------------------------------------------------

base::Error DecodeData(const RPCError* e, BusinessErrorData& target) {
  if (e == nullptr || e->Data.empty()) return errNoData();
  auto data = backendapi::UnmarshalBusinessErrorData(e->Data);
  if (!data) return base::Errorf("decode rpc error data: %w", data.error());
  target = std::move(*data);
  return {};
}

base::Error DecodeData(const RPCError* e, nlohmann::json& target) {
  if (e == nullptr || e->Data.empty()) return errNoData();
  auto doc = base::json::Parse(e->Data);
  if (!doc) return base::Errorf("decode rpc error data: %w", doc.error());
  target = std::move(*doc);
  return {};
}

std::vector<std::string> RPCErrorNames() {
  std::vector<std::string> names = {"none", "other"};
  for (const auto& e : catalogEntries()) names.push_back(e.Result);
  return names;
}

std::string RPCErrorName(const RPCError* e) {
  if (e == nullptr) return "none";
  BusinessErrorData data;
  if (!DecodeData(e, data) && LookupServerError(data.Result) != nullptr) return data.Result;
  switch (e->Code) {
    case CodeParseError:
      return "JsonSyntaxError";
    case CodeInternalError:
      return "InternalError";
    case CodeInvalidParams:
    case CodeInvalidRequest:
      return "InvalidArgument";
    case CodeMethodNotFound:
      return "NoImpl";
    case CodeUnauthorized:
      return "UserUnauthorized";
    case CodeRateLimited:
      return "RateLimiter";
  }
  return "other";
}

// --- detail records --------------------------------------------------------------------------

std::string ConfigWriteErrorDetail::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("config_write_error_code").String(config_write_error_code);
  if (!key_path.empty()) w.Key("key_path").String(key_path);
  if (!reason.empty()) w.Key("reason").String(reason);
  w.EndObject();
  return w.Take();
}

std::string ConfigReadErrorDetail::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("config_read_error_code").String(config_read_error_code).EndObject();
  return w.Take();
}

std::string AccountErrorDetail::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  if (!account_readiness.empty()) w.Key("account_readiness").String(account_readiness);
  if (restart_required) w.Key("restart_required").Bool(true);
  w.EndObject();
  return w.Take();
}

std::string RunStateErrorDetail::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("type").String(type);
  w.Key("reason").String(reason);
  if (!expected_run_id.empty()) w.Key("expected_run_id").String(expected_run_id);
  if (!actual_run_id.empty()) w.Key("actual_run_id").String(actual_run_id);
  w.EndObject();
  return w.Take();
}

std::string InvalidParamsErrorDetail::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("type").String(type);
  if (!field.empty()) w.Key("field").String(field);
  w.Key("reason").String(reason);
  w.EndObject();
  return w.Take();
}

namespace {
bool isFieldChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '[' || c == ']' || c == '/';
}
}  // namespace

std::string InvalidParamsField(std::string_view cause) {
  // The innermost decode error names the path: "...: decode Rec.path: want ..., got ...".
  if (size_t at = cause.rfind("decode "); at != std::string_view::npos) {
    std::string_view rest = cause.substr(at + 7);
    size_t colon = rest.find(':');
    std::string_view qualified = rest.substr(0, colon);
    size_t dot = qualified.find_first_of(".[");
    if (colon != std::string_view::npos && dot != std::string_view::npos &&
        std::all_of(qualified.begin(), qualified.end(), isFieldChar)) {
      std::string_view path = qualified.substr(qualified[dot] == '.' ? dot + 1 : dot);
      if (!path.empty()) return std::string(path);
    }
  }
  // A handler's check names its key first: "session_id is required", "page_size exceeds 100".
  size_t sep = cause.rfind(": ");
  std::string_view last = cause.substr(sep == std::string_view::npos ? 0 : sep + 2);
  size_t end = 0;
  while (end < last.size() && isFieldChar(last[end]) && last[end] != '.') ++end;
  std::string_view key = last.substr(0, end);
  std::string_view after = last.substr(end);
  bool looksLikeKey = key.find_first_of("_/") != std::string_view::npos;
  if (looksLikeKey &&
      (after.starts_with(" is ") || after.starts_with(" must ") || after.starts_with(" exceeds "))) {
    return std::string(key);
  }
  return "";
}

std::string InvalidParamsReason(const base::Error& cause) {
  if (!cause) return "invalid params";
  std::string text = cause.Text();
  // A field's name followed by ": " and one of the words a reason starts with reads to the
  // redaction as a secret's name and its value. The colon is hidden from it for the reasons'
  // words alone (a byte no JSON text holds unescaped stands in), so values are redacted as ever.
  constexpr char kHidden = '\x1f';
  if (text.find(kHidden) != std::string::npos) return rer_over::pkg::diagnosticlog::SafeText(text);
  static constexpr std::string_view kReasonWords[] = {"want ", "must ", "is ", "exceeds ", "not ", "unknown "};
  for (size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 2)) {
    std::string_view after = std::string_view(text).substr(at + 2);
    for (auto w : kReasonWords) {
      if (after.starts_with(w)) {
        text[at] = kHidden;
        break;
      }
    }
  }
  std::string safe = rer_over::pkg::diagnosticlog::SafeText(text);
  std::replace(safe.begin(), safe.end(), kHidden, ':');
  return safe;
}

std::string HandshakeErrorDetail::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("type").String(type).Key("reason").String(reason).EndObject();
  return w.Take();
}

RPCErrorSpec NewHandshakeErrorSpec(std::string_view reason) {
  return withDetail(CodeInvalidRequest, "InvalidArgument",
                    HandshakeErrorDetail{.reason = std::string(reason)}.MarshalJSON());
}

base::Error InvalidField(std::string field, base::Error cause) {
  return base::Error(std::make_shared<FieldError>(std::move(field), std::move(cause)));
}

base::Error InvalidMember(std::string_view member, base::Error cause) {
  std::string inner = InvalidParamsField(cause.Text());
  std::string field(member);
  if (!inner.empty() && !inner.starts_with(member))
    field += (inner.front() == '[' ? "" : ".") + inner;
  else if (!inner.empty())
    field = std::move(inner);
  return InvalidField(std::move(field), std::move(cause));
}

RPCErrorSpec NewInvalidParamsErrorSpec(const base::Error& cause, std::string_view field, std::string_view name) {
  std::string reason = InvalidParamsReason(cause);
  std::string named(field);
  if (named.empty()) {
    const auto* f = base::As<FieldError>(cause);
    named = f ? f->Field() : InvalidParamsField(reason);
  }
  return withDetail(CodeInvalidParams, name,
                    InvalidParamsErrorDetail{.field = std::move(named), .reason = reason}.MarshalJSON());
}

RPCErrorSpec NewConfigWriteErrorSpec(int code, std::string_view name, std::string_view write_code,
                                     std::string_view key_path, const base::Error& cause) {
  const bool invalid = code == CodeInvalidParams && name == "InvalidArgument" &&
                       (write_code == ConfigValidationError || write_code == ConfigSchemaUnknownKey);
  const bool conflict =
      code == CodeInvalidRequest && name == "ResourceConflict" && write_code == ConfigVersionConflict;
  if (!invalid && !conflict) return fallbackRPCErrorSpec();
  return withDetail(code, name,
                    ConfigWriteErrorDetail{.config_write_error_code = std::string(write_code),
                                           .key_path = std::string(key_path),
                                           .reason = cause ? InvalidParamsReason(cause) : std::string()}
                        .MarshalJSON());
}

RPCErrorSpec NewConfigReadErrorSpec(int code, std::string_view name, std::string_view read_code) {
  const bool accepted = code == CodeInvalidParams && name == "InvalidArgument" &&
                        (read_code == ConfigReadValidationError || read_code == ConfigReadFieldNotReadable ||
                         read_code == ConfigReadSchemaUnknownKey);
  if (!accepted) return fallbackRPCErrorSpec();
  return withDetail(code, name, ConfigReadErrorDetail{std::string(read_code)}.MarshalJSON());
}

RPCErrorSpec newAccountDetailErrorSpec(int code, std::string_view name, std::string_view readiness,
                                       bool restart_required) {
  return withDetail(code, name, AccountErrorDetail{std::string(readiness), restart_required}.MarshalJSON());
}

RPCErrorSpec NewAccountUnavailableErrorSpec(std::string_view readiness) {
  if (readiness != AccountReadinessBinding && readiness != AccountReadinessUnbound &&
      readiness != AccountReadinessTransitionFailed) {
    return fallbackRPCErrorSpec();
  }
  return newAccountDetailErrorSpec(CodeInternalError, "Unavailable", readiness, false);
}

RPCErrorSpec NewAccountRestartRequiredErrorSpec() {
  return newAccountDetailErrorSpec(CodeInvalidRequest, "ResourceConflict", "", true);
}

RPCErrorSpec NewRunStateErrorSpec(std::string_view reason, std::string_view expected_run_id,
                                  std::string_view actual_run_id) {
  std::string_view name;
  if (reason == RunStateNoActiveRun) {
    name = "NotFount";
  } else if (reason == RunStateExpectedRunMismatch || reason == RunStateActiveRunNotSteerable) {
    name = "ResourceConflict";
  } else {
    return fallbackRPCErrorSpec();
  }
  RunStateErrorDetail detail;
  detail.reason = std::string(reason);
  detail.expected_run_id = std::string(base::TrimSpace(expected_run_id));
  detail.actual_run_id = std::string(base::TrimSpace(actual_run_id));
  return withDetail(CodeInvalidRequest, name, detail.MarshalJSON());
}

RPCErrorSpec NewBusinessTypeMismatchErrorSpec(std::string_view current_business_type,
                                              std::string_view requested_business_type) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("type").String("business_type_error");
  w.Key("reason").String("business_type_mismatch");
  w.Key("current_business_type").String(current_business_type);
  w.Key("requested_business_type").String(requested_business_type);
  w.Key("restart_required").Bool(true);
  w.EndObject();
  return withDetail(CodeInvalidRequest, "ResourceConflict", w.Take());
}

// --- no-charge hint --------------------------------------------------------------------------

bool IsNoChargeResult(std::string_view result) { return noChargeIndex().contains(result); }

std::vector<std::string> NoChargeResults() { return noChargeResults(); }

std::string AppendNoChargeHint(std::string_view hint, int64_t code) {
  return nohint::AppendNoChargeHint(hint, code);
}

RPCErrorSpec ApplyNoChargeHint(const RPCErrorSpec& in) {
  BusinessErrorData data = in.Data ? *in.Data : NewBusinessErrorData(in.Name);
  if (!IsNoChargeResult(data.Result)) return in;
  data.Hint = AppendNoChargeHint(data.Hint, data.V7Code);
  return RPCErrorSpec{in.Code, "", std::move(data)};
}

}  // namespace quillo::internal::errors
