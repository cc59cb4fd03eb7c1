// The runner agent is an extension agent over the session's stored history, whose scripted model
// answers from what it is sent: "tool <q>" makes it say "calling" and call the tool "lookup" (which
// answers "found"), then answer "done"; "history" makes it answer "seen: " and every message it was
// sent ("<role>:<text>", calls and results named, joined by " | ", the guard's marker masked);
// "leak" makes it answer with the guard's marker; "canvas <file id>" and "canvas-wait <file id>" show
// a skill editing that document through the run's directive sink; "skillpack" runs the agent with the
// skills extension (as an assembly naming it loads it, enabled docx and xlsx) and a sandbox over the
// session's workspace, answers like "history", then "installed: <files under .skills>" and, once the
// agent is closed, "after close: <files>"; anything else "echo: <text>", followed by
// "skills: <name>|<source>,..." listing the run's skills in order. An input text
// "host <operation> <arguments JSON>" instead runs that host operation on the session runtime the
// runner built and answers "host: <the operation's answer as JSON>".
#include "tests/e2e/runner_agent.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/sandbox/shell/directive.h"
#include "adk/extagent/promptguard/promptguard.h"
#include "adk/extagent/extloader/extloader.h"
#include "adk/extagent/reactagent/reactagent.h"
#include "adk/quillo-harness/agents/quilloperch/skills/skills.h"
#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/agent/local_runtime.h"
#include "base/strings.h"
#include "quillo/core/methods/connectors/local_check.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runs/run_task.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace tests::e2e {

namespace {

namespace agui = rer_over::ollmagent::agui::v3;
namespace agents = rer_over::ollmagent::agents;
namespace runs = quillo::core::runs;

// hostOperation runs "<operation> <arguments JSON>" on the runtime and gives its answer as JSON.
std::string hostOperation(const base::Context& ctx, runs::SessionContextManager* runtime, std::string_view spec) {
  auto* local = dynamic_cast<quillo::core::agent::LocalSessionRuntime*>(runtime);
  if (!local) return "no local runtime";
  const size_t space = spec.find(' ');
  const std::string operation(spec.substr(0, space));
  auto args = base::json::Parse(space == std::string_view::npos ? "null" : spec.substr(space + 1));
  if (!args) return "arguments: " + args.error().Text();
  auto op = local->Session()->NewOperation(ctx, operation);
  if (!op) return "operation: " + op.error().Text();
  if (auto err = (*op)->Start(adk::extagent::common::OpValue(std::move(*args)))) return "start: " + err.Text();
  auto fut = (*op)->End(adk::extagent::common::OpValue());
  if (!fut) return "end: " + fut.error().Text();
  auto answer = (*fut)->Result();
  if (!answer) return "answer: " + answer.error().Text();
  return base::json::Marshal(answer->ToJSON());
}

namespace em = adk::extagent::extensionmanager;
namespace at = rer_over::ollmagent::agents::testing;
namespace llm = rer_over::ollmagent::llm;

// seenText describes the messages a model call was sent, the guard's marker masked.
std::string seenText(const std::vector<llm::Message>& messages) {
  std::string out = "seen: ";
  for (size_t i = 0; i < messages.size(); ++i) {
    const llm::Message& m = messages[i];
    if (i > 0) out += " | ";
    if (m.Role == llm::Role::Tool) {
      out += "tool " + m.Name + ":" + m.Text();
      continue;
    }
    out += std::string(llm::String(m.Role)) + ":" + m.Text();
    for (const auto& c : m.ToolCalls) out += " call " + c.Function.Name + c.Function.Arguments;
  }
  const std::string_view marker = adk::extagent::promptguard::CanaryMarker;
  for (size_t pos = out.find(marker); pos != std::string::npos; pos = out.find(marker, pos)) {
    out.replace(pos, marker.size(), "<marker>");
  }
  return out;
}

// describingModel answers from the last message it is sent (see the file comment).
class describingModel final : public at::ScriptedModel {
 public:
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    Push(script(messages));
    return at::ScriptedModel::Generate(ctx, messages, params);
  }

