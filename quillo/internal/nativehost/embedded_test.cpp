#include "quillo/internal/nativehost/embedded.h"

#include <gtest/gtest.h>

#include "adk/sandbox/pty/spawner.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "quillo/internal/nativehost/httpserver/http_testing.h"
#include "quillo/internal/nativehost/nativehost_testing.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::internal::nativehost {
namespace {

namespace pty = adk::sandbox::pty;

class EmbeddedTest : public ::testing::Test {
 protected:
  StartOptions options() { return {.PortFileDir = dir_.path(), .Log = log_.Func()}; }
  std::string portFile() const { return dir_.Join("nativehost.port"); }

  testsupport::TempDir dir_{"nativehost-"};
  testing::Lines log_;
};

TEST_F(EmbeddedTest, StartsOncePerProcessWritesThePortAndStops) {
  auto frames = std::make_shared<testing::Frames>();
  StartOptions opts = options();
  opts.Stdout = frames;
  auto host = StartServer(base::Context::Background(), opts);
  ASSERT_OK(host);
  const int port = (*host)->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*host)->BaseURL(), base::Sprintf("http://127.0.0.1:%d", port));
  EXPECT_EQ(base::fs::ReadFile(portFile()).value_or(""), std::to_string(port));
  EXPECT_EQ(base::fs::Stat(portFile())->mode & 0777, 0644u);
  EXPECT_TRUE(log_.Has(base::Sprintf("[quillo-nmhost] port %d written to %s", port, portFile())));
  EXPECT_TRUE((*host)->ReadLoopDone().Fired());  // no extension link
  EXPECT_TRUE(frames->Bodies().empty());          // and no connect message
  EXPECT_EQ(httpserver::testing::Do(port, "GET", "/status")->Body, "{\"pluginConnected\":false}\n");
  EXPECT_EQ(httpserver::testing::Do(port, "POST", "/session_end", R"({"session_id":"s"})")->Body, "{\"ok\":true}\n");
  EXPECT_EQ(frames->Bodies(),
            std::vector<std::string>{R"({"type":"session_end","session_id":"s","reason":"session_complete"})"});

  auto second = StartServer(base::Context::Background(), options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "quillo-nmhost: already running in this process");

  EXPECT_OK((*host)->Stop());
  EXPECT_FALSE(base::fs::Exists(portFile()));
  EXPECT_OK((*host)->Stop());  // the same, single stop
  EXPECT_FALSE(httpserver::testing::Do(port, "GET", "/status"));

  auto third = StartServer(base::Context::Background(), options());
  ASSERT_OK(third);
  EXPECT_OK((*third)->Stop());
}

TEST_F(EmbeddedTest, ADeletedPortFileComesBackAndAnOverwrittenOneIsLeftAlone) {
  base::FakeClock clock;
  StartOptions opts = options();
  opts.Clock = &clock;
  auto host = StartServer(base::Context::Background(), opts);
  ASSERT_OK(host);
  const int port = (*host)->Port();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  ASSERT_OK(base::fs::Remove(portFile()));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(log_.WaitFor(base::Sprintf("[quillo-nmhost] restored port %d to %s", port, portFile())));
  EXPECT_EQ(base::fs::ReadFile(portFile()).value_or(""), std::to_string(port));

  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  ASSERT_OK(base::fs::WriteFile(portFile(), "999"));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the tick is done
  EXPECT_EQ(base::fs::ReadFile(portFile()).value_or(""), "999");
  EXPECT_OK((*host)->Stop());
  EXPECT_FALSE(base::fs::Exists(portFile()));
}

TEST_F(EmbeddedTest, APortFolderThatIsAFileFailsTheStartAndFreesThePort) {
  const std::string notDir = dir_.Join("plain");
  ASSERT_OK(base::fs::WriteFile(notDir, "x"));
  int bound = 0;
  StartOptions opts = options();
  opts.PortFileDir = notDir;
  opts.Listen = [&bound](const base::Context&, int port) {
    auto l = httpserver::Listener::ListenTCP("127.0.0.1", port);
    if (l) bound = (*l)->Port();
    return l;
  };
  auto host = StartServer(base::Context::Background(), opts);
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().Text().starts_with(base::Sprintf(
      "quillo-nmhost: write port file %s/nativehost.port: create port directory %s: ", notDir, notDir)))
      << host.error().Text();
  ASSERT_GT(bound, 0);
  auto again = httpserver::Listener::ListenTCP("127.0.0.1", bound);  // the listener was closed
  EXPECT_TRUE(again.has_value());
  auto next = StartServer(base::Context::Background(), options());  // the slot is free
  ASSERT_OK(next);
  EXPECT_OK((*next)->Stop());
}

