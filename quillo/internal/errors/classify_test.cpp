#include "quillo/internal/errors/classify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/context.h"
#include "base/fmt.h"
#include "quillo/internal/errors/neterrors.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "testsupport/ok.h"

namespace quillo::internal::errors {
namespace {

namespace llm = rer_over::ollmagent::llm;
namespace errs = adk::sandbox::errs;

base::Error llmError(std::string code, int http, std::string message = "", base::Error inner = {},
                     std::string task = "") {
  llm::Error e;
  e.Code = std::move(code);
  e.HTTPCode = http;
  e.Message = std::move(message);
  e.InnerErr = std::move(inner);
  e.TaskID = std::move(task);
  return llm::NewError(std::move(e));
}

base::Error backendError(int status, std::string result, std::string detail = "") {
  return base::Error(std::make_shared<const backendapi::Error>(
      status, BusinessErrorData{123, std::move(result), "remote msg", "remote hint", std::move(detail)}));
}

// opError is a dial failure as a socket layer reports it: an operation wrapping an errno.
class opError : public base::NetError {
 public:
  opError(std::string op, base::Error err, bool timeout = false)
      : op_(std::move(op)), err_(std::move(err)), timeout_(timeout) {}
  std::string Text() const override { return op_ + ": " + err_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  bool Timeout() const override { return timeout_; }

 private:
  std::string op_;
  base::Error err_;
  bool timeout_;
};

base::Error opErr(std::string op, base::Error err, bool timeout = false) {
  return base::Error(std::make_shared<const opError>(std::move(op), std::move(err), timeout));
}

// throwingError breaks every inspection of the chain below it.
class throwingError : public base::ErrorValue {
 public:
  std::string Text() const override { return "broken"; }
  std::vector<base::Error> Unwrap() const override { throw std::runtime_error("unwrap"); }
  bool Is(const base::Error&) const override { throw std::runtime_error("is"); }
};

struct Outcome {
  int code;
  std::string result;
  std::string detail;
};

Outcome outcomeOf(const base::Error& err) {
  const RPCError rpc = NewRPCError(RPCErrorSpecFor(err));
  BusinessErrorData data;
  EXPECT_OK(DecodeData(&rpc, data));
  return {rpc.Code, data.Result, data.Detail};
}

TEST(RPCErrorSpecFor, EachStep) {
  struct Case {
    const char* what;
    base::Error err;
    Outcome want;
  };
  const Case cases[] = {
      // 1: no error.
      {"no error", base::Error{}, {-32603, "Unavailable", ""}},
      // 2: oversized responses, before anything else in the chain.
      {"too large",
       base::Errorf("read body: %w", backendapi::ErrResponseTooLarge),
       {-32600, "ResponseTooLarge", ""}},
      {"too large beats model error",
       base::Join(llmError("RateLimiter", 429),
                  base::Errorf("%w (limit 10 bytes)", backendapi::ErrResponseTooLarge)),
       {-32600, "ResponseTooLarge", ""}},
      // 3: model errors pass through with the status of the call.
      {"model catalog code, no status", llmError("RateLimiter", 0), {-32603, "RateLimiter", ""}},
      {"model catalog code, 429",
       base::Errorf("chat: %w", llmError("AuditFailed", 429)),
       {-32001, "AuditFailed", ""}},
      {"model context limit",
       llmError("ModelParamsError", 400, "exceeds maximum context length limit of 128k"),
       {-32600, "PromptTokenExceedLimit", ""}},
      {"model error with inner error",
       llmError("ModelParamsError", 400, "maximum context length limit", base::New("inner")),
       {-32600, "Unavailable", ""}},
      {"model unknown code", llmError("Weird", 502), {-32603, "Unavailable", ""}},
      {"model rate limit 503", llmError("ModelLimitError", 503), {-32001, "RateLimiter", ""}},
      {"user endpoint error",
       llmError("OpenAIError", 429, R"({"error":{"code":400,"message":"bad"}})"),
       {-32001, "ExternalModelError", R"({"message":"bad","code":"400"})"}},
      {"model error beats coded error",
       base::Join(errs::New(errs::Code::InvalidArgument, "x"), llmError("AIError", 400)),
       {-32600, "AIError", ""}},
      // 4: the first coded error is an invalid argument.
      {"coded invalid argument",
       base::Errorf("tool: %w", errs::New(errs::Code::InvalidArgument, "bad")),
       {-32600, "InvalidArgument", ""}},
      {"invalid argument beats backend error",
       base::Join(backendError(404, "SessionNotExisted"), errs::New(errs::Code::InvalidArgument, "bad")),
       {-32600, "InvalidArgument", ""}},
      {"only the first coded error counts",
       errs::Wrap(errs::Code::OperationFailed, "op", errs::New(errs::Code::InvalidArgument, "bad")),
       {-32603, "Unavailable", ""}},
      // 5: backend errors are remapped onto the local entry.
      {"backend error",
       base::Errorf("list: %w", backendError(404, " SessionNotExisted ", R"({"id":"s1"})")),
       {-32600, "SessionNotExisted", R"({"id":"s1"})"}},
      {"backend error 429", backendError(429, "MemoryPageNotFound"), {-32001, "MemoryPageNotFound", ""}},
      {"backend error outside the catalog", backendError(404, "RemoteOnly"), {-32603, "Unavailable", ""}},
      {"backend error with a broken detail",
       backendError(404, "SessionNotExisted", "{"),
       {-32603, "Unavailable", ""}},
      // 6: HTTP status errors use the code of the status itself.
      {"status 503", backendapi::NewHTTPStatusError(503), {-32001, "InternalError", ""}},
      {"status 401",
       base::Errorf("x: %w", backendapi::NewHTTPStatusError(401)),
       {-32600, "UserUnauthorized", ""}},
      {"status 403", backendapi::NewHTTPStatusError(403), {-32600, "PermissionDenied", ""}},
      {"status 404", backendapi::NewHTTPStatusError(404), {-32600, "Unavailable", ""}},
      {"status 429", backendapi::NewHTTPStatusError(429), {-32001, "RateLimiter", ""}},
      {"status 500", backendapi::NewHTTPStatusError(500), {-32603, "InternalError", ""}},
      {"status beats network",
       base::Join(backendapi::NewHTTPStatusError(401), base::Errno(ECONNREFUSED)),
       {-32600, "UserUnauthorized", ""}},
      // 7: network failures.
      {"refused inside a request error",
       NewURLError("Post", "http://127.0.0.1:1/x", opErr("dial tcp", base::Errno(ECONNREFUSED))),
       {-32603, "NetworkConnectionRefused", ""}},
      {"deadline", base::Errorf("call: %w", base::DeadlineExceeded), {-32603, "NetworkTimeout", ""}},
      {"network beats coded error",
       base::Join(errs::New(errs::Code::MaxGenerationExceeded, "m"), base::Errno(ECONNRESET)),
       {-32603, "NetworkConnectionReset", ""}},
      // 8: other coded errors.
      {"coded turn limit",
       errs::New(errs::Code::MaxGenerationExceeded, "limit"),
       {-32600, "MaxGenerationExceeded", ""}},
      {"coded compaction", errs::New(errs::Code::CompactFailed, "c"), {-32600, "CompactFailed", ""}},
      {"coded compaction message",
       errs::New(errs::Code::OperationFailed, "对话内容过长，处理时遇到问题，请重新发送"),
       {-32600, "CompactFailed", ""}},
      {"coded other", errs::New(errs::Code::Timeout, "t"), {-32603, "Unavailable", ""}},
      // 9: the agent loop's turn limit.
      {"turn limit",
       base::Errorf("run: %w", rer_over::ollmagent::agents::ErrMaxGenerationExceed),
       {-32600, "MaxGenerationExceeded", ""}},
      // 10: anything else.
      {"plain", base::New("something"), {-32603, "Unavailable", ""}},
      {"cancelled", base::Errorf("run: %w", base::Canceled), {-32603, "Unavailable", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome got = outcomeOf(c.err);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.result, c.want.result);
    EXPECT_EQ(got.detail, c.want.detail);
  }
}

TEST(RPCErrorSpecFor, RemappedBackendDataIsLocal) {
  const RPCError rpc = rpcErrorFor(backendError(404, " SessionNotExisted ", R"({"id":"s1"})"));
  EXPECT_EQ(
      rpc,
      (RPCError{
          -32600, "会话不存在",
          R"({"v7code":400433001,"result":"SessionNotExisted","msg":"SessionNotExisted（40002）","hint":"会话不存在","detail":{"id":"s1"}})"}));
  // Catalog answers carry a name and no data; answers built from a chain carry data and no name.
  EXPECT_EQ(RPCErrorSpecFor(base::New("x")), (RPCErrorSpec{-32603, "Unavailable", std::nullopt}));
  EXPECT_EQ(RPCErrorSpecFor(backendapi::NewHTTPStatusError(503)),
            (RPCErrorSpec{-32001, "", NewBusinessErrorData("InternalError")}));
}

TEST(RPCErrorSpecFor, ThrowingInspectionCountsAsAbsent) {
  const base::Error broken(std::make_shared<const throwingError>());
  EXPECT_EQ(outcomeOf(broken).result, "Unavailable");
  EXPECT_EQ(outcomeOf(base::Errorf("x: %w", broken)).result, "Unavailable");
  // Found before the broken member is reached: the model error still classifies.
  EXPECT_EQ(outcomeOf(base::Join(llmError("AIError", 400), broken)).result, "AIError");
  EXPECT_EQ(classifyNetworkError(base::Join(base::Errno(ECONNREFUSED), broken)), "NetworkConnectionRefused");
  EXPECT_EQ(classifyNetworkError(base::Join(broken, base::Errno(ECONNREFUSED))), std::nullopt);
}

TEST(BusinessErrorDataFor, DataOfTheClassifiedError) {
  EXPECT_EQ(BusinessErrorDataFor(base::Error{}), NewBusinessErrorData("Unavailable"));
  EXPECT_EQ(BusinessErrorDataFor(backendapi::NewHTTPStatusError(503)), NewBusinessErrorData("InternalError"));
  BusinessErrorData want = NewBusinessErrorData("ExternalModelError");
  want.Detail = R"({"message":"quota","code":"insufficient_quota","type":"billing"})";
  EXPECT_EQ(BusinessErrorDataFor(
                llmError("AnthropicError", 402,
                         R"({"error":{"code":"insufficient_quota","message":"quota","type":"billing"}})")),
            want);
}

// A key or permission a custom model's endpoint refused is told as such, naming the model, in
// place of the advice to try again later; the endpoint's own words stay the detail.
TEST(BusinessErrorDataFor, ARefusedKeyOrPermissionNamesTheModel) {
  const std::string body = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
  auto refused = [&](llm::Refusal what) {
    llm::Error e;
    e.Code = "OpenAIError";
    e.Message = body;
    return base::Errorf("model call: %w", llm::NewRefusalError(std::move(e), what, "resp-m"));
  };
  const BusinessErrorData key = BusinessErrorDataFor(refused(llm::Refusal::Key));
  EXPECT_EQ(key.Result, "ExternalModelError");
  EXPECT_EQ(key.Hint, "自定义模型 resp-m 的 API Key 被拒绝，请检查该模型配置的 API Key");
  EXPECT_EQ(key.Detail, R"({"message":"Incorrect API key provided","code":"invalid_api_key","type":"invalid_request_error"})");
  EXPECT_EQ(BusinessErrorMessage(key), key.Hint) << "what the run's error event says";
  EXPECT_EQ(BusinessErrorDataFor(refused(llm::Refusal::Permission)).Hint,
            "自定义模型 resp-m 的访问权限被拒绝，请确认所配置的 API Key 有权使用该模型");
  // A request refused as invalid keeps the catalog's words.
  EXPECT_EQ(BusinessErrorDataFor(refused(llm::Refusal::Request)).Hint, NewBusinessErrorData("ExternalModelError").Hint);
}

TEST(ClassifyNetworkError, Kinds) {
  auto pathErr = [](int code) { return base::PathErr("read", "tcp 127.0.0.1:80", code); };
  struct Case {
    const char* what;
    base::Error err;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"none", base::Error{}, std::nullopt},
      {"plain", base::New("x"), std::nullopt},
      {"file errno", base::PathErr("open", "/x", ENOENT), std::nullopt},
      {"cancelled", base::Canceled, std::nullopt},
      {"cancelled hides refusal", base::Join(base::Canceled, base::Errno(ECONNREFUSED)), std::nullopt},
      {"context deadline", base::DeadlineExceeded, "NetworkTimeout"},
      {"io deadline", opErr("read tcp", ErrDeadlineExceeded), "NetworkTimeout"},
      {"ETIMEDOUT", pathErr(ETIMEDOUT), "NetworkTimeout"},
      {"dns", NewURLError("Get", "http://x.invalid", NewDNSError("no such host", "x.invalid")),
       "NetworkDNSError"},
      {"dns beats refusal", base::Join(base::Errno(ECONNREFUSED), NewDNSError("no such host", "h")),
       "NetworkDNSError"},
      {"ECONNREFUSED", pathErr(ECONNREFUSED), "NetworkConnectionRefused"},
      {"ENETUNREACH", pathErr(ENETUNREACH), "NetworkUnreachable"},
      {"EHOSTUNREACH", pathErr(EHOSTUNREACH), "NetworkUnreachable"},
      {"ENETDOWN", pathErr(ENETDOWN), "NetworkUnreachable"},
      {"EHOSTDOWN", pathErr(EHOSTDOWN), "NetworkUnreachable"},
      {"tls verification", NewTLSError(TLSErrorKind::CertificateVerification, "tls: failed to verify"),
       "NetworkTLSError"},
      {"tls record header", NewTLSError(TLSErrorKind::RecordHeader, "tls: first record"), "NetworkTLSError"},
      {"x509 authority", NewTLSError(TLSErrorKind::UnknownAuthority, "x509: unknown authority"),
       "NetworkTLSError"},
      {"x509 host", NewTLSError(TLSErrorKind::HostnameMismatch, "x509: host"), "NetworkTLSError"},
      {"x509 invalid", NewTLSError(TLSErrorKind::CertificateInvalid, "x509: expired"), "NetworkTLSError"},
      {"tls beats reset", base::Join(base::Errno(ECONNRESET), NewTLSError(TLSErrorKind::RecordHeader, "t")),
       "NetworkTLSError"},
      {"ECONNRESET", pathErr(ECONNRESET), "NetworkConnectionReset"},
      {"ENETRESET", pathErr(ENETRESET), "NetworkConnectionReset"},
      {"ECONNABORTED", pathErr(ECONNABORTED), "NetworkConnectionClosed"},
      {"EPIPE", pathErr(EPIPE), "NetworkConnectionClosed"},
      {"closed connection", opErr("write tcp", ErrNetClosed), "NetworkConnectionClosed"},
      {"end of input", base::Errorf("read: %w", base::ErrEOF), "NetworkConnectionClosed"},
      {"unexpected end of input", base::ErrUnexpectedEOF, "NetworkConnectionClosed"},
      {"self-reported time-out", opErr("dial tcp", base::New("slow"), true), "NetworkTimeout"},
      {"request error with time-out cause",
       NewURLError("Get", "http://h", opErr("dial", base::New("slow"), true)), "NetworkTimeout"},
      {"request error", NewURLError("Get", "http://h", base::New("proxy refused")), "NetworkError"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyNetworkError(c.err), c.want) << c.what;
}

// loopbackSocket binds a TCP socket to a free port of 127.0.0.1; addr receives the address.
int loopbackSocket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return fd;
}

std::string loopbackTarget(const sockaddr_in& addr) {
  return base::Sprintf("127.0.0.1:%d", static_cast<int>(ntohs(addr.sin_port)));
}

TEST(ClassifyNetworkError, RealRefusedLoopbackConnection) {
  // Take a free port, let it go, then dial it: nothing listens there any more.
  sockaddr_in addr;
  ::close(loopbackSocket(addr));

  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int saved = errno;
  ::close(s);
  ASSERT_EQ(rc, -1);
  ASSERT_EQ(saved, ECONNREFUSED);

  const std::string target = loopbackTarget(addr);
  const base::Error dial = opErr("dial tcp " + target, base::Errno(saved));
  EXPECT_EQ(classifyNetworkError(dial), "NetworkConnectionRefused");
  const base::Error request = NewURLError("Post", "http://" + target + "/v1", dial);
  EXPECT_EQ(request.Text(), "Post \"http://" + target + "/v1\": dial tcp " + target + ": connection refused");
  EXPECT_EQ(outcomeOf(base::Errorf("sync: %w", request)).result, "NetworkConnectionRefused");
  EXPECT_EQ(outcomeOf(request).code, -32603);
}

// What the HTTP client itself returns is recognised: its failures are the network error values the
// classification looks for.
TEST(ClassifyNetworkError, HTTPClientRefusedConnection) {
  sockaddr_in addr;
  ::close(loopbackSocket(addr));
  const std::string url = "http://" + loopbackTarget(addr) + "/v1";

  auto resp = rer_over::pkg::httpclient::NewClient()->Get(base::Context::Background(), url);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(base::As<URLError>(resp.error()), nullptr) << resp.error().Text();
  EXPECT_EQ(classifyNetworkError(resp.error()), "NetworkConnectionRefused") << resp.error().Text();
  EXPECT_EQ(outcomeOf(base::Errorf("sync: %w", resp.error())).result, "NetworkConnectionRefused");
}

TEST(ClassifyNetworkError, HTTPClientTimeOutAgainstAServerThatNeverAnswers) {
  // The kernel completes the connection on the listening socket; nobody ever reads the request.
  sockaddr_in addr;
  const int listener = loopbackSocket(addr);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string url = "http://" + loopbackTarget(addr) + "/v1";

  auto client = rer_over::pkg::httpclient::NewClient();
  client->Timeout = std::chrono::milliseconds(200);
  auto resp = client->Get(base::Context::Background(), url);
  ::close(listener);
  ASSERT_FALSE(resp.has_value());
  const auto* request = base::As<URLError>(resp.error());
  ASSERT_NE(request, nullptr) << resp.error().Text();
  EXPECT_TRUE(request->Timeout()) << resp.error().Text();
  EXPECT_EQ(classifyNetworkError(resp.error()), "NetworkTimeout") << resp.error().Text();
  EXPECT_EQ(outcomeOf(resp.error()).result, "NetworkTimeout");
}

TEST(NetworkErrorSpec, KindsAndUnknown) {
  auto got = networkErrorSpec("NetworkTLSError");
  EXPECT_EQ(got, (RPCErrorSpec{-32603, "", NewBusinessErrorData("NetworkTLSError")}));
  EXPECT_EQ(networkErrorSpec("NetworkQuantum"), (RPCErrorSpec{-32603, "Unavailable", std::nullopt}));
}

TEST(ClassifyDirectLLMError, Table) {
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"OpenAIError", "AnthropicError", "OpenRouterError"}, "ExternalModelError"},
      {{"NetworkError.External"}, "NetworkError"},
      {{"NetworkTimeout.External"}, "NetworkTimeout"},
      {{"ToolNotFound", "ToolInvalidArgument", "InvalidRequestParameter", "InvalidRequestParameter.Invalid",
        "InvalidRequestParameter.Required"},
       "InvalidArgument"},
      {{"ModelAuthFailed", "ModelInnerError", "ModelUnknownError", "ModelAuthParseError",
        "ModelGetAuthInfoError", "ModelParamsError"},
       "AIError"},
      {{"OverPromptLengthError"}, "PromptTokenExceedLimit"},
      {{"ModelLimitError", "RateLimited.User", "RateLimited.TokenId", "GateWayLimitError"}, "RateLimiter"},
      {{"DataProcessError", "SseDataProcessError", "Privilege.ServerFailed"}, "InternalError"},
      {{"AuditHandlerError", "AuditConfigInvalid", "AuditError.LlmNoPass", "AuditError.LlmInputNoPass",
        "AuditError.LlmOutputNoPass", "AuditError.NoPassUseAnswer", "AuditError.InputCheckTimeout",
        "AuditError.OutputCheckTimeout", "AuditError.InternalInputNoPass", "AuditError.InternalOutputNoPass",
        "AuditError.ExternalInputAndOutputNoPass"},
       "AuditFailed"},
      {{"Privilege.Baned", "Privilege.AuditBan", "Privilege.AIFuncBan", "Privilege.CheckFailed",
        "Privilege.InnerTestBan", "Privilege.ProductError", "Privilege.IntentionError",
        "Privilege.AuditBanForever", "Privilege.AIFuncBanForever", "Privilege.UserNotAvailable",
        "Privilege.InnerTestOverLimit", "Privilege.InnerTestBanForever"},
       "PrivilegeInsufficient"},
      {{"Forbidden.AuthorizationFailure"}, "PermissionDenied"},
      {{"ImageError.AllModelError"}, "GenImageFailed"},
      {{"Privilege.Banned", "openaierror", "OpenAIError ", "", "GatewayError", "RateLimited.queueTimeout"},
       "Unavailable"},
  };
  for (const auto& [codes, want] : rows) {
    for (const auto& code : codes) {
      llm::Error e;
      e.Code = code;
      EXPECT_EQ(classifyDirectLLMError(&e), want) << code;
    }
  }
  llm::Error params;
  params.Code = "ModelParamsError";
  params.TaskID = "task-deepseek-reasoner-1";
  EXPECT_EQ(classifyDirectLLMError(&params), "PromptTokenExceedLimit");
  params.InnerErr = base::New("inner");
  EXPECT_EQ(classifyDirectLLMError(&params), "Unavailable");
  EXPECT_EQ(classifyDirectLLMError(nullptr), "Unavailable");
}

