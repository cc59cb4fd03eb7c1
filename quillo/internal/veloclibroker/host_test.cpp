#include "quillo/internal/veloclibroker/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>

#include "adk/sandbox/accessmap/road_rows_testing.h"
#include "adk/sandbox/pty/programs.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/internal/veloclibroker/access_testing.h"
#include "quillo/internal/veloclibroker/broker_testing.h"
#include "quillo/internal/veloclibroker/proxy.h"
#include "quillo/internal/veloclibroker/unix_conn.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace quillo::internal::veloclibroker {
namespace {

// The fake velocli picks its behaviour from GROUP_ID, one of the variables a request forwards.
constexpr const char* kFakeVelocli = R"sh(#!/bin/bash
d='@DIR@'
case "$GROUP_ID" in
  big) head -c 5242880 /dev/zero ;;
  gate) read -r _ < "$d/gate" ;;
  gate-*) read -r _ < "$d/$GROUP_ID" ;;
  much) head -c 1048576 /dev/zero; [ "$1" = doc ] && { mkdir -p "$7"; printf png > "$7/page1.png"; } ;;
  many) mkdir -p "$7"; for i in $(seq 500); do printf x > "$7/p$i.png"; done ;;
  pid) read -r self _ < /proc/self/stat; echo "$self" > "$d/pid"; read -r _ < "$d/gate" ;;
  signal) kill -9 $$ ;;
  swap) read -r _ < "$d/gate"; mkdir -p "$7"; cat "$3" > "$7/page1.png" ;;
  *) printf 'cwd=%s\n' "$PWD"
     for a in "$@"; do printf 'arg=%s\n' "$a"; done
     [ "$1" = doc ] && { printf 'input=%s\n' "$(cat "$3")"; mkdir -p "$7"; printf png > "$7/page1.png"; }
     [ "$1" = sheet ] && printf png > "$7"
     printf 'uuid=%s path=%s secret=%s lc=%s/%s\n' "${TMP_QU_UUID-unset}" "$PATH" "${QUILLO_TEST_SECRET-unset}" \
       "${LC_TIME-unset}" "${LC_API_TOKEN-unset}"
     printf '\377\376'
     printf 'warn' >&2
     exit 3 ;;
esac
)sh";

// logLines collects the host's log lines and lets a test wait for one.
class logLines {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard l(mu_);
      text_ += line;
      cv_.notify_all();
    };
  }
  bool WaitCount(std::string_view part, size_t count) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kWaitBound, [&] { return countLocked(part) >= count; });
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  size_t countLocked(std::string_view part) const {
    size_t n = 0;
    for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// readToTheEnd reads c to its end (what is left of a hand-back a test stopped placing too),
// closing what came with it.
base::Error readToTheEnd(UnixConn& c) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto got = c.Read(buf);
    for (int f : c.TakeFiles()) ::close(f);
    if (!got) return base::Is(got.error(), base::ErrEOF) ? base::Error() : got.error();
  }
}

// closedAfterAnswer: after its answer (read already) the broker closed c, within the wait bound:
// what the connection held is given back by then.
bool closedAfterAnswer(UnixConn& c) {
  char b;
  auto got = c.Read(std::span<char>(&b, 1));
  return !got && base::Is(got.error(), base::ErrEOF);
}

// runStages are the stages of the host's runs that are still there.
std::vector<std::string> runStages(const Host& host) {
  std::vector<std::string> out;
  for (const auto& e : base::fs::ReadDir(host.Folder()).value_or(std::vector<base::fs::FileInfo>{}))
    if (e.name.starts_with("run-")) out.push_back(host.Folder() + "/" + e.name);
  return out;
}

class BrokerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("bin")));
    velocli_ = dir_.Join("bin/velocli");
    ASSERT_OK(base::fs::WriteFile(velocli_, base::ReplaceAll(kFakeVelocli, "@DIR@", dir_.Join("bin")), 0755));
    ASSERT_EQ(::mkfifo(dir_.Join("bin/gate").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir_.Join("bin/pid").c_str(), 0600), 0);
    // Held open for both ends, so a fake opens the gate at once and waits for its line.
    gate_ = ::open(dir_.Join("bin/gate").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate_, 0);
    ws_ = dir_.Join("w");
    ASSERT_OK(base::fs::MkdirAll(ws_ + "/sub"));
    ASSERT_OK(base::fs::WriteFile(ws_ + "/sub/in.docx", "doc"));
  }
  void start(HostOptions opts = {}, std::shared_ptr<const adk::sandbox::accessmap::Map> access = nullptr) {
    opts.Folder = dir_.path();
    auto h = StartHost(base::Context::Background(), velocli_, log_.Func(), opts);
    ASSERT_OK(h);
    host_ = std::move(*h);
    auto s = host_->OpenSession(std::move(access));
    ASSERT_OK(s);
    session_ = *s;
  }
  brokerRequest request(std::vector<std::string> args, std::string cwd = "",
                        std::map<std::string, std::string> env = {}) {
    brokerRequest r{.Version = 1, .Token = session_->Token(), .Cwd = cwd.empty() ? ws_ + "/sub" : cwd, .Env = env};
    r.Args.assign(args.begin(), args.end());
    return r;
  }
  // dial connects to the session s (the test's by default); a read on the connection that waits
  // past the wait bound fails (answered), so that an answer that never comes fails the test.
  std::unique_ptr<UnixConn> dial(const SessionEndpoint* s = nullptr) {
    auto c = DialUnix(base::Context::Background(), (s ? s : session_.get())->PipeName(), testsupport::kWaitBound);
    EXPECT_OK(c);
    if (!c) return nullptr;
    const timeval bound{.tv_sec = testsupport::kWaitBound.count(), .tv_usec = 0};
    EXPECT_EQ(::setsockopt((*c)->FD(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    return std::move(*c);
  }
  // answered is err, or, for a read that waited past the wait bound, a failure that says so.
  static base::Error answered(base::Error err) {
    const auto* sys = base::As<base::ErrnoError>(err);
    if (sys && (sys->Code() == EAGAIN || sys->Code() == EWOULDBLOCK))
      return base::Errorf("no answer within the wait bound: %w", err);
    return err;
  }
  // send sends req as the proxy does: with the descriptors of the files an export names.
  static base::Error send(UnixConn& c, const brokerRequest& req) {
    std::vector<int> files = openExportFiles(std::vector<std::string>(req.Args.begin(), req.Args.end()), req.Cwd);
    c.AttachFiles(files);
    base::Error err = writeFrame(c, req);
    for (int f : files) ::close(f);
    return err;
  }
  // finish reads the reply to req on c and places what an export made as the proxy does (with
  // the test's own rights, so that whatever the broker lets through is written), its failure told
  // as the proxy tells it; then it waits for the broker to close c, by when what the connection
  // held (its slot, its place) is given back.
  static base::Result<brokerResponse> finish(UnixConn& c, const brokerRequest& req) {
    std::vector<int> files = openExportFiles(std::vector<std::string>(req.Args.begin(), req.Args.end()), req.Cwd);
    auto got = exchange(c, req, files);
    for (int f : files) ::close(f);
    if (!got) return std::unexpected(answered(got.error()));
    if (base::Error err = readToTheEnd(c))
      return std::unexpected(base::Errorf("the broker kept the connection open after its answer: %w", err));
    if (got->placeErr) {
      got->response.ExitCode = 125;
      got->response.Error = "velocli output was not placed in the workspace: " + got->placeErr.Text();
    }
    return got->response;
  }
  // call sends req on a connection of its own (to the session s, the test's by default) and reads
  // the reply.
  base::Result<brokerResponse> call(const brokerRequest& req, const SessionEndpoint* s = nullptr) {
    auto c = dial(s);
    if (!c) return std::unexpected(base::New("no connection"));
    return finish(*c, req);
  }
  void TearDown() override {
    session_.reset();
    host_.reset();
    if (gate_ >= 0) ::close(gate_);
    for (const auto& [name, fd] : gates_) ::close(fd);
  }
  // openGate lets n fake runs waiting on the gate go on.
  void openGate(int n) {
    const std::string lines(static_cast<size_t>(n), '\n');
    ASSERT_EQ(::write(gate_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  // gatedOn is a request whose run waits on a gate of its own, name (made: a fake run of
  // GROUP_ID=name waits there until openGateOf(name)).
  brokerRequest gatedOn(const std::string& name, const SessionEndpoint& s, const std::string& cwd) {
    const std::string path = dir_.Join("bin/" + name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    gates_[name] = fd;
    brokerRequest r = request({"--version"}, cwd, {{"GROUP_ID", name}});
    r.Token = s.Token();
    return r;
  }
  void openGateOf(const std::string& name) { ASSERT_EQ(::write(gates_.at(name), "\n", 1), 1) << name; }
  // ask sends a --version of session s (working in cwd) and reads its answer.
  base::Result<brokerResponse> ask(const SessionEndpoint& s, const std::string& cwd) {
    brokerRequest r = request({"--version"}, cwd);
    r.Token = s.Token();
    return call(r, &s);
  }
  std::vector<std::string> exportArgs() { return {"doc", "export", "in.docx", "--format", "png", "-o", "out"}; }

  testsupport::TempDir dir_{"vb-"};
  std::string velocli_, ws_;
  logLines log_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<SessionEndpoint> session_;
  int gate_ = -1;
  std::map<std::string, int> gates_;
};

TEST_F(BrokerHostTest, RunsVelocliOnStagedCopiesAndRelaysItsStatusBytesAndOutput) {
  start();
  // The root is registered through a link; requests name the real folder.
  ASSERT_OK(base::fs::Symlink(ws_, dir_.Join("link")));
  ASSERT_OK(session_->RegisterAllowedRoot(dir_.Join("link")));
  // velocli gets the system's program folders for its PATH, none of the server's (the session's,
  // its working directory's, a user's folder no session writes), and none of the server's own
  // variables.
  const std::string path = base::Join(adk::sandbox::pty::SystemProgramFolders(), ":");
  ASSERT_NE(path, "");
  const std::string serverPATH = std::getenv("PATH") ? std::getenv("PATH") : "";
  testsupport::ScopedEnv serverPath("PATH", ws_ + "/bin:bin::" + dir_.Join("link/bin") + ":" + dir_.Join("tools") +
                                                ":" + serverPATH);
  testsupport::ScopedEnv secret("QUILLO_TEST_SECRET", "s3cret");
  // The locale's names pass by exact name: a secret named like one does not.
  testsupport::ScopedEnv lcTime("LC_TIME", "C.UTF-8"), lcToken("LC_API_TOKEN", "t0ken");
  auto resp = call(request(exportArgs(), "", {{"TMP_QU_UUID", ""}, {"PATH", "/nowhere"}}));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->Version, 1);
  EXPECT_EQ(resp->ExitCode, 3);
  EXPECT_EQ(resp->Error, "");
  // velocli worked in a stage of the broker's; what it printed names the session's files.
  const std::string& out = resp->Stdout.Data;
  const std::string stages = host_->Folder() + "/run-";
  ASSERT_TRUE(out.starts_with("cwd=" + stages)) << out;
  EXPECT_EQ(out.substr(out.find('\n') + 1), "arg=doc\narg=export\narg=" + ws_ +
                                                "/sub/in.docx\narg=--format\narg=png\narg=-o\narg=" + ws_ +
                                                "/sub/out\ninput=doc\nuuid= path=" + path +
                                                " secret=unset lc=C.UTF-8/unset\n\xff\xfe");
  EXPECT_EQ(resp->Stderr.Data, "warn");
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/sub/out/page1.png").value_or(""), "png");
  EXPECT_NE(log_.Text().find("velocli broker: launching arg_count=7 quillo_context=false\n"), std::string::npos)
      << log_.Text();
  auto left = base::fs::ReadDir(host_->Folder());
  ASSERT_OK(left);
  for (const auto& e : *left) EXPECT_FALSE(e.name.starts_with("run-")) << "the stage is gone: " << e.name;
}

TEST_F(BrokerHostTest, RefusedRequestsGetTheUsageText) {
  start();
  // No root yet: even a lone --help is refused.
  auto none = call(request({"--help"}));
  ASSERT_OK(none);
  EXPECT_EQ(none->ExitCode, 125);
  EXPECT_EQ(none->Error, usageText);
  EXPECT_EQ(std::count(usageText.begin(), usageText.end(), '\n'), 8);

  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("other")));
  brokerRequest badToken = request({"--version"});
  badToken.Token.back() = badToken.Token.back() == 'a' ? 'b' : 'a';
  brokerRequest badVersion = request({"--version"});
  badVersion.Version = 2;
  const brokerRequest refused[] = {
      badToken,
      badVersion,
      request({"--version"}, dir_.Join("other")),  // outside every root
      request({"doc", "export", "in.docx", "--format", "png", "-o", dir_.Join("other/out")}),
      request({"doc", "export", "in.docx", "--format", "png", "--page", "--output=/tmp/x", "-o", "out"}),
  };
  for (const auto& req : refused) {
    auto resp = call(req);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->ExitCode, 125);
    EXPECT_EQ(resp->Error, usageText);
    EXPECT_TRUE(resp->Stdout.Data.empty());
  }
  EXPECT_EQ(log_.Text().find("launching"), std::string::npos) << "nothing refused ran";
}

// otherSession opens another session on the host, with a root of its own (made) at name.
std::shared_ptr<SessionEndpoint> otherSession(Host& host, const std::string& root) {
  EXPECT_OK(base::fs::MkdirAll(root));
  auto s = host.OpenSession({});
  EXPECT_OK(s);
  if (!s) return nullptr;
  EXPECT_OK((*s)->RegisterAllowedRoot(root));
  return *s;
}

TEST_F(BrokerHostTest, ASessionHoldsHalfTheRunsAndTheLastFreeOneIsKeptForASessionHoldingNone) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto b = otherSession(*host_, dir_.Join("b")), c = otherSession(*host_, dir_.Join("c")),
       d = otherSession(*host_, dir_.Join("d"));
  auto gated = [&](const std::shared_ptr<SessionEndpoint>& s, const std::string& root) {
    brokerRequest r = request({"--version"}, root, {{"GROUP_ID", "gate"}});
    r.Token = s->Token();
    return r;
  };
  auto busy = [&](const std::shared_ptr<SessionEndpoint>& s, const std::string& root) {
    brokerRequest r = request({"--version"}, root);
    r.Token = s->Token();
    auto resp = call(r, s.get());
    return resp && resp->ExitCode == 125 && resp->Error == "velocli broker is busy";
  };
  std::vector<std::unique_ptr<UnixConn>> running;
  auto run = [&](const std::shared_ptr<SessionEndpoint>& s, const std::string& root, size_t launched) {
    running.push_back(dial(s.get()));
    ASSERT_OK(send(*running.back(), gated(s, root)));
    ASSERT_TRUE(log_.WaitCount("launching", launched)) << log_.Text();
  };
  auto served = [&](const std::shared_ptr<SessionEndpoint>& s, const std::string& root) {
    brokerRequest r = request({"--version"}, root);
    r.Token = s->Token();
    auto resp = call(r, s.get());
    return resp && resp->ExitCode == 3;
  };
  // The first session takes its share, two of the four, with nobody else asking.
  run(session_, ws_, 1);
  run(session_, ws_, 2);
  EXPECT_TRUE(busy(session_, ws_)) << "a third run of the first session";
  // The second takes one; its second would take the last free one, kept for a session with none:
  // it is told so at once, never kept waiting for it.
  run(b, dir_.Join("b"), 3);
  EXPECT_TRUE(busy(b, dir_.Join("b"))) << "the last free one";
  EXPECT_TRUE(served(c, dir_.Join("c"))) << "a session holding none takes the last one at once";
  EXPECT_TRUE(served(d, dir_.Join("d"))) << "and again once it is given back";
  openGate(3);  // the three runs end
  brokerResponse resp;
  for (auto& conn : running) {
    ASSERT_OK(readFrame(*conn, resp));
    EXPECT_EQ(resp.ExitCode, 0);
    EXPECT_EQ(resp.Error, "");
    EXPECT_TRUE(closedAfterAnswer(*conn));
  }
  EXPECT_TRUE(served(session_, ws_)) << "the runs are free again";
}

// Sessions A (two runs), B and C (one each) hold the four runs; D is answered at once that the
// broker is busy, with what to do, and keeps its turn: the run B gives back goes to D, not to B
// asking again nor to A, which holds its share. A turn not taken up within its time is given up.
TEST_F(BrokerHostTest, ARequestThatFindsNoSlotIsAnsweredAtOnceAndItsSessionKeepsItsTurn) {
  base::FakeClock clock;
  start({.TurnKept = std::chrono::seconds(60), .Clock = &clock});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  const std::string rb = dir_.Join("b"), rc = dir_.Join("c"), rd = dir_.Join("d"), re = dir_.Join("e");
  auto b = otherSession(*host_, rb), c = otherSession(*host_, rc), d = otherSession(*host_, rd),
       e = otherSession(*host_, re);
  std::map<std::string, std::unique_ptr<UnixConn>> held;
  size_t launched = 0;
  auto hold = [&](const std::string& gate, const SessionEndpoint& s, const std::string& root) {
    held[gate] = dial(&s);
    ASSERT_OK(send(*held[gate], gatedOn(gate, s, root)));
    ASSERT_TRUE(log_.WaitCount("launching", ++launched)) << log_.Text();
  };
  auto ended = [&](const std::string& gate) {
    openGateOf(gate);
    brokerResponse resp;
    ASSERT_OK(answered(readFrame(*held[gate], resp))) << gate;
    EXPECT_EQ(resp.ExitCode, 0) << gate;
    EXPECT_TRUE(closedAfterAnswer(*held[gate])) << gate;
  };
  auto asked = [&](const SessionEndpoint& s, const std::string& root) {
    auto resp = ask(s, root);
    EXPECT_OK(resp);
    return resp.value_or(brokerResponse{.ExitCode = -99});
  };
  hold("gate-a1", *session_, ws_);
  hold("gate-a2", *session_, ws_);
  hold("gate-b", *b, rb);
  hold("gate-c", *c, rc);

  const brokerResponse busy = asked(*d, rd);
  EXPECT_EQ(busy.ExitCode, 125);
  EXPECT_EQ(busy.Error, "velocli broker is busy");
  EXPECT_EQ(busy.Stderr.Data,
            "velocli broker: no velocli run is free for this session now (it runs 0; a session runs at most 1 of "
            "the broker's 4 while others ask); run this command again once one has ended, within 60 s to keep its "
            "turn\n");
  ended("gate-b");
  EXPECT_EQ(asked(*b, rb).Error, "velocli broker is busy") << "D asked before B asks again";
  EXPECT_EQ(asked(*session_, ws_).Error, "velocli broker is busy") << "A holds its share";
  EXPECT_EQ(asked(*d, rd).ExitCode, 3) << "D's turn";

  // B's turn kept, E is told busy; once both turns are over, E takes the free run.
  EXPECT_EQ(asked(*e, re).Error, "velocli broker is busy");
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(asked(*e, re).ExitCode, 3) << "a turn not taken up in time is given up";
  for (const char* gate : {"gate-a1", "gate-a2", "gate-c"}) ended(gate);
}

TEST_F(BrokerHostTest, ASecondSessionIsServedAtOnceWhileTheFirstHoldsItsShare) {
  start({.MaxRuns = 2});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto second = otherSession(*host_, dir_.Join("other"));
  auto first = dial();
  ASSERT_OK(send(*first, request({"--version"}, ws_, {{"GROUP_ID", "gate"}})));
  ASSERT_TRUE(log_.WaitCount("launching", 1)) << log_.Text();
  auto busy = call(request({"--version"}, ws_));
  ASSERT_OK(busy);
  EXPECT_EQ(busy->Error, "velocli broker is busy") << "one of two is the first session's share";
  brokerRequest theirs = request({"--version"}, dir_.Join("other"));
  theirs.Token = second->Token();
  auto served = call(theirs, second.get());
  ASSERT_OK(served);
  EXPECT_EQ(served->ExitCode, 3) << served->Error;
  openGate(1);
  brokerResponse resp;
  ASSERT_OK(readFrame(*first, resp));
  EXPECT_EQ(resp.ExitCode, 0);
}

TEST_F(BrokerHostTest, VelocliRunsFromTheFileCheckedAtTheStart) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  // The name now holds another program: the one checked runs all the same.
  ASSERT_OK(base::fs::WriteFile(velocli_ + ".new", "#!/bin/sh\necho replaced\n", 0755));
  ASSERT_EQ(::rename((velocli_ + ".new").c_str(), velocli_.c_str()), 0);
  auto resp = call(request({"--version"}, ws_));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 3);
  EXPECT_TRUE(resp->Stdout.Data.starts_with("cwd=")) << resp->Stdout.Data;

  // A session whose commands may write velocli's folder gets no run of it.
  auto writes = host_->OpenSession(testing::PolicyMap({{ws_, "write"}, {dir_.Join("bin"), "write"}}));
  ASSERT_OK(writes);
  ASSERT_OK((*writes)->RegisterAllowedRoot(ws_));
  brokerRequest req = request({"--version"}, ws_);
  req.Token = (*writes)->Token();
  resp = call(req, writes->get());
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 126);
  EXPECT_EQ(resp->Error, "velocli lies where the session's commands may write: " + velocli_);
  EXPECT_EQ(log_.Text().find("launching"), log_.Text().rfind("launching")) << "it ran once";
}

