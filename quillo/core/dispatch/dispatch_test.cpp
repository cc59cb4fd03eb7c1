// The responder's one answer, the typed routes of the table, and the identity read from params.
#include "quillo/core/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"

namespace quillo::core::dispatch {
namespace {

// collectingSink keeps every reply; with full set it drops Try deliveries as a full queue does.
class collectingSink : public ReplySink {
 public:
  bool Deliver(protocol::JSONRPCMessage reply, Delivery d) override {
    std::lock_guard g(mu);
    if (full && d == Delivery::Try) return false;
    replies.push_back(std::move(reply));
    return true;
  }
  std::vector<protocol::JSONRPCMessage> Take() {
    std::lock_guard g(mu);
    return std::exchange(replies, {});
  }
  std::mutex mu;
  bool full = false;
  std::vector<protocol::JSONRPCMessage> replies;
};

struct answer {
  int code = 0;  // 0 for a result
  std::string result;  // the error's catalog name, or the result's JSON
};

answer read(const protocol::JSONRPCMessage& m) {
  if (!m.Error) return {0, m.Result};
  auto data = base::json::Parse(m.Error->Data.empty() ? "null" : m.Error->Data);
  std::string name = data && data->is_object() && data->contains("result") ? (*data)["result"].get<std::string>() : "";
  return {m.Error->Code, name};
}

struct okResult {
  std::string Name;
  static constexpr std::string_view kRecordName = "okResult";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
};

class ResponderTest : public ::testing::Test {
 protected:
  Responder Make(std::string id = "7", std::string conn = "c1") { return Responder(sink, id, conn); }
  std::shared_ptr<collectingSink> sink = std::make_shared<collectingSink>();
};

TEST_F(ResponderTest, EachWayOfEndingAHandlerGivesExactlyOneAnswer) {
  struct Case {
    const char* name;
    std::function<void(Responder)> handler;
    int code;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"replies once", [](Responder r) { r.Send(okResult{"a"}); }, 0, R"({"name":"a"})"},
      {"returns without replying", [](Responder) {}, -32603, "InternalError"},
      {"throws", [](Responder) { throw std::runtime_error("boom"); }, -32603, "InternalError"},
      {"replies after throwing inside", [](Responder r) {
         try {
           throw std::runtime_error("inner");
         } catch (...) {
           r.FailCode(-32602);
         }
       }, -32602, "InvalidArgument"},
      {"replies twice", [](Responder r) {
         EXPECT_TRUE(r.Send(okResult{"first"}));
         EXPECT_FALSE(r.FailCode(-32602));
         EXPECT_FALSE(r.Send(okResult{"third"}));
       }, 0, R"({"name":"first"})"},
      {"hands the duty to a task that answers", [](Responder r) {
         Responder later = std::move(r);
         EXPECT_FALSE(r.Owes());
         later.FailBusiness(-32600, "SessionNotExisted");
       }, -32600, "SessionNotExisted"},
      {"a result that cannot be encoded", [](Responder r) { r.SendEncoded(std::unexpected(base::New("bad"))); },
       -32603, "InternalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.handler(Make());
    } catch (const std::exception&) {
    }
    auto got = sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, "7");
    EXPECT_EQ(got[0].RouteConnectionID, "c1");
    auto a = read(got[0]);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.result, c.result);
  }
}

TEST_F(ResponderTest, AssigningOverAnOwingResponderAnswersIt) {
  Responder a = Make("1");
  Responder b = Make("2");
  a = std::move(b);  // "1" answers now; "2" is owed by a
  auto got = sink->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "1");
  EXPECT_EQ(read(got[0]).code, -32603);
  a.Send(okResult{"x"});
  got = sink->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "2");
}

TEST_F(ResponderTest, ErrorsAreClassifiedOrAnsweredWithTheRefusalsSpec) {
  struct Case {
    const char* name;
    std::function<void(Responder&)> send;
    int code;
    const char* result;
  };
  const Case cases[] = {
      {"-32601 is NoImpl", [](Responder& r) { r.FailCode(-32601); }, -32601, "NoImpl"},
      {"-32000 is not accepted", [](Responder& r) { r.FailCode(-32000); }, -32603, "InternalError"},
      {"-32602 is InvalidArgument", [](Responder& r) { r.FailCode(-32602); }, -32602, "InvalidArgument"},
      {"-32041 is UserUnauthorized", [](Responder& r) { r.FailCode(-32041); }, -32041, "UserUnauthorized"},
      {"business name kept", [](Responder& r) { r.FailBusiness(-32600, "SessionNotExisted"); }, -32600,
       "SessionNotExisted"},
      {"business name dropped with a foreign code", [](Responder& r) { r.FailBusiness(-32099, "SessionNotExisted"); },
       -32603, "InternalError"},
      {"a refusal keeps its spec",
       [](Responder& r) {
         r.Fail(base::Errorf("wrapped: %w", Refuse(internal::errors::NewBusinessErrorSpec(-32600, "SessionNotExisted"))));
       },
       -32600, "SessionNotExisted"},
      {"a plain error is classified", [](Responder& r) { r.Fail(base::New("something odd")); }, -32603,
       "Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r = Make();
    c.send(r);
    auto got = sink->Take();
    ASSERT_EQ(got.size(), 1u);
    auto a = read(got[0]);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.result, c.result);
  }
}

