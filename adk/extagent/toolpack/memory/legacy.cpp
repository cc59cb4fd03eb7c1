#include "adk/extagent/toolpack/memory/legacy.h"

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/prompt/memory_texts.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::memory {

namespace {

const std::string kGetUserMsg = "记忆内容暂时无法获取";
const std::string kEditUserMsg = "编辑记忆时遇到了一点问题";
const std::string kWriteUserMsg = "保存记忆时遇到了一点问题";
const std::string kNoSpaceUserMsg = "记忆空间不足，正在想办法…";
const std::string kSyncingUserMsg = "记忆正在同步，请稍候";

struct getMemoryArgs {
  std::string Kind;
  std::string Brief;
  static constexpr std::string_view kRecordName = "GetMemoryToolArguments";
  static constexpr std::string_view kRecordPackage = "memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind);
    v("brief", s.Brief);
  }
};

struct editMemoryArgs {
  std::string Kind;
  std::string OldString;
  std::string NewString;
  std::string Brief;
  static constexpr std::string_view kRecordName = "EditMemoryToolArguments";
  static constexpr std::string_view kRecordPackage = "memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind);
    v("old_string", s.OldString);
    v("new_string", s.NewString);
    v("brief", s.Brief);
  }
};

struct writeMemoryArgs {
  std::string Kind;
  std::string Content;
  std::string Brief;
  static constexpr std::string_view kRecordName = "WriteMemoryToolArguments";
  static constexpr std::string_view kRecordPackage = "memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind);
    v("content", s.Content);
    v("brief", s.Brief);
  }
};

base::Error toolError(std::string modelMsg, std::string userMsg) {
  return base::Error(std::make_shared<common::MemoryToolError>(std::move(modelMsg), std::move(userMsg)));
}

// parseLegacyArgs decodes the arguments and normalises the kind; failures carry userMsg.
template <class Args>
base::Result<Args> parseLegacyArgs(const agents::ToolArguments& raw, const std::string& userMsg) {
  auto text = raw.MarshalJSON();
  if (!text)
    return std::unexpected(toolError(base::Sprintf("参数解析失败: %s", text.error().Text()), userMsg));
  auto a = base::record::Decode<Args>(*text);
  if (!a) return std::unexpected(toolError(base::Sprintf("参数解析失败: %s", a.error().Text()), userMsg));
  if (a->Kind.empty()) return std::unexpected(toolError("缺少必需参数 kind", userMsg));
  auto kind = common::ParseMemoryKind(a->Kind);
  if (!kind) return std::unexpected(toolError(kind.error().Text(), userMsg));
  a->Kind = std::move(*kind);
  return a;
}

prompt::Value::Map kindData(std::string_view kind) { return {{"kind", kind}}; }

agents::ToolOutput legacyText(std::string s) {
  return {llm::MakeContent<llm::TextContent>(std::move(s)), {}};
}

// legacyFail ends the component with the user text and the kind; the model gets the model text.
template <class Payload>
agents::ToolOutput legacyFail(agents::Channel& ch, v3::Component* comp, const std::string& kind,
                              const base::Error& err, const std::string& userMsg) {
  std::string model = err.Text();
  std::string user = userMsg;
  if (const auto* m = base::As<common::MemoryToolError>(err)) {
    model = m->ModelMsg;
    user = m->UserMsg;
  }
  if (comp) {
    Payload p;
    p.Err = user;
    p.Kind = kind;
    ch.Send(comp->End(v3::RawJSON{base::record::Marshal(p).value_or("null")}));
  }
  return legacyText(std::move(model));
}

template <class Payload>
void legacyEnd(agents::Channel& ch, v3::Component* comp, Payload p) {
  if (comp) ch.Send(comp->End(v3::RawJSON{base::record::Marshal(p).value_or("null")}));
}

llm::Function legacySignature(std::string name, std::string description,
                              std::vector<std::pair<std::string, std::string>> params,
                              std::vector<std::string> required) {
  llm::Function f;
  f.Name = std::move(name);
  f.Description = std::move(description);
  auto props = std::make_shared<llm::PropertyMap>();
  for (auto& [key, desc] : params)
    props->Set(key, llm::ObjectProperty{.Type = "string", .Description = desc});
  f.Parameters.Properties = props;
  f.Parameters.Required = std::move(required);
  return f;
}

}  // namespace

std::shared_ptr<MemoryContext> MemoryContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

void legacyMemoryTool::remember(std::string_view kind, int64_t v) {
  if (VersionState) return VersionState->Remember(kind, v);
  if (State) common::Remember(State->Memory.get(), kind, v);
}

void legacyMemoryTool::forget(std::string_view kind) {
  if (VersionState) return VersionState->Forget(kind);
  if (State) common::Forget(State->Memory.get(), kind);
}