// An export past a bound of its staging (the input's bytes or time) or of its hand-back (its
// entries or bytes) ends with an error that names the bound, places nothing and leaves no stage.
TEST_F(BrokerHostTest, AnExportPastABoundOfItsStagingOrHandBackEndsWithAClearErrorAndLeavesNothing) {
  struct Case {
    std::string name;
    HostOptions opts;
    std::string want;
    bool ran;
  } cases[] = {
      {"the input's bytes", {.MaxInputBytes = 2}, "velocli input exceeded broker staging limit", false},
      {"the input's time", {.StageLimit = base::Duration::zero()}, "velocli input staging timed out", false},
      {"the entries handed back", {.MaxHandBackEntries = 1}, "velocli output exceeded broker hand-back limit",
       true},  // the output folder and its page
      {"the bytes handed back", {.MaxHandBackBytes = 2}, "velocli output exceeded broker hand-back limit",
       true},  // a page of three
  };
  auto launches = [&] {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t at = text.find("launching"); at != std::string::npos; at = text.find("launching", at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    host_.reset();
    const size_t launched = launches();
    start(c.opts);
    ASSERT_OK(session_->RegisterAllowedRoot(ws_));
    auto resp = call(request(exportArgs()));
    ASSERT_OK(resp);
    EXPECT_EQ(resp->ExitCode, 125);
    EXPECT_EQ(resp->Error, c.want);
    EXPECT_EQ(launches() > launched, c.ran) << log_.Text();
    EXPECT_FALSE(base::fs::Exists(ws_ + "/sub/out"));
    EXPECT_TRUE(runStages(*host_).empty()) << "the stage is gone";
  }
}

TEST_F(BrokerHostTest, OutputsOnlyGoWhereTheSessionsCommandsMayWrite) {
  const std::string ro = ws_ + "/data", hidden = ws_ + "/private";
  for (const std::string& d : {ro, hidden}) ASSERT_OK(base::fs::MkdirAll(d));
  start({}, testing::PolicyMap({{ws_, "write"}, {hidden, "deny"}, {ro, "read"}}));
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  for (const std::string& out : {ro + "/out", ro + "/deep/out.png", hidden + "/out"}) {
    auto resp = call(request({"doc", "export", "in.docx", "--format", "png", "-o", out}));
    ASSERT_OK(resp);
    EXPECT_EQ(resp->ExitCode, 125) << out;
    EXPECT_EQ(resp->Error, usageText) << out;
  }
  // An export whose files did not come with it is refused as well.
  auto c = dial();
  ASSERT_OK(writeFrame(*c, request(exportArgs())));
  brokerResponse resp;
  ASSERT_OK(readFrame(*c, resp));
  EXPECT_EQ(resp.ExitCode, 125);
  EXPECT_EQ(resp.Error, usageText);
  EXPECT_EQ(log_.Text().find("launching"), std::string::npos);
  for (const std::string& out : {ro + "/out", ro + "/deep/out.png", hidden + "/out"})
    EXPECT_FALSE(base::fs::Exists(out)) << out;
}

// Frames a confined command forges, with descriptors of its own choosing: each is refused with the
// usage text before velocli runs, nothing is placed and what it aimed at is left as it was.
TEST_F(BrokerHostTest, DescriptorsThatAreNotWhatTheirArgumentsNameAreRefused) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  const std::string covered = ws_ + "/cfg/config.json";  // stands for a file the sandbox covers
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/cfg"));
  ASSERT_OK(base::fs::WriteFile(covered, "{}"));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/sub/other.docx", "other"));
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/sub/out"));
  struct stat before {};
  ASSERT_EQ(::stat(covered.c_str(), &before), 0);
  std::vector<int> open;
  auto fd = [&](const std::string& rel, int flags) {
    const int f = ::open((ws_ + "/" + rel).c_str(), flags | O_CLOEXEC);
    EXPECT_GE(f, 0) << rel;
    open.push_back(f);
    return f;
  };
  int sv[2], pipes[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  open.insert(open.end(), {sv[0], sv[1], pipes[0], pipes[1]});
  const int in = fd("sub/in.docx", O_RDONLY), sub = fd("sub", O_RDONLY | O_DIRECTORY);
  const std::vector<std::string> toCovered = {"doc", "export", "in.docx", "--format", "png", "-o", "config.json"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<int> fds;
  } cases[] = {
      {"a covered file's folder and name", toCovered, {in, fd("cfg", O_RDONLY | O_DIRECTORY)}},
      {"an O_PATH input", exportArgs(), {fd("sub/in.docx", O_PATH), sub}},
      {"an input that is not its argument's", exportArgs(), {fd("sub/other.docx", O_RDONLY), sub}},
      {"a socket among them", exportArgs(), {in, sv[0]}},
      {"a pipe for the output's folder", exportArgs(), {in, pipes[0]}},
      {"an input opened for writing only", exportArgs(), {fd("sub/in.docx", O_WRONLY), sub}},
      {"an output folder that is not the output", exportArgs(), {in, sub, fd("cfg", O_RDONLY | O_DIRECTORY)}},
      {"descriptors for no export", {"--version"}, {in}},
  };
  for (const auto& c : cases) {
    auto conn = dial();
    conn->AttachFiles(c.fds);
    ASSERT_OK(writeFrame(*conn, request(c.args))) << c.name;
    brokerResponse resp;
    ASSERT_OK(readFrame(*conn, resp)) << c.name;
    EXPECT_EQ(resp.ExitCode, 125) << c.name;
    EXPECT_EQ(resp.Error, usageText) << c.name;
    char b;
    EXPECT_FALSE(conn->Read(std::span<char>(&b, 1)).has_value()) << c.name << ": nothing handed back";
  }
  EXPECT_EQ(log_.Text().find("launching"), std::string::npos) << log_.Text();
  struct stat after {};
  ASSERT_EQ(::stat(covered.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(base::fs::ReadFile(covered).value_or(""), "{}");
  EXPECT_FALSE(base::fs::Exists(ws_ + "/sub/config.json"));
  EXPECT_TRUE(base::fs::ReadDir(ws_ + "/sub/out").value_or(std::vector<base::fs::FileInfo>{{}}).empty());
  for (int f : open) ::close(f);
}

// A connection passed along with a request is not kept by the broker: its peer's end is seen,
// however long the request that carried it takes to come.
TEST_F(BrokerHostTest, APassedSocketIsClosedAsItComes) {
  start({.ReadLimit = std::chrono::minutes(10)});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto c = dial();
  c->AttachFiles({sv[0]});
  ASSERT_OK(writeAll(*c, testing::Frame("", 100) + "{"));  // the rest never comes
  ::close(sv[0]);
  pollfd p{sv[1], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())), 1);
  char b;
  EXPECT_EQ(::read(sv[1], &b, 1), 0) << "the broker holds the passed connection";
  ::close(sv[1]);
}

TEST_F(BrokerHostTest, VelocliPathLeavesOutTheFoldersTheSessionMayWrite) {
  auto writable = [](const std::string& p) { return p == "/w" || p.starts_with("/w/"); };
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/w/bin:/usr/bin", "/usr/bin"},
      {"::bin:./x:/usr/bin:", "/usr/bin"},  // entries of the working directory
      {"/w:/wx/bin", "/wx/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(velocliPath(c.path, writable), c.want) << c.path;
}

// What the session's commands may change, by the names a path takes as the kernel follows them:
// a name in a registered root, or reached through one, or through a link into one, is theirs; a
// path that climbs out of a root, or never enters one, is not, however deep.
TEST(SessionPolicyWritable, FollowsEachNameAsTheKernelDoes) {
  testsupport::TempDir dir;
  const std::string ws = dir.Join("w"), out = dir.Join("out");
  std::string deepIn = ws, deepOut = out;
  for (int i = 0; i < 60; ++i) {
    deepIn += "/d";
    deepOut += "/d";
  }
  ASSERT_OK(base::fs::MkdirAll(deepIn));
  ASSERT_OK(base::fs::MkdirAll(deepOut));
  ASSERT_OK(base::fs::WriteFile(ws + "/f.txt", "x"));
  ASSERT_OK(base::fs::WriteFile(out + "/f.txt", "x"));
  ASSERT_EQ(::symlink("../w", (out + "/into").c_str()), 0);
  ASSERT_EQ(::symlink((out + "/f.txt").c_str(), (ws + "/away").c_str()), 0);
  sessionPolicy policy(nullptr);
  ASSERT_OK(policy.RegisterAllowedRoot(ws));
  struct {
    std::string path;
    bool want;
  } cases[] = {
      {ws, true},
      {ws + "/f.txt", true},
      {ws + "/missing/name", true},
      {deepIn + "/f", true},
      {out, false},
      {out + "/f.txt", false},
      {out + "/missing", false},
      {deepOut + "/f", false},
      {out + "/into/f.txt", true},         // a link into the root
      {ws + "/away", true},                // a link in the root: the session may point it anywhere
      {ws + "/../out/f.txt", true},        // climbed out through the root, whose name it may change
      {out + "/d/../f.txt", false},        // up and down outside
      {out + "/d/../../w/f.txt", true},    // up outside, then into the root
      {deepOut + "/../../../f", false},
      {"relative/path", true},             // nothing to judge by is taken as the session's
  };
  for (const auto& c : cases) EXPECT_EQ(policy.Writable(c.path), c.want) << c.path;
}

TEST_F(BrokerHostTest, OutputPastTheCaptureLimitIsCutAndReported) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto resp = call(request({"--version"}, ws_, {{"GROUP_ID", "big"}}));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 125);
  EXPECT_EQ(resp->Error, "velocli output exceeded broker capture limit");
  EXPECT_EQ(resp->Stdout.Data.size(), 4194304u);
}

