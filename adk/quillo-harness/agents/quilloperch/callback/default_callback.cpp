#include "adk/quillo-harness/agents/quilloperch/callback/default_callback.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "adk/extagent/argparse/args_parser.h"
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/common/os_path.h"
#include "adk/extagent/presentfiles/present_files.h"
#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/plan/plan_path.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::callback {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace xc = extagent::common;
using ComponentPtr = std::shared_ptr<v3::Component>;

namespace {

constexpr std::string_view toolFailedText = "This tool call failed before it produced a result.";
constexpr std::string_view toolAbortedText =
    "This tool call is interrupted before it's finished. Only the current generation turn was stopped; "
    "background "
    "processes started by earlier tool calls keep running until explicitly terminated (await_process with "
    "terminate=true, or bash kill <pid>).";

// recordValue is a payload record as raw JSON; the records here have no member that can fail to
// encode, so a failure leaves the payload out rather than stopping the stream.
template <class T>
v3::Value recordValue(const T& rec) {
  auto out = base::record::Marshal(rec);
  if (!out) return std::monostate{};
  return v3::RawJSON{std::move(*out)};
}

std::string toolComponentKey(const llm::ToolCall& call) {
  if (!call.ID.empty()) return call.ID;
  return "idx-" + std::to_string(call.Index);
}

std::string retryEndError(const base::Error& err) {
  if (err && !base::TrimSpace(err.Text()).empty()) return "retry: " + err.Text();
  return "retry: model stream interrupted";
}

// The preview kinds in the order their names are matched.
enum class previewKind { executeCode, writeFile, wikiMemory, createPlan, widget };

// previewStep is what one argument fragment asks of a preview: open a component (with its start
// payload), then stream a delta into the newest component of the kind.
struct previewStep {
  previewKind kind;
  std::optional<v3::Value> start;
  std::string delta;
  std::string brief;  // the Python preview logs its brief and whether code came first
  bool codeBeforeBrief = false;
};

}  // namespace

struct DefaultCallback::impl {
  explicit impl(Options o) : opts(std::move(o)) {}

  Options opts;

  // Touched only by the stream operations and by OnRetry between attempts.
  ComponentPtr reasonComponent;
  ComponentPtr textComponent;
  std::string reasonContent;
  std::string textContent;

  std::mutex toolComponentsMu;
  std::map<std::string, ComponentPtr> toolComponents;

  std::mutex genStateMu;
  std::string lastTextContent;
  int currentGenToolIndex = 0;
  bool hasCurrentGenToolIndex = false;
  std::string currentGenToolID;
  std::string currentGenToolName;
  std::string currentGenToolArgs;
  bool isExecuteJupyter = false;
  bool isFileTool = false;
  bool isWikiMemory = false;
  bool isCreatePlan = false;
  bool isWidgetTool = false;
  std::optional<xc::ExecuteCodeArgsParser> argsParser;
  std::optional<xc::FileArgsParser> fileArgsParser;
  std::optional<xc::WikiMemoryArgsParser> wmArgsParser;
  std::optional<xc::CreatePlanArgsParser> createPlanParser;
  std::optional<xc::WidgetArgsParser> widgetArgsParser;

  ComponentPtr newComponent(std::string_view type) {
    std::string id = opts.ContextManage ? opts.ContextManage->ID() : std::string();
    std::string parent = opts.State ? opts.State->CurrentParentID : std::string();
    return std::make_shared<v3::Component>(std::move(id), std::move(parent), std::string(type));
  }

  xc::StreamingCompQueue* queue(previewKind k) {
    if (!opts.State) return nullptr;
    switch (k) {
      case previewKind::executeCode:
        return &opts.State->ExecuteCodeComps;
      case previewKind::writeFile:
        return &opts.State->WriteFileComps;
      case previewKind::wikiMemory:
        return &opts.State->WikiMemoryComps;
      case previewKind::createPlan:
        return &opts.State->CreatePlanComps;
      case previewKind::widget:
        return &opts.State->RenderWidgetComps;
    }
    return nullptr;
  }

