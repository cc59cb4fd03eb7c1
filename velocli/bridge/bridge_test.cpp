#include "velocli/bridge/bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>

#include "base/json.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"
#include "velocli/bridge/messages.h"
#include "velocli/testing/fake_suite_testing.h"

namespace velocli::bridge {
namespace {

using error::BridgeError;
using testing::Reply;
using testing::Scenario;
using testing::Start;
using testing::Step;
using testing::Text;

const base::Context bridgeCtx;
constexpr std::string_view kClient = "com.orvane.velocli";
const std::string kDone = R"({"type":"response.run.done","exit_code":0,"stdout":"fine"})";

// reaped reports whether a process is gone and collected (a zombie still answers kill 0).
bool reaped(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// waitExited waits until a process has ended (not yet reaped), within the test bound.
bool waitExited(int64_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  struct pollfd p = {fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count()));
  ::close(fd);
  return n == 1;
}

std::vector<std::string> keysOf(std::string_view line) {
  std::vector<std::string> keys;
  auto members = base::json::Members(line);
  if (members) {
    for (const auto& m : *members) keys.push_back(m.key);
  }
  return keys;
}

class BridgeTest : public testing::FakeSuiteTest {
 protected:
  Bridge make(Options opts = {}) { return Bridge::with_client_id(exe_, std::string(kClient), opts); }
  // one plays a single start whose first run answers with steps.
  void one(std::vector<Step> run, std::vector<Step> init = {}, std::vector<Step> banner = {}) {
    Play({.starts = {Start{.banner = std::move(banner), .init = std::move(init), .runs = {std::move(run)}}}});
  }
};

TEST_F(BridgeTest, StartsTheSuiteProvesItselfAndSendsOneCommand) {
  one({Reply(kDone)});
  auto b = make();
  auto r = b.send_command(bridgeCtx, "veloheadlessjscli", "a.docx", std::nullopt, R"({"script":"1+1"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->output, "fine");
  EXPECT_TRUE(r->logs.empty());

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{exe_, "--stdio"}));
  EXPECT_EQ(starts[0].client_id, std::string(kClient));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].type, "request.init");
  EXPECT_EQ(reqs[0].seq, 1);
  EXPECT_EQ(reqs[0].proof, "ok");
  EXPECT_EQ(reqs[1].type, "request.run");
  EXPECT_EQ(reqs[1].seq, 2);
  EXPECT_EQ(keysOf(reqs[1].line),
            (std::vector<std::string>{"type", "seq", "request_id", "command", "input", "timeout", "args"}));
  EXPECT_TRUE(testsupport::Matches(
      reqs[1].request_id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << reqs[1].request_id;
  EXPECT_EQ(reqs[1].timeout, 120);
  EXPECT_EQ(reqs[1].script, "1+1");
  b.disconnect();
  EXPECT_TRUE(reaped(starts[0].pid));
}

TEST_F(BridgeTest, TheArgsEndTheRunLineCompactedAndAreCheckedBeforeAnythingIsSent) {
  Play({.starts = {Start{.runs = {{Reply(kDone)}, {Reply(kDone)}}}}});
  auto b = make();
  const std::pair<std::string, std::string> sent[] = {
      {R"({"script":"a b\n\"c\" "})", R"({"script":"a b\n\"c\" "})"},  // white space inside a text stays
      {"{ \"n\" : [1, 2] ,\n \"s\": \" x \" }", R"({"n":[1,2],"s":" x "})"},
  };
  for (const auto& [args, want] : sent) {
    auto r = b.send_command(bridgeCtx, "cmd", "in", "o", args);
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto bad = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, R"({"script":)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json error: encode request.run.args: unexpected end of JSON input");
  b.disconnect();
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u) << "the refused args were never sent";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i + 1].line, R"({"type":"request.run","seq":)" + std::to_string(i + 2) +
                                    R"(,"request_id":")" + reqs[i + 1].request_id +
                                    R"(","command":"cmd","input":"in","timeout":120,"output":"o","args":)" +
                                    sent[i].second + "}");
  }
}

