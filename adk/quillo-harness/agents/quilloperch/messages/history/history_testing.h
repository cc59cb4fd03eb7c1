// What the history compiler's tests share: stored-event builders and a fake execution-context
// manager that records the host operations asked of it. Test code only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/host_operations.h"
#include "adk/extagent/hostops/test_fakes.h"
#include "adk/extagent/extensionmanager/services.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"
#include "base/json.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history::testing {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace ec = adk::extagent::common;
using EventPtr = std::shared_ptr<const v3::Event>;

inline v3::Value Raw(std::string json) { return v3::RawJSON{std::move(json)}; }

inline EventPtr Input(std::string json) { return std::make_shared<v3::UserInput>(std::move(json)); }
inline EventPtr Text(const std::string& text) { return Input(R"({"text":)" + base::json::Quote(text) + "}"); }
inline EventPtr TurnStart() { return std::make_shared<v3::TurnStart>(); }
inline EventPtr TurnEnd() { return std::make_shared<v3::TurnEnd>(); }
inline EventPtr RunStart() { return std::make_shared<v3::RunStart>(); }
inline EventPtr ForceStop(std::string reason) {
  auto e = std::make_shared<v3::ForceStop>();
  e->Reason = std::move(reason);
  return e;
}
inline EventPtr Start(std::string type, std::string id, v3::Value payload = {}) {
  auto e = std::make_shared<v3::ComponentStart>();
  e->Type = std::move(type);
  e->ID = std::move(id);
  e->Payload = std::move(payload);
  return e;
}
inline EventPtr End(std::string type, std::string id, v3::Value full = {}) {
  auto e = std::make_shared<v3::ComponentEnd>();
  e->Type = std::move(type);
  e->ID = std::move(id);
  e->FullContent = std::move(full);
  return e;
}
// Call starts a tool call: component id, call id, tool name and argument text (index when given).
inline EventPtr Call(std::string comp, const std::string& id, const std::string& name, const std::string& args = "{}",
                     std::optional<int> index = std::nullopt) {
  std::string json = R"({"id":)" + base::json::Quote(id) + R"(,"type":"function",)";
  if (index) json += R"("index":)" + std::to_string(*index) + ",";
  json += R"("function":{"name":)" + base::json::Quote(name) + R"(,"arguments":)" + base::json::Quote(args) + "}}";
  return Start("c_tool_call", std::move(comp), Raw(json));
}
inline EventPtr Result(std::string comp, std::string text) { return End("c_tool_call", std::move(comp), std::move(text)); }
inline EventPtr Said(std::string id, std::string text) { return End("c_text", std::move(id), std::move(text)); }
inline EventPtr Thought(std::string id, std::string text) {
  return End("c_reasoning", std::move(id), v3::ReasoningEndPayload{.Content = std::move(text), .EncryptedContent = {}});
}
// AuthCard is an authorisation card's start.
inline EventPtr AuthCard(std::string id, std::string payload = R"({"type":"command"})") {
  return Start("c_bash_auth", std::move(id), Raw(std::move(payload)));
}
// Approval is a turn that only answers a card.
inline EventPtr Approval(bool granted, const std::string& authID = "", const std::string& scope = "") {
  std::string json = R"({"text":"","bash_approval":{"skipped":false,"granted":)" + std::string(granted ? "true" : "false");
  if (!authID.empty()) json += R"(,"auth_id":)" + base::json::Quote(authID);
  if (!scope.empty()) json += R"(,"scope":)" + base::json::Quote(scope);
  return Input(json + "}}");
}
inline EventPtr Inject(std::string id, std::string type, std::string context) {
  return End("c_custom", std::move(id),
             Raw(R"({"type":)" + base::json::Quote(type) + R"(,"context":)" + base::json::Quote(context) + "}"));
}

