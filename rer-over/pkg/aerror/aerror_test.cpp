#include "rer-over/pkg/aerror/aerror.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::aerror {
namespace {

TEST(AErrorTest, TextIsMessageElseCauseElseCode) {
  struct Case {
    const char* name;
    std::string message;
    base::Error cause;
    std::string want;
  };
  const base::Error cause = base::New("loop crashed: index out of range");
  const std::vector<Case> cases = {
      {"code only", "", {}, "AgentRunError"},
      {"cause", "", cause, "loop crashed: index out of range"},
      {"message wins", "invalid parameter value", cause, "invalid parameter value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = New("AgentRunError", c.message);
    WithCause(e, c.cause);
    EXPECT_EQ(Error(e.get()), c.want);
    EXPECT_EQ(AsError(e).Text(), c.want);
  }
}

TEST(AErrorTest, ErrorChainSeesThroughToTheCause) {
  static const base::Error sentinel = base::New("vendor not registered");
  auto e = WithCause(New("LLMError", "no chat client"), sentinel);
  const base::Error err = base::Errorf("chat: %w", AsError(e));
  EXPECT_TRUE(base::Is(err, sentinel));
  const AError* found = base::As<AError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "LLMError");
  EXPECT_EQ(Unwrap(found), sentinel);
}

TEST(AErrorTest, JSONFormLeavesOutEmptyExtraAndNeverWritesTheCause) {
  auto e = WithCause(New("AgentRunError", ""), base::New("secret cause"));
  EXPECT_EQ(e->JSON().value(), R"({"code":"AgentRunError","message":""})");

  WithExtra(e, R"({"param":"max_steps","got":-1})");
  e->Message = "bad <value>";
  EXPECT_EQ(
      e->JSON().value(),
      R"({"code":"AgentRunError","message":"bad \u003cvalue\u003e","extra":{"param":"max_steps","got":-1}})");

  WithExtra(e, "{not json");
  auto bad = e->JSON();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'n' looking for "
            "beginning of object key string");
}

TEST(AErrorTest, StatusCarriesCodeTextAndOneDetail) {
  auto e = WithExtra(New("AgentRunError", ""), R"({"k":1})");
  Status st = GRPCStatus(e.get());
  EXPECT_EQ(st.Code(), StatusCode::Internal);
  EXPECT_EQ(st.Message(), "AgentRunError");
  ASSERT_EQ(st.Details().size(), 1u);
  EXPECT_EQ(st.Details()[0].TypeURL, "type.googleapis.com/aerror.AErrorDetail");
  // Wire bytes checked exactly: code (1), message (2), extra (3), each length-delimited.
  EXPECT_EQ(st.Details()[0].Value, std::string("\x0a\x0d"
                                               "AgentRunError"
                                               "\x12\x0d"
                                               "AgentRunError"
                                               "\x1a\x07"
                                               R"({"k":1})"));
  auto details = st.AErrorDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0], AErrorDetail("AgentRunError", "AgentRunError", R"({"k":1})"));

  WithCause(e, base::New("boom"));
  st = GRPCStatus(e.get());
  EXPECT_EQ(st.Message(), "boom");
  EXPECT_EQ(st.AErrorDetails().at(0).GetMessage(), "boom");
}

TEST(AErrorTest, StatusProtoIsTheRPCStatusWireForm) {
  Status st = GRPCStatus(New("LLMError", "m").get());
  const std::string detail = std::string("\x0a\x08LLMError\x12\x01m");
  const std::string any = std::string("\x0a\x27") + "type.googleapis.com/aerror.AErrorDetail" + "\x12" +
                          static_cast<char>(detail.size()) + detail;
  EXPECT_EQ(st.Proto(), std::string("\x08\x0d\x12\x01m\x1a") + static_cast<char>(any.size()) + any);
}

TEST(AErrorTest, AbsentErrorReadsEmptyAndGivesUnknownStatus) {
  AErrorPtr none;
  EXPECT_EQ(Error(none.get()), "");
  EXPECT_OK(Unwrap(none.get()));
  EXPECT_EQ(WithExtra(none, "{}"), nullptr);
  EXPECT_EQ(WithCause(none, base::New("x")), nullptr);
  EXPECT_OK(AsError(none));
  Status st = GRPCStatus(none.get());
  EXPECT_EQ(st.Code(), StatusCode::Internal);
  EXPECT_EQ(st.Message(), "unknown");
  EXPECT_TRUE(st.Details().empty());
  EXPECT_EQ(GetCode(nullptr), "");
  EXPECT_EQ(GetMessage(nullptr), "");
  EXPECT_EQ(GetExtra(nullptr), "");
}

TEST(AErrorTest, DetailThatCannotBePackedIsLoggedAndLeftOut) {
  auto e = New("LLMError", "bad byte \xff here");
  testing::internal::CaptureStderr();
  Status st = GRPCStatus(e.get());
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.Code(), StatusCode::Internal);
  EXPECT_EQ(st.Message(), "bad byte \xff here");
  EXPECT_TRUE(st.Details().empty());
  EXPECT_NE(logged.find("[aerror] WithDetails failed: proto: field aerror.AErrorDetail.message contains "
                        "invalid UTF-8"),
            std::string::npos)
      << logged;
}

TEST(AErrorDetailTest, WireJSONAndTextForms) {
  AErrorDetail d("LLMError", "line\n\"q\"", std::string("\x00\xff", 2));
  auto back = AErrorDetail::Unmarshal(d.Marshal());
  ASSERT_OK(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(d.JSON(), R"({"code":"LLMError","message":"line\n\"q\"","extra":"AP8="})");
  EXPECT_EQ(d.String(), R"(code:"LLMError" message:"line\n\"q\"" extra:"\x00\xff")");
  EXPECT_EQ(AErrorDetail().JSON(), "{}");
  EXPECT_EQ(AErrorDetail().Marshal(), "");

  // Unknown fields are skipped; broken input fails.
  auto withUnknown = AErrorDetail::Unmarshal(std::string("\x20\x05\x0a\x01x", 5));
  ASSERT_OK(withUnknown);
  EXPECT_EQ(withUnknown->GetCode(), "x");
  auto broken = AErrorDetail::Unmarshal("\x0a\x05x");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "proto: cannot parse invalid wire-format data");

  d.Reset();
  EXPECT_EQ(d, AErrorDetail());
}

}  // namespace
}  // namespace rer_over::pkg::aerror
