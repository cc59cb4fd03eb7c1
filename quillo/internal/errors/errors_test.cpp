#include "quillo/internal/errors/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "testsupport/ok.h"

namespace quillo::internal::errors {
namespace {

TEST(NewBusinessErrorData, FromTheCatalog) {
  EXPECT_EQ(NewBusinessErrorData("SignFail"),
            (BusinessErrorData{403433002, "SignFail", "SignFail（40302）", "", ""}));
  EXPECT_EQ(NewBusinessErrorData("NetworkTimeout"),
            (BusinessErrorData{500433024, "NetworkTimeout", "NetworkTimeout（50031）",
                               "网络异常，请检查网络后重试", ""}));
  // An unknown name reads as "Unavailable", not as itself.
  const BusinessErrorData unavailable{500000001, "Unavailable", "Unavailable（50002）",
                                      "网络异常，请检查网络后重试", ""};
  EXPECT_EQ(NewBusinessErrorData("NoSuchEntry"), unavailable);
  EXPECT_EQ(NewBusinessErrorData(""), unavailable);
}

TEST(RPCCodes, NormalisationAndNames) {
  const int accepted[] = {-32700, -32603, -32602, -32601, -32600, -32041, -32001};
  for (int code : accepted) EXPECT_EQ(normalizeRPCErrorCode(code), code);
  for (int code : {0, -32000, -32002, -32099, -32604, 200, 1}) {
    EXPECT_EQ(normalizeRPCErrorCode(code), -32603) << code;
  }

  const std::pair<int, int> statuses[] = {{429, -32001}, {503, -32001}, {400, -32600}, {404, -32600},
                                          {0, -32600},   {499, -32600}, {500, -32603}, {502, -32603},
                                          {504, -32603}, {600, -32603}};
  for (auto [status, code] : statuses) EXPECT_EQ(rpcCodeForBusinessHTTPStatus(status), code) << status;

  struct Case {
    int code;
    RPCErrorSpec want;
  };
  const Case cases[] = {
      {-32700, {-32700, "JsonSyntaxError", std::nullopt}},
      {-32602, {-32602, "InvalidArgument", std::nullopt}},
      {-32600, {-32600, "InvalidArgument", std::nullopt}},
      {-32601, {-32601, "NoImpl", std::nullopt}},
      {-32041, {-32041, "UserUnauthorized", std::nullopt}},
      {-32001, {-32001, "RateLimiter", std::nullopt}},
      {-32603, {-32603, "InternalError", std::nullopt}},
      {-32000, {-32603, "InternalError", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewRPCErrorSpec(c.code), c.want) << c.code;

  EXPECT_EQ(NewBusinessErrorSpec(-32600, "SessionIsRunning"),
            (RPCErrorSpec{-32600, "SessionIsRunning", std::nullopt}));
  EXPECT_EQ(NewBusinessErrorSpec(-32000, "SessionIsRunning"), fallbackRPCErrorSpec());
  EXPECT_EQ(serverRPCErrorSpec("RateLimiter"), (RPCErrorSpec{-32001, "RateLimiter", std::nullopt}));
  EXPECT_EQ(serverRPCErrorSpec("SessionNotExisted"),
            (RPCErrorSpec{-32600, "SessionNotExisted", std::nullopt}));
  EXPECT_EQ(serverRPCErrorSpec("nope"), (RPCErrorSpec{-32603, "Unavailable", std::nullopt}));
}

TEST(NewRPCError, WireForms) {
  const std::string internal =
      R"({"v7code":500000004,"result":"InternalError","msg":"InternalError（50001）","hint":"网络异常，请检查网络后重试"})";
  struct Case {
    const char* what;
    RPCError got;
    RPCError want;
  };
  BusinessErrorData zero_code = NewBusinessErrorData("SessionNotExisted");
  zero_code.V7Code = 0;
  BusinessErrorData bad_detail = NewBusinessErrorData("SessionNotExisted");
  bad_detail.Detail = R"({"a":)";
  BusinessErrorData with_detail = NewBusinessErrorData("SessionNotExisted");
  with_detail.Detail = R"({"session_id": "s<1>"})";
  BusinessErrorData blank_hint{7, " R ", " m ", "  ", ""};
  const Case cases[] = {
      {"named entry",
       NewRPCError(-32001, "RateLimiter", nullptr),
       {-32001, "服务异常",
        R"({"v7code":400000001,"result":"RateLimiter","msg":"RateLimiter（42901）","hint":"服务异常"})"}},
      {"entry without hint",
       NewRPCError(-32600, "SignFail", std::nullopt),
       {-32600, "SignFail（40302）",
        R"({"v7code":403433002,"result":"SignFail","msg":"SignFail（40302）"})"}},
      {"unaccepted code",
       NewRPCError(-32000, "Timeout", nullptr),
       {-32603, "网络异常，请检查网络后重试", internal}},
      {"unknown name",
       NewRPCError(-32600, "NoSuchEntry", nullptr),
       {-32603, "网络异常，请检查网络后重试", internal}},
      {"zero v7code", NewRPCError(-32600, "", &zero_code), {-32603, "网络异常，请检查网络后重试", internal}},
      {"bad detail", NewRPCError(-32600, "", bad_detail), {-32603, "网络异常，请检查网络后重试", internal}},
      {"data with unaccepted code",
       NewRPCError(-1, "", with_detail),
       {-32603, "网络异常，请检查网络后重试", internal}},
      {"data with detail",
       NewRPCError(-32600, "ignored", with_detail),
       {-32600, "会话不存在",
        R"({"v7code":400433001,"result":"SessionNotExisted","msg":"SessionNotExisted（40002）","hint":"会话不存在","detail":{"session_id":"s\u003c1\u003e"}})"}},
      {"blank hint",
       NewRPCError(-32603, "", blank_hint),
       {-32603, "m", R"({"v7code":7,"result":" R ","msg":" m ","hint":"  "})"}},
      {"from an error answer",
       NewRPCError(RPCErrorSpec{-32601, "NoImpl", std::nullopt}),
       {-32601, "NoImpl（40303）", R"({"v7code":403433003,"result":"NoImpl","msg":"NoImpl（40303）"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(RPCError, TextAndJSON) {
  const RPCError e{-32001, "服务异常", R"({"v7code":1,"result":"R","msg":"m"})"};
  EXPECT_EQ(e.Text(), "rpc error -32001: 服务异常");
  EXPECT_EQ(AsError(e).Text(), "rpc error -32001: 服务异常");
  EXPECT_EQ(base::As<RPCErrorValue>(AsError(e))->Get(), e);
  EXPECT_EQ(e.MarshalJSON(),
            R"({"code":-32001,"message":"服务异常","data":{"v7code":1,"result":"R","msg":"m"}})");
  EXPECT_EQ((RPCError{-32601, "a<b", ""}).MarshalJSON(), R"({"code":-32601,"message":"a\u003cb"})");

  auto back =
      UnmarshalRPCError(R"({"code":-32001,"message":"服务异常","data":{"v7code":1,"result":"R","msg":"m"}})");
  ASSERT_OK(back);
  EXPECT_EQ(*back, e);
  for (const char* bad : {"[1]", "{", R"({"code":"x"})", R"({"code":1.5})", R"({"message":1})"}) {
    EXPECT_FALSE(UnmarshalRPCError(bad).has_value()) << bad;
  }
}

TEST(BusinessErrorData, ValidityAndMessage) {
  struct Case {
    BusinessErrorData data;
    bool valid;
    std::string message;
  };
  const Case cases[] = {
      {{1, "R", "m", "h", ""}, true, "h"},     {{1, "R", "m", "", R"({"a":[1]})"}, true, "m"},
      {{1, "R", " m ", " \t", ""}, true, "m"}, {{-5, " R ", "m", "", "null"}, true, "m"},
      {{0, "R", "m", "h", ""}, false, "h"},    {{1, "  ", "m", "", ""}, false, "m"},
      {{1, "R", "\n", "", ""}, false, "R"},    {{1, "R", "m", "", "{"}, false, "m"},
      {{1, "R", "m", "", "1 2"}, false, "m"},  {{0, " ", " ", " ", ""}, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidBusinessErrorData(c.data), c.valid) << c.data.MarshalJSON();
    EXPECT_EQ(BusinessErrorMessage(c.data), c.message) << c.data.MarshalJSON();
  }
}

TEST(DecodeData, ErrorsAndSuccess) {
  BusinessErrorData data;
  EXPECT_EQ(DecodeData(nullptr, data).Text(), "rpc error: no data to decode");
  const RPCError empty{-32603, "x", ""};
  EXPECT_EQ(DecodeData(&empty, data).Text(), "rpc error: no data to decode");

  const RPCError broken{-32603, "x", "{\"v7code\":"};
  auto err = DecodeData(&broken, data);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "decode rpc error data: unexpected end of JSON input");
  EXPECT_NE(base::As<base::json::SyntaxError>(err), nullptr);

  nlohmann::json doc;
  EXPECT_EQ(DecodeData(&broken, doc).Text(), "decode rpc error data: unexpected end of JSON input");

  const RPCError good = NewRPCError(-32600, "SessionNotExisted", nullptr);
  ASSERT_OK(DecodeData(&good, data));
  EXPECT_EQ(data, NewBusinessErrorData("SessionNotExisted"));
  ASSERT_OK(DecodeData(&good, doc));
  EXPECT_EQ(doc["v7code"], 400433001);
}

TEST(RPCErrorName, LabelsResponses) {
  struct Case {
    const char* what;
    std::optional<RPCError> e;
    std::string want;
  };
  const Case cases[] = {
      {"none", std::nullopt, "none"},
      {"catalog data", NewRPCError(-32600, "SessionNotExisted", nullptr), "SessionNotExisted"},
      {"data outside the catalog", RPCError{-32600, "m", R"({"v7code":1,"result":"Other","msg":"m"})"},
       "InvalidArgument"},
      {"padded result", RPCError{-32001, "m", R"({"v7code":1,"result":" Timeout","msg":"m"})"},
       "RateLimiter"},
      {"undecodable data", RPCError{-32602, "m", "[]"}, "InvalidArgument"},
      {"parse error", RPCError{-32700, "m", ""}, "JsonSyntaxError"},
      {"internal", RPCError{-32603, "m", ""}, "InternalError"},
      {"invalid request", RPCError{-32600, "m", ""}, "InvalidArgument"},
      {"no method", RPCError{-32601, "m", ""}, "NoImpl"},
      {"unauthorized", RPCError{-32041, "m", ""}, "UserUnauthorized"},
      {"rate limited", RPCError{-32001, "m", ""}, "RateLimiter"},
      {"other code", RPCError{-32000, "m", ""}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(RPCErrorName(c.e ? &*c.e : nullptr), c.want) << c.what;
}

TEST(DetailConstructors, AcceptedInputs) {
  struct Case {
    const char* what;
    RPCErrorSpec got;
    int code;
    std::string result;
    std::string detail;
  };
  const Case cases[] = {
      {"config write invalid", NewConfigWriteErrorSpec(-32602, "InvalidArgument", "configValidationError"),
       -32602, "InvalidArgument", R"({"config_write_error_code":"configValidationError"})"},
      {"config write unknown key",
       NewConfigWriteErrorSpec(-32602, "InvalidArgument", "configSchemaUnknownKey"), -32602,
       "InvalidArgument", R"({"config_write_error_code":"configSchemaUnknownKey"})"},
      {"config write conflict", NewConfigWriteErrorSpec(-32600, "ResourceConflict", "configVersionConflict"),
       -32600, "ResourceConflict", R"({"config_write_error_code":"configVersionConflict"})"},
      {"config read", NewConfigReadErrorSpec(-32602, "InvalidArgument", "configReadFieldNotReadable"), -32602,
       "InvalidArgument", R"({"config_read_error_code":"configReadFieldNotReadable"})"},
      {"config read validation",
       NewConfigReadErrorSpec(-32602, "InvalidArgument", "configReadValidationError"), -32602,
       "InvalidArgument", R"({"config_read_error_code":"configReadValidationError"})"},
      {"account binding", NewAccountUnavailableErrorSpec("binding"), -32603, "Unavailable",
       R"({"account_readiness":"binding"})"},
      {"account transition", NewAccountUnavailableErrorSpec("transition_failed"), -32603, "Unavailable",
       R"({"account_readiness":"transition_failed"})"},
      {"account restart", NewAccountRestartRequiredErrorSpec(), -32600, "ResourceConflict",
       R"({"restart_required":true})"},
      {"account detail", newAccountDetailErrorSpec(-32600, "ResourceConflict", "unbound", true), -32600,
       "ResourceConflict", R"({"account_readiness":"unbound","restart_required":true})"},
      {"no active run", NewRunStateErrorSpec("no_active_run", "  r1 \n", ""), -32600, "NotFount",
       R"({"type":"run_state","reason":"no_active_run","expected_run_id":"r1"})"},
      {"run mismatch", NewRunStateErrorSpec("expected_run_mismatch", "r1", " r2 "), -32600,
       "ResourceConflict",
       R"({"type":"run_state","reason":"expected_run_mismatch","expected_run_id":"r1","actual_run_id":"r2"})"},
      {"not steerable", NewRunStateErrorSpec("active_run_not_steerable", " ", "r2"), -32600,
       "ResourceConflict",
       R"({"type":"run_state","reason":"active_run_not_steerable","actual_run_id":"r2"})"},
      {"invalid params",
       NewInvalidParamsErrorSpec(base::New("decode DebugEchoRequest.text: want a string, got a number")),
       -32602, "InvalidArgument",
       R"({"type":"invalid_params","field":"text","reason":"decode DebugEchoRequest.text: want a string, got a number"})"},
      {"business type", NewBusinessTypeMismatchErrorSpec("2c", ""), -32600, "ResourceConflict",
       R"({"type":"business_type_error","reason":"business_type_mismatch","current_business_type":"2c","requested_business_type":"","restart_required":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.Code, c.code);
    EXPECT_EQ(c.got.Name, "");
    ASSERT_TRUE(c.got.Data.has_value());
    BusinessErrorData want = NewBusinessErrorData(c.result);
    want.Detail = c.detail;
    EXPECT_EQ(*c.got.Data, want);
    // The answer survives NewRPCError with its detail.
    EXPECT_EQ(NewRPCError(c.got).Code, c.code);
  }
}

TEST(InvalidParamsField, NamesTheFieldACauseNames) {
  const struct {
    const char* cause;
    const char* field;
  } cases[] = {
      {"decode DebugEchoRequest.text: want a string, got a number", "text"},
      {"decode RunStartRequest.agent_input.input[0].type: want a string, got an object",
       "agent_input.input[0].type"},
      {"parse params: decode SessionReadRequest.page_size: want an integer, got the number 1.50",
       "page_size"},
      {"decode Rec[2]: want a string, got a number", "[2]"},
      // A record where an object belongs names no field.
      {"decode InitializeRequest: want an object, got an array", ""},
      {"session_id is required", "session_id"},
      {"limit/offset must be non-negative", "limit/offset"},
      {"page_size exceeds 100", "page_size"},
      {"run: session_id is required", "session_id"},
      // Words that are no key, and texts of another shape.
      {"project session requires project_id", ""},
      {"unsupported business_type \"2C\"", ""},
      {"invalid params", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    EXPECT_EQ(InvalidParamsField(c.cause), c.field);
  }
  // Without a field the detail leaves the key out; the cause is kept as written.
  auto spec = NewInvalidParamsErrorSpec(base::New("project session requires project_id"));
  ASSERT_TRUE(spec.Data.has_value());
  EXPECT_EQ(spec.Data->Detail, R"({"type":"invalid_params","reason":"project session requires project_id"})");
}

// A refusal that names its member says so whatever its words name, wherever it stands in the
// chain; one over a member holding a record names the path inside it that its decode error names.
TEST(InvalidParamsField, ARefusalNamedForItsMemberAnswersThatField) {
  const base::Error decodeTurn = base::New("decode Turn.input[0].type: want a string, got an object");
  const struct {
    const char* what;
    base::Error cause;
    const char* detail;
  } cases[] = {
      {"a check whose words name several members",
       InvalidField("steer_id", base::New("session_id, expected_run_id and steer_id are required")),
       R"({"type":"invalid_params","field":"steer_id","reason":"session_id, expected_run_id and steer_id are required"})"},
      {"wrapped", base::Errorf("session.list: %w", InvalidField("offset", base::New("offset must be non-negative"))),
       R"({"type":"invalid_params","field":"offset","reason":"session.list: offset must be non-negative"})"},
      {"inside a member", InvalidMember("agent_input", decodeTurn),
       R"({"type":"invalid_params","field":"agent_input.input[0].type","reason":"decode Turn.input[0].type: want a string, got an object"})"},
      {"a list member", InvalidMember("env", base::New("decode SessionEnvironment[1]: want an object, got a string")),
       R"({"type":"invalid_params","field":"env[1]","reason":"decode SessionEnvironment[1]: want an object, got a string"})"},
      {"a member whose cause names none", InvalidMember("agent_input", base::New("must be a required JSON object")),
       R"({"type":"invalid_params","field":"agent_input","reason":"must be a required JSON object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = NewInvalidParamsErrorSpec(c.cause);
    ASSERT_TRUE(spec.Data.has_value());
    EXPECT_EQ(spec.Data->Detail, c.detail);
  }
}

// A reason is redacted as a log line is, but a field's name before the reason's own words is no
// secret and its value: "api_key: want a string" keeps its words, "api_key: sk-1" loses the key.
TEST(InvalidParamsReason, RedactsValuesAndKeepsTheReasonsOwnWords) {
  const struct {
    const char* cause;
    const char* reason;
  } cases[] = {
      {"decode ModelConfigParams.model.api_key: want a string, got a number",
       "decode ModelConfigParams.model.api_key: want a string, got a number"},
      {"llm.custom_models[0].api_key: must be set with an endpoint",
       "llm.custom_models[0].api_key: must be set with an endpoint"},
      {"secret: is not readable", "secret: is not readable"},
      {"bad header api_key: sk-live-123 in the request", "bad header api_key: [REDACTED] in the request"},
      {"bad header api_key: want-this-is-no-reason", "bad header api_key: [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    EXPECT_EQ(InvalidParamsReason(base::New(c.cause)), c.reason);
  }
  EXPECT_EQ(InvalidParamsReason(base::Error()), "invalid params");
  // The spec names a field the handler gives, and another catalog entry when asked.
  auto spec = NewInvalidParamsErrorSpec(base::New("endpoint must be an absolute http(s) URL"), "model.endpoint",
                                        "ExternalModelError");
  EXPECT_EQ(spec.Code, -32602);
  ASSERT_TRUE(spec.Data.has_value());
  EXPECT_EQ(spec.Data->Result, "ExternalModelError");
  EXPECT_EQ(spec.Data->Detail,
            R"({"type":"invalid_params","field":"model.endpoint","reason":"endpoint must be an absolute http(s) URL"})");
}

TEST(HandshakeErrorSpec, SaysWhyTheRequestWasRefused) {
  auto spec = NewHandshakeErrorSpec(HandshakeNotInitialized);
  EXPECT_EQ(spec.Code, -32600);
  ASSERT_TRUE(spec.Data.has_value());
  EXPECT_EQ(spec.Data->Result, "InvalidArgument");
  EXPECT_EQ(spec.Data->Detail,
            R"({"type":"handshake","reason":"the connection is not initialized: send initialize, wait for its )"
            R"(answer, then the initialized notification"})");
  EXPECT_EQ(NewRPCError(spec).Code, -32600);
}

TEST(DetailConstructors, RefusedInputsGiveTheFallback) {
  const RPCErrorSpec fallback{-32603, "InternalError", std::nullopt};
  const RPCErrorSpec refused[] = {
      NewConfigWriteErrorSpec(-32600, "InvalidArgument", "configValidationError"),
      NewConfigWriteErrorSpec(-32602, "ResourceConflict", "configVersionConflict"),
      NewConfigWriteErrorSpec(-32602, "InvalidArgument", "configVersionConflict"),
      NewConfigWriteErrorSpec(-32602, "InvalidArgument", "configReadValidationError"),
      NewConfigReadErrorSpec(-32600, "InvalidArgument", "configReadValidationError"),
      NewConfigReadErrorSpec(-32602, "InvalidArgument", "configValidationError"),
      NewAccountUnavailableErrorSpec("bound"),
      NewAccountUnavailableErrorSpec("Binding"),
      NewAccountUnavailableErrorSpec(""),
      NewRunStateErrorSpec("run_missing", "r1", "r2"),
      NewRunStateErrorSpec("", "", ""),
  };
  for (const auto& got : refused) EXPECT_EQ(got, fallback);
}

TEST(ApplyNoChargeHint, ExtendsOnlyNoChargeEntries) {
  // Data outside the no-charge set: unchanged, data included.
  const RPCErrorSpec session{-32600, "", NewBusinessErrorData("SessionNotExisted")};
  EXPECT_EQ(ApplyNoChargeHint(session), session);
  // No data, a name outside the set (or unknown): unchanged, still without data.
  const RPCErrorSpec named{-32600, "SessionIsRunning", std::nullopt};
  EXPECT_EQ(ApplyNoChargeHint(named), named);
  const RPCErrorSpec unknown{-32603, "NoSuchEntry", std::nullopt};
  EXPECT_EQ(ApplyNoChargeHint(unknown), unknown);

  // No data and a no-charge name: data from the entry, extended hint, empty name.
  auto applied = ApplyNoChargeHint(RPCErrorSpec{-32603, "NetworkTimeout", std::nullopt});
  BusinessErrorData want = NewBusinessErrorData("NetworkTimeout");
  want.Hint = "网络异常，请检查网络后重试，本轮对话将不消耗星豆（500433024）";
  EXPECT_EQ(applied, (RPCErrorSpec{-32603, "", want}));

  // Given data of the set keeps its own detail and code.
  BusinessErrorData external = NewBusinessErrorData("ExternalModelError");
  BusinessErrorData audit = NewBusinessErrorData("AuditFailed");
  audit.Detail = R"({"k":1})";
  applied = ApplyNoChargeHint(RPCErrorSpec{-32600, "ignored", audit});
  audit.Hint = "我还无法回答此问题，本轮对话将不消耗星豆（400433025）";
  EXPECT_EQ(applied, (RPCErrorSpec{-32600, "", audit}));
  EXPECT_EQ(ApplyNoChargeHint(RPCErrorSpec{-32600, "", external}).Data, external);

  // A hint ending in punctuation gets the sentence directly.
  BusinessErrorData output = NewBusinessErrorData("OutputInvalid");
  output.Hint = "请重新发送。";
  EXPECT_EQ(ApplyNoChargeHint(RPCErrorSpec{-32600, "", output}).Data->Hint,
            "请重新发送。本轮对话将不消耗星豆（400433084）");
  EXPECT_EQ(AppendNoChargeHint("服务异常", 500433001), "服务异常，本轮对话将不消耗星豆（500433001）");
}

}  // namespace
}  // namespace quillo::internal::errors