  static std::string_view componentType(previewKind k) {
    switch (k) {
      case previewKind::executeCode:
        return "c_execute_code";
      case previewKind::writeFile:
        return "c_write_file";
      case previewKind::wikiMemory:
        return "c_wiki_memory";
      case previewKind::createPlan:
        return "c_create_plan";
      case previewKind::widget:
        return "c_widget";
    }
    return "";
  }

  // Caller holds genStateMu.
  void clearPreviewsLocked() {
    isExecuteJupyter = isFileTool = isWikiMemory = isCreatePlan = isWidgetTool = false;
    argsParser.reset();
    fileArgsParser.reset();
    wmArgsParser.reset();
    createPlanParser.reset();
    widgetArgsParser.reset();
  }

  void resetToolGenerationState() {
    std::lock_guard l(genStateMu);
    hasCurrentGenToolIndex = false;
    currentGenToolIndex = 0;
    currentGenToolID.clear();
    currentGenToolName.clear();
    currentGenToolArgs.clear();
    clearPreviewsLocked();
  }

  // noteLengthTruncatedFileWrite marks, after a stop at the output limit, whether call is the file
  // write that was streaming at that moment: the snapshot is taken at the first tool start after
  // the stop, before that start resets the generation state.
  void noteLengthTruncatedFileWrite(const llm::ToolCall& call) {
    std::lock_guard l(genStateMu);
    xc::SharedState* s = opts.State;
    if (!s) return;
    if (!s->ModelOutputLengthReached) {
      s->IncompleteFileWrite = false;
      return;
    }
    if (!s->LengthTruncatedToolReady) {
      s->LengthTruncatedToolReady = true;
      s->LengthTruncatedToolSeen = hasCurrentGenToolIndex;
      s->LengthTruncatedToolIndex = currentGenToolIndex;
      s->LengthTruncatedToolID = currentGenToolID;
    }
    bool matches = false;
    if (!s->LengthTruncatedToolID.empty()) {
      matches = s->LengthTruncatedToolID == call.ID;
    } else {
      matches = s->LengthTruncatedToolSeen && call.Index == s->LengthTruncatedToolIndex;
    }
    s->IncompleteFileWrite = matches && call.Function.Name == "file";
  }

