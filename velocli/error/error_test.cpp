#include "velocli/error/error.h"

#include <gtest/gtest.h>

namespace velocli::error {
namespace {

TEST(VeloCliErrorText, EveryVariantReadsAsFixed) {
  const base::Error os = base::Errno(ENOENT);
  const base::Error syntax = base::New("unexpected end of JSON input");
  struct textCase {
    VeloCliError err;
    std::string want;
  };
  const textCase cases[] = {
      {VeloCliError::VeloNotFound(), "VELO not found"},
      {VeloCliError::AuthorizationDenied(), "authorization denied"},
      {VeloCliError::Bridge(BridgeError::NotConnected()), "bridge error: not connected"},
      {VeloCliError::Bridge(BridgeError::AuthorizationRequired()), "bridge error: authorization required"},
      {VeloCliError::Bridge(BridgeError::ProcessExited()), "bridge error: process exited unexpectedly"},
      {VeloCliError::Bridge(BridgeError::CommandFailed(7, "init failed")),
       "bridge error: command failed (7): init failed"},
      {VeloCliError::Bridge(BridgeError::CommandFailed(
           -1, "timeout waiting for response.init (VELO connected but bridge init stalled)")),
       "bridge error: command failed (-1): timeout waiting for response.init (VELO connected but bridge init "
       "stalled)"},
      {VeloCliError::Bridge(BridgeError::Io(os)), "bridge error: io error: no such file or directory"},
      {VeloCliError::Bridge(BridgeError::Json(syntax)),
       "bridge error: json error: unexpected end of JSON input"},
      {VeloCliError::Auth(AuthError::AuthorizationDenied()), "auth error: authorization denied"},
      {VeloCliError::Auth(AuthError::Io(os)), "auth error: io error: no such file or directory"},
      {VeloCliError::Auth(AuthError::Json(syntax)), "auth error: json error: unexpected end of JSON input"},
      {VeloCliError::Command("command failed"), "command error: command failed"},
      {VeloCliError::Io(os), "io error: no such file or directory"},
      {VeloCliError::Config("bad"), "config error: bad"},
      {VeloCliError::Json(syntax), "json error: unexpected end of JSON input"},
      {VeloCliError::Addressing("invalid index: 1-5"), "addressing error: invalid index: 1-5"},
      {VeloCliError::ScriptGeneration("x"), "script generation error: x"},
      {VeloCliError::PdfEngineNotFound(), "pdf engine not found"},
      {VeloCliError::Message("VELO 版本过低", "Upgrade it", R"({"min_version":"12.1.26050.26050"})"),
       "VELO 版本过低"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST(VeloCliErrorText, MessageKeepsItsSuggestionAndDetailsOutOfTheText) {
  auto e = VeloCliError::Message("{} is kept as it stands %s", "do this", R"({"a":1})");
  EXPECT_EQ(e.Text(), "{} is kept as it stands %s");
  EXPECT_EQ(e.suggestion, "do this");
  EXPECT_EQ(e.details, R"({"a":1})");
}

TEST(VeloCliErrorKind, TellsAuthorizationRequiredInsideBridgeFromOtherKinds) {
  EXPECT_TRUE(VeloCliError::Bridge(BridgeError::AuthorizationRequired())
                  .IsBridge(BridgeError::Kind::AuthorizationRequired));
  EXPECT_FALSE(VeloCliError::Bridge(BridgeError::CommandFailed(-100, "authorization required"))
                   .IsBridge(BridgeError::Kind::AuthorizationRequired));
  EXPECT_FALSE(
      VeloCliError::Command("authorization required").IsBridge(BridgeError::Kind::AuthorizationRequired));
}

}  // namespace
}  // namespace velocli::error