TEST_F(BrokerHostTest, ARunPastItsTimeIsKilledAnd124) {
  start({.RunLimit = std::chrono::milliseconds(200)});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto resp = call(request({"--version"}, ws_, {{"GROUP_ID", "gate"}}));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 124);
  EXPECT_EQ(resp->Error, "velocli invocation timed out");
}

TEST_F(BrokerHostTest, AVelocliKilledBySignalIsMinusOne) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto resp = call(request({"--version"}, ws_, {{"GROUP_ID", "signal"}}));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, -1);
  EXPECT_EQ(resp->Error, "");
}

TEST_F(BrokerHostTest, AHangUpKillsTheRunningVelocli) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto c = dial();
  ASSERT_OK(send(*c, request({"--version"}, ws_, {{"GROUP_ID", "pid"}})));
  auto pidText = base::fs::ReadFile(dir_.Join("bin/pid"));  // opens the fifo: waits for the fake
  ASSERT_OK(pidText);
  const int pid = std::stoi(std::string(base::TrimSpace(*pidText)));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  c.reset();
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())), 1)
      << "the fake still runs";
  ::close(pidfd);
  ASSERT_OK(host_->Close());
  EXPECT_EQ(log_.Text().find("write response"), std::string::npos) << log_.Text();
}

TEST_F(BrokerHostTest, SilentAndSurplusConnectionsHoldNoSlot) {
  start({.ReadLimit = std::chrono::milliseconds(300), .MaxRuns = 1, .MaxConnections = 4, .MaxConnectionsPerSession = 2});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto silent = dial();
  auto surplus1 = dial();
  auto surplus2 = dial();  // past the two pending ones: closed at once
  char b;
  EXPECT_FALSE(surplus2->Read(std::span<char>(&b, 1)).has_value());
  ASSERT_TRUE(log_.WaitCount("velocli broker: read request: ", 2)) << log_.Text();
  EXPECT_FALSE(silent->Read(std::span<char>(&b, 1)).has_value()) << "closed without a reply";
  auto resp = call(request({"--version"}, ws_));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 3);
}

// closedAtOnce: the broker closed c without an answer, within the wait bound.
bool closedAtOnce(UnixConn& c) {
  pollfd p{c.FD(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())) != 1) return false;
  char b;
  return !c.Read(std::span<char>(&b, 1)).has_value();
}