  // feedPreviewsLocked matches the streamed name against the preview tools and feeds the
  // fragment's argument piece to the matched tool's parser. Caller holds genStateMu.
  std::optional<previewStep> feedPreviewsLocked(const std::string& piece) {
    if (!isExecuteJupyter && currentGenToolName == "python_cell_exec") isExecuteJupyter = true;
    if (isExecuteJupyter && !piece.empty()) {
      if (!argsParser) argsParser.emplace();
      auto r = argsParser->Feed(piece);
      previewStep step{.kind = previewKind::executeCode, .delta = std::move(r.CodeDelta)};
      if (r.Brief) {
        step.brief = *r.Brief;
        step.codeBeforeBrief = r.CodeBeforeBrief;
        step.start = recordValue(std::map<std::string, std::string>{{"brief", *r.Brief}});
      }
      return step;
    }
    if (!isFileTool && currentGenToolName == "file") isFileTool = true;
    if (isFileTool && !piece.empty()) {
      if (!fileArgsParser) fileArgsParser.emplace();
      auto r = fileArgsParser->Feed(piece);
      previewStep step{.kind = previewKind::writeFile, .delta = std::move(r.ContentDelta)};
      if (r.Start) {
        const std::string os = opts.State ? opts.State->OsType : std::string();
        step.start =
            recordValue(xc::WriteFileStartPayload{.Path = xc::NormalizeGitBashPath(r.Start->Path, os),
                                                  .Mode = r.Start->Mode,
                                                  .Brief = r.Start->Brief});
      }
      return step;
    }
    if (!isWikiMemory && currentGenToolName == "memory") isWikiMemory = true;
    if (isWikiMemory && !piece.empty()) {
      if (!wmArgsParser) wmArgsParser = xc::NewWikiMemoryArgsParserForField("new_content");
      auto r = wmArgsParser->Feed(piece);
      previewStep step{.kind = previewKind::wikiMemory, .delta = std::move(r.ContentDelta)};
      if (r.Start && (r.Start->Action == "add" || r.Start->Action == "patch")) {
        step.start = recordValue(std::map<std::string, std::string>{
            {"brief", r.Start->Brief}, {"action", r.Start->Action}, {"path", r.Start->Path}});
      }
      return step;
    }
    if (!isCreatePlan && currentGenToolName == "create_plan" &&
        !(opts.State && opts.State->CurrentMode == "agent")) {
      isCreatePlan = true;
    }
    if (isCreatePlan && !piece.empty()) {
      if (!createPlanParser) createPlanParser.emplace();
      auto r = createPlanParser->Feed(piece);
      previewStep step{.kind = previewKind::createPlan, .delta = std::move(r.ContentDelta)};
      if (r.Start) {
        step.start = recordValue(xc::CreatePlanStartPayload{
            .Action = r.Start->Action,
            .PlanPath = extagent::toolpack::plan::PlanPathForName(opts.PlanWorkDir, r.Start->Name)});
      }
      return step;
    }
    if (!isWidgetTool && currentGenToolName == "render_widget") isWidgetTool = true;
    if (isWidgetTool && !piece.empty()) {
      if (!widgetArgsParser) widgetArgsParser.emplace();
      auto r = widgetArgsParser->Feed(piece);
      previewStep step{.kind = previewKind::widget, .delta = std::move(r.ContentDelta)};
      if (r.Start) step.start = v3::Value{};
      return step;
    }
    return std::nullopt;
  }

  // closeActiveResponseComponents ends the reasoning and text of an attempt that is retried: it
  // answered nothing, so they end as interrupted, without a full content.
  void closeActiveResponseComponents(Channel& ch) {
    if (reasonComponent) ch.Send(reasonComponent->End(std::monostate{}));
    if (textComponent) ch.Send(textComponent->End(std::monostate{}));
    reasonComponent.reset();
    textComponent.reset();
    reasonContent.clear();
    textContent.clear();
  }

  template <class Payload>
  void closeQueue(Channel& ch, xc::StreamingCompQueue* q, const std::string& errText) {
    if (!q) return;
    std::vector<ComponentPtr> open;
    q->Range([&](const ComponentPtr& c) { open.push_back(c); });
    q->Clear();
    Payload end;
    end.Err = errText;
    const v3::Value full = recordValue(end);
    for (const auto& c : open) {
      if (c) ch.Send(c->End(full));
    }
  }

  void closeActiveComponents(Channel& ch, const std::string& errText) {
    closeQueue<xc::WriteFileEndPayload>(ch, queue(previewKind::writeFile), errText);
    closeQueue<xc::ExecuteCodeEndPayload>(ch, queue(previewKind::executeCode), errText);
    closeQueue<xc::WikiMemoryEndPayload>(ch, queue(previewKind::wikiMemory), errText);
    closeQueue<xc::CreatePlanEndPayload>(ch, queue(previewKind::createPlan), errText);
    closeQueue<xc::RenderWidgetEndPayload>(ch, queue(previewKind::widget), errText);
  }

  void clearLastText() {
    std::lock_guard l(genStateMu);
    lastTextContent.clear();
  }
};

DefaultCallback::DefaultCallback(Options opts) : d_(std::make_unique<impl>(std::move(opts))) {}
DefaultCallback::~DefaultCallback() = default;

