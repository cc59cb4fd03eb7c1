#include "velocli/doctor/report.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "velocli/testing/fake_suite_testing.h"

namespace velocli::doctor {
namespace {

const base::Context reportCtx;

class ReportTest : public testing::FakeSuiteTest {
 protected:
  // refuseHandshake makes the fake answer the handshake with an error.
  static testing::Start refusedStart() {
    return {.init = {testing::Reply(
                R"({"type":"response.error","error_code":-1000,"error_message":"no entry"})")}};
  }
  void noSuite() {
    env_.Set("VELOCLI_PATH", std::nullopt);
    env_.Set("PATH", dir_.Join("empty"));
  }
};

TEST_F(ReportTest, WithoutASuiteEveryCheckFailsAndNothingStarts) {
  noSuite();
  const DoctorReport r = collect_report(reportCtx);
  EXPECT_EQ(
      r.compact().value(),
      R"({"velo_exe":null,"velo_version":null,"min_version":"12.1.26050.26050","version_ok":null,)"
      R"("authorization":"unknown","bridge":"not_tested","infocode":0,"checks":[)"
      R"({"name":"install","ok":false,"message":"Velo Office 未找到"},{"name":"version","ok":false,"message":"missing"},)"
      R"({"name":"bridge","ok":false,"message":"not_tested"},{"name":"auth","ok":false,"message":"unknown"}]})");
  EXPECT_FALSE(r.passes());
  EXPECT_EQ(r.failure_copy(),
            (std::pair<std::string, std::string>{
                "Velo Office 未找到", "Install Velo Office or set VELOCLI_PATH environment variable."}));
  EXPECT_TRUE(Starts().empty());
  EXPECT_TRUE(enforce_version_gate(reportCtx)) << "a missing suite is the command's to report";
}

TEST_F(ReportTest, VersionAuthorizationAndHandshakeAreEachRecorded) {
  struct reportCase {
    std::string version;  // of Info.plist; empty: none
    testing::StatusAnswer status;
    bool refuse;
    std::string veloVersion, versionOk, versionMessage, authorization, bridge;
    bool passes;
    std::string message, suggestion;  // of failure_copy
  };
  const std::string exe = dir_.Join("Velo.app/Contents/MacOS/velooffice");
  const reportCase cases[] = {
      {"12.1.26050.26050",
       {.out = R"({"authorized":false})"},
       false,
       "\"12.1.26050.26050\"",
       "true",
       "12.1.26050.26050 > 12.1.26050.26050",
       "not_authorized",
       "ok",
       true,
       "",
       ""},
      {"12.1.26049.30000",
       {.out = R"({"authorized":true})"},
       false,
       "\"12.1.26049.30000\"",
       "false",
       "12.1.26049.30000 is not > 12.1.26050.26050",
       "authorized",
       "ok",
       false,
       "VELO 版本过低",
       "Need version > 12.1.26050.26050; found 12.1.26049.30000."},
      {"",
       {.out = "authorized"},
       false,
       "null",
       "false",
       "missing: 未找到 Contents/Info.plist",
       "authorized",
       "ok",
       false,
       "无法读取 VELO 版本",
       "Failed to read a version from " + exe + "; min required 12.1.26050.26050."},
      {"99.0.26051",
       {.exit = 1, .out = "authorized"},
       true,
       "\"99.0.26051.26051\"",
       "true",
       "99.0.26051.26051 > 12.1.26050.26050",
       "unknown",
       "error: command failed (-1000): no entry",
       false,
       "已找到引擎但无法连接",
       "Engine: " + exe + "; error: command failed (-1000): no entry"},
      // Both failing: the version comes first.
      {"12.1.1.1",
       {},
       true,
       "\"12.1.1.1\"",
       "false",
       "12.1.1.1 is not > 12.1.26050.26050",
       "unknown",
       "error: command failed (-1000): no entry",
       false,
       "VELO 版本过低",
       "Need version > 12.1.26050.26050; found 12.1.1.1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    (void)base::fs::RemoveAll(dir_.Join("Velo.app"));
    InstallBundle(c.version);
    Play({.starts = {c.refuse ? refusedStart() : testing::Start{}}, .auth_status = c.status});
    (void)base::fs::Remove(LogPath());
    const DoctorReport r = collect_report(reportCtx);
    const std::string text = r.compact().value();
    // The report's strings carry only the escapes JSON requires: "12.1.1.1 is not > ...".
    const auto quote = [](std::string_view s) {
      std::string out;
      base::json::AppendString(out, s, base::json::Escaping::Minimal);
      return out;
    };
    EXPECT_EQ(text,
              "{\"velo_exe\":" + quote(exe) + ",\"velo_version\":" + c.veloVersion +
                  ",\"min_version\":\"12.1.26050.26050\",\"version_ok\":" + c.versionOk +
                  ",\"authorization\":" + quote(c.authorization) +
                  ",\"bridge\":" + quote(c.bridge) +
                  ",\"infocode\":1,\"checks\":[{\"name\":\"install\",\"ok\":true,\"message\":\"found\"},"
                  "{\"name\":\"version\",\"ok\":" +
                  c.versionOk + ",\"message\":" + quote(c.versionMessage) +
                  "},{\"name\":\"bridge\",\"ok\":" + (c.bridge == "ok" ? "true" : "false") +
                  ",\"message\":" + quote(c.bridge) +
                  "},{\"name\":\"auth\",\"ok\":" + (c.authorization == "authorized" ? "true" : "false") +
                  ",\"message\":" + quote(c.authorization) + "}]}");
    EXPECT_EQ(r.passes(), c.passes);
    if (c.passes) {
      EXPECT_EQ(r.failure_copy(), std::nullopt);
    } else {
      EXPECT_EQ(r.failure_copy(), (std::pair{c.message, c.suggestion}));
    }
    // One status query and one handshake, in that order, each a suite process of its own.
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].mode, "auth-status");
    EXPECT_EQ(starts[1].mode, "stdio");
    EXPECT_EQ(starts[1].client_id, "com.orvane.velocli");
  }
}

TEST_F(ReportTest, TheIndentedFormHasTwoSpacesALevel) {
  InstallBundle("12.1.26050.1");
  const std::string text = collect_report(reportCtx).indented().value();
  EXPECT_TRUE(
      text.starts_with("{\n  \"velo_exe\": \"" + exe_ + "\",\n  \"velo_version\": \"12.1.26050.1\",\n"))
      << text;
  EXPECT_NE(text.find("\n  \"checks\": [\n    {\n      \"name\": \"install\",\n      \"ok\": true,\n"),
            std::string::npos)
      << text;
}

TEST_F(ReportTest, TheGateRefusesAnOldSuiteUnlessSwitchedOff) {
  InstallBundle("12.1.26049.30000");
  auto refused = enforce_version_gate(reportCtx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, error::VeloCliError::Kind::Message);
  EXPECT_EQ(refused.error().Text(), "VELO 版本过低（12.1.26049.30000），不满足最低要求 12.1.26050.26050");
  EXPECT_EQ(
      refused.error().suggestion,
      "Upgrade Velo Office to version > 12.1.26050.26050, or set VELOCLI_SKIP_VERSION_CHECK=1 to bypass.");
  EXPECT_EQ(
      base::json::Normalize(refused.error().details).value(),
      R"({"min_version":"12.1.26050.26050","skip_env":"VELOCLI_SKIP_VERSION_CHECK","velo_version":"12.1.26049.30000"})");
  EXPECT_TRUE(Starts().empty()) << "the gate starts no suite";

  env_.Set("VELOCLI_SKIP_VERSION_CHECK", "1");
  EXPECT_TRUE(enforce_version_gate(reportCtx));
  env_.Set("VELOCLI_SKIP_VERSION_CHECK", "0");
  EXPECT_FALSE(enforce_version_gate(reportCtx));

  for (std::string_view skips : {"1", "yes", "TRUE", " 0", "false ", "no"})
    EXPECT_TRUE(internal::SkipsVersionCheck(std::string(skips))) << "'" << skips << "'";
  for (std::string_view gates : {"0", "false", "FALSE", "fAlSe", "", "   ", "\t\n"})
    EXPECT_FALSE(internal::SkipsVersionCheck(std::string(gates))) << "'" << gates << "'";
  EXPECT_FALSE(internal::SkipsVersionCheck(std::nullopt));
  EXPECT_FALSE(internal::SkipsVersionCheck(std::string("\xff")));

  env_.Set("VELOCLI_SKIP_VERSION_CHECK", std::nullopt);
  (void)base::fs::RemoveAll(dir_.Join("Velo.app"));
  InstallBundle("");
  EXPECT_TRUE(enforce_version_gate(reportCtx)) << "an unreadable version lets the command through";
  (void)base::fs::RemoveAll(dir_.Join("Velo.app"));
  InstallBundle("12.1.26050.0");
  EXPECT_TRUE(enforce_version_gate(reportCtx));
}

}  // namespace
}  // namespace velocli::doctor
