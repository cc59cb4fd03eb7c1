// Session titles: the backend title client against a local HTTP server, and the processor's title
// jobs against a scripted title service.
#include "quillo/core/processor/titles.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <string>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/httpclient/test_server.h"

namespace quillo::core::processor {
namespace {

using json = nlohmann::json;
using rer_over::pkg::httpclient::testing::LocalServer;

// ---- the backend client

TEST(TitleClientTest, TriggersWithPOSTAndReadsWithGETOnTheEscapedSessionPath) {
  LocalServer server;
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD path body"
  server.srv().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    seen.push_back("POST " + req.target + " " + req.body);
    res.set_content(R"({"v7code":0,"result":"ok","data":{"accepted":true,"status":"queued"}})", "application/json");
  });
  server.srv().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    seen.push_back("GET " + req.target);
    res.set_content(R"({"v7code":0,"result":"ok","data":{"title":"Trip to Oslo"}})", "application/json");
  });
  server.Start();
  auto client = serverapi::New(server.URL(""), nullptr, nullptr);
  ASSERT_TRUE(client.has_value());
  auto svc = NewServerAPITitleService(*client);

  auto trig = svc->TriggerSessionTitle(base::Context::Background(), "s 1",
                                       {"plan a trip", {"notes.txt"}, ""});
  ASSERT_TRUE(trig.has_value()) << trig.error().Text();
  EXPECT_TRUE(trig->Accepted);
  auto title = svc->GetSessionTitle(base::Context::Background(), "s 1");
  ASSERT_TRUE(title.has_value()) << title.error().Text();
  EXPECT_EQ(title->Title, "Trip to Oslo");

  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(POST /api/public/v1/sessions/s%201/title {"text":"plan a trip","attachments":["notes.txt"]})");
  EXPECT_EQ(seen[1], "GET /api/public/v1/sessions/s%201/title");
}

TEST(TitleClientTest, ABackendRefusalKeepsItsHTTPStatus) {
  LocalServer server;
  server.srv().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"v7code":400001,"result":"InvalidArgument","msg":"bad"})", "application/json");
  });
  server.Start();
  auto client = serverapi::New(server.URL(""), nullptr, nullptr);
  ASSERT_TRUE(client.has_value());
  auto got = NewServerAPITitleService(*client)->TriggerSessionTitle(base::Context::Background(), "s", {"x", {}, "en"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(BackendHTTPStatus(got.error()), 400);
}

TEST(TitleHelpersTest, AttachmentsAreBaseNamesWithoutBlanks) {
  EXPECT_EQ(titleAttachments({" docs/plan/a.txt ", "", "dir/", "."}, {"refs/b.md", "  "}),
            (std::vector<std::string>{"a.txt", "dir", "b.md"}));
  for (const char* t : {"", "新任务", "未命名对话"}) EXPECT_TRUE(isPlaceholderTitle(t)) << t;
  EXPECT_FALSE(isPlaceholderTitle("Trip"));
}

// ---- title jobs

// scriptedTitles answers triggers with the queued errors (then success) and polls with the queued
// answers (then the last one); every call is counted.
class scriptedTitles : public SessionTitleService {
 public:
  base::Result<TriggerSessionTitleResponse> TriggerSessionTitle(const base::Context&, const std::string&,
                                                                const TriggerSessionTitleRequest& req) override {
    std::lock_guard g(mu);
    triggers.push_back(req);
    if (!triggerErrors.empty()) {
      auto err = triggerErrors.front();
      triggerErrors.pop_front();
      return std::unexpected(err);
    }
    return TriggerSessionTitleResponse{true, "queued"};
  }
  base::Result<SessionTitle> GetSessionTitle(const base::Context& ctx, const std::string&) override {
    std::function<void(const base::Context&)> hook;
    base::Result<SessionTitle> answer;
    {
      std::lock_guard g(mu);
      ++polls;
      hook = onPoll;
      answer = polled.size() > 1 ? polled.front() : polled.back();
      if (polled.size() > 1) polled.pop_front();
    }
    if (hook) hook(ctx);
    return answer;
  }
  std::mutex mu;
  std::vector<TriggerSessionTitleRequest> triggers;
  std::deque<base::Error> triggerErrors;
  std::deque<base::Result<SessionTitle>> polled{SessionTitle{"Trip to Oslo"}};
  std::function<void(const base::Context&)> onPoll;
  int polls = 0;
};

// TitleJobsTest runs the title jobs over a session registry, an outgoing queue and a task group of
// the test's own.
class TitleJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TitleJobTimings fast;
    fast.PollWait = std::chrono::milliseconds(1);
    titles = std::make_shared<methods::titles::Titles>(methods::titles::Services{
        .Sessions = registry,
        .Publish = [out = outgoing](protocol::JSONRPCMessage msg) { return out.TrySend(std::move(msg)); },
        .Tasks = [this]() -> base::TaskGroup& { return tasks; },
        .Service = svc,
        .Timings = fast});
    session("s1", "新任务");
  }
  void TearDown() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    EXPECT_FALSE(titles->CancelAndWait(ctx));
    cancel();
    tasks.Close();
  }
  std::shared_ptr<sessions::Session> session(const std::string& id, const std::string& title) {
    sessions::SessionStartRequest req;
    req.SessionID = id;
    req.Title = title;
    return registry->Create(req).value();
  }
  // settle waits until no title job is left.
  void settle() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    EXPECT_FALSE(titles->Wait(ctx));
    cancel();
    ASSERT_FALSE(titles->HasJobs());
  }
  std::vector<json> titleNotes() {
    std::vector<json> out;
    while (auto m = outgoing.TryRecv()) {
      EXPECT_EQ(m->Method, "session/title_updated");
      EXPECT_EQ(m->RouteSessionID, "s1");
      out.push_back(base::json::Parse(m->Params).value());
    }
    return out;
  }
  std::shared_ptr<scriptedTitles> svc = std::make_shared<scriptedTitles>();
  std::shared_ptr<sessions::RuntimeSessionRegistry> registry = std::make_shared<sessions::RuntimeSessionRegistry>();
  base::Chan<protocol::JSONRPCMessage> outgoing{16};
  base::TaskGroup tasks{base::Context::Background()};
  std::shared_ptr<methods::titles::Titles> titles;
};