TEST_F(BrokerHostTest, ConnectionPlacesKeepASessionsShareForSessionsWithNone) {
  start({.ReadLimit = std::chrono::minutes(10), .MaxConnections = 4, .MaxConnectionsPerSession = 2});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto b = otherSession(*host_, dir_.Join("b")), c = otherSession(*host_, dir_.Join("c"));
  // Connections of one session are taken in the order they came; each session's are dialed once
  // the last one before them was seen closed.
  auto a1 = dial(), a2 = dial(), a3 = dial();
  EXPECT_TRUE(closedAtOnce(*a3)) << "past its session's bound";
  auto b1 = dial(b.get()), b2 = dial(b.get());
  EXPECT_TRUE(closedAtOnce(*b2)) << "a second place of a session would take the share kept for a session with none";
  auto c1 = dial(c.get());
  // The connections that got a place are served.
  const std::pair<UnixConn*, std::pair<std::shared_ptr<SessionEndpoint>, std::string>> placed[] = {
      {a1.get(), {session_, ws_}}, {a2.get(), {session_, ws_}}, {b1.get(), {b, dir_.Join("b")}}, {c1.get(), {c, dir_.Join("c")}}};
  for (const auto& [conn, who] : placed) {
    brokerRequest r = request({"--version"}, who.second);
    r.Token = who.first->Token();
    auto resp = finish(*conn, r);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->ExitCode, 3) << who.second;
  }
}

// A temporary folder too deep for a socket's address (a long TMPDIR) still holds the sessions'
// sockets: they are bound and reached through their folder's descriptor, and the session serves.
TEST_F(BrokerHostTest, ASessionInAFolderTooDeepForASocketAddressIsServed) {
  const std::string deep = dir_.Join(std::string(60, 'd') + "/" + std::string(60, 'e'));
  ASSERT_OK(base::fs::MkdirAll(deep, 0700));
  auto h = StartHost(base::Context::Background(), velocli_, log_.Func(), {.Folder = deep});
  ASSERT_OK(h);
  host_ = std::move(*h);
  auto s = host_->OpenSession({});
  ASSERT_OK(s);
  session_ = *s;
  EXPECT_TRUE(session_->PipeName().starts_with(deep + "/")) << session_->PipeName();
  ASSERT_GE(session_->PipeName().size(), sizeof(sockaddr_un{}.sun_path));
  auto sock = base::fs::Stat(session_->PipeName());
  ASSERT_OK(sock);
  EXPECT_TRUE(S_ISSOCK(sock->mode));
  EXPECT_EQ(sock->mode & 0777, 0600u);
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto resp = call(request({"--version"}));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 3);
}

TEST_F(BrokerHostTest, CloseRemovesTheSocketsAndTheFolderOnce) {
  start();
  const std::string socket = session_->PipeName();
  const std::string folder = host_->Folder();
  EXPECT_TRUE(base::fs::Base(folder).starts_with(base::Sprintf("quillo-velo-broker-%d-", ::getpid()))) << folder;
  EXPECT_EQ(base::fs::Dir(session_->SocketDir()), folder);
  for (const std::string& dir : {folder, session_->SocketDir()}) {
    auto st = base::fs::Stat(dir);
    ASSERT_OK(st);
    EXPECT_EQ(st->mode & 0777, 0700u) << dir;
  }
  auto sock = base::fs::Stat(socket);
  ASSERT_OK(sock);
  EXPECT_EQ(sock->mode & 0777, 0600u);
  EXPECT_EQ(session_->Token().size(), 64u);
  EXPECT_OK(host_->Close());
  EXPECT_TRUE(host_->Done().Fired());
  EXPECT_FALSE(base::fs::Exists(folder));
  EXPECT_OK(host_->Close());
  EXPECT_OK(session_->Close()) << "a session closed with its host";
  EXPECT_FALSE(host_->OpenSession({}).has_value());
}

TEST_F(BrokerHostTest, StartHostRefusesABadVelocli) {
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("bin/plain")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("bin/plain/velocli"), "x", 0644));
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("bin/shared")));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("bin/shared/velocli"), "#!/bin/sh\n", 0755));
  ASSERT_EQ(::chmod(dir_.Join("bin/shared/velocli").c_str(), 0775), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"bin/velocli", "real velocli must be an absolute path ending in velocli"},
      {dir_.Join("bin/gate") + "x", "real velocli must be an absolute path ending in velocli"},
      {dir_.Join("none/velocli"), "real velocli is not a file: " + dir_.Join("none/velocli")},
      {dir_.Join("bin/plain/velocli"), "real velocli is not executable: " + dir_.Join("bin/plain/velocli")},
      {dir_.Join("bin/shared/velocli"), "real velocli may be changed by another user: " + dir_.Join("bin/shared/velocli")},
  };
  for (const auto& c : cases) {
    auto h = StartHost(base::Context::Background(), c.path, nullptr, {.Folder = dir_.path()});
    ASSERT_FALSE(h.has_value()) << c.path;
    EXPECT_EQ(h.error().Text(), c.want);
  }
}

TEST_F(BrokerHostTest, EachSessionHasItsOwnSocketTokenAndRoots) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  const std::string other = dir_.Join("other");
  ASSERT_OK(base::fs::MkdirAll(other));
  auto second = host_->OpenSession({});
  ASSERT_OK(second);
  SessionEndpoint& b = **second;
  ASSERT_OK(b.RegisterAllowedRoot(other));
  EXPECT_NE(b.PipeName(), session_->PipeName());
  EXPECT_NE(b.Token(), session_->Token());
  EXPECT_EQ(b.RegisterAllowedRoot("/").Text(), "broker root is the file system root");

  brokerRequest onOther = request({"--version"}, other);
  onOther.Token = b.Token();
  auto own = call(onOther, &b);
  ASSERT_OK(own);
  EXPECT_EQ(own->ExitCode, 3) << "its own root serves";
  struct Case {
    std::string name;
    brokerRequest req;
  } refused[] = {
      {"the first session's root", [&] {
         brokerRequest r = request({"--version"}, ws_);
         r.Token = b.Token();
         return r;
       }()},
      {"the first session's file", [&] {
         brokerRequest r = request({"doc", "export", ws_ + "/sub/in.docx", "--format", "png", "-o", other + "/out"}, other);
         r.Token = b.Token();
         return r;
       }()},
      {"the first session's token", request({"--version"}, other)},
  };
  for (const auto& c : refused) {
    auto resp = call(c.req, &b);
    ASSERT_OK(resp) << c.name;
    EXPECT_EQ(resp->ExitCode, 125) << c.name;
    EXPECT_EQ(resp->Error, usageText) << c.name;
  }

  // A closed session's socket, folder and roots are gone; the other one serves on.
  const std::string folder = b.SocketDir();
  ASSERT_OK(b.Close());
  EXPECT_FALSE(base::fs::Exists(folder));
  EXPECT_FALSE(DialUnix(base::Context::Background(), b.PipeName(), std::chrono::seconds(1)).has_value());
  EXPECT_FALSE(b.policy().pathAllowed(ws_));
  auto still = call(request({"--version"}, ws_));
  ASSERT_OK(still);
  EXPECT_EQ(still->ExitCode, 3);
}

TEST_F(BrokerHostTest, ClosingASessionKillsItsRunAndAnswersNothing) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto c = dial();
  ASSERT_OK(send(*c, request({"--version"}, ws_, {{"GROUP_ID", "gate"}})));
  ASSERT_TRUE(log_.WaitCount("launching", 1)) << log_.Text();
  ASSERT_OK(session_->Close());
  char b;
  EXPECT_FALSE(c->Read(std::span<char>(&b, 1)).has_value()) << "closed without a reply";
}

// The names a request gave are pointed elsewhere while velocli runs: the broker reads and writes
// through what it opened, never through the names.
TEST_F(BrokerHostTest, NamesSwappedForLinksDuringTheRunLeadNowhere) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  const std::string outside = dir_.Join("victim");
  ASSERT_OK(base::fs::MkdirAll(outside));
  ASSERT_OK(base::fs::WriteFile(dir_.Join("secret.docx"), "secret"));
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/sub/out"));

  // The output folder the request named is gone by the run's end: the pages go into it all the
  // same, which takes none.
  auto c = dial();
  const brokerRequest asked = request(exportArgs(), "", {{"GROUP_ID", "swap"}});
  auto first = std::async(std::launch::async, [&] { return finish(*c, asked); });
  ASSERT_TRUE(log_.WaitCount("launching", 1)) << log_.Text();
  ASSERT_OK(base::fs::RemoveAll(ws_ + "/sub/out"));
  ASSERT_OK(base::fs::Symlink(outside, ws_ + "/sub/out"));
  ASSERT_OK(base::fs::Remove(ws_ + "/sub/in.docx"));
  ASSERT_OK(base::fs::Symlink(dir_.Join("secret.docx"), ws_ + "/sub/in.docx"));
  openGate(1);
  auto resp = first.get();
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 125);
  EXPECT_TRUE(resp->Error.starts_with("velocli output was not placed in the workspace: place out/page1.png: "))
      << resp->Error;
  auto victim = base::fs::ReadDir(outside);
  ASSERT_OK(victim);
  EXPECT_TRUE(victim->empty()) << "nothing lands outside the workspace";

  // The output folder real again: what velocli read was the input as it was checked.
  ASSERT_OK(base::fs::Remove(ws_ + "/sub/out"));
  ASSERT_OK(base::fs::Remove(ws_ + "/sub/in.docx"));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/sub/in.docx", "doc"));
  auto c2 = dial();
  const brokerRequest swapped = request(exportArgs(), "", {{"GROUP_ID", "swap"}});
  auto answer = std::async(std::launch::async, [&] { return finish(*c2, swapped); });
  ASSERT_TRUE(log_.WaitCount("launching", 2)) << log_.Text();
  ASSERT_OK(base::fs::Remove(ws_ + "/sub/in.docx"));
  ASSERT_OK(base::fs::Symlink(dir_.Join("secret.docx"), ws_ + "/sub/in.docx"));
  openGate(1);
  auto placed = answer.get();
  ASSERT_OK(placed);
  EXPECT_EQ(placed->ExitCode, 0) << placed->Error;
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/sub/out/page1.png").value_or(""), "doc");
}

