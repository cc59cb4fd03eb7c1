#include "quillo/core/agent/session_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "adk/extagent/hostops/test_fakes.h"
#include "quillo/core/agent/local_operator.h"
#include "quillo/core/auth/auth_manager.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

class fakeHandle final : public TerminationHandle {
 public:
  explicit fakeHandle(std::string key) : key_(std::move(key)) {}
  base::Error Close() override { return {}; }
  std::string Describe() const override { return key_; }
  std::string Key() const override { return key_; }

 private:
  std::string key_;
};

// fakeSessionOperator counts closes; its Close waits on a gate so that concurrent closes overlap.
class fakeSessionOperator : public SessionOperator {
 public:
  base::Result<std::unique_ptr<adk::extagent::common::Operation>> NewOperation(
      const base::Context&, const adk::extagent::common::OperationType& kind) override {
    return std::unexpected(base::Errorf("fake operation %s", kind));
  }
  void SetGroupID(const std::string& id) override { groupID = id; }
  void SetBrowserPluginEnabled(bool) override {}
  void SetAppID(const std::string&) override {}
  bool CloseRun(const base::Context&) override { return true; }
  runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(runs::PythonChannel) override {
    return {.State = "idle"};
  }
  runs::PythonPingResult TryPingPythonWorker(const base::Context&, runs::PythonChannel) override {
    return {.Responded = true};
  }
  runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration, runs::PythonChannel) override {
    return {.Reaped = true};
  }
  void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver) override {}
  void SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc) override {}
  base::Error Close() override {
    ++closes;
    closing.Open();
    release.Wait();
    return base::New("close failed");
  }
  std::vector<std::shared_ptr<TerminationHandle>> TerminationHandles(const std::string& sessionID) override {
    return {std::make_shared<fakeHandle>("python:" + sessionID),
            std::make_shared<fakeHandle>("preview:" + sessionID)};
  }

  std::atomic<int> closes{0};
  std::string groupID;
  testsupport::Gate closing, release;
};

TEST(LocalSessionContextTest, Defaults) {
  auto c = LocalSessionContext::New("s1");
  EXPECT_EQ(c->SessionID(), "s1");
  EXPECT_EQ(c->ClientType(), "quillo_perch");
  EXPECT_EQ(c->Language(), "zh");
  EXPECT_EQ(c->Mode(), "normal");
  EXPECT_EQ(c->SourceType(), "local");
  ASSERT_NE(c->CurrentUser(), nullptr);
  EXPECT_EQ(c->CurrentUser()->ID, "local_user");
  EXPECT_EQ(c->CurrentUser()->Name, "Local User");
  EXPECT_EQ(c->GetCredential()->GetLanguage(), "zh");
  EXPECT_EQ(c->PythonWorkerSnapshotOf(runs::PythonChannel::Managed).State, "unavailable");
  auto ping = c->TryPingPythonWorker(base::Context::Background(), runs::PythonChannel::FullAccess);
  EXPECT_TRUE(ping.Skipped);
  EXPECT_EQ(ping.Reason, "unavailable");
  EXPECT_FALSE(c->CloseRun(base::Context::Background()));
  EXPECT_EQ(c->GetDocumentByID(base::Context::Background(), "d1").Text(), "document d1 not found");
  EXPECT_EQ(*c->GetTemplatesSummaryJSON(base::Context::Background(), {}), "[]");
}

TEST(LocalSessionContextTest, IDsAreNewOnEveryCallAndNeverTheSessionID) {
  auto c = LocalSessionContext::New("s1");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = c->ID();
    EXPECT_NE(id, "s1");
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(LocalSessionContextTest, CredentialFollowsTheAuthManagerAndLanguage) {
  auto c = LocalSessionContext::New("s1");
  auto mgr = auth::AuthManager::New("", "runtime");
  ASSERT_OK(mgr->SetVeloSid("sid-1"));
  c->SetAuthManager(mgr);
  c->SetLanguage("en");
  auto a = c->GetCredential();
  auto b = c->GetCredential();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->GetLanguage(), "en");
  c->SetLanguage("");
  EXPECT_EQ(c->GetCredential()->GetLanguage(), "zh");
  auto req =
      rer_over::pkg::httpclient::NewRequest(base::Context::Background(), "GET", "http://127.0.0.1/x", "");
  ASSERT_OK(req);
  b->AttachToRequest(*req);
  EXPECT_NE(req->Headers.Get("Cookie").find("sid-1"), std::string::npos);
}

