// HandlerTest: the fixture of tests that run a document command's handler in process against the
// fake suite, with standard output captured: what the handler printed, what it returned, and the
// run requests the suite saw (each script checked with node --check).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "testsupport/ok.h"
#include "velocli/error/error.h"
#include "velocli/testing/fake_suite_testing.h"
#include "velocli/testing/node_harness.h"

namespace velocli::testing {

class HandlerTest : public FakeSuiteTest {
 protected:
  struct Printed {
    error::Result<void> result;
    std::string out;  // standard output
    std::string err() const { return result ? "<no error>" : result.error().Text(); }
  };

  // Capture runs a handler with standard output captured.
  template <class F>
  Printed Capture(F&& run) {
    ::testing::internal::CaptureStdout();
    error::Result<void> r = run();
    return {std::move(r), ::testing::internal::GetCapturedStdout()};
  }

  // AnswerWith makes the fake answer every run with text.
  void AnswerWith(const std::string& text) {
    Play({.starts = {Start{.runs = {{Reply(R"({"type":"response.run.done","exit_code":0,"stdout":)" +
                                           base::json::Quote(text) + "}")}}}}});
  }

  // Forget drops what the fake logged so far.
  void Forget() { (void)base::fs::Remove(LogPath()); }

  std::vector<LogEntry> Runs() const {
    std::vector<LogEntry> runs;
    for (const auto& r : Requests()) {
      if (r.type == "request.run") runs.push_back(r);
    }
    return runs;
  }

  // TheRun is the one run request the suite saw since the last Forget; its script must parse.
  LogEntry TheRun() {
    const auto runs = Runs();
    EXPECT_EQ(runs.size(), 1u);
    if (runs.empty()) return {};
    EXPECT_OK(NodeCheck(handlerCtx_, runs[0].script.value_or("")))
        << runs[0].script.value_or("").substr(0, 400);
    return runs[0];
  }

  // RunCase is a handler run and the one request it must send.
  struct RunCase {
    std::string command, input, script;
    std::optional<std::string> output;
  };
  // ExpectRun checks that a handler's run succeeded, sent want alone and printed the fake's answer
  // ({"ok":true}) in the envelope.
  void ExpectRun(const Printed& got, const RunCase& want) {
    ASSERT_TRUE(got.result) << got.err();
    const auto req = TheRun();
    EXPECT_EQ(req.command, want.command);
    EXPECT_EQ(req.input, want.input);
    EXPECT_EQ(req.script, want.script);
    EXPECT_EQ(req.output, want.output);
    EXPECT_EQ(got.out, "{\"ok\":true,\"data\":{\"ok\":true}}\n");
  }

  const base::Context handlerCtx_;
};

}  // namespace velocli::testing
