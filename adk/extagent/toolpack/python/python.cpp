#include "adk/extagent/toolpack/python/python.h"

#include <algorithm>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/permission.h"
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/shell/repositories.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::python {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace v3 = rer_over::ollmagent::agui::v3;

constexpr std::string_view kOpenTag = "<system_reminder>";
constexpr std::string_view kCloseTag = "</system_reminder>";

struct briefPayload {
  std::string Brief;
  static constexpr std::string_view kRecordName = "ExecuteCodeStartPayload";
  static constexpr std::string_view kRecordPackage = "python";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief);
  }
};

template <class T>
v3::Value jsonValue(const T& rec) {
  return v3::RawJSON{base::record::Marshal(rec).value()};
}

// Characters are code points: a byte that does not continue a UTF-8 sequence starts one.
int64_t charCount(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// firstChars is the prefix of s holding its first n characters.
std::string_view firstChars(std::string_view s, int64_t n) {
  int64_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// cutOutput keeps the first MaxOutputChars characters and marks the cut.
std::string cutOutput(std::string_view s) {
  if (charCount(s) <= MaxOutputChars) return std::string(s);
  return std::string(firstChars(s, MaxOutputChars)) + "...(truncated)";
}

// escapeReminderTags keeps what a cell printed from passing for a reminder of the system's own:
// only the reminder this tool adds is merged into the trusted block.
std::string escapeReminderTags(std::string_view s) {
  std::string out = base::ReplaceAll(s, kOpenTag, "&lt;system_reminder&gt;");
  return base::ReplaceAll(out, kCloseTag, "&lt;/system_reminder&gt;");
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string MergeToolSystemReminder(std::string_view content, std::string_view reminder) {
  // A reminder rendered with its own tags joins the block as its inner text.
  reminder = base::TrimSpace(reminder);
  if (reminder.starts_with(kOpenTag) && reminder.ends_with(kCloseTag))
    reminder = base::TrimSpace(reminder.substr(kOpenTag.size(), reminder.size() - kOpenTag.size() - kCloseTag.size()));
  std::vector<std::string> entries;
  std::string rest;
  size_t pos = 0;
  bool found = false;
  while (pos < content.size()) {
    const size_t open = content.find(kOpenTag, pos);
    if (open == std::string_view::npos) break;
    const size_t close = content.find(kCloseTag, open + kOpenTag.size());
    if (close == std::string_view::npos) break;
    found = true;
    rest.append(content.substr(pos, open - pos));
    std::string inner(base::TrimSpace(content.substr(open + kOpenTag.size(), close - open - kOpenTag.size())));
    if (!inner.empty()) entries.push_back(std::move(inner));
    pos = close + kCloseTag.size();
    while (pos < content.size() && isSpaceChar(content[pos])) ++pos;
  }
  rest.append(content.substr(pos));
  if (!found) return trimTrailingNewlines(std::string(content)) + "\n\n" + std::string(kOpenTag) + "\n" +
                     std::string(reminder) + "\n" + std::string(kCloseTag);
  if (base::Join(entries, "\n\n").find(reminder) == std::string::npos) entries.emplace_back(reminder);
  return trimTrailingNewlines(std::move(rest)) + "\n\n" + std::string(kOpenTag) + "\n" + base::Join(entries, "\n\n") +
         "\n" + std::string(kCloseTag);
}

std::shared_ptr<PythonContextManager> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

llm::Function ExecuteJupyterTool::Signature() const {
  // The shipped texts for the client.
  return agents::KeptSignature(ClientType, [clientType = ClientType] {
    llm::Function f;
    f.Name = "python_cell_exec";
    f.Description = prompt::ExecuteJupyterToolDesc(clientType);
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::ExecuteJupyterBriefArgDesc(clientType)});
    props->Set("code", llm::ObjectProperty{.Type = "string", .Description = prompt::ExecuteJupyterCodeArgDesc(clientType)});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"brief", "code"};
    return f;
  });
}