std::shared_ptr<const v3::Event> expertEnd(const std::string& id, const std::string& name) {
  auto e = std::make_shared<v3::ComponentEnd>();
  e->Type = std::string(ExpertInfoComponentType);
  e->FullContent = v3::RawJSON{R"({"expert_id":")" + id + R"(","name":")" + name + R"(","avatar_url":""})"};
  return e;
}

TEST(LocalSessionContextTest, HistoryMessagesRebuildsEventsAndDropsExpertInfo) {
  auto c = LocalSessionContext::New("s1");
  auto start = std::make_shared<v3::RunStart>();
  start->CreateTime = 99;
  start->ID = "r1";
  start->GroupID = "g1";
  auto expertStart = std::make_shared<v3::ComponentStart>();
  expertStart->Type = std::string(ExpertInfoComponentType);
  auto steer = std::make_shared<v3::SteerAccepted>();
  steer->SteerID = "st";
  c->LoadHistory({start, std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "hi"}})"), expertStart,
                  expertEnd("e1", "Ada"), steer});
  auto got = c->HistoryMessages();
  ASSERT_EQ(got.size(), 3u);
  auto* rs = v3::As<v3::RunStart>(got[0].get());
  ASSERT_NE(rs, nullptr);
  EXPECT_NE(got[0].get(), start.get());
  EXPECT_EQ(rs->ID, "r1");
  EXPECT_EQ(rs->GroupID, "g1");
  EXPECT_EQ(rs->CreateTime, 0);
  auto* in = v3::As<v3::UserInput>(got[1].get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->JSON, R"({"text":"hi"})");
  EXPECT_EQ(got[2].get(), steer.get());  // no factory: kept as stored
}

// The normal form is made once per event: a run's second question, and the next run's question
// over the events it kept, get the same events; a history loaded anew gives its own events, never
// those of the history before.
TEST(LocalSessionContextTest, HistoryMessagesNormalizesEachEventOnceAndFollowsTheLoadedHistory) {
  auto c = LocalSessionContext::New("s1");
  auto first = std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "one"}})");
  auto second = std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "two"}})");
  auto expertStart = std::make_shared<v3::ComponentStart>();
  expertStart->Type = std::string(ExpertInfoComponentType);
  c->LoadHistory({first, expertStart});
  auto once = c->HistoryMessages();
  auto twice = c->HistoryMessages();
  ASSERT_EQ(once.size(), 1u);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(once[0].get(), twice[0].get());
  EXPECT_EQ(v3::As<v3::UserInput>(once[0].get())->JSON, R"({"text":"one"})");

  c->LoadHistory({first, expertStart, second});
  auto grown = c->HistoryMessages();
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_EQ(grown[0].get(), once[0].get()) << "an event kept from the last history is not made again";
  EXPECT_EQ(v3::As<v3::UserInput>(grown[1].get())->JSON, R"({"text":"two"})");

  c->LoadHistory({std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "three"}})")});
  auto other = c->HistoryMessages();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(v3::As<v3::UserInput>(other[0].get())->JSON, R"({"text":"three"})");
}

// Events added after a question are normalized on the next one, after those it gave; a load,
// even of a history that starts with the same events, is followed as a whole.
TEST(LocalSessionContextTest, HistoryMessagesFollowsAddedEventsAndLaterLoads) {
  auto c = LocalSessionContext::New("s1");
  auto one = std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "one"}})");
  auto expertStart = std::make_shared<v3::ComponentStart>();
  expertStart->Type = std::string(ExpertInfoComponentType);
  c->LoadHistory({one});
  auto first = c->HistoryMessages();
  ASSERT_EQ(first.size(), 1u);
  c->AddHistoryEvent(expertStart);
  c->AddHistoryEvent(std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "two"}})"));
  auto grown = c->HistoryMessages();
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_EQ(grown[0].get(), first[0].get());
  EXPECT_EQ(v3::As<v3::UserInput>(grown[1].get())->JSON, R"({"text":"two"})");
  EXPECT_EQ(c->HistoryMessages(), grown);

  // A load of as many events, the first of them the same: the second is the loaded one.
  c->LoadHistory({one, std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "edited"}})")});
  auto reloaded = c->HistoryMessages();
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded[0].get(), first[0].get());
  EXPECT_EQ(v3::As<v3::UserInput>(reloaded[1].get())->JSON, R"({"text":"edited"})");
  c->AddHistoryEvent(std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "three"}})"));
  c->LoadHistory({one});
  auto shrunk = c->HistoryMessages();
  ASSERT_EQ(shrunk.size(), 1u);
  EXPECT_EQ(shrunk[0].get(), first[0].get());
}

