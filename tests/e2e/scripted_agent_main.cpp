// quillo_scripted_agent: the quillo server entry (same flags, --stdin) with the real run manager
// and a scripted agent as its start function, for whole-program tests of runs. Test program only.
//
// The agent reads the text of each run's agent_input:
//   "wait"        runs until it is interrupted;
//   "op ..."      runs one host operation (tests/e2e/scripted_operator_agent.h);
//   "model ..."   (with QUILLO_TEST_BACKEND_URL set) runs a function-calling agent with an echo tool
//                 over the backend chat model at that URL and answers with the model's last text;
//   "ask ..."     asks the client for a command approval ("bash/auth") and answers with it, then
//                 takes the steers sent meanwhile and answers each with "steer: <text>";
//   "extagent"    runs the extension agent of scripted_extagent.h;
//   "extagent-compact" runs its variant with built-in compaction;
//   "extagent-redact" runs its variant with a redactor over a stored history;
//   "extagent-approval" runs its variant over a stored, refused command approval, answering with
//                 the conversation the model was sent;
//   "extagent-traced" runs the extension agent traced as the export client traces it, writing the
//                 ended spans to the file QUILLO_TEST_SPANS_FILE names (tests/e2e/scripted_extagent.h);
//   "extagent-client-traced" runs it with the agent kit's tracing settings (the export client's
//                 tracer, content capture on), writing the spans the same way;
//   (in a session of the memory pipeline's phase-1 agent) anything answers a summary and a slug, or
//                 with QUILLO_TEST_PHASE1_HOLD set runs until it is interrupted or released;
//   "release phase runs" lets the held phase-1 runs go on (they answer), and answers "released";
//   "clock +<seconds>" (with QUILLO_TEST_MOVABLE_CLOCK set) moves the server's clock forward;
//   "direct ..."  runs a function-calling agent with an echo tool over the run's resolved model
//                 (tests/e2e/scripted_direct_agent.h);
//   anything else answers "echo: <text>".
// An interrupted agent ends its run with its own force.stop, as the real agents do.
// With QUILLO_TEST_CONSOLIDATION_DIGEST set, the memory pipeline's consolidation publishes every
// loaded stage-1 output under that digest (tests/e2e/scripted_memory.h).
// With QUILLO_TEST_TITLE_URL set, the backend title service is the one at that base URL.
// QUILLO_TEST_AGENT_RUNTIME_ACCESS_KEY and QUILLO_TEST_AGENT_RUNTIME_SECRET_KEY stand in for the
// build's agent-runtime key pair (empty by default: nothing is signed).

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "quillo/cmd/quillo/run.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/run_start.h"
#include "quillo/core/processor/titles.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/servercmd/servercmd.h"
#include "quillo/protocol/server_requests.h"
#include "tests/e2e/scripted_operator_agent.h"
#include "tests/e2e/scripted_backend_agent.h"
#include "tests/e2e/runner_agent.h"
#include "tests/e2e/scripted_extagent.h"
#include "tests/e2e/scripted_direct_agent.h"
#include "tests/e2e/scripted_memory.h"

namespace {

using json = nlohmann::json;
namespace proc = quillo::core::processor;
namespace runs = quillo::core::runs;

// scriptedRun is one run as its agent sees it.
struct scriptedRun {
  base::Context ctx;  // the agent context the manager gave: an interrupt cancels it
  std::string sessionID;
  std::string runID;
  proc::TurnPtr input;
  quillo::protocol::ModelRef model;
  // The agent writes a handful of events; the queue has room for all of them, so a send never
  // waits on a relay that stopped reading.
  base::Chan<proc::RunEvent> events{128};