// Describe is one line per item of the IR: "user<kind> text", "assistant 'text' r=reasoning" with
// one " [id name state/approval 'outcome']" per exchange, "control<kind>".
inline std::string DescribeContent(const Content& c) {
  std::string out;
  for (size_t i = 0; i < c.Parts.size(); ++i) {
    if (i) out += "|";
    const auto& p = c.Parts[i];
    if (p.Kind == ContentPartText) out += p.Text;
    else out += "img" + std::to_string(int(p.Kind)) + ":" + p.Text + (p.Key.empty() ? "" : "#" + p.Key);
  }
  return out;
}
inline std::vector<std::string> Describe(const HistoryIR& ir) {
  std::vector<std::string> out;
  for (const auto& item : ir.Items) {
    if (const auto* u = item.AsUser()) {
      out.push_back("user" + std::to_string(int(u->Kind)) + " " + (u->Kind == UserItemInput && u->Input ? u->In().Text : u->Text));
    } else if (const auto* s = item.AsAssistant()) {
      std::string line = "assistant '" + DescribeContent(s->Content) + "'";
      if (!s->Reasoning.empty()) line += " r=" + s->Reasoning;
      for (const auto& ex : s->Tools)
        line += " [" + ex.Call.ID + " " + ex.Call.Name + " " + std::to_string(int(ex.Outcome.State)) + "/" +
                std::to_string(int(ex.Approval)) + " '" + DescribeContent(ex.Outcome.Content) + "']";
      out.push_back(line);
    } else if (const auto* c = item.AsControl()) {
      out.push_back("control" + std::to_string(int(c->Kind)));
    }
  }
  return out;
}

// Lines is one line per model message: "user: text", "assistant: text" with " call(id,name,index)"
// per call, "tool id name: text"; multimodal parts joined by "|", images as "img:url".
inline std::string MessageText(const rer_over::ollmagent::llm::ContentPtr& c) {
  namespace llm = rer_over::ollmagent::llm;
  if (!c) return "<nil>";
  auto mm = llm::ContentAs<llm::MultimodalContent>(c);
  if (!mm) return c->Text();
  std::string out = "[";
  for (size_t i = 0; i < mm->Parts.size(); ++i) {
    if (i) out += "|";
    if (llm::ContentAs<llm::TextContent>(mm->Parts[i])) out += mm->Parts[i]->Text();
    else out += "img:" + mm->Parts[i]->Text();
  }
  return out + "]";
}
inline std::vector<std::string> Lines(const std::vector<rer_over::ollmagent::llm::Message>& ms) {
  namespace llm = rer_over::ollmagent::llm;
  std::vector<std::string> out;
  for (const auto& m : ms) {
    switch (m.Role) {
      case llm::Role::System:
        out.push_back("system: " + MessageText(m.Content));
        break;
      case llm::Role::User:
        out.push_back("user: " + MessageText(m.Content));
        break;
      case llm::Role::Assistant: {
        std::string line = "assistant: " + MessageText(m.Content);
        for (const auto& c : m.ToolCalls)
          line += " call(" + c.ID + "," + c.Function.Name + "," + std::to_string(c.Index) + ")";
        out.push_back(line);
        break;
      }
      case llm::Role::Tool:
        out.push_back("tool " + m.ToolCallID + " " + m.Name + ": " + MessageText(m.Content));
        break;
    }
  }
  return out;
}