// A history whose every event stands for itself is handed out as the very list loaded (the
// context keeps no copy of it); an added event, or one left out, makes a list of the context's
// own, and neither a load nor an added event changes a list loaded or handed out before.
TEST(LocalSessionContextTest, ASharedHistoryIsHandedOutItselfWhileItsEventsStandForThemselves) {
  using List = std::vector<std::shared_ptr<const v3::Event>>;
  auto self = [](const std::string& text) {
    return std::make_shared<v3::UserInput>(R"({"text":")" + text + R"("})");
  };
  auto c = LocalSessionContext::New("s1");
  auto loaded = std::make_shared<const List>(List{self("one"), self("two")});
  const List first = *loaded;
  c->LoadSharedHistory(loaded, 7);
  EXPECT_EQ(c->SharedHistoryMessages().get(), loaded.get());
  EXPECT_EQ(c->SharedHistoryMessages().get(), loaded.get()) << "asked again";

  auto added = self("three");
  c->AddHistoryEvent(added);
  auto grown = c->SharedHistoryMessages();
  EXPECT_NE(grown.get(), loaded.get());
  EXPECT_EQ(*grown, (List{first[0], first[1], added}));
  EXPECT_EQ(*loaded, first) << "the loaded list is the reader's, never the context's to change";

  // The run's events stored, the next load of the lineage is handed out itself again.
  auto next = std::make_shared<const List>(List{first[0], first[1], added, self("four")});
  c->LoadSharedHistory(next, 7);
  EXPECT_EQ(c->SharedHistoryMessages().get(), next.get());
  EXPECT_EQ(*grown, (List{first[0], first[1], added})) << "a list handed out before stays as it was";

  auto expertStart = std::make_shared<v3::ComponentStart>();
  expertStart->Type = std::string(ExpertInfoComponentType);
  List withExpertEvents = *next;
  withExpertEvents.push_back(expertStart);
  withExpertEvents.push_back(self("five"));
  auto withExpert = std::make_shared<const List>(withExpertEvents);
  c->LoadSharedHistory(withExpert, 7);
  auto own = c->SharedHistoryMessages();
  EXPECT_NE(own.get(), withExpert.get());
  EXPECT_EQ(*own, (List{first[0], first[1], added, (*next)[3], withExpertEvents[5]}));
  EXPECT_EQ(*withExpert, withExpertEvents);
  EXPECT_EQ(next->size(), 4u);

  // A history of another lineage whose events stand for themselves is handed out itself.
  auto other = std::make_shared<const List>(List{self("x")});
  c->LoadSharedHistory(other, 9);
  EXPECT_EQ(c->SharedHistoryMessages().get(), other.get());
  EXPECT_EQ(*own, (List{first[0], first[1], added, (*next)[3], withExpertEvents[5]}));
}

// Loads of one lineage, turn by turn with the run's own events added between them, leave the
// history a fresh context given the same events holds; a load of another lineage replaces it
// whatever its first events are.
TEST(LocalSessionContextTest, ALoadOfTheLastLoadsLineageReadsAsAFreshLoad) {
  auto input = [](const std::string& text) {
    return std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": ")" + text + R"("}})");
  };
  auto texts = [](const std::vector<std::shared_ptr<const v3::Event>>& events) {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(v3::As<v3::UserInput>(ev.get())->JSON);
    return out;
  };
  auto freshOf = [&](const std::vector<std::shared_ptr<const v3::Event>>& events) {
    auto fresh = LocalSessionContext::New("s1");
    fresh->LoadHistory(events);
    return texts(fresh->HistoryMessages());
  };
  auto c = LocalSessionContext::New("s1");
  std::vector<std::shared_ptr<const v3::Event>> events;
  for (int turn = 0; turn < 5; ++turn) {
    SCOPED_TRACE(turn);
    events.push_back(input("q" + std::to_string(turn)));
    c->LoadHistory(events, 11);
    c->LoadHistory(events, 11);  // the run's own load after its preparation's
    EXPECT_EQ(texts(c->HistoryMessages()), freshOf(events));
    c->AddHistoryEvent(input("live" + std::to_string(turn)));
    EXPECT_EQ(c->HistoryMessages().size(), events.size() + 1);
  }
  struct tc {
    const char* name;
    std::vector<std::shared_ptr<const v3::Event>> events;
    uint64_t lineage;
  } cases[] = {
      {"another lineage, the first event replaced", {input("x"), events[1], events[2]}, 12},
      {"another lineage, shorter", {events[0]}, 13},
      {"no lineage, longer", {events[0], input("y"), input("z")}, 0},
      {"the lineage before again", {events[0], input("y"), input("z"), input("w")}, 11},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    c->AddHistoryEvent(input("live"));
    c->LoadHistory(t.events, t.lineage);
    EXPECT_EQ(texts(c->HistoryMessages()), freshOf(t.events));
  }
}