TEST_F(ResponderTest, AnEmptyIDIsAnsweredAsNullAndATryReplyDroppedByAFullQueueCountsAsTheAnswer) {
  {
    Responder r = Make("");
    r.FailCode(-32601);
  }
  auto got = sink->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "null");

  sink->full = true;
  {
    Responder r = Make("9");
    EXPECT_TRUE(r.Send(okResult{"lost"}, Delivery::Try));
    EXPECT_TRUE(r.Answered());
  }  // no second (fallback) answer
  sink->full = false;
  EXPECT_TRUE(sink->Take().empty());
}

TEST_F(ResponderTest, ADefaultResponderOwesNothing) {
  { Responder r; EXPECT_FALSE(r.Owes()); EXPECT_FALSE(r.Send(okResult{"x"})); }
  EXPECT_TRUE(sink->Take().empty());
}

struct nameParams {
  std::string Name;
  static constexpr std::string_view kRecordName = "nameParams";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
};

TEST(DispatchTableTest, TypedRoutesDecodeParamsAndWriteResultsOrErrors) {
  Table t;
  ASSERT_FALSE((t.Route<nameParams, okResult>(
      "echo", Scope::Unscoped, Access::LoggedIn,
      [](const base::Context&, const Request&, const nameParams& p) -> base::Result<okResult> {
        if (p.Name == "refuse") return std::unexpected(Refuse(internal::errors::NewBusinessErrorSpec(-32600, "SessionNotExisted")));
        return okResult{"hello " + p.Name};
      })));
  struct Case {
    const char* name;
    std::string params;
    int code;
    std::string result;
  };
  const Case cases[] = {
      {"decoded and written", R"({"name":"ann"})", 0, R"({"name":"hello ann"})"},
      {"null params decode as an empty record", "null", 0, R"({"name":"hello "})"},
      {"absent params", "", -32602, "InvalidArgument"},
      {"params of the wrong shape", R"({"name":5})", -32602, "InvalidArgument"},
      {"an error from the handler", R"({"name":"refuse"})", -32600, "SessionNotExisted"},
  };
  auto sink = std::make_shared<collectingSink>();
  const Route* r = t.Find("echo");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RunsIn, Scope::Unscoped);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.ID = "3", .Method = "echo", .Params = c.params};
    r->Handle(base::Context::Background(), req, Responder(sink, req.ID, ""));
    auto got = sink->Take();
    ASSERT_EQ(got.size(), 1u);
    auto a = read(got[0]);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.result, c.result);
  }
}

