#include "quillo/internal/errors/classify.h"

#include <cerrno>
#include <unordered_map>

#include "base/context.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/internal/errors/neterrors.h"
#include "rer-over/ollmagent/agents/errors.h"

namespace quillo::internal::errors {

namespace llm = rer_over::ollmagent::llm;
namespace errs = adk::sandbox::errs;

namespace {

// Chain tests are guarded: an error type whose own comparison or unwrapping throws must not take
// the whole answer down, so such a test counts as "not present".
bool chainHas(const base::Error& err, const base::Error& target) {
  try {
    return base::Is(err, target);
  } catch (...) {
    return false;
  }
}

bool chainHasErrno(const base::Error& err, int code) { return chainHas(err, base::Errno(code)); }

template <class T>
const T* chainFind(const base::Error& err) {
  try {
    return base::As<T>(err);
  } catch (...) {
    return nullptr;
  }
}

const std::unordered_map<std::string_view, std::string_view>& directLLMCodes() {
  static const auto table = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    auto add = [&m](std::initializer_list<std::string_view> codes, std::string_view name) {
      for (auto c : codes) m.emplace(c, name);
    };
    add({"OpenAIError", "AnthropicError", "OpenRouterError"}, "ExternalModelError");
    add({"NetworkError.External"}, "NetworkError");
    add({"NetworkTimeout.External"}, "NetworkTimeout");
    add({"ToolNotFound", "ToolInvalidArgument", "InvalidRequestParameter", "InvalidRequestParameter.Invalid",
         "InvalidRequestParameter.Required"},
        "InvalidArgument");
    add({"ModelAuthFailed", "ModelInnerError", "ModelUnknownError", "ModelAuthParseError",
         "ModelGetAuthInfoError"},
        "AIError");
    add({"OverPromptLengthError"}, "PromptTokenExceedLimit");
    add({"ModelLimitError", "RateLimited.User", "RateLimited.TokenId", "GateWayLimitError"}, "RateLimiter");
    add({"DataProcessError", "SseDataProcessError", "Privilege.ServerFailed"}, "InternalError");
    add({"AuditHandlerError", "AuditConfigInvalid", "AuditError.LlmNoPass", "AuditError.LlmInputNoPass",
         "AuditError.LlmOutputNoPass", "AuditError.NoPassUseAnswer", "AuditError.InputCheckTimeout",
         "AuditError.OutputCheckTimeout", "AuditError.InternalInputNoPass", "AuditError.InternalOutputNoPass",
         "AuditError.ExternalInputAndOutputNoPass"},
        "AuditFailed");
    add({"Privilege.Baned", "Privilege.AuditBan", "Privilege.AIFuncBan", "Privilege.CheckFailed",
         "Privilege.InnerTestBan", "Privilege.ProductError", "Privilege.IntentionError",
         "Privilege.AuditBanForever", "Privilege.AIFuncBanForever", "Privilege.UserNotAvailable",
         "Privilege.InnerTestOverLimit", "Privilege.InnerTestBanForever"},
        "PrivilegeInsufficient");
    add({"Forbidden.AuthorizationFailure"}, "PermissionDenied");
    add({"ImageError.AllModelError"}, "GenImageFailed");
    return m;
  }();
  return table;
}

// The errno values of a disk that takes no more (full, over quota, read-only, failing).
constexpr int kStorageErrnos[] = {ENOSPC, EDQUOT, EROFS, EIO, EFBIG};

constexpr std::string_view kCompactTooLongMessage = "对话内容过长，处理时遇到问题，请重新发送";

}  // namespace

const base::Error ErrHistoryNotWritten = base::New("the history could not be written");
const base::Error ErrSessionInUse = base::New("session is in use by another server");
const base::Error ErrTooManyRunsWaiting = base::New("too many runs wait to start");

std::string StorageReason(const base::Error& err) {
  if (const auto* e = chainFind<base::ErrnoError>(err)) return e->Text();
  if (const auto* p = chainFind<base::PathError>(err)) return p->Err().Text();
  return err.Text();
}

