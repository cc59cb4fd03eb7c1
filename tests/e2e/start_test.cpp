// Whole-program tests of a start of `quillo --stdin` as a newcomer makes it: the first
// conversation of the README leaves a log without warnings or errors, the process has not
// loaded the libraries it only needs for images, outbound requests, text drawing, Markdown, zip
// archives or mail, and initialize is answered while the credential's account is still being
// bound.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_backend.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

class StartE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-start-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = home_ + "/auth/auth.json";
    env_["QUILLO_VELO_SID"] = "newcomer-credential";
    // With holdProfile_ set, the backend's answer to who the account is waits for
    // profileReleased_: the bind of the start stays under way until the test lets it end.
    cloud_.Server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (req.path == "/api/public/v1/account/profile" && holdProfile_) {
        profileAsked_.Open();
        (void)profileReleased_.Wait();
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The account is bound over the fake backend, named by the default configuration file.
    cloud_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json", cloud_.ConfigJSON(), 0600));
  }
  void TearDown() override {
    profileReleased_.Open();
    cloud_.Stop();
    (void)base::fs::RemoveAll(home_);
  }

  std::unique_ptr<ChildProcess> Spawn() {
    auto child = std::make_unique<ChildProcess>(
        BinaryPath("quillo"), std::vector<std::string>{"--stdin", "--data-dir", home_ + "/state"}, env_);
    EXPECT_TRUE(child->Started());
    return child;
  }

  std::unique_ptr<ChildProcess> StartAndGreet() {
    auto child = Spawn();
    child->WriteStdin(std::string(kInitialize) + "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }

  std::string home_;
  FakeBackend cloud_;
  std::map<std::string, std::string> env_;
  std::atomic<bool> holdProfile_{false};
  testsupport::Gate profileAsked_, profileReleased_;
};

TEST_F(StartE2ETest, TheFirstConversationLogsNoWarningOrError) {
  auto child = StartAndGreet();
  child->WriteStdin(Request(2, "session/start", "{}") + "\n" + Request(3, "session/list", "{}") + "\n");
  EXPECT_TRUE(child->WaitForStdout("\"id\":3,")) << child->Stdout();
  EXPECT_TRUE(child->WaitForStdout("\"id\":2,")) << child->Stdout();
  child->CloseStdin();
  const ChildResult done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;

  const std::string log = AppServerLog(home_);
  ASSERT_NE(log.find("session started"), std::string::npos) << log;
  for (const auto& line : Lines(log)) {
    // Among them the built-in skills found beside the program and the machine number of the run
    // ids, which is only made (and cut to its mask, with a warning) at the first run.
    EXPECT_EQ(line.find("level=warning"), std::string::npos) << line;
    // A machine offline, with no address but loopback, is told so as the id generator hashes
    // the host's address: that line is true there, and the only one.
    if (line.find(R"(msg="Get IP fail. err: no ip address")") != std::string::npos) continue;
    EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
  }
}

// opensOf counts the times the file watched by the inotify descriptor fd was opened so far.
int opensOf(int fd) {
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->mask & IN_OPEN) ++opens;
      at += ssize_t(sizeof(inotify_event) + ev->len);
    }
  }
  return opens;
}

// The HTTP library brings GnuTLS in with its LDAP and RTMP support; the server speaks TLS through
// OpenSSL, and GnuTLS is not set up on its loading (its set-up reads the system's priority file
// first, here one the test watches). A process that does not skip it reads the file: the test
// shows that on a Python that loads the library.
TEST_F(StartE2ETest, TheHTTPLibraryComesWithoutGnuTLSSetUp) {
  const std::string priorities = home_ + "/gnutls-priorities";
  ASSERT_OK(base::fs::WriteFile(priorities, "", 0600));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, priorities.c_str(), IN_OPEN), 0);
  env_["GNUTLS_SYSTEM_PRIORITY_FILE"] = priorities;

  auto child = StartAndGreet();
  EXPECT_NE(Ask(*child, Request(2, "session/start", "{}"), "2").find("\"result\""), std::string::npos);
  auto maps = base::fs::ReadFile("/proc/" + std::to_string(child->Pid()) + "/maps");
  ASSERT_OK(maps);
  EXPECT_NE(maps->find("libcurl"), std::string::npos) << *maps;
  EXPECT_NE(maps->find("libgnutls"), std::string::npos) << *maps;
  EXPECT_EQ(opensOf(watch), 0);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);

  ChildProcess python("/usr/bin/python3", {"-c", "import ctypes; ctypes.CDLL('libgnutls.so.30')"}, env_);
  ASSERT_TRUE(python.Started());
  EXPECT_EQ(python.Wait().exitCode, 0);
  EXPECT_GT(opensOf(watch), 0);
  ::close(watch);
}