std::optional<int64_t> legacyMemoryTool::version(std::string_view kind) {
  if (VersionState) return VersionState->Version(kind);
  if (State) return common::Version(State->Memory.get(), kind);
  return std::nullopt;
}

std::shared_ptr<v3::Component> legacyMemoryTool::start(agents::Channel& ch, std::string_view type,
                                                       const agents::ToolArguments& args) {
  if (!CtxMgr) return nullptr;
  auto comp = std::make_shared<v3::Component>(CtxMgr->ID(), State ? State->CurrentParentID : std::string(),
                                              std::string(type));
  ch.Send(comp->Start(v3::RawJSON{args.MarshalJSON().value_or("{}")}));
  return comp;
}

// ---- get_memory

llm::Function GetMemoryTool::Signature() const {
  return legacySignature("get_memory", prompt::memoryTmpl("get_memory_description"),
                         {{"kind", "记忆类型"}, {"brief", "简要说明操作目的"}}, {"brief", "kind"});
}

agents::ToolOutput GetMemoryTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto log = rer_over::pkg::logs::WithContext(ctx);
  auto comp = start(ch, "c_get_memory", args);
  const std::string rawKind = args.String("kind").value_or("");
  auto a = parseLegacyArgs<getMemoryArgs>(args, kGetUserMsg);
  if (!a) return legacyFail<common::GetMemoryEndPayload>(ch, comp.get(), rawKind, a.error(), kGetUserMsg);
  log->Debugf("GetMemoryTool called: kind=%s", a->Kind);
  auto entry =
      Store ? Store->GetMemory(ctx, a->Kind)
            : base::Result<common::MemoryEntry>(std::unexpected(base::New("memory store is not configured")));
  if (!entry) {
    if (base::Is(entry.error(), common::ErrMemoryNotFound)) {
      remember(a->Kind, 0);
      return legacyFail<common::GetMemoryEndPayload>(
          ch, comp.get(), a->Kind,
          toolError(prompt::memoryTmpl("get_memory_not_found", kindData(a->Kind)), kGetUserMsg), kGetUserMsg);
    }
    log->Errorf("GetMemoryTool failed: %v", entry.error());
    return legacyFail<common::GetMemoryEndPayload>(
        ch, comp.get(), a->Kind,
        toolError(prompt::memoryTmpl("get_memory_failed", kindData(a->Kind)), kGetUserMsg), kGetUserMsg);
  }
  const std::string key = entry->Kind.empty() ? a->Kind : entry->Kind;
  remember(key, entry->Version);
  legacyEnd(ch, comp.get(), common::GetMemoryEndPayload{.Kind = key, .Content = entry->Content});
  return legacyText(entry->Content);
}

// ---- write_memory

llm::Function WriteMemoryTool::Signature() const {
  return legacySignature(
      "write_memory", prompt::memoryTmpl("write_memory_description"),
      {{"kind", "记忆类型"}, {"content", "要写入的完整记忆内容"}, {"brief", "简要说明写入目的"}},
      {"kind", "content", "brief"});
}

agents::ToolOutput WriteMemoryTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto log = rer_over::pkg::logs::WithContext(ctx);
  auto comp = start(ch, "c_write_memory", args);
  const std::string rawKind = args.String("kind").value_or("");
  auto fail = [&](const std::string& kind, base::Error err) {
    return legacyFail<common::WriteMemoryEndPayload>(ch, comp.get(), kind, err, kWriteUserMsg);
  };
  auto a = parseLegacyArgs<writeMemoryArgs>(args, kWriteUserMsg);
  if (a && !args.Has("content")) a = std::unexpected(toolError("缺少必需参数 content", kWriteUserMsg));
  if (!a) return fail(rawKind, a.error());
  log->Debugf("WriteMemoryTool called: kind=%s", a->Kind);
  auto v = version(a->Kind);
  if (!v) {
    log->Warnf("WriteMemoryTool version not found: kind=%s, need get_memory first", a->Kind);
    return fail(a->Kind, toolError(prompt::memoryTmpl("write_memory_version_not_loaded", kindData(a->Kind)),
                                   kWriteUserMsg));
  }
  const int64_t size = int64_t(a->Content.size());
  if (size > MemoryDocumentLimit) {
    log->Warnf("WriteMemoryTool content too large: kind=%s, size=%d", a->Kind, size);
    return fail(a->Kind, toolError(prompt::WriteMemoryContentTooLargeResp(size), kNoSpaceUserMsg));
  }
  base::Error err =
      Store ? Store->SetMemory(ctx, a->Kind, a->Content, *v) : base::New("memory store is not configured");
  if (base::Is(err, common::ErrMemoryVersionConflict)) {
    forget(a->Kind);
    log->Warnf("WriteMemoryTool conflict: kind=%s, version=%d", a->Kind, *v);
    return fail(a->Kind,
                toolError(prompt::memoryTmpl("write_memory_conflict", kindData(a->Kind)), kSyncingUserMsg));
  }
  if (err) {
    log->Errorf("WriteMemoryTool failed: %v", err);
    return fail(a->Kind,
                toolError(prompt::memoryTmpl("write_memory_failed", kindData(a->Kind)), kWriteUserMsg));
  }
  remember(a->Kind, *v + 1);
  legacyEnd(ch, comp.get(), common::WriteMemoryEndPayload{.Kind = a->Kind});
  return legacyText(prompt::WriteMemorySuccessResp(a->Kind, size));
}