TEST(ExtractExternalModelErrorDetail, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"code":400,"message":"bad"}})", R"({"message":"bad","code":"400"})"},
      {R"({"error":{"code":"invalid_api_key","message":"m","type":"auth"}})",
       R"({"message":"m","code":"invalid_api_key","type":"auth"})"},
      {R"({"error":{"type":"t","message":"m","code":  { "a" : 1 } }})",
       R"({"message":"m","code":"{ \"a\" : 1 }","type":"t"})"},
      {R"({"error":{"message":"<b> & c"}})", R"({"message":"\u003cb\u003e \u0026 c"})"},
      {R"({"error":{"code":null,"message":null}})", "{}"},
      {R"({"error":{"message":"overloaded","type":"server_error","param":null,"code":null}})",
       R"({"message":"overloaded","type":"server_error"})"},
      {"upstream exploded", R"({"message":"upstream exploded"})"},
      {"", "{}"},
      {"{}", "{}"},
      {"null", "{}"},
      {R"({"error":null,"other":1})", "{}"},
      {R"({"error":"boom"})", R"({"message":"{\"error\":\"boom\"}"})"},
      {R"({"error":{"message":5}})", R"({"message":"{\"error\":{\"message\":5}}"})"},
      {"[1]", R"({"message":"[1]"})"},
      {R"({"error":{"code":1,"message":"m"})", R"({"message":"{\"error\":{\"code\":1,\"message\":\"m\"}"})"},
  };
  for (const auto& [message, want] : cases)
    EXPECT_EQ(extractExternalModelErrorDetail(message), want) << message;
}