  void emit(std::string type, std::string body) {
    proc::RunEvent e;
    e.Event = proc::RunUIEvent(std::move(type), std::move(body));
    (void)events.Send(base::Context::Background(), std::move(e));
  }
  // forward hands one item to the run's forwarder and waits for its answer.
  base::Error forward(const proc::SteerConsumedHandler& handler, const proc::queuedRunInput& in) {
    auto ack = std::make_shared<proc::runSteerConsumption>();
    ack->consumedRunID = runID;
    ack->input = in;
    ack->handler = handler;
    ack->accepted = base::Chan<base::Error>(1);
    proc::RunEvent item;
    item.steerConsumption = ack;
    auto accepted = *ack->accepted;
    (void)events.Send(base::Context::Background(), std::move(item));
    auto got = accepted.Recv(ctx);
    return got ? *got : got.error();
  }
  void text(const std::string& componentID, const std::string& content) {
    emit("component.start", base::json::Marshal(json{{"id", componentID}, {"type", "c_text"}}));
    emit("component.end",
         base::json::Marshal(json{{"id", componentID}, {"type", "c_text"}, {"full_content", content}}));
  }
  void end() {
    emit("run.end", base::json::Marshal(json{{"id", runID}}));
    events.Close();
  }
  // stopped ends an interrupted run the way an agent does: with its force.stop.
  void stopped() {
    emit("force.stop",
         base::json::Marshal(json{{"id", runID}, {"group_id", runID}, {"reason", "interrupted"}}));
    events.Close();
  }
};

std::string inputText(const proc::TurnPtr& turn) { return turn ? turn->Input.Text : std::string(); }

// agentParts are the server's parts the agents use, as the assembly hands them to the processor.
struct agentParts {
  std::shared_ptr<quillo::core::methods::serverrequests::ServerRequests> requests;
  std::shared_ptr<quillo::core::auth::AuthManager> auth;
  std::shared_ptr<quillo::core::models::ModelCatalog> models;
  std::shared_ptr<quillo::core::sessions::RuntimeSessionRegistry> sessions;
};

void agent(const agentParts& parts, scriptedRun& run) {
  auto& requests = *parts.requests;
  const std::string text = inputText(run.input);
  // Once the forwarder answers an item, the run/start answer is queued ahead of anything the
  // agent sends to the client.
  (void)run.forward([](const std::string&, const proc::queuedRunInput&) { return base::Error{}; }, {});
  if (tests::e2e::RunOperatorAgent(requests, run.ctx, run.sessionID, text, [&](const std::string& t) { run.text("c1", t); })) {
    run.end();
    return;
  }
  if (tests::e2e::HoldsPhaseRun(*parts.sessions, run.sessionID) && !tests::e2e::HoldPhaseRun(run.ctx)) {
    run.stopped();
    return;
  }
  if (tests::e2e::AnswerPhaseRun(*parts.sessions, run.sessionID,
                                 [&](const std::string& t) { run.text("c1", t); }) ||
      tests::e2e::AnswerClockRun(text, [&](const std::string& t) { run.text("c1", t); }) ||
      tests::e2e::AnswerReleaseRun(text, [&](const std::string& t) { run.text("c1", t); })) {
    run.end();
    return;
  }
  if (text == "wait") {
    run.ctx.Done().Wait();
    run.stopped();
    return;
  }
  if (text.rfind("ask", 0) == 0) {
    quillo::protocol::BashAuthRequest req;
    req.Type = "bash";
    req.Command = "ls";
    auto [ctx, cancel] = base::WithTimeout(run.ctx, std::chrono::seconds(60));
    auto granted = requests.RequestBashAuth(ctx, run.sessionID, req);
    cancel();
    if (run.ctx.Err()) {
      run.stopped();
      return;
    }
    run.text("c1",
             granted ? (*granted ? "granted" : "denied") : "approval failed: " + granted.error().Text());
    // The tool's answer is a step boundary: the steers sent meanwhile are taken here.
    if (auto queue = runs::RunInputQueueFromContext(run.ctx)) {
      auto consumed = proc::SteerConsumedHandlerFromContext(run.ctx);
      int n = 1;
      for (const auto& in : queue->DrainOrSeal()) {
        if (consumed) (void)run.forward(consumed, in);
        run.text("c" + std::to_string(++n), "steer: " + inputText(in.turn));
      }
    }
    run.end();
    return;
  }
  if (const char* url = std::getenv(tests::e2e::BackendURLEnv); url && *url && text.rfind("model ", 0) == 0) {
    auto err = tests::e2e::RunBackendAgent(run.ctx, parts.auth, url, text.substr(6),
                                           [&](const std::string& answer) { run.text("c1", answer); });
    if (err) run.text("c1", "agent failed: " + err.Text());
    run.end();
    return;
  }
  if (text.rfind("direct ", 0) == 0) {
    auto err = tests::e2e::RunDirectAgent(parts.models, run.ctx, run.model, text.substr(7),
                                          [&](std::string t, std::string b) { run.emit(std::move(t), std::move(b)); });
    if (err) run.text("c1", "agent failed: " + err.Text());
    run.end();
    return;
  }
  if (text == "extagent") {
    (void)tests::e2e::RunScriptedExtensionAgent(
        run.ctx, [&](std::string t, std::string b) { run.emit(std::move(t), std::move(b)); });
  } else if (text == "extagent-compact") {
    (void)tests::e2e::RunScriptedCompactingAgent(
        run.ctx, [&](std::string t, std::string b) { run.emit(std::move(t), std::move(b)); });
  } else if (text == "extagent-redact") {
    (void)tests::e2e::RunScriptedRedactingAgent(
        run.ctx, [&](std::string t, std::string b) { run.emit(std::move(t), std::move(b)); });
  } else if (text == "extagent-approval") {
    (void)tests::e2e::RunScriptedApprovalAgent(
        run.ctx, [&](std::string t, std::string b) { run.emit(std::move(t), std::move(b)); });
  } else if (const char* spans = std::getenv("QUILLO_TEST_SPANS_FILE"); text == "extagent-traced" && spans) {
    if (auto err = tests::e2e::RunScriptedTracedAgent(
            run.ctx, [&](std::string t, std::string b) { run.emit(std::move(t), std::move(b)); }, spans)) {
      run.text("c1", "agent failed: " + err.Text());
    }
  } else if (const char* spans = std::getenv("QUILLO_TEST_SPANS_FILE");
             text == "extagent-client-traced" && spans) {
    if (auto err = tests::e2e::RunScriptedClientTracedAgent(
            run.ctx, [&](std::string t, std::string b) { run.emit(std::move(t), std::move(b)); }, spans)) {
      run.text("c1", "agent failed: " + err.Text());
    }
  } else {
    run.text("c1", "echo: " + text);
  }
  run.end();
}

// scriptedAgents owns the agents' tasks: they are joined when the run manager, which holds the
// start function, goes (by then its close has cancelled every run). The agents use the server's
// parts the assembly hands the processor; a run starts only while the processor, built after its
// run engine, is there.
struct scriptedAgents {
  std::function<std::shared_ptr<proc::MessageProcessor>()> processor;
  agentParts parts;  // the server's
  base::TaskGroup tasks{base::Context::Background()};
};

base::Error install(proc::ProcessorOptions& opts, std::function<std::shared_ptr<proc::MessageProcessor>()> processor) {
  auto agents = std::make_shared<scriptedAgents>();
  agents->processor = std::move(processor);
  if (const base::Clock* clock = tests::e2e::MovableClock()) opts.Clock = clock;
  agents->parts = {
      .requests = opts.ServerRequests, .auth = opts.Auth, .models = opts.Models, .sessions = opts.Sessions};
  if (!agents->parts.requests) return base::New("scripted agent: no server requests");
  if (!agents->parts.sessions) return base::New("scripted agent: no runtime sessions");
  auto mgr = runs::NewRunManager({});
  mgr->SetStartRunWithModelFunc(
      [agents](const base::Context& ctx, const std::string& sessionID, const std::string& runID,
               const runs::ModelRef& model,
               const proc::TurnPtr& turn) -> base::Result<base::Chan<proc::RunEvent>> {
        auto run = std::make_shared<scriptedRun>();
        run->ctx = ctx;
        run->sessionID = sessionID;
        run->runID = runID;
        run->input = turn;
        run->model = model;
        auto processor = agents->processor();
        if (!processor) return std::unexpected(base::New("scripted agent: no request processor"));
        // A thread of its own: an agent waits for its run's forwarder and for its interruption,
        // which a pool thread would hold from the tasks queued behind it.
        if (!agents->tasks.GoOwnThread(
                [parts = agents->parts, run](const base::Context&) { agent(parts, *run); }))
          return std::unexpected(base::New("scripted agent: closed"));
        return run->events;
      });
  opts.Runs = mgr;
  if (const char* url = std::getenv("QUILLO_TEST_TITLE_URL"); url && *url) {
    auto client = quillo::core::serverapi::New(url, nullptr, nullptr);
    if (!client) return client.error();
    opts.Titles = proc::NewServerAPITitleService(*client);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // With QUILLO_TEST_RUNNER_AGENT the real runner runs tests::e2e's runner agent (runner_agent.cpp).
  const bool runner = tests::e2e::RunnerAgentRequested();
  if (runner) tests::e2e::RegisterRunnerAgent();
  for (auto [accessor, name] : {std::pair{&quillo::internal::buildinfo::AgentRuntimeAccessKey,
                                          "QUILLO_TEST_AGENT_RUNTIME_ACCESS_KEY"},
                                std::pair{&quillo::internal::buildinfo::AgentRuntimeSecretKey,
                                          "QUILLO_TEST_AGENT_RUNTIME_SECRET_KEY"}}) {
    if (const char* v = std::getenv(name); v && *v) *accessor = [key = std::string(v)] { return key; };
  }
  return quillo::cmd::quillo::Main(
      argc, argv,
      [runner](const base::Context& c, quillo::core::Config* cfg, const std::string& configPath,
               const std::string& dataDir, const std::string& hostOverrides, const std::string& clientType,
               const std::string& businessType) {
        return quillo::internal::servercmd::RunStdioWithServerHooks(
            c, cfg, configPath, dataDir, hostOverrides, clientType, businessType,
            {.AmendProcessor = runner ? tests::e2e::InstallRunnerTestCatalog : install,
             .MemoryConsolidator = tests::e2e::TestConsolidation()});
      });
}