// An event that its body rebuilds as it is stands for itself (no second copy of it is kept); one
// that the rebuild changes (raw bytes compacted, a user input's keys put in order) is handed out
// rebuilt.
TEST(LocalSessionContextTest, HistoryMessagesKeepsAnEventItsBodyRebuildsUnchanged) {
  auto end = [](std::string raw) {
    auto e = std::make_shared<v3::ComponentEnd>();
    e->Type = "c_text";
    e->ID = "c1";
    e->GroupID = "g1";
    e->FullContent = v3::RawJSON{std::move(raw)};
    return e;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const v3::Event> ev;
    bool itself;
    std::string rebuilt;  // the body handed out
  };
  const Case cases[] = {
      {"compact end", end(R"({"a":1})"), true, R"({"type":"c_text","id":"c1","parent_id":"","group_id":"g1","full_content":{"a":1}})"},
      {"spaced end", end(R"({"a": 1})"), false, R"({"type":"c_text","id":"c1","parent_id":"","group_id":"g1","full_content":{"a":1}})"},
      {"input in order", std::make_shared<v3::UserInput>(R"({"a":1,"b":2})"), true, R"({"a":1,"b":2})"},
      {"input out of order", std::make_shared<v3::UserInput>(R"({"b":2,"a":1})"), false, R"({"a":1,"b":2})"},
  };
  for (const Case& c : cases) {
    auto ctx = LocalSessionContext::New("s1");
    ctx->LoadHistory({c.ev});
    auto got = ctx->HistoryMessages();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].get() == c.ev.get(), c.itself) << c.name;
    auto body = got[0]->MarshalJSON();
    ASSERT_OK(body);
    EXPECT_EQ(*body, c.rebuilt) << c.name;
  }
}

// A history given anew with other events first: an event that stands for itself is handed out
// itself again, and one rebuilt before is the same rebuilt event, not a third copy.
TEST(LocalSessionContextTest, HistoryGivenAnewHandsOutTheEventsItKnowsAsBefore) {
  auto c = LocalSessionContext::New("s1");
  auto end = std::make_shared<v3::ComponentEnd>();
  end->Type = "c_text";
  end->ID = "c1";
  end->FullContent = std::string("answer");
  auto input = std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "one"}})");
  c->LoadHistory({input, end});
  auto first = c->HistoryMessages();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].get(), input.get());
  EXPECT_EQ(first[1].get(), end.get());

  auto before = std::make_shared<v3::UserInput>(R"({"AgentInput": {"text": "zero"}})");
  c->LoadHistory({before, input, end});
  auto again = c->HistoryMessages();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(v3::As<v3::UserInput>(again[0].get())->JSON, R"({"text":"zero"})");
  EXPECT_EQ(again[1].get(), first[0].get());
  EXPECT_EQ(again[2].get(), end.get());

  // And once more without the first: what it knew stays what it was.
  c->LoadHistory({input, end});
  auto back = c->HistoryMessages();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].get(), first[0].get());
  EXPECT_EQ(back[1].get(), end.get());
}

TEST(LocalSessionContextTest, UserInputThatIsNoObjectIsKeptAsStored) {
  for (const char* body : {R"({"AgentInput": null})", "[1,2]", "null"}) {
    auto c = LocalSessionContext::New("s1");
    auto ev = std::make_shared<v3::UserInput>(body);
    c->LoadHistory({ev});
    auto got = c->HistoryMessages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get(), ev.get()) << body;
  }
  auto whole = internal::normalizeEvent(std::make_shared<v3::UserInput>(R"({"text":"x"})"));
  ASSERT_OK(whole);
  EXPECT_EQ(v3::As<v3::UserInput>(whole->get())->JSON, R"({"text":"x"})");
  EXPECT_EQ(
      internal::normalizeEvent(std::make_shared<v3::UserInput>(R"({"AgentInput":null})")).error().Text(),
      "user.input AgentInput must be a JSON object");
}