TEST(AguiIdentityFor, Codes) {
  const std::string compact = "对话内容过长，处理时遇到问题，请重新发送";
  struct Case {
    errs::Code code;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {errs::Code::MaxGenerationExceeded, "", "MaxGenerationExceeded"},
      {errs::Code::CompactFailed, "anything", "CompactFailed"},
      {errs::Code::OperationFailed, compact, "CompactFailed"},
      {errs::Code::OperationFailed, compact + "。", "Unavailable"},
      {errs::Code::OperationFailed, "", "Unavailable"},
      {errs::Code::InvalidArgument, compact, "Unavailable"},
      {errs::Code::Unknown, "", "Unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aguiIdentityFor(errs::Error(c.code, c.message)), c.want) << static_cast<int>(c.code);
  }
}

}  // namespace
}  // namespace quillo::internal::errors

namespace quillo::internal::errors {
namespace {

// A fault of this machine's disk or descriptors is told as such, with the catalog's own hint and
// the system's words without paths, never as the network's.
TEST(RPCErrorSpecFor, LocalFaultsHaveTheirOwnHint) {
  const base::Error full =
      base::Errorf("append rollout: %w", base::PathErr("write", "/home/u/s/rollout.jsonl", ENOSPC));
  struct Case {
    base::Error err;
    std::string name, message;
  } cases[] = {
      {HistoryNotWritten(full), "StorageWriteFailed",
       "the history could not be written: no space left on device"},
      {full, "StorageWriteFailed", "no space left on device"},
      {base::PathErr("open", "/data/s/meta.json", EROFS), "StorageWriteFailed", "read-only file system"},
      {base::PathErr("write", "/data/s/rollout.jsonl", EDQUOT), "StorageWriteFailed", "disk quota exceeded"},
      {HistoryNotWritten(base::New("session persistence is unavailable")), "StorageWriteFailed",
       "the history could not be written: session persistence is unavailable"},
      {base::Errorf("spawn: %w", base::PathErr("pipe", "", EMFILE)), "TooManyOpenFiles",
       "too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    RPCErrorSpec spec = RPCErrorSpecFor(c.err);
    EXPECT_EQ(spec.Code, CodeInternalError);
    ASSERT_TRUE(spec.Data.has_value());
    EXPECT_EQ(spec.Data->Result, c.name);
    EXPECT_EQ(spec.Data->Hint, LookupServerError(c.name)->Hint);
    EXPECT_NE(spec.Data->Hint, LookupServerError("NetworkError")->Hint);
    EXPECT_EQ(spec.Data->Detail, R"({"message":")" + c.message + R"("})");
    EXPECT_EQ(spec.Data->Detail.find("/home"), std::string::npos);
  }
  // Wrapping twice keeps the first words; no error stays none.
  EXPECT_EQ(HistoryNotWritten(HistoryNotWritten(full)).Text(),
            "the history could not be written: no space left on device");
  EXPECT_TRUE(base::Is(HistoryNotWritten(full), ErrHistoryNotWritten));
  EXPECT_TRUE(base::Is(HistoryNotWritten(full), base::Errno(ENOSPC)));
  EXPECT_FALSE(HistoryNotWritten(base::Error()));
}

// What a method met while it read or wrote the client's files is told by its cause: the disk's
// faults (a folder the server may not write among them) and the descriptors in the system's words
// without paths, what the catalog knows as it classifies it, and anything else as a local
// operation that failed, in its own words: never with the network's hint, never as bad parameters.
TEST(MethodFailureSpec, TellsEachFailureByItsCause) {
  const std::string path = "/home/u/.quillo/.config-1.json";
  struct Case {
    base::Error err;
    int code;
    std::string name, message;
  } cases[] = {
      {base::Errorf("write config: %w", base::PathErr("write", path, ENOSPC)), CodeInternalError,
       "StorageWriteFailed", "no space left on device"},
      {base::Errorf("sync config: %w", base::PathErr("sync", path, EIO)), CodeInternalError, "StorageWriteFailed",
       "input/output error"},
      {base::Errorf("create config temp file: %w", base::PathErr("open", path, EACCES)), CodeInternalError,
       "StorageWriteFailed", "permission denied"},
      {base::Errorf("create config temp file: %w", base::PathErr("open", path, EMFILE)), CodeInternalError,
       "TooManyOpenFiles", "too many open files"},
      {base::New("decode config: unexpected end of input"), CodeInternalError, "LocalOperationFailed",
       "decode config: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    const RPCErrorSpec spec = MethodFailureSpec(c.err);
    EXPECT_EQ(spec.Code, c.code);
    ASSERT_TRUE(spec.Data.has_value());
    EXPECT_EQ(spec.Data->Result, c.name);
    EXPECT_EQ(spec.Data->Hint, LookupServerError(c.name)->Hint);
    EXPECT_NE(spec.Data->Hint, LookupServerError("NetworkError")->Hint);
    EXPECT_NE(spec.Data->Hint, LookupServerError("InvalidArgument")->Hint);
    EXPECT_EQ(spec.Data->Detail, R"({"message":")" + c.message + R"("})");
  }
  // Only the machine's faults are local ones; what the catalog knows keeps its own answer.
  EXPECT_FALSE(LocalFaultSpec(base::New("decode config: unexpected end of input")).has_value());
  EXPECT_FALSE(LocalFaultSpec(base::Errorf("dial: %w", base::Errno(EACCES))).has_value())
      << "a refused permission that is no file's";
  EXPECT_EQ(MethodFailureSpec(base::Errorf("dial: %w", base::Errno(ECONNREFUSED))).Data->Result,
            "NetworkConnectionRefused");
  EXPECT_EQ(MethodFailureSpec(base::Wrap("session is in use by another server", {ErrSessionInUse})).Data->Result,
            "SessionIsRunning");
}

// A run the runs' queue has no room for is told as too many runs at once (try again later), not as
// the network or a failure of the server.
TEST(RPCErrorSpecFor, ARunTheQueueCannotHoldIsToldAsTooManyRuns) {
  const base::Error err = base::Errorf("agent run: %w",
                                       base::Errorf("start run: 4096 runs wait for a slot already: %w",
                                                    ErrTooManyRunsWaiting));
  RPCErrorSpec spec = RPCErrorSpecFor(err);
  EXPECT_EQ(spec.Code, CodeRateLimited);
  EXPECT_EQ(spec.Name, "TooManyRunsWaiting");
  const BusinessErrorData data = BusinessErrorDataFor(err);
  EXPECT_EQ(data.Result, "TooManyRunsWaiting");
  EXPECT_EQ(data.Hint, "同时等待开始的对话过多，请稍后重试");
}

// A session another server holds is told as a session busy elsewhere, naming the holder, also when
// the store's answer reaches the client wrapped (and whatever wait ended with it).
TEST(RPCErrorSpecFor, ASessionInUseNamesItsHolder) {
  const base::Error inUse = base::Wrap("session is in use by another server (pid 42 (quillo))",
                                       {ErrSessionInUse, base::DeadlineExceeded});
  for (const base::Error& err : {inUse, base::Errorf("read event page: %w", inUse)}) {
    SCOPED_TRACE(err.Text());
    RPCErrorSpec spec = RPCErrorSpecFor(err);
    ASSERT_TRUE(spec.Data.has_value());
    EXPECT_EQ(spec.Data->Result, "SessionIsRunning");
    EXPECT_EQ(spec.Code, CodeInvalidRequest);
    EXPECT_EQ(spec.Data->Detail, R"j({"message":"session is in use by another server (pid 42 (quillo))"})j");
  }
}

}  // namespace
}  // namespace quillo::internal::errors