TEST_F(TitleJobsTest, APlaceholderTitledSessionGetsItsTitleStoredAndAnnounced) {
  for (const char* placeholder : {"新任务", "未命名对话"}) {
    registry->SetTitle(session("s1", "")->SessionID, placeholder);
    titles->Start("s1", "r1", DecodeTurn(R"({"text":"plan a trip"})").value(), "en");
    settle();
    auto notes = titleNotes();
    ASSERT_EQ(notes.size(), 1u) << placeholder;
    EXPECT_EQ(notes[0]["session_id"], "s1");
    EXPECT_EQ(notes[0]["title"], "Trip to Oslo");
    EXPECT_EQ(notes[0]["updated_at"].get<int64_t>(), notes[0]["create_time"].get<int64_t>() / 1000);
    EXPECT_EQ((*registry->Get("s1"))->CurrentTitle(), "Trip to Oslo");
  }
  std::lock_guard g(svc->mu);
  ASSERT_EQ(svc->triggers.size(), 2u);
  EXPECT_EQ(svc->triggers[0].Text, "plan a trip");
  EXPECT_EQ(svc->triggers[0].Language, "en");
}

TEST_F(TitleJobsTest, ATitledSessionEndsItsJobWithoutCallingTheService) {
  registry->SetTitle(session("s1", "")->SessionID, "My trip");
  titles->Start("s1", "r1", DecodeTurn(R"({"text":"plan a trip"})").value(), "");
  settle();
  std::lock_guard g(svc->mu);
  EXPECT_TRUE(svc->triggers.empty());
  EXPECT_EQ(svc->polls, 0);
}

TEST_F(TitleJobsTest, InputsWithoutTextOrAttachmentsStartNoJob) {
  for (const char* input : {R"({})", R"({"text":"   "})", R"({"text":"","files":[],"refs":[]})", R"([1])",
                            R"({"text":5})"}) {
    auto turn = DecodeTurn(input);  // an array is no turn at all
    titles->Start("s1", "r1", turn ? *turn : nullptr, "");
    EXPECT_FALSE(titles->HasJobs()) << input;
  }
}