agents::ToolOutput ExecuteJupyterTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  if (auto err = ctx.Err()) return {nullptr, err};
  if (!State) return {nullptr, base::New("python tool state is required")};
  auto log = logs::WithContext(ctx);

  // component makes a component of type typ with the tool's ids.
  auto component = [&](std::string typ) {
    std::string id = CtxMgr ? CtxMgr->ID() : std::string();
    std::string parent = State->CurrentParentID;
    if (EventContext) {
      if (auto next = runctx::NextID(ctx); !next.empty()) id = std::move(next);
      if (auto p = runctx::ParentID(ctx); !p.empty()) parent = std::move(p);
    }
    if (id.empty()) id = base::NewV4();
    return std::make_shared<v3::Component>(std::move(id), std::move(parent), std::move(typ));
  };
  auto comp = State->ExecuteCodeComps.PopHead();
  if (!comp) {
    log->Warn("ExecuteJupyterTool: ExecuteCodeComp is nil, fallback creating component");
    comp = component("c_execute_code");
    ch.Send(comp->Start(jsonValue(briefPayload{args.String("brief").value_or("")})));
  }
  auto end = [&](const common::ExecuteCodeEndPayload& p) { ch.Send(comp->End(jsonValue(p))); };
  auto forward = [&](const common::JupyterResult& r) {
    for (const auto& cd : r.Components) {
      auto c = component(cd.Type);
      ch.Send(c->Start(std::monostate{}));
      ch.Send(c->End(v3::RawJSON{cd.Payload}));
    }
  };
  auto withState = [&](std::string content, const common::JupyterResult& r) {
    const std::string_view st = base::TrimSpace(r.SessionState);
    if (st.empty()) return content;
    return MergeToolSystemReminder(content, prompt::ExecuteJupyterSessionStateReminder(st));
  };
  auto textOut = [](std::string s) -> agents::ToolOutput { return {llm::MakeContent<llm::TextContent>(std::move(s)), {}}; };
  auto failOut = [&](std::string s) -> agents::ToolOutput {
    if (ReportToolErrors) return {llm::MakeContent<llm::ToolFailureContent>(std::move(s)), {}};
    return textOut(std::move(s));
  };

  common::ExecuteCodeArguments a;
  auto raw = args.MarshalJSON();
  base::Result<common::ExecuteCodeArguments> decoded =
      raw ? base::record::Decode<common::ExecuteCodeArguments>(*raw) : std::unexpected(raw.error());
  if (!decoded) {
    end({.Err = prompt::ExecuteJupyterParseArgsFailedUserResp(ClientType)});
    return textOut(prompt::ExecuteJupyterParseArgsFailedResp(ClientType, decoded.error().Text()));
  }
  a = std::move(*decoded);
  if (base::TrimSpace(a.Code).empty()) {
    end({.Arguments = a, .Err = prompt::ExecuteJupyterEmptyCodeUserResp(ClientType)});
    return textOut(prompt::ExecuteJupyterErrorEmptyCodeResp(ClientType));
  }
  log->Debugf("ExecuteJupyterTool called with arguments: %v",
              base::Sprintf("{Code:%s Brief:%s}", a.Code, a.Brief));

  // A run in the sandbox without approval goes to the managed worker, or nowhere; without a usable
  // sandbox it does not run at all.
  const bool approval = common::HasExecutionApproval(State);
  const bool restricted = SandboxAvailable && !approval;
  base::Result<common::JupyterResult> got = std::unexpected(base::New("python host is not available"));
  if (SandboxUnavailable && !SandboxAvailable && !approval) {
    log->Warnf("ExecuteJupyterTool: sandbox unavailable, cell refused: %s", SandboxUnavailableReason);
    got = std::unexpected(
        base::New(SandboxUnavailableReason.empty()
                      ? "restricted Python execution is unavailable: the sandbox cannot be set up"
                      : "restricted Python execution is unavailable: the sandbox cannot be set up: " +
                            SandboxUnavailableReason));
  } else if (Python) {
    if (!restricted) {
      if (std::string refused = repositoryRefusal(ctx, a.Code, a.Brief); !refused.empty()) {
        log->Warn("ExecuteJupyterTool: a cell outside the sandbox was not approved in a repository changed "
                  "within the sandbox's reach");
        end({.Arguments = a, .Err = refused});
        return failOut(std::move(refused));
      }
      got = common::Run<common::JupyterExecOp>(*Python, ctx, {.Code = a.Code, .Brief = a.Brief});
    } else if (SandboxPython) {
      got = common::Run<common::PythonExecSandboxOp>(*SandboxPython, ctx, {.Code = a.Code, .Brief = a.Brief});
    } else {
      got = std::unexpected(base::New("restricted Python execution is unavailable"));
    }
  }
  if (!got) {
    log->Warnf("ExecuteJupyterTool error: %v", got.error());
    end({.Arguments = a, .Err = prompt::ExecuteJupyterKernelFailedUserResp(ClientType)});
    if (auto err = ctx.Err()) return {nullptr, err};
    if (ReportToolErrors && (base::Is(got.error(), base::Canceled) || base::Is(got.error(), base::DeadlineExceeded)))
      return {nullptr, got.error()};
    return failOut(prompt::ExecuteJupyterErrorKernelResp(ClientType, got.error().Text()));
  }
  const common::JupyterResult& r = *got;
  if (!r.Err.empty()) {
    log->Warnf("ExecuteJupyterTool error: %v", r.Err);
    end({.Arguments = a, .Err = r.Err});
    forward(r);
    std::string content = prompt::ExecuteJupyterErrorKernelResp(ClientType, escapeReminderTags(r.Err));
    const std::string_view out = base::TrimSpace(r.Output);
    if (!out.empty()) content += "\n\n" + escapeReminderTags(cutOutput(out));
    return failOut(withState(std::move(content), r));
  }
  if (!r.Output.empty()) {
    end({.Arguments = a, .Output = r.Output, .Images = r.Images, .PersistedFilePath = r.OutputFile});
    forward(r);
    const int64_t n = charCount(r.Output);
    std::string content;
    if (!r.OutputFile.empty()) {
      int64_t lines = r.OutputLineCount;
      if (lines == 0) lines = int64_t(std::count(r.Output.begin(), r.Output.end(), '\n')) + 1;
      content = escapeReminderTags(r.Output) + "\n\n" +
                prompt::ExecuteJupyterSuccessPersistedReminder(ClientType, r.OutputCharCount ? r.OutputCharCount : n,
                                                               lines, n, r.OutputFile);
    } else {
      content = escapeReminderTags(cutOutput(r.Output)) + "\n\n" +
                prompt::ExecuteJupyterSuccessReminder(ClientType, n, MaxOutputChars);
    }
    return textOut(withState(std::move(content), r));
  }
  log->Debug("ExecuteJupyterTool success with no output");
  end({.Arguments = a, .Images = r.Images});
  forward(r);
  return textOut(withState(prompt::ExecuteJupyterSuccessNoOutputResp(ClientType), r));
}

std::string ExecuteJupyterTool::repositoryRefusal(const base::Context& ctx, const std::string& code,
                                                  const std::string& brief) const {
  if (ConfinedWrites.Roots.empty() || WorkDir.empty()) return "";
  // The cell may run git anywhere: its folder, what lies below it, and the roots' repositories.
  const std::string warning = shell::RepositoryWarning(
      shell::AskedRepositoryFindings(ctx, Shell.get(), shell::ChangedRepositories(ConfinedWrites, {WorkDir})));
  if (warning.empty()) return "";
  if (!ClientRequests) return prompt::ExecAuthUserRejectedResp();
  auto got = common::Run<common::BashAuthOp>(
      *ClientRequests, ctx,
      {.Type = "execute", .Brief = shell::WithRepositoryWarning(brief, warning), .Command = code});
  if (got && got->Err.empty() && got->Granted) return "";
  if (!got) logs::WithContext(ctx)->Warnf("ExecuteJupyterTool: asking the user failed: %v", got.error());
  return prompt::ExecAuthUserRejectedResp();
}

}  // namespace adk::extagent::toolpack::python