// The stages run in order (screen, admission, decoding, handler), and every way through a routed
// method gives the loan back exactly once.
TEST(DispatchTableTest, StagesRunInOrderAndTheLoanIsGivenBackOnce) {
  struct ledger {
    std::vector<std::string> steps;
    int lent = 0, returned = 0;
    bool refuse = false;
  };
  auto l = std::make_shared<ledger>();
  Stages<nameParams> stages{.Admission = [l](Responder& rsp) -> PersistenceAdmission {
    l->steps.push_back("admit");
    if (l->refuse) {
      rsp.FailSpec(internal::errors::NewAccountUnavailableErrorSpec("binding"));
      return {};
    }
    ++l->lent;
    return {.Release = [l] { ++l->returned; }, .Admitted = true};
  }};
  stages.Screen = [l](const base::Context&, const Request& req, Responder& rsp) {
    l->steps.push_back("screen");
    if (req.SessionID != "bad") return true;
    rsp.FailCode(-32602);
    return false;
  };
  stages.Rejected = [l](const base::Context&, const Request&, const nameParams&, const base::Error&) { l->steps.push_back("rejected"); };
  Table t;
  ASSERT_FALSE((t.Route<nameParams, okResult>(
      "typed", Scope::Session, Access::LoggedIn, stages,
      [l](const base::Context&, const Request&, const nameParams& p, Lease&) -> base::Result<okResult> {
        l->steps.push_back("handle");
        if (p.Name == "fail")
          return std::unexpected(Refuse(internal::errors::NewBusinessErrorSpec(-32600, "SessionNotExisted")));
        return okResult{p.Name};
      })));
  ASSERT_FALSE(t.Serve<nameParams>("early", Scope::Session, Access::LoggedIn, stages,
                                   [l](const base::Context&, const Request&, nameParams p, Lease lease, Responder rsp) {
                                     l->steps.push_back("handle");
                                     auto give = lease.Releaser();
                                     give();
                                     give();  // a second call gives nothing back
                                     rsp.Send(okResult{p.Name});
                                   }));
  struct Case {
    const char* name;
    const char* method;
    std::string params;
    bool refuse;
    std::string sessionID;
    std::vector<std::string> steps;
    int code;
    std::string result;
    int lent;
  };
  const Case cases[] = {
      {"screened out before admission", "typed", R"({"name":5})", true, "bad", {"screen"}, -32602, "InvalidArgument", 0},
      {"refused before the params are read", "typed", R"({"name":5})", true, "", {"screen", "admit"}, -32603,
       "Unavailable", 0},
      {"admitted, params refused", "typed", R"({"name":5})", false, "", {"screen", "admit", "rejected"}, -32602,
       "InvalidArgument", 1},
      {"admitted and answered", "typed", R"({"name":"a"})", false, "", {"screen", "admit", "handle"}, 0,
       R"({"name":"a"})", 1},
      {"admitted, the handler fails", "typed", R"({"name":"fail"})", false, "", {"screen", "admit", "handle"}, -32600,
       "SessionNotExisted", 1},
      {"given back early by the handler", "early", R"({"name":"b"})", false, "", {"screen", "admit", "handle"}, 0,
       R"({"name":"b"})", 1},
  };
  auto sink = std::make_shared<collectingSink>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *l = ledger{.refuse = c.refuse};
    Request req{.ID = "4", .Method = c.method, .Params = c.params, .SessionID = c.sessionID};
    t.Find(c.method)->Handle(base::Context::Background(), req, Responder(sink, req.ID, ""));
    auto got = sink->Take();
    ASSERT_EQ(got.size(), 1u);
    auto a = read(got[0]);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(l->steps, c.steps);
    EXPECT_EQ(l->lent, c.lent);
    EXPECT_EQ(l->returned, c.lent);
  }
}

TEST(DispatchTableTest, AMethodIsRegisteredOnceAndOnlyRegisteredMethodsAreOverridden) {
  Table t;
  auto h = [](const base::Context&, const Request&, Responder) {};
  EXPECT_FALSE(t.Handle("a", Scope::Loop, Access::Anonymous, h));
  EXPECT_TRUE(t.Handle("a", Scope::Session, Access::LoggedIn, h));
  EXPECT_TRUE(t.Override("b", h));
  EXPECT_FALSE(t.Override("a", h));
  EXPECT_EQ(t.Find("a")->RunsIn, Scope::Loop);
  EXPECT_EQ(t.Find("a")->Admission, Access::Anonymous);
  EXPECT_EQ(t.Find("b"), nullptr);
  EXPECT_TRUE(t.Handle("c", Scope::Loop, Access::Anonymous, nullptr));
}

TEST(MessageIdentityTest, SessionAndTraceIDsAreReadLeniently) {
  struct Case {
    const char* params;
    bool valid;
    const char* session;
    const char* trace;
  };
  const Case cases[] = {
      {"", false, "", ""},
      {R"({"session_id":"s1","trace_id":"t1","x":[1,{"session_id":"inner"}]})", true, "s1", "t1"},
      {R"({"session_id":null})", true, "", ""},
      {R"({"session_id":"a\u0041"})", true, "aA", ""},
      {R"({"session_id":5})", false, "", ""},
      {R"({"trace_id":{}})", false, "", ""},
      {R"({"session_id":"first","session_id":"last"})", true, "last", ""},
      {R"(["session_id"])", false, "", ""},
      {"null", false, "", ""},
      {R"({"session_id":"s")", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto id = protocol::ReadMessageIdentity(c.params);
    EXPECT_EQ(id.Valid, c.valid);
    EXPECT_EQ(id.SessionID, c.session);
    EXPECT_EQ(id.TraceID, c.trace);
  }
}

TEST(MessageIdentityTest, TheParserReadsTheIdentityOnceAndARequestTakesItOver) {
  auto parsed = protocol::ParseMessage(R"({"jsonrpc":"2.0","id":"r1","method":"m","params":{"session_id":"s9"}})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->Message.Identity.has_value());
  parsed->Message.OriginConnectionID = "conn";
  // The identity comes from the parse, not from the params text.
  parsed->Message.Identity->SessionID = "from-parse";
  Request r = Request::FromMessage(std::move(parsed->Message));
  EXPECT_EQ(r.ID, R"("r1")");
  EXPECT_EQ(r.Method, "m");
  EXPECT_EQ(r.SessionID, "from-parse");
  EXPECT_EQ(r.ConnectionID, "conn");
  EXPECT_EQ(r.Params, R"({"session_id":"s9"})");
}

}  // namespace
}  // namespace quillo::core::dispatch