TEST_F(TitleJobsTest, BlankTextWithAFileTriggersWithTheFileNameAndTheTextAsSent) {
  titles->Start("s1", "", DecodeTurn(R"({"text":"  ","files":[{"file_name":"trips/2026/plan.pdf"}]})").value(), "");
  settle();
  std::lock_guard g(svc->mu);
  ASSERT_EQ(svc->triggers.size(), 1u);
  EXPECT_EQ(svc->triggers[0].Text, "  ");
  EXPECT_EQ(svc->triggers[0].Attachments, std::vector<std::string>{"plan.pdf"});
}

TEST_F(TitleJobsTest, TriggerRetriesOnlyServerFailures) {
  struct Case {
    int status;
    size_t attempts;
  } cases[] = {{400, 1}, {503, 2}};
  for (const auto& c : cases) {
    {
      std::lock_guard g(svc->mu);
      svc->triggers.clear();
      svc->triggerErrors = {internal::backendapi::NewHTTPStatusError(c.status),
                            internal::backendapi::NewHTTPStatusError(c.status)};
    }
    titles->Start("s1", "r1", DecodeTurn(R"({"text":"plan"})").value(), "");
    settle();
    std::lock_guard g(svc->mu);
    EXPECT_EQ(svc->triggers.size(), c.attempts) << c.status;
    EXPECT_EQ(svc->polls, 0) << c.status;
  }
  EXPECT_TRUE(titleNotes().empty());
}

TEST_F(TitleJobsTest, PollsGiveUpAfterThreeAttemptsWithoutAnnouncing) {
  {
    std::lock_guard g(svc->mu);
    svc->polled = {std::unexpected(base::New("backend down")), SessionTitle{"未命名对话"}};
  }
  titles->Start("s1", "r1", DecodeTurn(R"({"text":"plan"})").value(), "");
  settle();
  EXPECT_TRUE(titleNotes().empty());
  std::lock_guard g(svc->mu);
  EXPECT_EQ(svc->polls, 3);
  EXPECT_EQ((*registry->Get("s1"))->CurrentTitle(), "新任务");
}

TEST_F(TitleJobsTest, OneJobPerSessionAndATitleAfterAnAdmissionChangeIsStoredButNotAnnounced) {
  testing::Gate polling, release;
  svc->onPoll = [&](const base::Context&) {
    polling.Open();
    ASSERT_TRUE(release.Wait());
  };
  titles->Start("s1", "r1", DecodeTurn(R"({"text":"plan"})").value(), "");
  ASSERT_TRUE(polling.Wait());
  titles->Start("s1", "r2", DecodeTurn(R"({"text":"plan again"})").value(), "");  // still the first job
  titles->CloseAdmission();
  titles->OpenAdmission();
  release.Open();
  settle();
  EXPECT_TRUE(titleNotes().empty());
  EXPECT_EQ((*registry->Get("s1"))->CurrentTitle(), "Trip to Oslo");
  std::lock_guard g(svc->mu);
  EXPECT_EQ(svc->triggers.size(), 1u);
}

TEST_F(TitleJobsTest, CancelAndWaitReturnsTheCallersErrorWhenItEndsFirst) {
  testing::Gate polling, release;
  svc->onPoll = [&](const base::Context&) {
    polling.Open();
    ASSERT_TRUE(release.Wait());  // ignores its cancellation until released
  };
  titles->Start("s1", "r1", DecodeTurn(R"({"text":"plan"})").value(), "");
  ASSERT_TRUE(polling.Wait());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(titles->CancelAndWait(ctx), base::Canceled));
  EXPECT_TRUE(titles->HasJobs());
  // Closed admission: a new request starts nothing; the running job still ends once released.
  titles->Start("s2", "r1", DecodeTurn(R"({"text":"plan"})").value(), "");
  release.Open();
  settle();
  EXPECT_TRUE(titleNotes().empty());
}