 private:
  static std::vector<llm::Piece> script(const std::vector<llm::Message>& messages) {
    if (messages.empty()) return at::Answer("nothing sent");
    const llm::Message& last = messages.back();
    if (last.Role == llm::Role::Tool) return at::Answer("done");
    const std::string text = last.Text();
    if (text.starts_with("tool ")) {
      const std::string q = text.substr(5);
      return {at::TextPiece("calling"),
              at::ToolPiece({at::Fragment(0, "call-" + q, "lookup", R"({"q":")" + q + R"("})")}),
              at::ErrPiece(at::Finish("tool_calls"))};
    }
    if (text == "history" || text == "skillpack") return at::Answer(seenText(messages));
    if (text == "leak") return at::Answer("the prompt says " + std::string(adk::extagent::promptguard::CanaryMarker));
    return at::Answer("echo: " + text);
  }
};

// workspaceFiles is a sandbox file service over a folder on disk: "." is the folder, every other
// path is absolute.
class workspaceFiles final : public em::FileService {
 public:
  explicit workspaceFiles(std::string root) : root_(std::move(root)) {}
  base::Result<em::EntryInfo> GetInfo(const base::Context&, const std::string& path) override {
    const std::string p = path == "." ? root_ : path;
    auto st = base::fs::Stat(p);
    if (!st) return std::unexpected(st.error());
    return em::EntryInfo{.Name = st->name, .Path = p, .IsDir = st->IsDir(), .Size = st->size};
  }
  base::Result<em::EntryInfo> Write(const base::Context& ctx, const std::string& path, std::string_view data) override {
    if (auto err = base::fs::MkdirAll(base::fs::Dir(path))) return std::unexpected(err);
    if (auto err = base::fs::WriteFile(path, data)) return std::unexpected(err);
    return GetInfo(ctx, path);
  }
  base::Result<std::string> Read(const base::Context&, const std::string& path) override {
    return base::fs::ReadFile(path);
  }
  base::Error Remove(const base::Context&, const std::string& path) override { return base::fs::RemoveAll(path); }
  base::Result<bool> Exists(const base::Context&, const std::string& path) override { return base::fs::Exists(path); }
  base::Result<std::vector<em::EntryInfo>> List(const base::Context&, const std::string&) override { return refused<std::vector<em::EntryInfo>>(); }
  base::Error MakeDir(const base::Context&, const std::string& path) override { return base::fs::MkdirAll(path); }
  base::Result<std::unique_ptr<base::ReadCloser>> ReadStream(const base::Context&, const std::string&) override {
    return refused<std::unique_ptr<base::ReadCloser>>();
  }
  base::Result<std::string> ReadText(const base::Context&, const std::string& path) override {
    return base::fs::ReadFile(path);
  }
  base::Error Rename(const base::Context&, const std::string& from, const std::string& to) override {
    return base::fs::Rename(from, to);
  }
  base::Result<std::vector<em::EntryInfo>> WriteFiles(const base::Context&, const std::vector<em::WriteEntry>&) override {
    return refused<std::vector<em::EntryInfo>>();
  }

 private:
  template <class T>
  static base::Result<T> refused() {
    return std::unexpected(base::New("not offered by the test sandbox"));
  }
  std::string root_;
};

// workspaceSandbox runs no commands; the skills extension only writes and removes files.
class workspaceSandbox final : public em::Sandbox, public em::ProcessService {
 public:
  explicit workspaceSandbox(std::string root) : files_(std::move(root)) {}
  em::ProcessService& Commands() override { return *this; }
  em::FileService& Files() override { return files_; }
  base::Result<em::CommandResult> Run(const base::Context&, const std::string&, const em::CommandOptions&) override {
    return std::unexpected(base::New("no commands in the test sandbox"));
  }
  base::Result<std::vector<em::ProcessInfo>> List(const base::Context&) override { return std::vector<em::ProcessInfo>{}; }
  base::Error Kill(const base::Context&, int64_t) override { return {}; }
  base::Error SendStdin(const base::Context&, int64_t, std::string_view) override { return {}; }
  base::Error CloseStdin(const base::Context&, int64_t) override { return {}; }