// A script handed over as ScriptArgs goes out escaped a piece at a time; the line is byte for byte
// the one its args encoded whole give, in both escapings.
TEST_F(BridgeTest, AScriptGoesOutAsItsArgsEncodedWholeWould) {
  const std::string pattern = "a\"b\\\n\t\x01<&>\u00e9\u20ac\U0001F600\u2028\xff\xc3!\x80\x80\x80\x80\x80z";
  std::string several;  // several pieces
  while (several.size() < 3 * ScriptPieceBytes) several += pattern + "line\n";
  const std::string scripts[] = {"", pattern, several};

  const base::json::Escaping escapings[] = {base::json::Escaping::Peers, base::json::Escaping::Minimal};
  std::vector<std::vector<Step>> runs(2 * std::size(escapings) * std::size(scripts), {Reply(kDone)});
  Play({.starts = {Start{.runs = runs}}});
  auto b = make();
  for (const auto escape : escapings) {
    for (const auto& script : scripts) {
      std::string encoded = "{\"script\":";
      base::json::AppendString(encoded, script, escape);
      encoded += "}";
      ASSERT_TRUE(b.send_command(bridgeCtx, "cmd", "in", "o", encoded));
      ASSERT_TRUE(
          b.send_command(bridgeCtx, "cmd", "in", "o", ScriptArgs{.script = script, .escape = escape}));
    }
  }
  b.disconnect();
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1 + runs.size());
  for (size_t i = 1; i + 1 < reqs.size(); i += 2) {
    const auto& whole = reqs[i];
    const auto& pieces = reqs[i + 1];
    // Only the sequence number and the request's id differ.
    std::string want = whole.line;
    const std::string seqWhole = "\"seq\":" + std::to_string(whole.seq) + ",";
    const std::string seqPieces = "\"seq\":" + std::to_string(pieces.seq) + ",";
    want.replace(want.find(seqWhole), seqWhole.size(), seqPieces);
    want.replace(want.find(whole.request_id), whole.request_id.size(), pieces.request_id);
    EXPECT_EQ(pieces.line, want) << "script " << (i - 1) / 2 % std::size(scripts);
    EXPECT_TRUE(pieces.script);
  }
  EXPECT_TRUE(reqs[2].line.ends_with(R"(,"output":"o","args":{"script":""}})")) << reqs[2].line;
}

TEST_F(BridgeTest, APathHoldingVeloofficeStartsTheSuiteInItsCliMode) {
  const std::string exe = Install("Apps/velooffice.app/bin/suite");
  auto b = Bridge::with_client_id(exe, std::string(kClient));
  ASSERT_TRUE(b.ensure_connected(bridgeCtx));
  b.disconnect();
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0].argv, (std::vector<std::string>{exe, "CLI", "--cli-auth", "--stdio"}));
}

TEST_F(BridgeTest, RepliesAreGatheredUntilTheFinalOne) {
  struct gatherCase {
    std::string name;
    std::vector<Step> run;
    std::vector<std::string> logs;
    std::optional<std::string> output;
    bool success = true;
  };
  const gatherCase cases[] = {
      {"banners and blank lines between replies",
       {Text("VELO banner\n"), Text("\n"), Text("   \t\n"), Text("  " + kDone + "  \n")},
       {},
       "fine"},
      {"logs and streams in order, stderr last",
       {Reply(R"({"type":"response.log","message":"one"})"), Reply(R"({"type":"response.init"})"),
        Reply(R"({"type":"response.run.stream","data":"two","output":"not this"})"),
        Reply(R"({"type":"response.run.stream","output":"three"})"),
        Reply(R"({"type":"response.run.stream"})"), Reply(R"({"type":"response.log"})"),
        Reply(R"({"type":"response.run.done","stdout":"out","stderr":"four"})")},
       {"one", "two", "three", "four"},
       "out"},
      {"empty texts are entries, an empty stderr is none",
       {Reply(R"({"type":"response.log","message":""})"),
        Reply(R"({"type":"response.run.stream","data":""})"),
        Reply(R"({"type":"response.run.done","stdout":"x","stderr":""})")},
       {"", ""},
       "x"},
      {"an empty stdout gives the output",
       {Reply(R"({"type":"response.run.done","stdout":"","output":"o"})")},
       {},
       "o"},
      {"stdout over output", {Reply(R"({"type":"response.run.done","stdout":"s","output":"o"})")}, {}, "s"},
      {"neither", {Reply(R"({"type":"response.run.done"})")}, {}, std::nullopt},
      {"exit 3 is a failed run, not an error",
       {Reply(R"({"type":"response.run.done","exit_code":3,"output":"bad"})")},
       {},
       "bad",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    one(c.run);
    auto b = make();
    auto r = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->logs, c.logs);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->success, c.success);
    b.disconnect();
  }
}