// FakeHost is an execution-context manager, and its own context manager, that serves ids, shell
// commands and files from scripts and records every host operation, one line each ("bash
// <command>", "write <path> <mode>", "read <path>", ...; the kind for an operation it does not
// script). Everything else answers empty.
class FakeHost final : public ec::ExecutionContextManager,
                       public ec::ContextManager,
                       public ec::testing::WithoutPages<ec::WikiPageStore>,
                       public ec::ParentIDProvider,
                       public ec::SandboxStatusProvider {
 public:
  FakeHost() {
    served_.AnswerEmpty();
    served_.On<ec::BashExecOp>(
        [this](const base::Context&, const ec::BashExecParams& p) -> base::Result<ec::SandboxBashResult> {
          if (OnBash) return OnBash(p);
          return ec::SandboxBashResult{.Err = {}, .ExitCode = 0, .Output = "ran " + p.Command};
        },
        [](const ec::BashExecParams& p) { return "bash " + p.Command; });
    served_.On<ec::BashExecSandboxOp>(nullptr, [](const ec::BashExecParams& p) { return "bash-sandbox " + p.Command; });
    served_.On<ec::ReadFileOp>(
        [this](const base::Context&, const ec::ReadFileParams& p) -> base::Result<ec::ReadFileResult> {
          ec::ReadFileResult r;
          r.Path = p.Path;
          auto it = Files.find(p.Path);
          if (it == Files.end()) {
            r.Err = "file not found";
            return r;
          }
          r.Content = it->second;
          r.IsTruncated = TruncateReads;
          return r;
        },
        [](const ec::ReadFileParams& p) { return "read " + p.Path; });
    served_.On<ec::WriteFileOp>(
        [this](const base::Context&, const ec::WriteFileParams& p) -> base::Result<ec::WriteFileResult> {
          Files[p.Path] = p.Content;
          return ec::WriteFileResult{{}, p.Path, int64_t(p.Content.size()), 1};
        },
        [](const ec::WriteFileParams& p) { return "write " + p.Path + " " + p.Mode; });
    served_.On<ec::EditFileOp>(
        [](const base::Context&, const ec::EditFileParams& p) -> base::Result<ec::EditFileResult> {
          ec::EditFileResult r;
          r.Path = p.Path;
          r.ChangesMade = 1;
          return r;
        },
        [](const ec::EditFileParams& p) { return "edit " + p.Path; });
    served_.On<ec::DownloadFileOp>(
        [](const base::Context&, const ec::DownloadFileParams& p) -> base::Result<ec::DownloadFileResult> {
          return ec::DownloadFileResult{{}, p.Path, 1};
        },
        [](const ec::DownloadFileParams& p) { return "download " + p.URL; });
    served_.On<ec::StatOp>(
        [this](const base::Context&, const ec::StatParams& p) -> base::Result<ec::StatResult> {
          return ec::StatResult{{}, p.Path, Files.contains(p.Path)};
        },
        [](const ec::StatParams& p) { return "stat " + p.Path; });
  }

  ec::ContextManager& Manager() override { return *this; }
  ec::WikiPageStore& Wiki() override { return *this; }
  ec::ParentIDProvider& Parent() override { return *this; }
  ec::SandboxStatusProvider& Sandbox() override { return *this; }
  std::map<std::string, std::string> Files;
  bool TruncateReads = false;
  std::function<base::Result<ec::SandboxBashResult>(const ec::BashExecParams&)> OnBash;

  std::vector<std::string> Ops() const { return served_.Calls(); }

  std::string ID() override { return "id-" + std::to_string(++ids_); }
  const ec::HostFamilies& Families() override { return families_; }

  base::Result<ec::PipInstallResult> PipInstall(const base::Context&, const std::vector<std::string>&, bool,
                                                const std::string&) override {
    record("pip");
    return ec::PipInstallResult{};
  }
  std::string GetParentID() override { return "parent"; }
  bool SandboxStatus(const base::Context&) override { return false; }
  base::Result<std::unique_ptr<ec::Operation>> NewOperation(const base::Context&, const ec::OperationType& k) override {
    record("operation " + k);
    return std::unexpected(base::New("no operations"));
  }
  std::string ClientType() override { return "local"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return n; }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return "s1"; }
  std::string SourceType() override { return "local"; }
  ec::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }

 private:
  void record(std::string op) { served_.Record(std::move(op)); }
  int ids_ = 0;
  ec::testing::FakeOperations<ec::FileExecutor, ec::ShellExecutor, ec::PythonCodeExecutor, ec::ClientRequestExecutor,
                              ec::ConnectorExecutor, ec::SkillsExecutor>
      served_;
  ec::HostFamilies families_{.Files = &served_,
                             .Shell = &served_,
                             .Python = &served_,
                             .ClientRequests = &served_,
                             .Connectors = &served_,
                             .Skills = &served_};
};

// PlanReaderFor reads plan files through a fake host.
inline std::shared_ptr<ec::FileExecutor> PlanReaderFor(std::shared_ptr<FakeHost> h) {
  return ec::FamilyOf<ec::FileExecutor>(h);
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history::testing