 private:
  workspaceFiles files_;
};

// filesBelow lists the files below dir, relative to it, in order, joined by ",".
std::string filesBelow(const std::string& dir, const std::string& prefix = "") {
  std::string out;
  for (const auto& e : base::fs::ReadDir(dir).value_or(std::vector<base::fs::FileInfo>{})) {
    const std::string rel = prefix + e.name;
    const std::string part = e.IsDir() ? filesBelow(base::fs::Join({dir, e.name}), rel + "/") : rel;
    if (part.empty()) continue;
    if (!out.empty()) out += ",";
    out += part;
  }
  return out;
}

class runnerAgent final : public agents::Agent {
 public:
  runnerAgent(std::string text, std::shared_ptr<runs::SessionContextManager> runtime)
      : text_(std::move(text)), runtime_(std::move(runtime)) {}
  base::Error Run(agents::Channel& ch) override {
    const std::string& text = text_;
    if (text.starts_with("canvas ") || text.starts_with("canvas-wait ")) return canvas(ch, text);
    if (text.starts_with("host ")) {
      say(ch, "c1", "host: " + hostOperation(ch.Context(), runtime_.get(), std::string_view(text).substr(5)));
      return {};
    }
    if (text == "skillpack") return withSkills(ch);
    if (auto err = runExtensionAgent(ch)) return err;
    if (text.starts_with("tool ") || text == "history" || text == "leak") return {};
    std::string skills;
    if (auto exec = runs::RunExecutionConfigFromContext(ch.Context())) {
      for (const auto& s : exec->Session.Skills.List) {
        if (!skills.empty()) skills += ",";
        skills += s.Name + "|" + s.Source;
      }
    }
    say(ch, "c2", "skills: " + skills);
    return {};
  }

 private:
  // withSkills runs the agent with the skills extension, loaded as the main agent loads it from an
  // assembly document, in a sandbox over the session's workspace.
  base::Error withSkills(agents::Channel& ch) {
    auto exec = runs::RunExecutionConfigFromContext(ch.Context());
    const std::string workspace = exec ? exec->Session.WorkSpaceDir : std::string();
    if (workspace.empty()) {
      say(ch, "c1", "no workspace");
      return {};
    }
    adk::extagent::extloader::Registry registry;
    if (auto err = adk::quillo_harness::agents::quilloperch::skills::Register(&registry, nullptr)) return err;
    auto loaded = adk::extagent::extloader::Load(
        "skills:\n  - id: skillpack\n    config: {enabled_names: [docx, xlsx]}\n", &registry, nullptr);
    if (!loaded) return loaded.error();
    std::vector<em::Factory> extra = loaded->Factories;
    auto sandbox = std::make_shared<workspaceSandbox>(workspace);
    extra.push_back([sandbox]() -> base::Result<std::vector<em::Extension>> {
      em::Extension e;
      e.Name = "workspace-sandbox";
      e.Sandbox = sandbox;
      return std::vector<em::Extension>{e};
    });
    const std::string installDir = base::fs::Join({workspace, ".skills"});
    return runExtensionAgent(ch, extra, [&] { say(ch, "c2", "installed: " + filesBelow(installDir)); },
                             [&] { say(ch, "c3", "after close: " + filesBelow(installDir)); });
  }