TEST_F(BridgeTest, ALogDuringTheHandshakeIsDroppedAndOneInACommandKept) {
  one({Reply(R"({"type":"response.log","message":"in the command"})"), Reply(kDone)},
      {Reply(R"({"type":"response.log","message":"in the handshake"})"),
       Reply(R"({"type":"response.run.stream","data":"x"})"), Reply(R"({"type":"response.run.done"})"),
       Reply(R"({"type":"response.init"})")});
  auto b = make();
  auto r = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->logs, (std::vector<std::string>{"in the command"}));
  b.disconnect();
}

TEST_F(BridgeTest, ErrorRepliesOfHandshakeAndCommand) {
  struct errCase {
    std::string name;
    std::vector<Step> init, run;
    std::string want;
  };
  const errCase cases[] = {
      {"-100 in the handshake",
       {Reply(R"({"type":"response.error","error_code":-100,"error_message":"x"})")},
       {},
       "authorization required"},
      {"-100 in a command",
       {},
       {Reply(R"({"type":"response.error","error_code":-100})")},
       "authorization required"},
      {"code 7 in the handshake",
       {Reply(R"({"type":"response.error","error_code":7})")},
       {},
       "command failed (7): init failed"},
      {"code 7 in a command",
       {},
       {Reply(R"({"type":"response.error","error_code":7})")},
       "command failed (7): command failed"},
      {"a message of the suite",
       {},
       {Reply(R"({"type":"response.error","error_code":12,"error_message":"no"})")},
       "command failed (12): no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Play({.starts = {Start{.init = c.init, .runs = {c.run}}}});
    auto b = make();
    auto r = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    b.disconnect();
  }
}

TEST_F(BridgeTest, AFailedHandshakeKillsTheChildAndTheNextAttemptStartsANewOne) {
  Play({.starts = {Start{.init = {Reply(R"({"type":"response.error","error_code":7})")}}, Start{}}});
  auto b = make();
  auto first = b.ensure_connected(bridgeCtx);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "command failed (7): init failed");
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(reaped(Starts()[0].pid)) << "the refused child is killed and reaped at once";

  ASSERT_TRUE(b.ensure_connected(bridgeCtx)) << "the second start shakes hands anew";
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].seq, 2) << "the sequence goes on";
  b.disconnect();
  EXPECT_TRUE(reaped(starts[1].pid));
}

TEST_F(BridgeTest, AChildThatExitsMidCommandIsReplacedAndTheSequenceGoesOn) {
  Play({.starts = {Start{.runs = {{Step{.exit = 0}}}}, Start{.runs = {{Reply(kDone)}}}}});
  auto b = make();
  auto gone = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, BridgeError::Kind::ProcessExited);
  EXPECT_EQ(gone.error().Text(), "process exited unexpectedly");
  EXPECT_TRUE(reaped(Starts()[0].pid));

  auto again = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->output, "fine");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].type, "request.init");
  EXPECT_EQ(reqs[2].seq, 3);
  EXPECT_EQ(reqs[3].seq, 4);
  EXPECT_EQ(reqs[3].start, 2);
  b.disconnect();
}

TEST_F(BridgeTest, AReplyLineOfTheCapIsReadAndALongerOneDropsTheConnection) {
  const std::string done = R"({"type":"response.run.done","exit_code":0})";
  one({Step{.reply = done, .pad_to = static_cast<int64_t>(MaxLineBytes)}});
  auto b = make();
  auto atCap = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
  ASSERT_TRUE(atCap) << atCap.error().Text();
  ASSERT_TRUE(atCap->output);
  EXPECT_EQ(atCap->output->size(), MaxLineBytes - (done.size() - 1) - 13);
  b.disconnect();

  one({Step{.reply = done, .pad_to = static_cast<int64_t>(MaxLineBytes) + 1, .no_newline = true}});
  auto over = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "command failed (-1): bridge response line exceeds 33554432 bytes; dropping connection");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(reaped(starts[1].pid));
}

TEST_F(BridgeTest, AnUnreadableReplyFailsButLeavesTheConnectionAndTheRestInThePipe) {
  struct badCase {
    std::string name;
    Step bad;
    BridgeError::Kind kind;
  };
  const badCase cases[] = {
      {"not UTF-8", Step{.hex = "7bff7d0a"}, BridgeError::Kind::Io},
      {"not JSON", Text("{oops\n"), BridgeError::Kind::Json},
      {"an unknown reply", Reply(R"({"type":"response.other"})"), BridgeError::Kind::Json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    one({c.bad, Reply(kDone)});
    auto b = make();
    auto first = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, c.kind) << first.error().Text();
    auto second = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->output, "fine") << "the reply that followed is taken as the next command's";
    b.disconnect();
  }
  EXPECT_EQ(Starts().size(), 3u) << "one child for each case";
}