// A credential at start binds its account, which asks the backend (and so loads the HTTP
// library): the start measured here is the one without.
TEST_F(StartE2ETest, AStartedServerHasNotLoadedTheImageOrHTTPLibraries) {
  env_.erase("QUILLO_VELO_SID");
  auto child = StartAndGreet();
  EXPECT_NE(Ask(*child, Request(2, "config/read", "{}"), "2").find("\"result\""), std::string::npos);
  auto maps = base::fs::ReadFile("/proc/" + std::to_string(child->Pid()) + "/maps");
  ASSERT_OK(maps);
  // They are opened on the first image, the first request, the first text drawn, Markdown read,
  // skill archive made, mail connector made or Unicode property looked up; with them mapped a start
  // costs several times the time and memory. A build with the leak checker links the mail library
  // into the program (the thread-local data of what it loads must be mapped at the start there).
  std::vector<const char*> late = {"libquillo_imagecodec", "libvips",      "libcurl", "libgnutls",
                                   "libfreetype",          "libcmark-gfm", "libzip",  "libicuuc"};
#if !defined(__SANITIZE_ADDRESS__)
  late.insert(late.end(), {"libquillo_mailmime", "libgmime", "libglib-2.0", "libgpgme"});
#endif
  for (const char* lib : late) {
    EXPECT_EQ(maps->find(lib), std::string::npos) << lib << " is mapped:\n" << *maps;
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A client is answered initialize while the account of the credential is still being bound; what
// it asks next waits for the bind and is then answered as by a bound server: the session is made
// on the backend under the credential.
TEST_F(StartE2ETest, InitializeIsAnsweredWhileTheAccountIsBoundAndWhatFollowsWaitsForTheBind) {
  holdProfile_ = true;
  auto child = StartAndGreet();
  ASSERT_TRUE(profileAsked_.Wait()) << "the bind asks the backend who the account is";
  EXPECT_FALSE(cloud_.Saw("GET", "/api/public/v1/account/profile")) << "its answer is still held";
  child->WriteStdin(Request(2, "session/start", "{}") + "\n");

  profileReleased_.Open();
  ASSERT_TRUE(child->WaitForStdout("\"id\":2,")) << child->Stdout();
  std::string answer;
  for (const auto& l : Lines(child->Stdout()))
    if (l.find("\"id\":2,") != std::string::npos) answer = l;
  EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"session_id\""), std::string::npos) << answer;
  const auto requests = cloud_.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/api/public/v1/account/profile") << "nothing is asked before the account";
  EXPECT_EQ(cloud_.CookiesOf("/api/smartdesk/v1/tandem/sessions"),
            std::vector<std::string>{"velo_sid=newcomer-credential"});
  // The account state the client is told after initialized is the bound account's.
  const auto note = child->Stdout().find("\"method\":\"account/updated\"");
  ASSERT_NE(note, std::string::npos) << child->Stdout();
  EXPECT_LT(note, child->Stdout().find("\"id\":2,")) << child->Stdout();
  child->CloseStdin();
  const ChildResult done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
}

// A bind that fails after initialize was answered ends the process as a start that fails: status
// 1, the line that names the failure, and nothing asked meanwhile is served.
TEST_F(StartE2ETest, ABindThatFailsAfterInitializeEndsTheProcessWithTheStartsFailure) {
  holdProfile_ = true;
  cloud_.SetProfile(R"({"id":"u1"})", 500);
  auto child = StartAndGreet();
  ASSERT_TRUE(profileAsked_.Wait());
  child->WriteStdin(Request(2, "session/start", "{}") + "\n" + Request(3, "config/read", "{}") + "\n");
  profileReleased_.Open();
  const ChildResult done = child->Wait();
  EXPECT_TRUE(done.exited);
  EXPECT_EQ(done.exitCode, 1) << done.err;
  // The start's failure is the line after its notes.
  EXPECT_NE(done.err.find("\nquillo: stdio: app-server: resolve cloud account identity: "), std::string::npos)
      << done.err;
  EXPECT_EQ(child->Stdout().find("\"id\":2,"), std::string::npos) << child->Stdout();
  EXPECT_EQ(child->Stdout().find("\"id\":3,"), std::string::npos) << child->Stdout();
  EXPECT_FALSE(cloud_.Saw("POST", "/api/smartdesk/v1/tandem/sessions"));
}