TEST_F(EmbeddedTest, TheExtensionLinkEndsWithItsInputButTheHostStaysUp) {
  testing::FakeExtension ext;
  StartOptions opts = options();
  opts.Stdout = ext.Writer();
  opts.ReadMessage = ext.Reader();
  auto host = StartServer(base::Context::Background(), opts);
  ASSERT_OK(host);
  EXPECT_EQ(ext.Next(), R"({"type":"connect"})");
  ext.Send("not json");
  ext.Send("");
  ext.Send(R"({"type":"status","state":"accepted"})");
  ASSERT_TRUE(log_.WaitFor("[NH-MSG] Plugin connected (status: accepted)"));
  int undecodable = 0;
  for (const auto& line : log_.All()) undecodable += line.starts_with("[quillo-nmhost] failed to unmarshal message: ");
  EXPECT_EQ(undecodable, 2);
  EXPECT_EQ(httpserver::testing::Do((*host)->Port(), "GET", "/status")->Body, "{\"pluginConnected\":true}\n");

  ext.CloseInput();
  EXPECT_TRUE((*host)->ReadLoopDone().WaitFor(testsupport::kWaitBound));
  EXPECT_TRUE(log_.Has("[quillo-nmhost] stdin closed or read error: read length: EOF"));
  EXPECT_EQ(httpserver::testing::Do((*host)->Port(), "GET", "/status")->Body, "{\"pluginConnected\":false}\n");
  EXPECT_OK((*host)->Stop());
}

// holder is a child process that listens on a free loopback port until it is killed.
class holder {
 public:
  explicit holder(const std::string& program) {
    auto p = pty::Spawn({.Program = program,
                         .Args = program == "python3" ? std::vector<std::string>{"-c", script} : std::vector<std::string>{},
                         .Cwd = "/"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) return;
    proc_ = std::move(*p);
    std::string out;
    char buf[64];
    while (out.find('\n') == std::string::npos) {
      auto n = proc_->Stdout->Read(buf);
      if (!n) break;
      out.append(buf, *n);
    }
    port = std::atoi(out.c_str());
  }
  ~holder() {
    if (!proc_) return;
    (void)proc_->Kill();  // gone already when the host killed it
    (void)proc_->Wait(base::Context::Background());
    (void)proc_->CloseStreams();
  }
  int Pid() const { return proc_ ? proc_->PID : 0; }
  // Wait reaps the child: how it ended.
  base::Error Wait() { return proc_->Wait(base::Context::Background()); }

  // The port is one below the range the system hands out for port 0 and outgoing connections: a
  // port of that range, once the holder is killed, can be taken at once by another program's
  // connection (as the other tests' of a parallel run), and the host's bind would fail for it.
  static constexpr const char* script =
      "import random,signal,socket\n"
      "low=int(open('/proc/sys/net/ipv4/ip_local_port_range').read().split()[0])\n"
      "s=socket.socket()\n"
      "for port in random.sample(range(max(1024,low-8192),low),512):\n"
      "    try:\n"
      "        s.bind(('127.0.0.1',port)); break\n"
      "    except OSError:\n"
      "        pass\n"
      "s.listen()\n"
      "print(s.getsockname()[1],flush=True)\n"
      "signal.pause()\n";
  int port = 0;

 private:
  std::unique_ptr<pty::SpawnedProcess> proc_;
};

TEST_F(EmbeddedTest, AFixedPortHeldByAnotherProgramIsLeftToIt) {
  holder other("python3");
  ASSERT_GT(other.port, 0);
  StartOptions opts = options();
  opts.Port = other.port;
  auto host = StartServer(base::Context::Background(), opts);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text(),
            base::Sprintf("quillo-nmhost: listen: bind failed (cleanup result: 2): listen tcp 127.0.0.1:%d: bind: "
                          "address already in use",
                          other.port));
  // The interpreter's command name ("python3", or its versioned name) is not ours.
  auto skipped = log_.WaitFor(base::Sprintf("[port-cleanup] port %d held by pid %d (python3", other.port, other.Pid()));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->ends_with("), not our binary, skip")) << *skipped;
  EXPECT_FALSE(base::fs::Exists(portFile()));
}

TEST_F(EmbeddedTest, AFixedPortHeldByAStaleHostIsFreed) {
  const std::string stale = dir_.Join("quillo-nmhost");
  ASSERT_OK(base::fs::WriteFile(stale, std::string("#!/usr/bin/python3\n") + holder::script, 0755));
  holder old(stale);
  ASSERT_GT(old.port, 0);
  StartOptions opts = options();
  opts.Port = old.port;
  auto host = StartServer(base::Context::Background(), opts);
  ASSERT_OK(host);
  EXPECT_EQ((*host)->Port(), old.port);
  EXPECT_TRUE(log_.Has(base::Sprintf("[port-cleanup] killing stale quillo-nmhost pid %d (quillo-nmhost)", old.Pid())));
  EXPECT_TRUE(log_.Has(
      base::Sprintf("[quillo-nmhost] bind succeeded after cleanup, listening on 127.0.0.1:%d", old.port)));
  EXPECT_EQ(old.Wait().Text(), "signal: killed");
  EXPECT_OK((*host)->Stop());
}

TEST_F(EmbeddedTest, AFailedListingOfThePortIsReported) {
  auto free = httpserver::Listener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(free.has_value());
  const int port = (*free)->Port();
  ASSERT_OK((*free)->Close());
  // lsof lists nothing on a free port and says so with exit status 1.
  EXPECT_EQ(KillStaleNativeHost(base::Context::Background(), port, log_.Func()), PortCleanupResult::QueryFailed);
  EXPECT_TRUE(log_.Has(base::Sprintf("[port-cleanup] failed to query port %d: exit status 1", port)));
}

}  // namespace
}  // namespace quillo::internal::nativehost