TEST_F(BrokerHostTest, ProtectedFilesAreNeitherReadNorWritten) {
  const std::string secret = ws_ + "/sub/auth.json";
  start({}, testing::PolicyMap({{ws_, "write"}}, {.Files = {secret}, .Folders = {ws_ + "/cfg"}}));
  ASSERT_OK(base::fs::WriteFile(secret, "{}"));
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/cfg"));
  ASSERT_EQ(::link(secret.c_str(), (ws_ + "/sub/copy.docx").c_str()), 0);
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  const std::vector<std::string> refused[] = {
      {"doc", "export", secret, "--format", "png", "-o", "out"},
      {"doc", "export", "copy.docx", "--format", "png", "-o", "out"},  // a hard link to it
      {"doc", "export", "in.docx", "--format", "png", "-o", ws_ + "/cfg/out"},
      {"doc", "export", "in.docx", "--format", "png", "-o", ws_},  // a folder holding them
  };
  for (const auto& args : refused) {
    auto resp = call(request(args));
    ASSERT_OK(resp);
    EXPECT_EQ(resp->ExitCode, 125) << base::Join(args, " ");
    EXPECT_EQ(resp->Error, usageText);
  }
  EXPECT_FALSE(base::fs::Exists(ws_ + "/sub/out")) << "velocli never ran";
}

// What the sandbox shows of a hidden folder (~/.ssh/known_hosts) is read, as the sandbox reads it,
// and never written; the rest of the folder stays hidden, and a protected file named shown too
// stays protected.
TEST_F(BrokerHostTest, WhatTheSandboxShowsOfAHiddenFolderIsReadOnly) {
  const std::string keys = ws_ + "/keys";
  ASSERT_OK(base::fs::MkdirAll(keys));
  for (const char* f : {"known_hosts", "id", "config"}) ASSERT_OK(base::fs::WriteFile(keys + "/" + f, f));
  start({}, testing::PolicyMap(
                {{ws_, "write"}, {keys, "deny"}, {keys + "/known_hosts", "read"}, {keys + "/config", "read"}},
                {.Files = {keys + "/config"}}));
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto read = call(request({"doc", "export", keys + "/known_hosts", "--format", "png", "-o", ws_ + "/sub/out"}));
  ASSERT_OK(read);
  EXPECT_NE(read->Stdout.Data.find("input=known_hosts"), std::string::npos) << read->Error;
  const std::vector<std::string> refused[] = {
      {"doc", "export", keys + "/id", "--format", "png", "-o", ws_ + "/sub/out"},
      {"doc", "export", keys + "/config", "--format", "png", "-o", ws_ + "/sub/out"},
      {"doc", "export", "in.docx", "--format", "png", "-o", keys + "/known_hosts"},
      {"doc", "export", "in.docx", "--format", "png", "-o", keys},
  };
  for (const auto& args : refused) {
    auto resp = call(request(args));
    ASSERT_OK(resp);
    EXPECT_EQ(resp->ExitCode, 125) << base::Join(args, " ");
    EXPECT_EQ(resp->Error, usageText) << base::Join(args, " ");
  }
  EXPECT_EQ(base::fs::ReadFile(keys + "/known_hosts").value_or(""), "known_hosts");
}

// mountedAt binds the folder from at the folder to (made) while it lives, where this process may
// mount (a server run as root); Bound says whether it did.
class mountedAt {
 public:
  mountedAt(const std::string& from, const std::string& to) : to_(to) {
    if (::mkdir(to.c_str(), 0700) == 0)
      bound_ = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~mountedAt() {
    if (bound_) (void)::umount2(to_.c_str(), MNT_DETACH);
  }
  mountedAt(const mountedAt&) = delete;
  mountedAt& operator=(const mountedAt&) = delete;
  bool Bound() const { return bound_; }

 private:
  std::string to_;
  bool bound_ = false;
};

// Every object a request names is judged as the session's access map judges it, whatever name
// reaches it: the rows every host road runs, then other names of the objects the map holds, which
// no list of names would hold (a second name of a protected or read-only file, a hidden folder
// moved under a name of the workspace, a bind of a read-only or hidden folder), each asked as an
// export's input and as its output. What is refused is refused before velocli runs.
TEST_F(BrokerHostTest, EachObjectARequestNamesIsJudgedAsTheSessionsMapJudgesIt) {
  adk::sandbox::accessmap::testing::RoadRows roads;
  start({}, roads.Map);
  ASSERT_OK(session_->RegisterAllowedRoot(roads.Root()));
  const std::string ws = roads.Workspace();
  ASSERT_OK(base::fs::WriteFile(ws + "/in.xlsx", "sheet"));
  auto launches = [&] {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t at = text.find("launching"); at != std::string::npos; at = text.find("launching", at + 1))
      ++n;
    return n;
  };
  auto judge = [&](const std::vector<adk::sandbox::accessmap::testing::RoadRow>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.Name);
      const std::string before = base::fs::ReadFile(r.Path).value_or("(none)");
      const size_t launched = launches();
      auto read = call(request({"doc", "export", r.Path, "--format", "png", "-o", ws + "/pages"}, ws));
      ASSERT_OK(read);
      if (r.Read) {
        EXPECT_EQ(read->ExitCode, 3) << read->Error;
        EXPECT_NE(read->Stdout.Data.find("input=" + std::string(base::TrimSpace(before)) + "\n"),
                  std::string::npos)
            << read->Stdout.Data;
      } else {
        EXPECT_EQ(read->ExitCode, 125);
        EXPECT_EQ(read->Error, usageText);
        EXPECT_EQ(launches(), launched) << "velocli ran";
      }
      auto written = call(request({"sheet", "export", "in.xlsx", "--format", "png", "-o", r.Path}, ws));
      ASSERT_OK(written);
      if (r.Write) {
        EXPECT_EQ(written->ExitCode, 3) << written->Error;
        EXPECT_EQ(base::fs::ReadFile(r.Path).value_or(""), "png");
        ASSERT_OK(base::fs::WriteFile(r.Path, before));
      } else {
        EXPECT_EQ(written->ExitCode, 125);
        EXPECT_EQ(written->Error, usageText);
        EXPECT_EQ(base::fs::ReadFile(r.Path).value_or("(none)"), before);
      }
    }
  };
  judge(roads.Rows());

  const std::string root = roads.Root();
  ASSERT_EQ(::link((root + "/data/auth.json").c_str(), (ws + "/auth-copy.txt").c_str()), 0);
  ASSERT_EQ(::link((ws + "/.git/config").c_str(), (ws + "/config-copy").c_str()), 0);
  std::vector<adk::sandbox::accessmap::testing::RoadRow> names = {
      {"a protected file's second name", ws + "/auth-copy.txt", false, false},
      {".git/config's second name", ws + "/config-copy", true, false},
  };
  const mountedAt runtime(root + "/data/runtime", ws + "/bound-runtime"),
      hidden(root + "/run-user", ws + "/bound-run-user");
  if (runtime.Bound() && hidden.Bound()) {
    names.push_back(
        {"a read-only folder bound in the workspace", ws + "/bound-runtime/python/site.py", true, false});
    names.push_back({"a hidden folder bound in the workspace", ws + "/bound-run-user/containers/auth.json",
                     false, false});
  }
  ASSERT_EQ(::rename((root + "/data/sessions").c_str(), (ws + "/moved").c_str()), 0);
  names.push_back(
      {"a hidden folder moved into the workspace", ws + "/moved/other/rollout.jsonl", false, false});
  judge(names);
}