// A start on a data folder whose account was bound before under the same credential binds it at
// once: a session/start is answered while the backend's answer to who the account is is still
// held (the create is its one call), and that answer then confirms the account; each start asks
// it once. (On a fresh data folder the bind waits for it: the account's folders are named by it.)
TEST_F(StartE2ETest, ASessionStartsWithoutWaitingForTheProfileOfAnAccountBoundBefore) {
  {
    auto first = StartAndGreet();
    first->WriteStdin(Request(2, "session/start", "{}") + "\n");
    EXPECT_TRUE(first->WaitForStdout("\"id\":2,")) << first->Stdout();
    first->CloseStdin();
    EXPECT_EQ(first->Wait().exitCode, 0);
  }
  holdProfile_ = true;
  auto child = StartAndGreet();
  ASSERT_TRUE(profileAsked_.Wait());
  child->WriteStdin(Request(2, "session/start", "{}") + "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":2,")) << child->Stdout();
  EXPECT_NE(child->Stdout().find("\"session_id\""), std::string::npos) << child->Stdout();
  profileReleased_.Open();
  child->WriteStdin(Request(3, "session/list", "{}") + "\n");
  EXPECT_TRUE(child->WaitForStdout("\"id\":3,")) << child->Stdout();
  child->CloseStdin();
  const ChildResult done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  int profiles = 0;
  for (const auto& r : cloud_.Requests()) profiles += r.Target.starts_with("/api/public/v1/account/profile");
  EXPECT_EQ(profiles, 2) << "one question for each start";
  // The answer came while it was asked: a bind that had waited for it would have run out of time.
  EXPECT_EQ(AppServerLog(home_).find("could not be confirmed"), std::string::npos) << AppServerLog(home_);
}

// The account the backend names for a credential is the one that counts: a start that bound the
// account kept for the credential ends, as a start whose bind fails, when the backend names
// another, and the next start binds the one named.
TEST_F(StartE2ETest, AKeptAccountTheBackendDoesNotConfirmEndsTheStart) {
  auto converse = [&](ChildProcess& child) {
    child.WriteStdin(Request(2, "session/start", "{}") + "\n");
    EXPECT_TRUE(child.WaitForStdout("\"id\":2,")) << child.Stdout();
    child.CloseStdin();
    EXPECT_EQ(child.Wait().exitCode, 0);
  };
  converse(*StartAndGreet());
  cloud_.SetProfile(R"({"id":"u2","name":"Two","corp_id":""})");
  // The bind begins as the server starts: the process ends without being asked anything.
  const ChildResult done = Spawn()->Wait();
  EXPECT_EQ(done.exitCode, 1) << done.err;
  EXPECT_NE(done.err.find("app-server: the credential belongs to account \"u2\", not to the account \"u1\" kept for it"),
            std::string::npos)
      << done.err;
  converse(*StartAndGreet());
  EXPECT_TRUE(base::fs::Exists(home_ + "/state/accounts/u2/sessions")) << "the account named is bound";
}

// A client that closed its input while the bind was under way is told the same failure.
TEST_F(StartE2ETest, ABindThatFailsAfterTheInputEndedStillEndsTheProcessWithTheStartsFailure) {
  holdProfile_ = true;
  cloud_.SetProfile(R"({"id":"u1"})", 500);
  auto child = StartAndGreet();
  ASSERT_TRUE(profileAsked_.Wait());
  child->WriteStdin(Request(2, "session/start", "{}") + "\n");
  child->CloseStdin();
  profileReleased_.Open();
  const ChildResult done = child->Wait();
  EXPECT_EQ(done.exitCode, 1) << done.err;
  // The start's failure is the line after its notes.
  EXPECT_NE(done.err.find("\nquillo: stdio: app-server: resolve cloud account identity: "), std::string::npos)
      << done.err;
  EXPECT_EQ(done.out.find("\"id\":2,"), std::string::npos) << done.out;
}

// Input that ends while the account is being bound is still answered once the bind is done.
TEST_F(StartE2ETest, InputThatEndsDuringTheBindIsAnsweredOnceTheAccountIsBound) {
  holdProfile_ = true;
  auto child = StartAndGreet();
  ASSERT_TRUE(profileAsked_.Wait());
  child->WriteStdin(Request(2, "session/start", "{}") + "\n");
  child->CloseStdin();
  profileReleased_.Open();
  const ChildResult done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  std::string answer;
  for (const auto& l : Lines(done.out))
    if (l.find("\"id\":2,") != std::string::npos) answer = l;
  EXPECT_NE(answer.find("\"session_id\""), std::string::npos) << done.out;
}

}  // namespace
}  // namespace tests::e2e
