#include "velocli/runner/runner.h"

#include <gtest/gtest.h>

#include "velocli/cli/grammar.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/handler_testing.h"

namespace velocli::runner {
namespace {

const base::Context runnerCtx;

class RunnerTest : public testing::HandlerTest {
 protected:
  // runLine parses the words as the program does and dispatches them.
  Printed runLine(std::vector<std::string> words) {
    words.insert(words.begin(), "velocli");
    auto parsed = cli::parse(words);
    if (!std::holds_alternative<cli::Cli>(parsed)) {
      ADD_FAILURE() << std::get<cli::ParseExit>(parsed).err;
      return {std::unexpected(error::VeloCliError::Command("not parsed")), ""};
    }
    return Capture([&] { return run(runnerCtx, std::get<cli::Cli>(std::move(parsed))); });
  }
};

TEST_F(RunnerTest, TheVersionFlagPrintsTheVersionAloneWhateverElseIsGiven) {
  InstallBundle("12.1.26049.30000");
  for (const auto& words : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "doc", "read", "f.docx"}}) {
    auto got = runLine(words);
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(got.out, R"({"ok":true,"data":{"name":"velocli","version":"0.1.0"}})"
                       "\n");
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(RunnerTest, TheGateStopsTheCommandsThatNeedTheSuite) {
  InstallBundle("12.1.26049.30000");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"doc", "read", "f.docx"}, {"pdf", "read", "a.pdf"}, {"image", "extract", "t.png"}, {"search", "q"}}) {
    auto got = runLine(words);
    ASSERT_FALSE(got.result) << words[0];
    EXPECT_EQ(got.result.error().kind, error::VeloCliError::Kind::Message);
    EXPECT_EQ(got.err(), "VELO 版本过低（12.1.26049.30000），不满足最低要求 12.1.26050.26050");
    EXPECT_EQ(got.out, "");
  }
  EXPECT_TRUE(Starts().empty());
  // The doctor is not gated: it reports the old version itself.
  auto doctor = runLine({"doctor"});
  ASSERT_FALSE(doctor.result);
  EXPECT_EQ(doctor.err(), "VELO 版本过低");
  auto schema = runLine({"schema"});
  EXPECT_EQ(schema.result.error().kind, error::VeloCliError::Kind::Command) << "not the gate's refusal";

  using C = cli::Commands;
  EXPECT_TRUE(gated(std::nullopt)) << "the server mode";
  const std::pair<C, bool> commands[] = {
      {{C::View{}}, true},    {{C::List{}}, true},       {{C::Run{}}, true},          {{C::Browser{}}, true},
      {{C::Schema{}}, false}, {{C::Auth{}}, false},      {{C::Install{}}, false},     {{C::Uninstall{}}, false},
      {{C::Info{}}, false},   {{C::ExportConfig{}}, false}, {{C::GrantFileAccess{}}, false}, {{C::GrantDirAccess{}}, false},
  };
  for (const auto& [c, want] : commands) EXPECT_EQ(gated(c), want) << c.command.index();
}

TEST_F(RunnerTest, DocumentCommandsReachTheirHandlersWithTheGlobalSwitches) {
  AnswerWith(R"({"ok":true})");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"doc", "read", "f.docx", "--paragraph", "2"}, "veloheadlessjscli"},
      {{"sheet", "read", "f.xlsx", "--range", "A1:B2"}, "vcalcheadlessjscli"},
      {{"ppt", "read", "d.pptx", "--slide", "1"}, "vshowheadlessjscli"},
      {{"pdf", "read", "f.pdf", "--page=1"}, "pdfheadlessjscli"},
      {{"image", "extract", "f.png"}, "ovelojsrunner"},
  };
  for (const auto& [words, runner] : cases) {
    Forget();
    auto got = runLine(words);
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(got.out, "{\"ok\":true,\"data\":{\"ok\":true}}\n");
    const auto req = TheRun();
    EXPECT_EQ(req.command, runner);
    EXPECT_EQ(req.input, words[2]);
  }
  EXPECT_EQ(TheRun().script, jsapi::image_extract_script("f.png"));

  Forget();
  auto quiet = runLine({"-q", "image", "extract", "f.png"});
  ASSERT_TRUE(quiet.result);
  EXPECT_EQ(quiet.out, "");
  Forget();
  auto dry = runLine({"image", "extract", "x.png", "--dry-run"});
  ASSERT_TRUE(dry.result) << dry.err();
  EXPECT_EQ(dry.out, "{\"ok\":true,\"data\":{\"backend\":\"ovelojsrunner\",\"dry_run\":true,\"ok\":true,\"script_len\":" +
                         std::to_string(jsapi::image_extract_script("x.png").size()) + "}}\n");
  EXPECT_TRUE(Starts().empty());

  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  EXPECT_EQ(runLine({"--dry-run", "doc", "read", "f"}).err(), "VELO not found");
  EXPECT_EQ(runLine({"--dry-run", "image", "extract", "x.png"}).err(), "VELO not found");
}

}  // namespace
}  // namespace velocli::runner