TEST_F(BrokerHostTest, AFolderGrantIsAnsweredWithoutVelocli) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto resp = call(request({"grant-dir-access", "."}));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->ExitCode, 0);
  EXPECT_EQ(resp->Stdout.Data,
            R"({"ok":true,"data":{"granted":true,"kind":"directory","path":")" + ws_ + "/sub\"}}\n");
  EXPECT_EQ(log_.Text().find("launching"), std::string::npos);
}

TEST_F(BrokerHostTest, ARequestAnnouncingMoreThanThePolicyTakesIsRefusedAtOnce) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto c = dial();
  const std::string header = testing::Frame("", MaxFrameBytes) + "{";
  ASSERT_OK(writeAll(*c, header));
  char b;
  EXPECT_FALSE(c->Read(std::span<char>(&b, 1)).has_value()) << "closed without a reply";
  EXPECT_TRUE(log_.WaitCount("velocli broker: read request: invalid broker frame size: 16777216\n", 1)) << log_.Text();
}

// A run holds its slot while it answers and hands back, until its connection closes; what it
// staged of its input is gone as soon as velocli has ended.
TEST_F(BrokerHostTest, ARunHoldsItsSlotUntilItsConnectionClosesAndItsInputGoesAsVelocliEnds) {
  start({.MaxRuns = 2});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto other = otherSession(*host_, dir_.Join("other"));
  auto slow = dial();  // reads nothing of the answer, a megabyte of output
  ASSERT_OK(send(*slow, request(exportArgs(), "", {{"GROUP_ID", "much"}})));
  pollfd p{slow->FD(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())), 1)
      << "the answer has begun";
  const auto stages = runStages(*host_);
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_TRUE(base::fs::Exists(stages[0] + "/out/output")) << "what it made is to be handed back";
  EXPECT_FALSE(base::fs::Exists(stages[0] + "/in")) << "the input is gone once velocli has ended";
  auto busy = call(request({"--version"}, ws_));
  ASSERT_OK(busy);
  EXPECT_EQ(busy->Error, "velocli broker is busy") << "its session's one run is still answering";
  auto theirs = ask(*other, dir_.Join("other"));
  ASSERT_OK(theirs);
  EXPECT_EQ(theirs->ExitCode, 3) << "another session is served";
}

// The answer after a run and the whole hand-back after it have a time of their own: a peer that
// stops reading either holds its run's slot and stage no longer.
TEST_F(BrokerHostTest, TheAnswerAndTheHandBackOfARunEndWithinTheirTime) {
  struct Case {
    std::string name, mode, logged;
    bool readsAnswer;
  } cases[] = {
      {"an answer not read", "much", "velocli broker: write response: ", false},
      {"a hand-back of 500 files not read", "many", "velocli broker: hand back output: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    host_.reset();
    start({.HandBackLimit = std::chrono::milliseconds(300), .MaxRuns = 2});
    ASSERT_OK(session_->RegisterAllowedRoot(ws_));
    auto slow = dial();
    ASSERT_OK(send(*slow, request(exportArgs(), "", {{"GROUP_ID", c.mode}})));
    if (c.readsAnswer) {
      brokerResponse resp;
      ASSERT_OK(answered(readFrame(*slow, resp)));
      EXPECT_EQ(resp.ExitCode, 0);
    }
    ASSERT_TRUE(log_.WaitCount(c.logged, 1)) << log_.Text();
    const std::string text = log_.Text();
    const size_t at = text.rfind(c.logged);
    // As it wrote, or as it copied a file to hand back.
    EXPECT_TRUE(text.substr(at, text.find('\n', at) - at).ends_with(": context deadline exceeded")) << text;
    ASSERT_OK(readToTheEnd(*slow));
    EXPECT_TRUE(runStages(*host_).empty()) << "the stage goes with the run";
    auto again = call(request({"--version"}, ws_));
    ASSERT_OK(again);
    EXPECT_EQ(again->ExitCode, 3) << "its slot is free again";
  }
}

TEST_F(BrokerHostTest, TheFilesHandedBackAreReadOnlyCopiesWhoseLinksNameNothingOfTheBrokers) {
  start();
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto c = dial();
  ASSERT_OK(send(*c, request(exportArgs())));
  brokerResponse resp;
  ASSERT_OK(answered(readFrame(*c, resp)));
  EXPECT_EQ(resp.ExitCode, 3);
  std::vector<std::string> entries;
  for (;;) {
    brokerHandBack e;
    ASSERT_OK(answered(readFrame(*c, e)));
    const std::vector<int> fds = c->TakeFiles();
    entries.push_back(e.Kind + " " + e.Path);
    if (e.Kind == "file") {
      ASSERT_EQ(fds.size(), 1u);
      char link[PATH_MAX] = {};
      ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), link, sizeof link - 1), 0);
      EXPECT_EQ(std::string(link).find(host_->Folder()), std::string::npos) << link;
      EXPECT_EQ(std::string(link).find("quillo-velo-broker"), std::string::npos) << link;
      EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_ACCMODE, O_RDONLY);
      char data[8] = {};
      EXPECT_EQ(::pread(fds[0], data, sizeof data, 0), 3);
      EXPECT_STREQ(data, "png");
    }
    for (int f : fds) ::close(f);
    if (e.Kind == "end") break;
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"folder out", "file out/page1.png", "end "}));
}

// velocliPidFd is a pidfd of the fake run of GROUP_ID=pid, which tells its pid on the fifo "pid".
int velocliPidFd(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  std::string text;
  char buf[32];
  // Until its line ends: the fake writes it whole, but may be read as it comes.
  while (text.find('\n') == std::string::npos &&
         ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())) == 1) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.find('\n') == std::string::npos) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(text), 0));
}

// The run's peer is the process that asked: killed while a child of its holds its connection, its
// run ends, whether its process is watched through the pidfd its socket gives or by its pid.
TEST_F(BrokerHostTest, ARunEndsWithItsPeerKilledThoughAChildHoldsItsConnection) {
  for (const bool fromSocket : {true, false}) {
    SCOPED_TRACE(fromSocket ? "the socket's pidfd" : "its pid");
    session_.reset();
    host_.reset();
    start({.PeerPidFdFromSocket = fromSocket});
    ASSERT_OK(session_->RegisterAllowedRoot(ws_));
    auto body = base::record::Marshal(request({"--version"}, ws_, {{"GROUP_ID", "pid"}}));
    ASSERT_OK(body);
    const std::string frame = testing::Frame(*body);
    sockaddr_un addr{.sun_family = AF_UNIX};
    ASSERT_LT(session_->PipeName().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, session_->PipeName().data(), session_->PipeName().size());
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
      // System calls alone from here on: this process has none of the test's threads.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
      for (size_t off = 0; off < frame.size();) {
        const ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
        if (n <= 0) ::_exit(2);
        off += static_cast<size_t>(n);
      }
      const pid_t holder = ::fork();
      if (holder == 0) {
        for (;;) ::pause();
      }
      (void)!::write(report[1], &holder, sizeof holder);
      for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t holder = -1;
    const bool asked = ::read(report[0], &holder, sizeof holder) == static_cast<ssize_t>(sizeof holder);
    ::close(report[0]);
    const int velocli = asked ? velocliPidFd(dir_.Join("bin/pid")) : -1;
    ::kill(asker, SIGKILL);
    ::waitpid(asker, nullptr, 0);
    ASSERT_TRUE(asked) << "the asker could not ask";
    if (velocli < 0) {
      ::kill(holder, SIGKILL);
      FAIL() << "velocli did not run: " << log_.Text();
    }
    pollfd p{velocli, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())), 1)
        << "the run goes on after the process that asked was killed";
    ::close(velocli);
    ::kill(holder, SIGKILL);
  }
}

TEST(BrokerPeerTest, APidTakenSinceTheConnectionWasAcceptedIsNoLongerThePeers) {
  const uint64_t accepted = bootTicks() - 1;  // a tick ago: whatever starts from now on started after it
  auto self = openPeerByPid(::getpid(), accepted);
  ASSERT_OK(self);
  ::close(*self);
  const pid_t later = ::fork();
  ASSERT_GE(later, 0);
  if (later == 0) {
    for (;;) ::pause();
  }
  auto taken = openPeerByPid(later, accepted);
  ::kill(later, SIGKILL);
  ::waitpid(later, nullptr, 0);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Text(), base::Sprintf("inspect peer process: pid %d is no longer the peer's", later));
  EXPECT_FALSE(openPeerByPid(later, bootTicks()).has_value()) << "a pid whose process has ended";
}

// threadsNamed counts this process's threads named name.
size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& t : base::fs::ReadDir("/proc/self/task").value_or(std::vector<base::fs::FileInfo>{}))
    n += base::TrimSpace(base::fs::ReadFile("/proc/self/task/" + t.name + "/comm").value_or("")) == name ? 1 : 0;
  return n;
}

// Each connection is served on a thread of the broker's own, never one of the shared pool, and
// counts against its session until it closes: past the session's bound its next one is closed at
// once, while another session is served.
TEST_F(BrokerHostTest, ConnectionsAreServedOnThreadsOfTheBrokersOwnAndCountUntilTheyClose) {
  start({.MaxConnections = 8, .MaxConnectionsPerSession = 2});
  ASSERT_OK(session_->RegisterAllowedRoot(ws_));
  auto other = otherSession(*host_, dir_.Join("other"));
  const int room = base::internal::TaskPoolRoom();
  std::vector<std::unique_ptr<UnixConn>> running;
  for (size_t i = 1; i <= 2; ++i) {
    running.push_back(dial());
    ASSERT_OK(send(*running.back(), request({"--version"}, ws_, {{"GROUP_ID", "gate"}})));
    ASSERT_TRUE(log_.WaitCount("launching", i)) << log_.Text();
  }
  EXPECT_EQ(base::internal::TaskPoolRoom(), room) << "a thread of the shared pool serves a connection";
  EXPECT_EQ(threadsNamed("velocli-conn"), 2u);
  auto surplus = dial();
  EXPECT_TRUE(closedAtOnce(*surplus)) << "a third connection of the session";
  auto theirs = ask(*other, dir_.Join("other"));
  ASSERT_OK(theirs);
  EXPECT_EQ(theirs->ExitCode, 3);
  openGate(2);
  for (auto& conn : running) {
    brokerResponse resp;
    ASSERT_OK(answered(readFrame(*conn, resp)));
    EXPECT_EQ(resp.ExitCode, 0);
  }
}

// The policy, on a host with one registered root.
class BrokerPolicyTest : public BrokerHostTest {
 protected:
  void SetUp() override {
    BrokerHostTest::SetUp();
    start();
    ASSERT_OK(session_->RegisterAllowedRoot(ws_));
    ASSERT_OK(base::fs::WriteFile(ws_ + "/sub/in.xlsx", "x"));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("wa")));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("outside")));
    ASSERT_OK(base::fs::Symlink(dir_.Join("outside"), ws_ + "/escape"));
  }
};

TEST_F(BrokerPolicyTest, SanitizeArguments) {
  const std::string s = ws_ + "/sub";
  const std::string page1025(1025, '1'), page1024(1024, '1');
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> want;  // none: refused
  } cases[] = {
      {{"--help"}, std::vector<std::string>{"--help"}},
      {{"--HELP"}, std::nullopt},
      {{"--help", "x"}, std::nullopt},
      {{"Doc", "EXPORT", " in.docx ", "--Format", "PNG", "--OUTPUT", "out"},
       std::vector<std::string>{"Doc", "EXPORT", s + "/in.docx", "--Format", "PNG", "--OUTPUT", s + "/out"}},
      {{"sheet", "export", "in.xlsx", "--format", "png", "--range", "A1:B2", "--range", "C3", "-o", "out.png"},
       std::vector<std::string>{"sheet", "export", s + "/in.xlsx", "--format", "png", "--range", "A1:B2", "--range",
                                "C3", "-o", s + "/out.png"}},
      {{"doc", "export", "in.docx", "--format", "png", "--page", page1024, "-o", "new/dir/out"},
       std::vector<std::string>{"doc", "export", s + "/in.docx", "--format", "png", "--page", page1024, "-o",
                                s + "/new/dir/out"}},
      {{"doc", "export", "in.docx", "--format", "png", "--page", page1025, "-o", "out"}, std::nullopt},
      {{"doc", "export", "in.docx", "--format", "png", "--page", " ", "-o", "out"}, std::nullopt},
      {{"doc", "export", "in.docx", "--format", "png", "--slide", "-2", "-o", "out"}, std::nullopt},
      {{"ppt", "export", "in.docx", "--format", "png"}, std::nullopt},                   // no output
      {{"pdf", "export", "in.docx", "-o", "out", "--format", "pdf"}, std::nullopt},      // not png
      {{"doc", "export", "in.docx", "--format", "png", "-o", "a", "-o", "b"}, std::nullopt},
      {{"doc", "export", "in.docx", "--format", "png", "-o", "out", "--page"}, std::nullopt},
      {{"doc", "export", "in.docx", "--format", "png", "-o", "out", "--dpi", "9"}, std::nullopt},
      {{"doc", "export", "missing.docx", "--format", "png", "-o", "out"}, std::nullopt},
      {{"doc", "export", s, "--format", "png", "-o", "out"}, std::nullopt},  // a folder as input
      {{"doc", "export", "in.docx", "--format", "png", "-o", ws_ + "/escape/out"}, std::nullopt},
      {{"doc", "export", "in.docx", "--format", "png", "-o", dir_.Join("wa/out")}, std::nullopt},
      {{"grant-dir-access", ".."}, std::vector<std::string>{"grant-dir-access", ws_}},
      {{"GRANT-DIR-ACCESS", ws_}, std::nullopt},
      {{"grant-dir-access", "in.docx"}, std::nullopt},
      {{"xls", "export", "in.docx", "--format", "png", "-o", "out"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = session_->policy().sanitizeArguments(c.args, s);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << base::Join(c.args, " ");
      if (!got) {
        EXPECT_EQ(got.error().Text(), "velocli request validation failed");
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << base::Join(c.args, " ");
    EXPECT_EQ(*got, *c.want);
  }
}

TEST_F(BrokerPolicyTest, WorkingDirectoryAndRequestChecks) {
  auto root = session_->policy().validateInvocation(request({"--version"}, ws_));
  ASSERT_OK(root);
  EXPECT_EQ(root->cwd, ws_);
  for (const std::string& cwd : {dir_.Join("wa"), std::string("w/sub"), ws_ + "/escape"}) {
    EXPECT_FALSE(session_->policy().validateInvocation(request({"--version"}, cwd)).has_value()) << cwd;
  }
  brokerRequest many = request(std::vector<std::string>(65, "a"));
  brokerRequest heavy = request(std::vector<std::string>(64, std::string(1024, 'a')));
  heavy.Args[0] += "a";  // 65,537 bytes
  brokerRequest full = request(std::vector<std::string>(64, std::string(1024, 'a')));
  EXPECT_TRUE(validateRequest(many, session_->Token()));
  EXPECT_TRUE(validateRequest(heavy, session_->Token()));
  EXPECT_FALSE(validateRequest(full, session_->Token()));
  EXPECT_TRUE(validateRequest(full, session_->Token() + "x"));
}

TEST_F(BrokerPolicyTest, RootsAndCanonicalPaths) {
  EXPECT_OK(session_->RegisterAllowedRoot(ws_ + "/"));  // the same root again
  auto file = session_->RegisterAllowedRoot(ws_ + "/sub/in.docx");
  ASSERT_TRUE(file);
  EXPECT_EQ(file.Text(), "broker root is not a directory: " + ws_ + "/sub/in.docx");
  EXPECT_FALSE(session_->policy().pathAllowed(dir_.Join("wa"))) << "a sibling whose name extends the root's";
  EXPECT_TRUE(session_->policy().pathAllowed(ws_ + "/..x"));

  auto missing = canonicalPolicyPath(ws_ + "/escape/../sub/a/b", "");
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, ws_ + "/sub/a/b") << "cleaned before links are resolved";
  auto viaLink = canonicalPolicyPath("escape/new", ws_);
  ASSERT_OK(viaLink);
  EXPECT_EQ(*viaLink, dir_.Join("outside/new"));
  EXPECT_EQ(canonicalPolicyPath("rel", "").error().Text(), "path is not absolute");
  EXPECT_EQ(canonicalPolicyPath("  ", ws_).error().Text(), "path is empty or contains NUL");
  // A dangling link would send a write wherever it points.
  ASSERT_OK(base::fs::Symlink(dir_.Join("outside/target"), ws_ + "/dangling"));
  EXPECT_FALSE(canonicalPolicyPath(ws_ + "/dangling", "").has_value());
}

}  // namespace
}  // namespace quillo::internal::veloclibroker