namespace {

// historyNotWritten is a refused history write as the client is told of it.
class historyNotWritten : public base::ErrorValue {
 public:
  explicit historyNotWritten(base::Error cause)
      : text_(ErrHistoryNotWritten.Text() + ": " + StorageReason(cause)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<base::Error> Unwrap() const override { return {ErrHistoryNotWritten, cause_}; }
  std::string TypeName() const override { return "errors::historyNotWritten"; }

 private:
  std::string text_;
  base::Error cause_;
};

}  // namespace

base::Error HistoryNotWritten(const base::Error& cause) {
  if (!cause) return {};
  if (chainFind<historyNotWritten>(cause)) return cause;
  return base::Error(std::make_shared<historyNotWritten>(cause));
}

// inUseWords is the text of the error that says the session is in use (it names the holder).
std::string inUseWords(const base::Error& err) {
  if (err == ErrSessionInUse) return err.Text();
  for (const auto& cause : err.Unwrap()) {
    if (cause == ErrSessionInUse) return err.Text();
    if (chainHas(cause, ErrSessionInUse)) return inUseWords(cause);
  }
  return ErrSessionInUse.Text();
}

// localFaultWords is what the client is shown of a local fault: a refused history write as it
// was worded, else the system's reason.
std::string localFaultWords(const base::Error& err) {
  if (const auto* h = chainFind<historyNotWritten>(err)) return h->Text();
  return StorageReason(err);
}

// classifyLocalFault names a fault of this machine rather than of the network: a store that
// refused a write (its disk full, read-only or failing) or a process out of descriptors.
std::optional<ServerError> classifyLocalFault(const base::Error& err) {
  if (chainHasErrno(err, EMFILE) || chainHasErrno(err, ENFILE)) return "TooManyOpenFiles";
  if (chainHas(err, ErrHistoryNotWritten)) return "StorageWriteFailed";
  for (int code : kStorageErrnos)
    if (chainHasErrno(err, code)) return "StorageWriteFailed";
  return std::nullopt;
}

std::optional<ServerError> classifyNetworkError(const base::Error& err) {
  if (!err || chainHas(err, base::Canceled)) return std::nullopt;
  if (chainHas(err, base::DeadlineExceeded) || chainHas(err, ErrDeadlineExceeded) ||
      chainHasErrno(err, ETIMEDOUT)) {
    return "NetworkTimeout";
  }
  if (chainFind<DNSError>(err) != nullptr) return "NetworkDNSError";
  if (chainHasErrno(err, ECONNREFUSED)) return "NetworkConnectionRefused";
  if (chainHasErrno(err, ENETUNREACH) || chainHasErrno(err, EHOSTUNREACH) || chainHasErrno(err, ENETDOWN) ||
      chainHasErrno(err, EHOSTDOWN)) {
    return "NetworkUnreachable";
  }
  if (chainFind<TLSError>(err) != nullptr) return "NetworkTLSError";
  if (chainHasErrno(err, ECONNRESET) || chainHasErrno(err, ENETRESET)) {
    return "NetworkConnectionReset";
  }
  if (chainHasErrno(err, ECONNABORTED) || chainHasErrno(err, EPIPE) || chainHas(err, ErrNetClosed) ||
      chainHas(err, base::ErrEOF) || chainHas(err, base::ErrUnexpectedEOF)) {
    return "NetworkConnectionClosed";
  }
  if (const auto* net = chainFind<base::NetError>(err)) {
    bool timeout = false;
    try {
      timeout = net->Timeout();
    } catch (...) {
    }
    if (timeout) return "NetworkTimeout";
  }
  if (chainFind<URLError>(err) != nullptr) return "NetworkError";
  return std::nullopt;
}

ServerError classifyDirectLLMError(const llm::Error* e) {
  if (e == nullptr || e->InnerErr) return "Unavailable";
  if (e->Code == "ModelParamsError") {
    if (base::Contains(e->Message, "maximum context length limit") ||
        base::Contains(e->TaskID, "deepseek-reasoner")) {
      return "PromptTokenExceedLimit";
    }
    return "AIError";
  }
  const auto& table = directLLMCodes();
  auto it = table.find(e->Code);
  if (it == table.end()) return "Unavailable";
  return ServerError(it->second);
}

std::string extractExternalModelErrorDetail(std::string_view message) {
  std::string msg, code, type;
  bool decoded = true;
  auto members = base::json::Members(message);
  if (!members) {
    // A JSON null decodes into nothing without failing; anything else is not an error envelope.
    decoded = base::TrimSpace(message) == "null";
  } else {
    for (const auto& m : *members) {
      if (!base::EqualFold(m.key, "error") || m.value == "null") continue;
      auto inner = base::json::Members(m.value);
      if (!inner) {
        decoded = false;
        break;
      }
      for (const auto& f : *inner) {
        if (base::EqualFold(f.key, "code")) {
          // A null code is no code: endpoints write one for an error that has none.
          if (base::TrimSpace(f.value) == "null") {
            code.clear();
          } else if (!f.value.empty() && f.value.front() == '"') {
            auto s = base::json::Unquote(f.value);
            code = s ? *s : std::string(base::TrimSpace(f.value));
          } else {
            code = std::string(base::TrimSpace(f.value));
          }
        } else if (base::EqualFold(f.key, "message") || base::EqualFold(f.key, "type")) {
          if (f.value == "null") continue;
          // Both are texts: a value of another kind makes the body undecodable.
          auto s = f.value.starts_with('"') ? base::json::Unquote(f.value)
                                            : std::unexpected(base::New("not a string"));
          if (!s) {
            decoded = false;
            break;
          }
          (base::EqualFold(f.key, "message") ? msg : type) = std::move(*s);
        }
      }
      if (!decoded) break;
    }
  }
  if (!decoded) {
    msg = std::string(message);
    code.clear();
    type.clear();
  }
  base::json::Writer w;
  w.BeginObject();
  if (!msg.empty()) w.Key("message").String(msg);
  if (!code.empty()) w.Key("code").String(code);
  if (!type.empty()) w.Key("type").String(type);
  w.EndObject();
  return w.Take();
}

std::string refusedModelHint(const llm::RefusedError& r) {
  if (r.Refused == llm::Refusal::Permission)
    return base::Sprintf("自定义模型 %s 的访问权限被拒绝，请确认所配置的 API Key 有权使用该模型", r.Model);
  return base::Sprintf("自定义模型 %s 的 API Key 被拒绝，请检查该模型配置的 API Key", r.Model);
}

RPCErrorSpec passthroughLLMErrorSpec(const llm::Error& e, const llm::RefusedError* refused) {
  const ServerErrorDefinition* def = LookupServerError(e.Code);
  if (def == nullptr) def = LookupServerError(classifyDirectLLMError(&e));
  if (def == nullptr) def = LookupServerError("Unavailable");
  const int status = e.HTTPCode <= 0 ? 500 : e.HTTPCode;
  BusinessErrorData data = NewBusinessErrorData(def->Result);
  if (def->Result == "ExternalModelError") data.Detail = extractExternalModelErrorDetail(e.Message);
  // A refused key or permission is not mended by trying again later: the user is told which
  // model's configuration to mend.
  if (refused != nullptr) data.Hint = refusedModelHint(*refused);
  return NewTrustedBusinessErrorSpec(rpcCodeForBusinessHTTPStatus(status), data);
}

RPCErrorSpec remappedCloudErrorSpec(const backendapi::Error& e) {
  const std::string_view name = base::TrimSpace(e.Data().Result);
  if (LookupServerError(name) == nullptr) return serverRPCErrorSpec("Unavailable");
  BusinessErrorData data = NewBusinessErrorData(name);
  data.Detail = e.Data().Detail;
  auto checked =
      backendapi::NewError(e.HTTPStatus(), data.V7Code, data.Result, data.Msg, data.Hint, data.Detail);
  if (!checked) return serverRPCErrorSpec("Unavailable");
  return NewTrustedBusinessErrorSpec(rpcCodeForBusinessHTTPStatus(e.HTTPStatus()), data);
}

RPCErrorSpec networkErrorSpec(std::string_view kind) {
  const ServerErrorDefinition* def = LookupServerError(kind);
  if (def == nullptr) return serverRPCErrorSpec("Unavailable");
  return NewTrustedBusinessErrorSpec(rpcCodeForBusinessHTTPStatus(def->HTTPStatus),
                                     NewBusinessErrorData(kind));
}

ServerError aguiIdentityFor(const errs::Error& e) {
  switch (e.Code) {
    case errs::Code::MaxGenerationExceeded:
      return "MaxGenerationExceeded";
    case errs::Code::CompactFailed:
      return "CompactFailed";
    case errs::Code::OperationFailed: {
      const std::string text = e.Message.empty() ? e.Text() : e.Message;
      return text == kCompactTooLongMessage ? "CompactFailed" : "Unavailable";
    }
    default:
      return "Unavailable";
  }
}

RPCErrorSpec RPCErrorSpecFor(const base::Error& err) {
  if (!err) return serverRPCErrorSpec("Unavailable");
  if (chainHas(err, backendapi::ErrResponseTooLarge)) return serverRPCErrorSpec("ResponseTooLarge");
  if (const auto* e = chainFind<llm::Error>(err)) {
    const auto* refused = chainFind<llm::RefusedError>(err);
    return passthroughLLMErrorSpec(*e, refused == e ? refused : nullptr);
  }
  const auto* coded = chainFind<errs::Error>(err);
  if (coded != nullptr && coded->Code == errs::Code::InvalidArgument) {
    return serverRPCErrorSpec("InvalidArgument");
  }
  if (const auto* e = chainFind<backendapi::Error>(err)) return remappedCloudErrorSpec(*e);
  if (const auto* e = chainFind<backendapi::HTTPStatusError>(err)) {
    const int status = e->HTTPStatus();
    return NewTrustedBusinessErrorSpec(rpcCodeForBusinessHTTPStatus(status),
                                       NewBusinessErrorData(backendapi::HTTPStatusResult(status)));
  }
  if (chainHas(err, ErrSessionInUse)) {
    // Told as a session busy elsewhere, with who holds it where that is known.
    BusinessErrorData data = NewBusinessErrorData("SessionIsRunning");
    base::json::Writer w;
    w.BeginObject();
    w.Key("message").String(inUseWords(err));
    w.EndObject();
    data.Detail = w.Take();
    return NewTrustedBusinessErrorSpec(rpcCodeForBusinessHTTPStatus(400), data);
  }
  if (chainHas(err, ErrTooManyRunsWaiting)) return serverRPCErrorSpec("TooManyRunsWaiting");
  if (auto kind = classifyLocalFault(err)) {
    BusinessErrorData data = NewBusinessErrorData(*kind);
    // The fault's own words go with the catalog's hint: what the disk said, without its paths.
    base::json::Writer w;
    w.BeginObject();
    w.Key("message").String(localFaultWords(err));
    w.EndObject();
    data.Detail = w.Take();
    return NewTrustedBusinessErrorSpec(CodeInternalError, data);
  }
  if (auto kind = classifyNetworkError(err)) return networkErrorSpec(*kind);
  if (coded != nullptr) return serverRPCErrorSpec(aguiIdentityFor(*coded));
  if (chainHas(err, rer_over::ollmagent::agents::ErrMaxGenerationExceed)) {
    return serverRPCErrorSpec("MaxGenerationExceeded");
  }
  return serverRPCErrorSpec("Unavailable");
}

namespace {

// withWords is the catalog's data of name with the error's words as its detail.
RPCErrorSpec withWords(int code, std::string_view name, const std::string& words) {
  BusinessErrorData data = NewBusinessErrorData(name);
  base::json::Writer w;
  w.BeginObject();
  w.Key("message").String(words);
  w.EndObject();
  data.Detail = w.Take();
  return NewTrustedBusinessErrorSpec(code, data);
}

// refusedFileAccess: a file operation the system refused the server (a folder it may not write).
bool refusedFileAccess(const base::Error& err) {
  const auto* p = chainFind<base::PathError>(err);
  return p != nullptr && (chainHasErrno(p->Err(), EACCES) || chainHasErrno(p->Err(), EPERM));
}

}  // namespace

std::optional<RPCErrorSpec> LocalFaultSpec(const base::Error& err) {
  if (auto kind = classifyLocalFault(err)) return withWords(CodeInternalError, *kind, localFaultWords(err));
  if (refusedFileAccess(err)) return withWords(CodeInternalError, "StorageWriteFailed", StorageReason(err));
  return std::nullopt;
}

RPCErrorSpec MethodFailureSpec(const base::Error& err) {
  if (auto local = LocalFaultSpec(err)) return *local;
  RPCErrorSpec spec = RPCErrorSpecFor(err);
  if (spec.Data || spec.Name != "Unavailable") return spec;
  return withWords(CodeInternalError, "LocalOperationFailed", err ? err.Text() : std::string("unknown error"));
}

RPCError rpcErrorFor(const base::Error& err) { return NewRPCError(RPCErrorSpecFor(err)); }

BusinessErrorData BusinessErrorDataFor(const base::Error& err) {
  const RPCError rpc = rpcErrorFor(err);
  BusinessErrorData data;
  if (DecodeData(&rpc, data)) return NewBusinessErrorData("Unavailable");
  return data;
}

}  // namespace quillo::internal::errors