TEST(LocalSessionContextTest, ExpertDisplayNameReadsOnlyTheNewestExpertInfo) {
  struct Case {
    std::vector<std::shared_ptr<const v3::Event>> history;
    std::string id, want;
  } cases[] = {
      {{expertEnd("e1", "  Ada  ")}, "e1", "Ada"},
      {{expertEnd("e1", "Ada"), expertEnd("e2", "Bob")}, "e1", ""},  // only the newest decides
      {{expertEnd("e1", std::string(257, 'n'))}, "e1", ""},
      {{expertEnd("e1", std::string(256, 'n'))}, "e1", std::string(256, 'n')},
      {{expertEnd("e1", "A\\nda")}, "e1", ""},
      {{expertEnd("e1", "Ada")}, "", ""},
      {{}, "e1", ""},
  };
  for (const auto& c : cases) {
    auto ctx = LocalSessionContext::New("s1");
    ctx->LoadHistory(c.history);
    EXPECT_EQ(ctx->ExpertDisplayName(c.id), c.want);
  }
}

TEST(LocalSessionContextTest, ConcurrentClosesCloseTheOperatorOnce) {
  auto c = LocalSessionContext::New("s1");
  auto op = std::make_shared<fakeSessionOperator>();
  c->SetOperator(op);
  c->SetOperatorGroupID("run-1");
  EXPECT_EQ(op->groupID, "run-1");
  std::vector<base::Error> errs(4);
  std::vector<std::thread> closers;
  for (auto& e : errs) closers.emplace_back([&] { e = c->CloseWithError(); });
  ASSERT_TRUE(op->closing.Wait());
  op->release.Open();
  for (auto& t : closers) t.join();
  EXPECT_EQ(op->closes.load(), 1);
  for (auto& e : errs) EXPECT_EQ(e.Text(), "close failed");
  EXPECT_EQ(c->CloseWithError().Text(), "close failed");
  auto after = c->NewOperation(base::Context::Background(), "bash_exec");
  EXPECT_EQ(after.error().Text(), "operator not configured: bash_exec");
  EXPECT_EQ(c->PythonWorkerSnapshotOf(runs::PythonChannel::Managed).State, "unavailable");
  auto handles = c->TerminationHandles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0]->Key(), "python:s1");
  EXPECT_TRUE(c->TerminationHandles().empty());
}

// typedSessionOperator's file family answers a read with the path it was asked for.
class typedSessionOperator final : public fakeSessionOperator {
 public:
  typedSessionOperator() {
    namespace ec = adk::extagent::common;
    files.On<ec::ReadFileOp>([](const base::Context&, const ec::ReadFileParams& p) {
      ec::ReadFileResult r;
      r.Path = p.Path;
      r.Content = "read " + p.Path;
      return base::Result<ec::ReadFileResult>(r);
    });
  }
  adk::extagent::common::FileExecutor* Files() override { return &files; }
  adk::extagent::common::testing::FakeFiles files;
};

TEST(LocalSessionContextTest, TypedOperationsReachTheOperatorHeldAtEachCall) {
  auto c = LocalSessionContext::New("s1");
  auto plain = std::make_shared<fakeSessionOperator>();
  plain->release.Open();
  c->SetOperator(plain);
  EXPECT_EQ(c->TypedExecutors(), nullptr);  // an operator without typed executors goes by kind

  auto typed = std::make_shared<typedSessionOperator>();
  typed->release.Open();
  c->SetOperator(typed);
  namespace ec = adk::extagent::common;
  const ec::HostFamilies* ex = c->TypedExecutors();
  ASSERT_NE(ex, nullptr);
  auto got = ec::Run<ec::ReadFileOp>(*ex->Files, base::Context::Background(), {.Path = "a.txt"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Content, "read a.txt");

  // The session dropped its operator while an agent still holds the executors.
  c->SetOperator(nullptr);
  EXPECT_EQ(c->TypedExecutors(), nullptr);
  EXPECT_EQ(ec::Run<ec::ReadFileOp>(*ex->Files, base::Context::Background(), {.Path = "a.txt"}).error().Text(),
            "operator not configured: fs_read_file");
  EXPECT_EQ(ec::Run<ec::BashExecOp>(*ex->Shell, base::Context::Background(), {}).error().Text(),
            "operator not configured: bash_exec");
}

}  // namespace
}  // namespace quillo::core::agent
