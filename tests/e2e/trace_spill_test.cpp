// Whole-program test of the trace spill files a server finds at start: `quillo` with client
// tracing towards a fake collector, its spill folder holding files that a killed writer left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/scripted_agent_test_support.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"
#include "unified-tracing/sdk/client/httpx/collector_testing.h"
#include "unified-tracing/sdk/client/queue/queue.h"

namespace tests::e2e {
namespace {

namespace queue = ::unified_tracing::sdk::client::queue;

class TraceSpillE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    program_ = "quillo";
    const std::string pem = ::unified_tracing::sdk::client::envelope::testing::TestRSAKey().PublicPEM;
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json",
                                  R"({"runtime_api":{"base_url":")" + cloud_.URL() +
                                      R"("},"tracing":{"endpoint":")" + collector_.Endpoint() +
                                      R"(","envelope_public_key_pem":)" + base::json::Quote(pem) +
                                      R"(,"envelope_iv":"0123456789abcdef","flush_interval":"200ms",)"
                                      R"("flush_jitter":"0"}})",
                                  0600));
    ASSERT_OK(base::fs::MkdirAll(spillDir(), 0700));
  }

  std::string spillDir() const { return home_ + "/state/tracing-spill"; }

  // spillNames are the names in the spill folder, sorted.
  std::vector<std::string> spillNames() const {
    std::vector<std::string> out;
    auto entries = base::fs::ReadDir(spillDir());
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  ::unified_tracing::sdk::client::httpx::testing::FakeCollector collector_;
};

// A payload as the sealer hands it over: bytes of every value.
std::string payloadOf(char tag, size_t size) {
  std::string out(1, tag);
  for (size_t i = 1; i < size; ++i)
    out.push_back(static_cast<char>((i * 31 + static_cast<size_t>(tag)) & 0xff));
  return out;
}

// A crash can cut a spill file at any byte: such files, at every tenth offset, and a temporary the
// killed writer left, are never sent; each cut file is logged once and removed; whole files are
// sent once each.
TEST_F(TraceSpillE2ETest, CutFilesAndLeftoverTemporariesAreNeverSentAndWholeFilesAreSentOnce) {
  base::FakeClock clock(base::Time{} + std::chrono::seconds(1700000000));
  auto spill = queue::NewFileSpill(spillDir(), 0, &clock);
  ASSERT_TRUE(spill) << spill.error().Text();
  auto write = [&](const std::string& id, const std::string& payload) {
    clock.Advance(std::chrono::seconds(1));  // name order is write order
    auto w = (*spill)->Write(id, payload);
    EXPECT_OK(w.Err);
    return w.Path;
  };
  const std::string cutPayload = payloadOf('c', 250);
  std::vector<std::string> cut;
  for (off_t at = 0; at < static_cast<off_t>(cutPayload.size() + 16); at += 10) {
    const std::string path = write("cut" + std::to_string(at), cutPayload);
    ASSERT_EQ(::truncate(path.c_str(), at), 0) << path;
    cut.push_back(path);
  }
  const std::vector<std::string> whole = {payloadOf('a', 300), payloadOf('b', 120)};
  for (const auto& p : whole) write("whole", p);
  // A killed writer's temporary, from a while ago: a whole file that never got its name.
  const std::string written = write("temporary", payloadOf('t', 200));
  const std::string temporary =
      base::fs::Join({spillDir(), "." + base::fs::Base(written) + ".tmp-abcdefghij12"});
  ASSERT_OK(base::fs::Rename(written, temporary));
  struct timespec old[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &old[0]), 0);
  old[0].tv_sec -= 120;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), old, 0), 0);

  auto child = Start();
  // The periodic flushes send what the folder holds, oldest name first, until nothing is left.
  EXPECT_TRUE(WaitOnFolder(spillDir(), [&] { return spillNames().empty(); }))
      << ::testing::PrintToString(spillNames());
  ASSERT_TRUE(collector_.WaitForRequests(whole.size()));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  std::vector<std::string> bodies;
  for (const auto& r : collector_.Requests()) bodies.push_back(r.Body);
  EXPECT_EQ(bodies, whole);
  const std::string log = AppServerLog(home_);
  EXPECT_NE(log.find("queue: leftover spill temporaries removed"), std::string::npos) << log;
  size_t dropped = 0;
  for (const auto& line : Lines(log))
    dropped += line.find("provider: dropping undecodable spill file") != std::string::npos;
  EXPECT_EQ(dropped, cut.size()) << log;
  for (const auto& path : cut) {
    size_t named = 0;
    for (const auto& line : Lines(log)) {
      named += line.find("provider: dropping undecodable spill file") != std::string::npos &&
               line.find(path) != std::string::npos;
    }
    EXPECT_EQ(named, 1u) << path;
  }
}

}  // namespace
}  // namespace tests::e2e