// Between two polls a job waits on the clock; a cancel ends it there at once, the clock unmoved,
// and no further poll is made. Without a cancel the wait ends when the clock passes it.
TEST_F(TitleJobsTest, AJobWaitingForItsNextPollIsEndedByACancelWithoutTheClockMoving) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "the clock passes the wait");
    base::FakeClock clock;
    auto onClock = std::make_shared<methods::titles::Titles>(methods::titles::Services{
        .Sessions = registry,
        .Publish = [out = outgoing](protocol::JSONRPCMessage msg) { return out.TrySend(std::move(msg)); },
        .Tasks = [this]() -> base::TaskGroup& { return tasks; },
        .Clock = &clock,
        .Service = svc});
    testing::Gate polled;
    base::Context pollCtx;
    {
      std::lock_guard g(svc->mu);
      svc->polls = 0;
      svc->polled = {SessionTitle{"未命名对话"}, SessionTitle{"Trip to Oslo"}};
      svc->onPoll = [&](const base::Context& ctx) {
        pollCtx = ctx;
        polled.Open();
      };
    }
    onClock->Start("s1", "r1", DecodeTurn(R"({"text":"plan"})").value(), "");
    ASSERT_TRUE(polled.Wait());
    // The first poll's time-out is gone once its call returned: the timer left is the wait.
    ASSERT_TRUE(pollCtx.Done().WaitFor(testing::kBound));
    ASSERT_TRUE(clock.BlockUntilWaiters(1, testing::kBound));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    if (cancelled) {
      EXPECT_FALSE(onClock->CancelAndWait(ctx));
    } else {
      clock.Advance(methods::titles::TitleJobTimings{}.PollWait);
      EXPECT_FALSE(onClock->Wait(ctx));
    }
    cancel();
    EXPECT_FALSE(onClock->HasJobs());
    std::lock_guard g(svc->mu);
    svc->onPoll = nullptr;
    EXPECT_EQ(svc->polls, cancelled ? 1 : 2);
    EXPECT_EQ((*registry->Get("s1"))->CurrentTitle(), cancelled ? "新任务" : "Trip to Oslo");
    registry->SetTitle("s1", "新任务");
    (void)titleNotes();
  }
}

// threadsOfThisProcess reads the count of the process's threads from /proc/self/status.
int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each session started after a run has a title job that polls until the title comes: a job that
// held a thread while it waited took one of the task pool's for every such session, and past the
// pool's bound the tasks of a new run waited for the pool's starter instead of running.
TEST_F(TitleJobsTest, JobsWaitingForTheirNextPollHoldNoThread) {
  constexpr int kJobs = 256;
  base::FakeClock clock;
  auto onClock = std::make_shared<methods::titles::Titles>(methods::titles::Services{
      .Sessions = registry,
      .Publish = [out = outgoing](protocol::JSONRPCMessage msg) { return out.TrySend(std::move(msg)); },
      .Tasks = [this]() -> base::TaskGroup& { return tasks; },
      .Clock = &clock,
      .Service = svc});
  testing::Gate allPolled;
  {
    std::lock_guard g(svc->mu);
    svc->polls = 0;
    svc->polled = {SessionTitle{"未命名对话"}};
    svc->onPoll = [&](const base::Context&) {
      std::lock_guard g2(svc->mu);
      if (svc->polls == kJobs) allPolled.Open();
    };
  }
  const auto turn = DecodeTurn(R"({"text":"plan"})").value();
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "w" + std::to_string(i);
    session(id, "新任务");
    onClock->Start(id, "r" + std::to_string(i), turn, "");
  }
  ASSERT_TRUE(allPolled.Wait());
  ASSERT_TRUE(clock.BlockUntilWaiters(kJobs, testing::kBound));
  EXPECT_LT(threadsOfThisProcess(), kJobs) << "a waiting title job holds a thread";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
  EXPECT_FALSE(onClock->CancelAndWait(ctx));
  cancel();
  EXPECT_FALSE(onClock->HasJobs());
  std::lock_guard g(svc->mu);
  svc->onPoll = nullptr;
  EXPECT_EQ(svc->polls, kJobs) << "a cancelled job polls no more";
}

}  // namespace
}  // namespace quillo::core::processor
