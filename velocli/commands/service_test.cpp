#include "velocli/commands/service.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "velocli/cli/envelope.h"
#include "velocli/testing/handler_testing.h"

namespace velocli::commands {
namespace {

const base::Context serviceCtx;

class ServiceCommandTest : public testing::HandlerTest {};

TEST_F(ServiceCommandTest, DoctorPrintsAPassingReportAndFailsWithTheReportAsData) {
  InstallBundle("12.1.26050.26050");
  Play({.auth_status = {.out = R"({"authorized":false})"}});
  auto passing = Capture([&] { return run_doctor(serviceCtx, false); });
  ASSERT_TRUE(passing.result) << passing.err() << ": the authorization never fails the doctor";
  EXPECT_EQ(passing.out,
            "{\"ok\":true,\"data\":" + doctor::collect_report(serviceCtx).compact().value() + "}\n");
  EXPECT_TRUE(passing.out.starts_with(R"({"ok":true,"data":{"velo_exe":)")) << "the report's own field order";
  auto quiet = Capture([&] { return run_doctor(serviceCtx, true); });
  ASSERT_TRUE(quiet.result);
  EXPECT_EQ(quiet.out, "");

  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  auto failing = Capture([&] { return run_doctor(serviceCtx, true); });
  ASSERT_FALSE(failing.result);
  EXPECT_EQ(failing.out, "");
  const auto& e = failing.result.error();
  EXPECT_EQ(e.kind, error::VeloCliError::Kind::Message);
  EXPECT_EQ(e.Text(), "Velo Office 未找到");
  EXPECT_EQ(e.suggestion, "Install Velo Office or set VELOCLI_PATH environment variable.");
  ::testing::internal::CaptureStderr();
  cli::err_json(e);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      R"({"data":{"authorization":"unknown","bridge":"not_tested","checks":[)"
      R"({"message":"Velo Office 未找到","name":"install","ok":false},{"message":"missing","name":"version","ok":false},)"
      R"({"message":"not_tested","name":"bridge","ok":false},{"message":"unknown","name":"auth","ok":false}],)"
      R"("infocode":0,"min_version":"12.1.26050.26050","velo_exe":null,"velo_version":null,"version_ok":null},)"
      R"("error":{"message":"Velo Office 未找到","suggestion":"Install Velo Office or set VELOCLI_PATH environment )"
      R"(variable."},"ok":false})"
      "\n");
}

TEST_F(ServiceCommandTest, AGrantPrintsItsConfirmationUnlessQuiet) {
  Play({.grant = {.out = R"({"ok":true})"}});
  auto dir = Capture([&] { return run_grant_dir_access(serviceCtx, dir_.path(), false); });
  ASSERT_TRUE(dir.result) << dir.err();
  EXPECT_EQ(dir.out, "{\"ok\":true,\"data\":{\"granted\":true,\"kind\":\"directory\",\"path\":" +
                         base::json::Quote(dir_.path()) + "}}\n");
  EXPECT_EQ(Starts().back().argv, (std::vector<std::string>{exe_, "grant-dir-access", dir_.path()}));
  auto file = Capture([&] { return run_grant_file_access(serviceCtx, "rel/f.txt", false); });
  ASSERT_TRUE(file.result) << file.err();
  EXPECT_EQ(file.out, R"({"ok":true,"data":{"granted":true,"kind":"file","path":"rel/f.txt"}})"
                      "\n");
  EXPECT_EQ(Starts().back().argv, (std::vector<std::string>{exe_, "grant-file-access", "rel/f.txt"}));
  auto quiet = Capture([&] { return run_grant_file_access(serviceCtx, "f", true); });
  ASSERT_TRUE(quiet.result);
  EXPECT_EQ(quiet.out, "");

  Play({.grant = {.out = R"({"ok":false})"}});
  auto denied = Capture([&] { return run_grant_file_access(serviceCtx, "f", false); });
  EXPECT_EQ(denied.err(), "command error: access denied");
  EXPECT_EQ(denied.out, "");
}

}  // namespace
}  // namespace velocli::commands
