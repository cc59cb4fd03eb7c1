// The processor's side of the memory pipeline: memory/import/complete over the installed pipeline,
// which sessions ask for a pass, and the pipeline's release.
#include <gtest/gtest.h>

#include <mutex>

#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/sessions/session.h"
#include "testsupport/ok.h"

namespace quillo::core::processor {
namespace {

// recordingMemory answers imports from its table and records what it was asked.
class recordingMemory : public methods::memory::Runtime {
 public:
  base::Error Run(const base::Context&, const std::string& sessionID, const std::string& deviceID) override {
    std::lock_guard g(mu);
    calls.push_back("run " + sessionID + " " + deviceID);
    return {};
  }
  std::pair<methods::memory::ImportStatus, base::Error> QueueImport(const base::Context&,
                                                                    const std::string& sessionID,
                                                                    bool retryFailed) override {
    std::lock_guard g(mu);
    calls.push_back(std::string("queue ") + sessionID + (retryFailed ? " retry" : ""));
    return {answer, err};
  }
  std::pair<methods::memory::ImportStatus, base::Error> ImportTaskStatus(
      const base::Context&, const std::string& sessionID) override {
    std::lock_guard g(mu);
    calls.push_back("status " + sessionID);
    return {answer, err};
  }
  base::Error Close() override {
    std::lock_guard g(mu);
    ++closes;
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  methods::memory::ImportStatus answer{.SessionID = "I", .Status = "waiting_memory", .Watermark = "12"};
  base::Error err;
  int closes = 0;
};

TEST(MemoryImportMethodTest, AnswersFromThePipeline) {
  Harness h;
  h.Start();
  h.Handshake();
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"memory/import/complete","params":{"session_id":"I"}})");
  EXPECT_NE(h.Next().find(R"("id":1,"error":{"code":-32601,)"), std::string::npos);

  auto mem = std::make_shared<recordingMemory>();
  h.P().SetMemoryRuntime(mem);
  h.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"memory/import/complete","params":{"session_id":"I","status_only":true}})");
  EXPECT_EQ(
      h.Next(),
      R"({"jsonrpc":"2.0","id":2,"result":{"session_id":"I","status":"waiting_memory","watermark":"12"}})");
  mem->answer.Status = "failed";
  mem->answer.ErrorCode = "import_processing_failed";
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"memory/import/complete","params":{"session_id":"I"}})");
  EXPECT_EQ(h.Next(),
            R"({"jsonrpc":"2.0","id":3,"result":{"session_id":"I","status":"failed","watermark":"12",)"
            R"("error_code":"import_processing_failed"}})");
  EXPECT_EQ(mem->calls, (std::vector<std::string>{"status I", "queue I retry"}));

  mem->err = base::New("memory import: worker unavailable");
  h.Send(R"({"jsonrpc":"2.0","id":4,"method":"memory/import/complete","params":{"session_id":"I"}})");
  EXPECT_NE(h.Next().find(R"("id":4,"error":{"code":-32603,)"), std::string::npos);
  h.Send(R"({"jsonrpc":"2.0","id":5,"method":"memory/import/complete","params":{"session_id":" "}})");
  EXPECT_NE(h.Next().find(R"("id":5,"error":{"code":-32602,)"), std::string::npos);

  // The pipeline is released once, when it is detached.
  EXPECT_OK(h.P().DetachMemoryOrchestrator());
  EXPECT_OK(h.P().DetachMemoryOrchestrator());
  EXPECT_EQ(mem->closes, 1);
}

TEST(ShouldTriggerMemoryTest, ThePipelinesOwnSessionsAskForNoPass) {
  struct Case {
    std::string type;
    std::string builtinAgent;
    bool want;
  };
  const Case cases[] = {
      {"tandem_client", "", true},
      {" tandem_wiki_client ", "", false},
      {"tandem_memory_import", "", false},
      {"tandem_memory_presentation", "", false},
      {"tandem_client", "session_memory_phase1", false},
      {"tandem_client", " my_quillo_presentation ", false},
      {"tandem_client", "writer", true},
  };
  EXPECT_FALSE(shouldTriggerMemory(nullptr));
  for (const Case& c : cases) {
    sessions::Session s;
    s.SessionType = c.type;
    if (!c.builtinAgent.empty()) {
      s.RunConfig.AgentProfile = sessions::SessionAgentProfile{};
      s.RunConfig.AgentProfile->BuiltinAgentID = c.builtinAgent;
    }
    EXPECT_EQ(shouldTriggerMemory(&s), c.want) << c.type << " " << c.builtinAgent;
  }
}

}  // namespace
}  // namespace quillo::core::processor
