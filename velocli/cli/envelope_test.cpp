#include "velocli/cli/envelope.h"

#include <gtest/gtest.h>

namespace velocli::cli {
namespace {

std::string printedResult(std::string_view answer) {
  ::testing::internal::CaptureStdout();
  ok_result(answer);
  return ::testing::internal::GetCapturedStdout();
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(OkResult, JSONAnswersAreTheDataOtherTextTheResult) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"ok":true,"data":{"result":""}})"},
      {"abc", R"({"ok":true,"data":{"result":"abc"}})"},
      {"{\"b\":1,\"a\":2}\n", R"({"ok":true,"data":{"a":2,"b":1}})"},
      {" { \"z\" : [1, 2.5, \"x\"] } ", R"({"ok":true,"data":{"z":[1,2.5,"x"]}})"},
      {"{\"a\":1}\n{\"b\":2}", R"({"ok":true,"data":{"result":"{\"a\":1}\n{\"b\":2}"}})"},
      {"{\"a\":1} x", R"({"ok":true,"data":{"result":"{\"a\":1} x"}})"},
      {"{\"k\":1,\"k\":2}", R"({"ok":true,"data":{"k":2}})"},
      {R"({"b": {"d": 1, "c": [{"z": 1, "y": 2}, []]}, "a": 1.50, "\u00e9": "\u00e9\/"})",
       "{\"ok\":true,\"data\":{\"a\":1.50,\"b\":{\"c\":[{\"y\":2,\"z\":1},[]],\"d\":1},\"\xc3\xa9\":\"\xc3\xa9/\"}}"},
      {"null", R"({"ok":true,"data":null})"},
      {"false", R"({"ok":true,"data":false})"},
      {"42", R"({"ok":true,"data":42})"},
      {"\"t\"", R"({"ok":true,"data":"t"})"},
      {"\"\xc3\xa9<&\xe2\x80\xa8\\u001f\"", "{\"ok\":true,\"data\":\"\xc3\xa9<&\xe2\x80\xa8\\u001f\"}"},
      {"line\r\nnext\t\"q\"\\", R"({"ok":true,"data":{"result":"line\r\nnext\t\"q\"\\"}})"},
      {"{\"ok\":false,\"error\":\"boom\"}", R"({"ok":true,"data":{"error":"boom","ok":false}})"},
      {nested(127), "{\"ok\":true,\"data\":" + nested(127) + "}"},
      {nested(128), "{\"ok\":true,\"data\":{\"result\":\"" + nested(128) + "\"}}"},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(printedResult(answer), want + "\n") << answer;
}

TEST(ErrJSON, TheMessageAndSuggestionByKind) {
  using error::VeloCliError;
  const std::pair<VeloCliError, std::string> cases[] = {
      {VeloCliError::Command("x"),
       R"({"ok":false,"error":{"message":"x","suggestion":"Check the command name and arguments. Use 'velocli schema' to see available commands."}})"},
      {VeloCliError::VeloNotFound(),
       R"({"ok":false,"error":{"message":"Velo Office installation not found.","suggestion":"Install Velo Office or set VELOCLI_PATH environment variable."}})"},
      {VeloCliError::AuthorizationDenied(),
       R"({"ok":false,"error":{"message":"Authorization was denied by the user.","suggestion":"Run 'velocli auth' to authorize this client."}})"},
      // The refusal passed up inside the authorization's own error reads the same.
      {VeloCliError::Auth(error::AuthError::AuthorizationDenied()),
       R"({"ok":false,"error":{"message":"Authorization was denied by the user.","suggestion":"Run 'velocli auth' to authorize this client."}})"},
      {VeloCliError::Auth(error::AuthError::Io(base::New("broken pipe"))),
       R"({"ok":false,"error":{"message":"auth error: io error: broken pipe","suggestion":"Run 'velocli doctor' to diagnose the issue."}})"},
      {VeloCliError::Addressing("empty index"),
       R"({"ok":false,"error":{"message":"addressing error: empty index","suggestion":"Run 'velocli doctor' to diagnose the issue."}})"},
      {VeloCliError::Message("too old", "upgrade", R"({"min":"1","have":"0"})"),
       R"({"data":{"have":"0","min":"1"},"error":{"message":"too old","suggestion":"upgrade"},"ok":false})"},
  };
  for (const auto& [e, want] : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    err_json(e);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want + "\n");
  }
}

std::string printedRecord(const auto& rec) {
  ::testing::internal::CaptureStdout();
  ok_json(rec);
  return ::testing::internal::GetCapturedStdout();
}

TEST(OkJSON, RecordsPrintInDeclaredOrderWithTheEscapesJSONRequiresAlone) {
  EXPECT_EQ(printedRecord(VersionOutput{.name = "velocli", .version = "0.1.0"}),
            R"({"ok":true,"data":{"name":"velocli","version":"0.1.0"}})"
            "\n");
  EXPECT_EQ(printedRecord(RunOutput{}), R"({"ok":true,"data":{"exit_code":0}})"
                                        "\n");
  EXPECT_EQ(printedRecord(RunOutput{.stdout_text = ""}), R"({"ok":true,"data":{"exit_code":0,"stdout":""}})"
                                                         "\n");
  EXPECT_EQ(printedRecord(RunOutput{.stdout_text = "é<&\x1f", .logs = {"b", "a"}}),
            "{\"ok\":true,\"data\":{\"exit_code\":0,\"stdout\":\"é<&\\u001f\",\"logs\":[\"b\",\"a\"]}}\n");
}

TEST(DryRunEnvelope, MeasuresThePayloadWrittenCompactWithSortedKeys) {
  EXPECT_EQ(dry_run_envelope("veloheadlessjscli", std::nullopt),
            R"({"backend":"veloheadlessjscli","dry_run":true,"ok":true,"script_len":0})");
  // Sixteen bytes as typed, thirteen compact: {"a":1,"b":2}.
  EXPECT_EQ(dry_run_envelope("x", R"({"b": 2, "a": 1})"), R"({"backend":"x","dry_run":true,"ok":true,"script_len":13})");
  EXPECT_EQ(dry_run_envelope("ovelojsrunner", "{}"), R"({"backend":"ovelojsrunner","dry_run":true,"ok":true,"script_len":2})");
  EXPECT_EQ(dry_run_envelope("x", R"("é")"), R"({"backend":"x","dry_run":true,"ok":true,"script_len":4})") << "UTF-8 bytes";
}

}  // namespace
}  // namespace velocli::cli
