// quillo_scripted_agent: the quillo server entry (same flags, --stdin) with a scripted agent behind
// the run-manager interface, for whole-program tests of run/start. Test program only.
//
// The agent reads the text of each run's agent_input:
//   "wait"        runs until it is interrupted;
//   "ask ..."     asks the client for a command approval ("bash/auth") and answers with it;
//   anything else answers "echo: <text>".
// With QUILLO_TEST_TITLE_URL set, the backend title service is the one at that base URL.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "quillo/cmd/quillo/run.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/processor/run_start_test_support.h"
#include "quillo/core/processor/titles.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/internal/servercmd/servercmd.h"
#include "quillo/protocol/server_requests.h"
#include "rer-over/pkg/logs/logs.h"

namespace {

using json = nlohmann::json;
namespace proc = quillo::core::processor;
using Run = proc::testing::ScriptedRuns::Run;

// waitForwarder returns once the run's forwarder answers an item: by then the run/start answer
// is queued ahead of anything the agent sends to the client.
void waitForwarder(Run& run) {
  auto ack = std::make_shared<proc::runSteerConsumption>();
  ack->consumedRunID = run.RunID;
  ack->handler = [](const std::string&, const proc::queuedRunInput&) { return base::Error{}; };
  ack->accepted = base::Chan<base::Error>(1);
  proc::RunEvent item;
  item.steerConsumption = ack;
  auto accepted = *ack->accepted;
  (void)run.Events.Send(base::Context::Background(), std::move(item));
  (void)accepted.Recv(run.Ctx);
}

// answer gives the run's answer and its own end: the run completes.
void answer(Run& run, const std::string& text) {
  json start = {{"id", "c1"}, {"type", "c_text"}};
  json end = {{"id", "c1"}, {"type", "c_text"}, {"full_content", text}};
  run.Emit("component.start", base::json::Marshal(start));
  run.Emit("component.end", base::json::Marshal(end));
  run.Emit("run.end", base::json::Marshal(json{{"id", run.RunID}}));
}

void agent(proc::MessageProcessor& p, std::shared_ptr<Run> run) {
  json in = base::json::Parse(run->Input).value_or(json());
  const std::string text = in.is_object() ? in.value("text", "") : "";
  waitForwarder(*run);
  if (text == "wait") {
    run->Ctx.Done().Wait();  // the interrupt ends the run
    return;
  }
  if (text.rfind("ask", 0) == 0) {
    quillo::protocol::BashAuthRequest req;
    req.Type = "bash";
    req.Command = "ls";
    auto [ctx, cancel] = base::WithTimeout(run->Ctx, std::chrono::seconds(60));
    auto granted = p.RequestBashAuth(ctx, run->SessionID, req);
    cancel();
    answer(*run, granted ? (*granted ? "granted" : "denied") : "approval failed: " + granted.error().Text());
    run->End();
    return;
  }
  answer(*run, "echo: " + text);
  run->End();
}

base::Error install(proc::MessageProcessor& p) {
  auto runs = std::make_shared<proc::testing::ScriptedRuns>();
  runs->Agent = [&p](std::shared_ptr<Run> run) { agent(p, std::move(run)); };
  p.SetRunManager(runs);
  if (const char* url = std::getenv("QUILLO_TEST_TITLE_URL"); url && *url) {
    auto client = quillo::core::serverapi::New(url, nullptr, nullptr);
    if (!client) return client.error();
    p.SetSessionTitleService(proc::NewServerAPITitleService(*client));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  return quillo::cmd::quillo::Main(
      argc, argv,
      [](const base::Context& c, quillo::core::Config* cfg, const std::string& configPath,
         const std::string& dataDir, const std::string& hostOverrides, const std::string& clientType,
         const std::string& businessType) {
        return quillo::internal::servercmd::RunStdioWithServerHook(c, cfg, configPath, dataDir, hostOverrides,
                                                                   clientType, businessType, install);
      });
}