void DefaultCallback::OnReasoningStart(Channel& ch) {
  d_->reasonContent.clear();
  d_->reasonComponent = d_->newComponent("c_reasoning");
  ch.Send(d_->reasonComponent->Start(std::monostate{}));
}

void DefaultCallback::OnReasoningProgress(Channel& ch, const std::string& delta) {
  if (!d_->reasonComponent) {
    rer_over::pkg::logs::WithContext(ch.Context())
        ->Warn("OnReasoningProgress: reasonComponent is nil, skipping");
    return;
  }
  d_->reasonContent += delta;
  ch.Send(d_->reasonComponent->Content(delta));
}

void DefaultCallback::OnReasoningComplete(Channel& ch, const std::string& reasoning,
                                          const std::string& encrypted) {
  if (!d_->reasonComponent) {
    rer_over::pkg::logs::WithContext(ch.Context())
        ->Warn("OnReasoningComplete: reasonComponent is nil, skipping");
    return;
  }
  ch.Send(d_->reasonComponent->End(v3::ReasoningEndPayload{reasoning, encrypted}));
  d_->reasonComponent.reset();
  d_->reasonContent.clear();
}

void DefaultCallback::OnContentStart(Channel& ch) {
  d_->textContent.clear();
  d_->textComponent = d_->newComponent("c_text");
  ch.Send(d_->textComponent->Start(std::monostate{}));
}

void DefaultCallback::OnContentProgress(Channel& ch, const std::string& delta) {
  if (!d_->textComponent) return;
  d_->textContent += delta;
  ch.Send(d_->textComponent->Content(delta));
}

void DefaultCallback::OnContentComplete(Channel& ch, const std::string& content) {
  if (d_->textComponent) {
    ch.Send(d_->textComponent->End(content));
    d_->textComponent.reset();
    d_->textContent.clear();
  }
  std::lock_guard l(d_->genStateMu);
  d_->lastTextContent = content;
}

void DefaultCallback::OnFinishReason(Channel&, llm::FinishReason reason) {
  if (d_->textComponent && llm::IsCutFinishReason(reason))
    d_->textComponent->SetFinishReason(std::string(llm::FinishReasonText(reason)));
}

void DefaultCallback::OnToolCallsGenerated(Channel& ch, const std::vector<ToolCall>& calls) {
  if (calls.empty()) return;
  d_->clearLastText();
  // The ids are taken outside the lock (the id source is the host's); no start of these calls can
  // come in between, since the loop runs none of them before this returns.
  std::vector<size_t> fresh;
  {
    std::lock_guard l(d_->toolComponentsMu);
    std::set<std::string> seen;
    for (size_t i = 0; i < calls.size(); ++i) {
      const std::string key = toolComponentKey(calls[i]);
      if (d_->toolComponents.contains(key) || !seen.insert(key).second) continue;
      fresh.push_back(i);
    }
  }
  std::vector<std::pair<ComponentPtr, const ToolCall*>> opened;
  for (size_t i : fresh) opened.emplace_back(d_->newComponent("c_tool_call"), &calls[i]);
  {
    std::lock_guard l(d_->toolComponentsMu);
    for (const auto& [comp, call] : opened) d_->toolComponents.try_emplace(toolComponentKey(*call), comp);
  }
  for (const auto& [comp, call] : opened) {
    std::string payload;
    call->AppendJSON(payload);
    ch.Send(comp->Start(v3::RawJSON{std::move(payload)}));
  }
}

void DefaultCallback::OnToolCallStart(Channel& ch, const ToolCall& call) {
  d_->noteLengthTruncatedFileWrite(call);
  d_->resetToolGenerationState();
  const std::string key = toolComponentKey(call);
  {
    std::lock_guard l(d_->toolComponentsMu);
    if (d_->toolComponents.contains(key)) return;
  }
  auto comp = d_->newComponent("c_tool_call");
  {
    std::lock_guard l(d_->toolComponentsMu);
    // Keys are unique per call, so nobody else can have stored this one meanwhile.
    if (!d_->toolComponents.try_emplace(key, comp).second) return;
  }
  std::string payload;
  call.AppendJSON(payload);
  ch.Send(comp->Start(v3::RawJSON{std::move(payload)}));
}