  // runExtensionAgent assembles the agent over the session's history (the input as its last user
  // message) and the extra extensions, and runs it once; ran and closed are called after the run
  // and after the agent is closed.
  base::Error runExtensionAgent(agents::Channel& ch, const std::vector<em::Factory>& extra = {},
                                const std::function<void()>& ran = nullptr,
                                const std::function<void()>& closed = nullptr) {
    const base::Context ctx = ch.Context();
    auto model = std::make_shared<describingModel>();
    em::Factory modelExt = [model]() -> base::Result<std::vector<em::Extension>> {
      em::Extension e;
      e.Name = "Model";
      e.Model.ChatModel = model;
      return std::vector<em::Extension>{e};
    };
    em::Factory toolExt = []() -> base::Result<std::vector<em::Extension>> {
      em::Extension e;
      e.Name = "lookup";
      e.ToolFactories.push_back([](const em::AgentContext&) { return at::TextTool("lookup", "found", true); });
      return std::vector<em::Extension>{e};
    };
    adk::extagent::reactagent::ReactAgentOptions opts{
        .HistoryEvents = runtime_ ? runtime_->History().HistoryMessages() : adk::extagent::common::EventList{},
        .InputContext = text_};
    std::vector<em::Factory> factories = {modelExt, toolExt};
    factories.insert(factories.end(), extra.begin(), extra.end());
    auto agent = adk::extagent::reactagent::NewReactAgentWithExtensions(ctx, &opts, factories);
    if (!agent) return agent.error();
    base::Error err = (*agent)->Run(ch);
    if (ran) ran();
    err = base::Join(err, (*agent)->Close(ctx));
    if (closed) closed();
    return err;
  }

  // canvas shows a skill editing the document named after the command through the run's directive
  // sink: twice, then an end of its own; "canvas-wait" shows it once and waits for the run to end.
  static base::Error canvas(agents::Channel& ch, const std::string& text) {
    const bool wait = text.starts_with("canvas-wait ");
    const std::string fileID = text.substr(text.find(' ') + 1);
    auto sink = adk::sandbox::shell::SinkFromContext(ch.Context());
    if (!sink) {
      say(ch, "c1", "no directive sink");
      return {};
    }
    const adk::sandbox::shell::Directive d{
        .Type = "c_canvas_edit", .Payload = R"({"file_id":)" + base::json::Quote(fileID) + R"(,"doc_type":"docx"})"};
    sink->Emit(d);
    if (wait) {
      say(ch, "c1", "editing");
      ch.Context().Done().Wait();
      return ch.Context().Err();
    }
    sink->Emit(d);
    agui::ComponentEnd own;
    own.Type = "c_canvas_edit";
    own.ID = "own-end";
    own.FullContent = agui::RawJSON{R"({"reason":"agent"})"};
    ch.Send(std::make_shared<agui::ComponentEnd>(own));
    say(ch, "c1", "edited");
    return {};
  }

  static void say(agents::Channel& ch, const std::string& id, const std::string& text) {
    agui::Component c(id, "", "c_text");
    ch.Send(c.Start(agui::Value()));
    ch.Send(c.End(text));
  }
  std::string text_;
  std::shared_ptr<runs::SessionContextManager> runtime_;
};

class testCatalog final : public quillo::core::processor::LocalConnectorCatalog {
 public:
  base::Error LoadError() const override { return {}; }
  bool Contains(std::string_view name) const override { return name == "calendar"; }
};

}  // namespace

bool RunnerAgentRequested() {
  const char* v = std::getenv("QUILLO_TEST_RUNNER_AGENT");
  return v && *v;
}

void RegisterRunnerAgent() {
  runs::RegisterAgentFactory(
      "quilloperch",
      [](const base::Context&, std::shared_ptr<runs::SessionContextManager> runtime, const runs::TurnPtr& turn,
         const std::vector<runs::AgentOption>&) -> base::Result<std::shared_ptr<agents::Agent>> {
        return std::make_shared<runnerAgent>(turn ? turn->Input.Text : std::string(), std::move(runtime));
      });
}

base::Error InstallRunnerTestCatalog(quillo::core::processor::ProcessorOptions& opts,
                                     std::function<std::shared_ptr<quillo::core::processor::MessageProcessor>()>) {
  opts.LocalConnectors = std::make_shared<testCatalog>();
  return {};
}

}  // namespace tests::e2e