TEST_F(BridgeTest, NoHandshakeAnswerWithinItsTimeFails) {
  base::FakeClock clock;
  testing::Fifo reached = MakeFifo("init-reached");
  one({}, {Step{.signal = reached.path()}, Step{.hang = true}});
  auto b = make({.Clock = &clock});
  auto pending = std::async(std::launch::async, [&] { return b.ensure_connected(bridgeCtx); });
  ASSERT_OK(reached.Wait(testsupport::kWaitBound));
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      "command failed (-1): timeout waiting for response.init (VELO connected but bridge init stalled)");
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(reaped(Starts()[0].pid));
}

TEST_F(BridgeTest, NoFinalReplyWithinItsTimeKillsTheChildAndNamesTheCommand) {
  base::FakeClock clock;
  testing::Fifo reached = MakeFifo("run-reached");
  Play({.starts = {Start{.runs = {{Step{.signal = reached.path()}, Step{.hang = true}}}}, Start{}}});
  auto b = make({.Clock = &clock});
  auto pending = std::async(std::launch::async, [&] {
    return b.send_command(bridgeCtx, "vshowheadlessjscli", "in", std::nullopt, std::nullopt);
  });
  ASSERT_OK(reached.Wait(testsupport::kWaitBound));
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  clock.Advance(std::chrono::seconds(120));
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      "command failed (-1): timeout waiting for response.run.done (command=vshowheadlessjscli). Check VELO "
      "executor log: /data/app/el2/100/base/cn.velo.office.hap/files/.tandem-executor/logs/ (look for "
      "plugin_main begin without end → stuck in libclivelo Initialize).");
  EXPECT_TRUE(reaped(Starts()[0].pid));
  auto next = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(Starts().size(), 2u) << "the next command starts a new child";
  b.disconnect();
}

TEST_F(BridgeTest, TheEndOfTheContextEndsTheWaitAndTheChild) {
  testing::Fifo reached = MakeFifo("run-reached");
  one({Step{.signal = reached.path()}, Step{.hang = true}});
  auto b = make();
  auto [ctx, cancel] = base::WithCancel(bridgeCtx);
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    return b.send_command(c, "cmd", "in", std::nullopt, std::nullopt);
  });
  ASSERT_OK(reached.Wait(testsupport::kWaitBound));
  cancel();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "io error: context canceled");
  EXPECT_TRUE(reaped(Starts()[0].pid));
}

TEST_F(BridgeTest, WritingToAChildThatDiedWhileIdleIsAnIoErrorNotASignal) {
  one({}, {Reply(R"({"type":"response.init"})"), Step{.exit = 0}});
  auto b = make();
  ASSERT_TRUE(b.ensure_connected(bridgeCtx));
  ASSERT_TRUE(waitExited(Starts()[0].pid));
  auto got = b.send_command(bridgeCtx, "cmd", "in", std::nullopt, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, BridgeError::Kind::Io) << got.error().Text();
  EXPECT_NE(got.error().Text().find("broken pipe"), std::string::npos) << got.error().Text();
  b.disconnect();
  EXPECT_TRUE(reaped(Starts()[0].pid));
}

TEST_F(BridgeTest, AnExecutableThatCannotStartIsAnIoError) {
  auto b = Bridge::with_client_id(dir_.Join("nothing/here"), std::string(kClient));
  auto got = b.ensure_connected(bridgeCtx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, BridgeError::Kind::Io);
  EXPECT_TRUE(got.error().Text().starts_with("io error: ")) << got.error().Text();
}

TEST_F(BridgeTest, DisconnectWithoutAChildDoesNothingAndTheLastHandleReapsItsChild) {
  auto idle = make();
  idle.disconnect();
  idle.disconnect();
  EXPECT_TRUE(Starts().empty());

  {
    auto b = make();
    auto copy = b;
    ASSERT_TRUE(copy.ensure_connected(bridgeCtx));
  }
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(reaped(Starts()[0].pid)) << "dropping the last handle kills and reaps the child";
}

}  // namespace
}  // namespace velocli::bridge
