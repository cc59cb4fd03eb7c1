#include "adk/sandbox/shell/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adk/sandbox/shell/diagnostics.h"

namespace adk::sandbox::shell {
namespace watchdog_test {

using namespace std::chrono_literals;

TEST(InteractivePrompt, LastFiveLines) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"Overwrite? ", "Overwrite?"},
      {"Proceed (y/N)?", "(y/N)"},
      {"install [Y/n]", "[Y/n]"},
      {"Do you want to continue? ", "Do you want to continue?"},
      {"Enter Password: ", "Password:"},
      {"Password: hunter", ""},
      {"Press any key", "Press any key"},
      {"Overwrite?\n1\n2\n3\n4\n5", ""},  // six lines up: not seen
      {"Overwrite?\n1\n2\n3\n4", "Overwrite?"},
      {"compiling...\ndone", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(interactivePrompt(c.text), c.want) << c.text;
}

TEST(Watchdog, StallWithPromptFiresOnceAndStays) {
  base::FakeClock clock;
  Watchdog w({}, clock);
  std::string latest = "copying\nOverwrite? ";
  w.SetPromptProbe([&] { return latest; });
  clock.Advance(45s);
  EXPECT_EQ(w.Check().first, ReasonNormal);  // not yet longer than the window
  clock.Advance(1s);
  auto [reason, err] = w.Check();
  EXPECT_EQ(reason, ReasonStallTimeout);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "命令阻塞在交互提示（\"Overwrite?\"），已终止");
  auto again = w.Check();
  EXPECT_EQ(again.first, ReasonStallTimeout);
  EXPECT_EQ(again.second.Text(), "watchdog already triggered: stall_timeout");
}

TEST(Watchdog, SilenceWithoutPromptRestartsTheWindow) {
  base::FakeClock clock;
  Watchdog w({}, clock);
  std::string latest = "building";
  w.SetPromptProbe([&] { return latest; });
  for (int i = 0; i < 120; ++i) {
    clock.Advance(5s);
    ASSERT_EQ(w.Check().first, ReasonNormal) << i;
  }
  latest = "Continue?";
  clock.Advance(30s);  // the last check without a prompt restarted the window
  EXPECT_EQ(w.Check().first, ReasonNormal);
  clock.Advance(16s);
  EXPECT_EQ(w.Check().first, ReasonStallTimeout);
}

TEST(Watchdog, VolumeLimitIsInclusive) {
  base::FakeClock clock;
  Watchdog w({}, clock);
  w.RecordOutput(int64_t{1} << 30);
  w.RecordOutput((int64_t{4} << 30));
  EXPECT_EQ(w.Check().first, ReasonNormal);
  w.RecordOutput(1);
  auto [reason, err] = w.Check();
  EXPECT_EQ(reason, ReasonVolumeExceeded);
  EXPECT_EQ(err.Text(), "volume exceeded: 5368709121 bytes > 5368709120 bytes");
}

TEST(Watchdog, NegativeWindowConsultsTheProbeAtEveryCheck) {
  base::FakeClock clock;
  Watchdog w({.StallTimeout = -1s, .MaxVolume = 10}, clock);
  int calls = 0;
  w.SetPromptProbe([&] {
    ++calls;
    return std::string("ok");
  });
  EXPECT_EQ(w.Check().first, ReasonNormal);
  EXPECT_EQ(w.Check().first, ReasonNormal);
  EXPECT_EQ(calls, 2);
}

class lineLogger : public RuntimeDiagnosticLogger {
 public:
  void Print(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(RuntimeDiagnostics, NormalisesLogsAndForwards) {
  auto logger = std::make_shared<lineLogger>();
  RuntimeDiagnostics sink(logger);
  std::vector<RuntimeDiagnostic> seen;
  sink.SetObserver([&](const RuntimeDiagnostic& d) { seen.push_back(d); });
  const std::string digest(64, 'a');
  sink.Emit({.Event = "bash.termination.unconfirmed",
             .Reason = "kill_wait_timeout",
             .Duration = 1999999ns,
             .Digest = digest,
             .Version = "2",
             .State = "termination_unconfirmed",
             .Channel = "managed",
             .Count = 3});
  sink.Emit({.Event = "made.up", .Reason = "why", .Duration = -5s, .Digest = std::string(64, 'A'), .Version = "3",
             .State = "weird", .Channel = "other"});
  ASSERT_EQ(logger->lines.size(), 2u);
  EXPECT_EQ(logger->lines[0],
            "[runtime_diagnostic] event=bash.termination.unconfirmed reason=kill_wait_timeout duration_ms=1 "
            "digest=aaaaaaaaaaaa version=2 state=termination_unconfirmed channel=managed count=3");
  EXPECT_EQ(logger->lines[1],
            "[runtime_diagnostic] event=runtime.lifecycle.invalid reason=unknown duration_ms=0 digest=none "
            "version=none state=none channel=none count=0");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Event, "runtime.lifecycle.invalid");
  EXPECT_EQ(seen[1].Digest, "");
  sink.SetObserver(nullptr);
  sink.Emit({.Event = "bash.termination.requested"});
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace watchdog_test
}  // namespace adk::sandbox::shell