void DefaultCallback::OnToolCallEnd(Channel& ch, const agents::ToolResult& result) {
  ComponentPtr comp;
  {
    std::lock_guard l(d_->toolComponentsMu);
    auto it = d_->toolComponents.find(toolComponentKey(result.Call));
    if (it != d_->toolComponents.end()) {
      comp = std::move(it->second);
      d_->toolComponents.erase(it);
    }
  }
  if (!comp) {
    rer_over::pkg::logs::WithContext(ch.Context())->Warn("OnToolCallEnd: toolComponent is nil, skipping");
    return;
  }
  v3::Value full;
  if (result.Content) {
    std::string raw;
    llm::AppendContentJSON(raw, result.Content);
    full = v3::RawJSON{std::move(raw)};
  } else if (result.Status == agents::ToolStatusFailed) {
    full = std::string(toolFailedText);
  } else if (result.Status == agents::ToolStatusAborted) {
    full = std::string(toolAbortedText);
  } else {
    full = std::string();
  }
  ch.Send(comp->End(std::move(full)));
}

void DefaultCallback::OnToolCallDelta(Channel& ch, const ToolCall& fragment) {
  std::optional<previewStep> step;
  {
    // The loop delivers a turn's deltas before it starts any of its tools; the lock only keeps the
    // generation state consistent for a start that follows on another task.
    std::lock_guard l(d_->genStateMu);
    if (!d_->hasCurrentGenToolIndex || fragment.Index != d_->currentGenToolIndex) {
      d_->currentGenToolIndex = fragment.Index;
      d_->hasCurrentGenToolIndex = true;
      d_->currentGenToolName.clear();
      d_->currentGenToolArgs.clear();
      d_->clearPreviewsLocked();
    }
    if (!fragment.ID.empty()) d_->currentGenToolID = fragment.ID;
    d_->currentGenToolName += fragment.Function.Name;
    d_->currentGenToolArgs += fragment.Function.Arguments;
    step = d_->feedPreviewsLocked(fragment.Function.Arguments);
  }
  if (!step) return;
  xc::StreamingCompQueue* q = d_->queue(step->kind);
  if (step->start) {
    if (step->kind == previewKind::executeCode) {
      rer_over::pkg::logs::WithContext(ch.Context())
          ->Debugf("[ToolStream] brief=%q, code_before_brief=%v", step->brief, step->codeBeforeBrief);
    }
    auto comp = d_->newComponent(impl::componentType(step->kind));
    ch.Send(comp->Start(std::move(*step->start)));
    if (q) q->Push(std::move(comp));
  }
  if (step->delta.empty() || !q) return;
  if (auto last = q->Last()) ch.Send(last->Content(step->delta));
}

void DefaultCallback::OnRetry(Channel& ch, const base::Error& err) {
  d_->clearLastText();
  d_->closeActiveResponseComponents(ch);
  d_->closeActiveComponents(ch, retryEndError(err));
  d_->resetToolGenerationState();
}

void DefaultCallback::OnFinish(Channel& ch) {
  std::string text;
  {
    std::lock_guard l(d_->genStateMu);
    text = std::exchange(d_->lastTextContent, {});
  }
  xc::PresentFilesPayload payload{.Items = xc::ParseMarkdownPresentFiles(text)};
  if (payload.Items.empty()) return;
  auto comp = d_->newComponent("c_present_files");
  const v3::Value value = recordValue(payload);
  ch.Send(comp->Start(value));
  ch.Send(comp->End(value));
}

}  // namespace adk::quillo_harness::agents::quilloperch::callback