// ---- edit_memory

llm::Function EditMemoryTool::Signature() const {
  return legacySignature("edit_memory", prompt::memoryTmpl("edit_memory_description"),
                         {{"kind", "记忆类型"},
                          {"old_string", "要替换的原始文本"},
                          {"new_string", "替换后的新文本"},
                          {"brief", "简要说明编辑目的"}},
                         {"kind", "old_string", "new_string", "brief"});
}

base::Result<int64_t> EditMemoryTool::doEdit(const base::Context& ctx, bool retried, const std::string& kind,
                                             const std::string& oldText, const std::string& newText) {
  auto log = rer_over::pkg::logs::WithContext(ctx);
  auto failure = [&](std::string_view block, const std::string& userMsg = kEditUserMsg) {
    return std::unexpected(toolError(prompt::memoryTmpl(block, kindData(kind)), userMsg));
  };
  auto entry =
      Store ? Store->GetMemory(ctx, kind)
            : base::Result<common::MemoryEntry>(std::unexpected(base::New("memory store is not configured")));
  if (!entry) {
    if (base::Is(entry.error(), common::ErrMemoryNotFound)) {
      remember(kind, 0);
      return failure("edit_memory_not_found");
    }
    log->Errorf("EditMemoryTool get failed: %v", entry.error());
    return failure("edit_memory_get_failed");
  }
  const std::string key = entry->Kind.empty() ? kind : entry->Kind;
  remember(key, entry->Version);
  const std::string& content = entry->Content;
  const size_t at = content.find(oldText);
  if (at == std::string::npos) return failure("edit_memory_old_not_found");
  if (content.find(oldText, at + oldText.size()) != std::string::npos)
    return failure("edit_memory_multiple_matches");
  std::string updated = content;
  updated.replace(at, oldText.size(), newText);
  const int64_t size = int64_t(updated.size());
  if (size > MemoryDocumentLimit)
    return std::unexpected(toolError(prompt::EditMemoryContentTooLargeResp(size, content), kNoSpaceUserMsg));
  base::Error err = Store->SetMemory(ctx, key, updated, entry->Version);
  if (!err) {
    remember(key, entry->Version + 1);
    return size;
  }
  if (base::Is(err, common::ErrMemoryVersionConflict)) {
    if (!retried) {
      log->Warnf("EditMemoryTool conflict, retrying: kind=%s, version=%d", kind, entry->Version);
      return doEdit(ctx, true, kind, oldText, newText);
    }
    forget(key);
    log->Warnf("EditMemoryTool conflict after retry: kind=%s", kind);
    return failure("edit_memory_conflict", kSyncingUserMsg);
  }
  log->Errorf("EditMemoryTool set failed: %v", err);
  return failure("edit_memory_set_failed");
}

agents::ToolOutput EditMemoryTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto comp = start(ch, "c_edit_memory", args);
  const std::string rawKind = args.String("kind").value_or("");
  auto a = parseLegacyArgs<editMemoryArgs>(args, kEditUserMsg);
  if (a && a->OldString.empty()) a = std::unexpected(toolError("缺少必需参数 old_string", kEditUserMsg));
  if (!a) return legacyFail<common::EditMemoryEndPayload>(ch, comp.get(), rawKind, a.error(), kEditUserMsg);
  rer_over::pkg::logs::WithContext(ctx)->Debugf("EditMemoryTool called: kind=%s", a->Kind);
  auto size = doEdit(ctx, false, a->Kind, a->OldString, a->NewString);
  if (!size)
    return legacyFail<common::EditMemoryEndPayload>(ch, comp.get(), a->Kind, size.error(), kEditUserMsg);
  legacyEnd(ch, comp.get(), common::EditMemoryEndPayload{.Kind = a->Kind});
  return legacyText(prompt::EditMemorySuccessResp(a->Kind, *size));
}

}  // namespace adk::extagent::toolpack::memory
