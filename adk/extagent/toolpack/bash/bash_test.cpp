#include "adk/extagent/toolpack/bash/bash.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/command_texts.h"

namespace adk::extagent::toolpack::bash {
namespace {

// scriptChecker splits a script at ';' into commands named by their first word.
struct scriptChecker : em::ASTChecker {
  base::Result<em::CheckResult> Check(const base::Context&, std::string_view script, const em::CheckOptions&) override {
    if (script.find('"') != std::string_view::npos) return std::unexpected(base::New("unterminated quote"));
    em::CheckResult r;
    size_t start = 0;
    while (start <= script.size()) {
      size_t end = script.find(';', start);
      std::string_view part = script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      std::vector<std::string> words;
      size_t i = 0;
      while (i < part.size()) {
        while (i < part.size() && part[i] == ' ') ++i;
        size_t j = part.find(' ', i);
        if (i < part.size()) words.emplace_back(part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        i = j == std::string_view::npos ? part.size() : j;
      }
      if (!words.empty()) r.Commands.push_back({words[0], {words.begin() + 1, words.end()}, ""});
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return r;
  }
};

TEST(BashSemantics, ExitCodes) {
  EXPECT_EQ(Interpret("grep", 1), (Interpretation{false, "No matches found"}));
  EXPECT_EQ(Interpret("grep", 2), (Interpretation{true, "退出码 2"}));
  EXPECT_EQ(Interpret("[", 1), (Interpretation{false, "Condition is false"}));
  EXPECT_EQ(Interpret("/usr/bin/grep", 1), (Interpretation{true, "退出码 1"}));
  EXPECT_EQ(Interpret("ls", 0), (Interpretation{}));
  EXPECT_EQ(ComputeRender("grep", {.Err = "killed", .ExitCode = 1}), (Interpretation{true, "killed"}));
  EXPECT_TRUE(HasInplaceFlag({"-i.bak"}));
  EXPECT_FALSE(HasInplaceFlag({"--in-place=.bak", "-e"}));
}

TEST(BashRenderHistory, StoredExchanges) {
  scriptChecker checker;
  auto render = [&](std::string command, BashExecEndPayload p) {
    return RenderHistory(base::Context::Background(), &checker, {.Command = std::move(command)}, p, "linux", "/w");
  };
  EXPECT_EQ(render("sleep 100", {.ExitCode = 1, .BackgroundPID = 4321}),
            prompt::BashIdleTimeoutResp("", "linux", "", 4321, ""));
  EXPECT_EQ(render("grep x f", {.ExitCode = 1}),
            prompt::BashSuccessResp({.InterpMessage = "No matches found", .ExitCode = 1, .Workspace = "/w"}));
  EXPECT_EQ(render("cd /tmp; ls", {.Output = "a"}),
            prompt::BashSuccessResp({.Output = "a", .CwdReset = true, .Workspace = "/w"}));
  EXPECT_EQ(render("rm a", {.ExitCode = 1}),
            prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w", .DeleteFailedHint = true}));
  EXPECT_EQ(render("rm \"a", {.ExitCode = 1}),
            prompt::BashErrorResp({.HasExitCode = true, .ExitCode = 1, .Workspace = "/w"}))
      << "a script that no longer parses gets no hints";
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash
