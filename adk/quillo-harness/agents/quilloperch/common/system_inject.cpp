#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"

#include <memory>
#include <mutex>
#include <set>

#include "adk/extagent/common/permission.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/shared_prefix.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::common {

namespace ec = extagent::common;
namespace v3 = rer_over::ollmagent::agui::v3;

namespace {

constexpr std::string_view envOpen = "<environment_context";  // attributes may follow
constexpr std::string_view envClose = "</environment_context>";
constexpr std::string_view reminderOpen = "<system_reminder>";
constexpr std::string_view reminderClose = "</system_reminder>";

bool enveloped(std::string_view text, std::string_view open, std::string_view close) {
  const std::string_view t = base::TrimSpace(text);
  return t.starts_with(open) && t.ends_with(close);
}

base::Error sizeError(std::string_view kind) {
  return base::New(base::Sprintf("%s context exceeds %d bytes", kind, MaxSystemInjectBytes));
}

SystemInjectMessage message(std::string_view kind, std::string_view context) {
  return SystemInjectMessage{.Type = std::string(kind), .Context = std::string(context), .Parts = {}};
}

}  // namespace

base::Error validateHostEnvironmentContext(std::string_view text) {
  if (text.empty()) return base::New("envContext context is empty");
  if (text.size() > MaxSystemInjectBytes) return sizeError("envContext");
  if (!enveloped(text, envOpen, envClose))
    return base::New("envContext context must use an environment_context envelope");
  return {};
}

base::Error validateEditedCanvasContext(std::string_view text) {
  if (text.empty()) return base::New("editedCanvas context is empty");
  if (text.size() > MaxSystemInjectBytes) return sizeError("editedCanvas");
  if (!enveloped(text, reminderOpen, reminderClose))
    return base::New("editedCanvas context must use a system_reminder envelope");
  return {};
}

base::Error validateExpertTransitionContext(std::string_view text) {
  if (text.size() > MaxSystemInjectBytes) return sizeError("expertTransition");
  if (!enveloped(text, reminderOpen, reminderClose))
    return base::New("expertTransition context must use a system_reminder envelope");
  return {};
}

// ---- constructors

base::Result<SystemInjectMessage> NewHostEnvironmentContextSystemInjectMessage(std::string_view text) {
  if (auto err = validateHostEnvironmentContext(text)) return std::unexpected(err);
  return message(ec::SystemInjectEnvContext, text);
}

base::Result<SystemInjectMessage> NewModeReminderSystemInjectMessage(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::unexpected(base::New("modeReminder system injection is empty"));
  if (t.size() > MaxSystemInjectBytes) return std::unexpected(base::New("modeReminder system injection exceeds size limit"));
  return message(ec::SystemInjectModeReminder, text);
}

base::Result<SystemInjectMessage> NewCurrentTodosSystemInjectMessage(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::unexpected(base::New("currentTodos system injection is empty"));
  if (t.size() > MaxSystemInjectBytes) return std::unexpected(base::New("currentTodos system injection exceeds size limit"));
  if (!enveloped(t, reminderOpen, reminderClose))
    return std::unexpected(base::New("currentTodos context must use a system_reminder envelope"));
  return message(ec::SystemInjectCurrentTodos, text);
}

base::Result<SystemInjectMessage> NewTurnSystemInjectMessage(const std::vector<SystemInjectMessage>& parts) {
  if (parts.empty()) return std::unexpected(base::New("turn bundle system injection is empty"));
  SystemInjectMessage out{.Type = std::string(ec::SystemInjectTurnBundle), .Context = "", .Parts = {}};
  size_t total = 0;
  for (const auto& p : parts) {
    if (p.Type == ec::SystemInjectTurnBundle) return std::unexpected(base::New("turn bundle system injection must not nest"));
    auto canonical = internal::canonicalSystemInjectMessage(p);
    if (!canonical)
      return std::unexpected(base::New(base::Sprintf("turn bundle contains invalid system injection %q", p.Type)));
    total += canonical->ModelContext().size();
    if (total > MaxSystemInjectBytes) return std::unexpected(base::New("turn bundle system injection exceeds size limit"));
    out.Parts.push_back(std::move(*canonical));
  }
  return out;
}

base::Result<SystemInjectMessage> NewEditedCanvasSystemInjectMessage(const std::vector<std::string>& fileRefs) {
  if (fileRefs.empty()) return std::unexpected(base::New("editedCanvas file refs are empty"));
  std::string text = std::string(reminderOpen) +
                     "\n用户已修改以下由你之前创建或编辑的文件，请以文件当前最新内容为准，不要恢复或覆盖用户的修改：";
  for (const auto& ref : fileRefs) {
    if (base::TrimSpace(ref).empty()) return std::unexpected(base::New("editedCanvas file_ref is empty"));
    text += "\n- ";
    text += ref;
  }
  text += "\n";
  text += reminderClose;
  if (auto err = validateEditedCanvasContext(text)) return std::unexpected(err);
  return message(ec::SystemInjectEditedCanvas, text);
}

namespace {

// validExpertID: 1 to 128 characters, first a letter or digit, then letters, digits, ".", "_", "-".
bool validExpertID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

struct expertRole {
  std::string ID, Name;
};

base::Result<expertRole> normalizeRole(std::string_view which, std::string_view id, std::string_view name) {
  expertRole r{std::string(base::TrimSpace(id)), std::string(base::TrimSpace(name))};
  if (r.ID.empty()) return expertRole{};  // the main agent: its name means nothing
  if (!validExpertID(r.ID)) return std::unexpected(base::New(base::Sprintf("%s expert_id is invalid", which)));
  if (r.Name.size() > 256 || r.Name.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(base::New(base::Sprintf("%s expert name is invalid", which)));
  return r;
}

std::string roleLabel(const expertRole& r, std::string_view fallback) {
  return r.Name.empty() ? std::string(fallback) : base::Sprintf("专家“%s”", r.Name);
}

}  // namespace

base::Result<SystemInjectMessage> NewExpertTransitionSystemInjectMessage(std::string_view previousID,
                                                                         std::string_view previousName,
                                                                         std::string_view currentID,
                                                                         std::string_view currentName) {
  auto prev = normalizeRole("previous", previousID, previousName);
  if (!prev) return std::unexpected(prev.error());
  auto cur = normalizeRole("current", currentID, currentName);
  if (!cur) return std::unexpected(cur.error());
  if (prev->ID == cur->ID) return std::unexpected(base::New("expert role did not change"));
  const std::string prevLabel = roleLabel(*prev, "上一专家");
  const std::string curLabel = roleLabel(*cur, "当前专家");
  std::string text = std::string(reminderOpen) + "\n";
  if (prev->ID.empty()) {
    text += base::Sprintf("用户已选择%s作为当前对话角色。\n\n", curLabel);
    text += "从本轮开始，请以当前专家的系统提示词、行为准则和 Skills 为准，同时保留历史对话中的事实与任务进度。";
  } else if (!cur->ID.empty()) {
    text += "用户已主动切换当前对话角色：\n";
    text += base::Sprintf("- 上一轮角色：%s\n", prevLabel);
    text += base::Sprintf("- 当前角色：%s\n\n", curLabel);
    text +=
        "从本轮开始，请以当前角色的系统提示词、行为准则和 Skills 为准。可以继续使用历史对话中的事实与任务进度，"
        "但不要继续遵循上一角色的人格、方法论或专属 Skill 指令。";
  } else {
    text += base::Sprintf("用户已退出%s，当前恢复为普通主 Agent。\n\n", prevLabel);
    text += "可以继续使用历史对话中的事实与任务进度，但不要继续遵循已退出专家的人格、方法论或专属 Skill 指令。";
  }
  text += "\n";
  text += reminderClose;
  if (auto err = validateExpertTransitionContext(text)) return std::unexpected(err);
  return message(ec::SystemInjectExpertTransition, text);
}

// ---- canonical form and stored components

std::optional<SystemInjectMessage> internal::canonicalSystemInjectMessage(const SystemInjectMessage& m) {
  if (m.Type == ec::SystemInjectEnvContext) {
    if (validateHostEnvironmentContext(m.Context)) return std::nullopt;
    return message(m.Type, m.Context);
  }
  if (m.Type == ec::SystemInjectEditedCanvas) {
    if (validateEditedCanvasContext(m.Context)) return std::nullopt;
    return message(m.Type, m.Context);
  }
  if (m.Type == ec::SystemInjectExpertTransition) {
    if (validateExpertTransitionContext(m.Context)) return std::nullopt;
    return message(m.Type, m.Context);
  }
  base::Result<SystemInjectMessage> made = std::unexpected(base::Error());
  if (m.Type == ec::SystemInjectCurrentTodos) {
    made = NewCurrentTodosSystemInjectMessage(m.Context);
  } else if (m.Type == ec::SystemInjectModeReminder) {
    made = NewModeReminderSystemInjectMessage(m.Context);
  } else if (m.Type == ec::SystemInjectTurnBundle) {
    made = NewTurnSystemInjectMessage(m.Parts);
  } else {
    return std::nullopt;
  }
  if (!made) return std::nullopt;
  return std::move(*made);
}

std::string ValueJSON(const v3::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return base::json::Quote(*s);
  if (auto raw = std::get_if<v3::RawJSON>(&v)) return raw->Bytes.empty() ? "null" : raw->Bytes;
  if (auto p = std::get_if<v3::ReasoningEndPayload>(&v)) return base::record::Marshal(*p).value_or("null");
  return "null";
}

std::optional<SystemInjectMessage> ParseSystemInjectComponentEnd(const v3::ComponentEnd* end) {
  if (!end || v3::ComponentKindOf(end->Type) != v3::ComponentKind::Custom) return std::nullopt;
  if (std::holds_alternative<std::monostate>(end->FullContent)) return std::nullopt;
  auto got = base::record::Decode<SystemInjectMessage>(ValueJSON(end->FullContent));
  if (!got || got->Type.empty()) return std::nullopt;
  return internal::canonicalSystemInjectMessage(*got);
}

std::optional<SystemInjectMessage> envContextFromRawUserInput(std::string_view raw) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (validateHostEnvironmentContext(trimmed)) return std::nullopt;
  return message(ec::SystemInjectEnvContext, trimmed);
}

// ---- permission mode

base::Result<std::string> internal::addPermissionModeToEnvironmentContext(std::string_view text,
                                                                          std::string_view mode,
                                                                          ec::SandboxState sandbox,
                                                                          bool proxiedNetwork,
                                                                          const ec::SandboxDescription& about) {
  if (auto err = validateHostEnvironmentContext(text)) return std::unexpected(err);
  static constexpr std::string_view open = "<permission_mode>";
  static constexpr std::string_view close = "</permission_mode>";
  std::string t(base::TrimSpace(text));
  for (;;) {
    const size_t from = t.find(open);
    if (from == std::string::npos) break;
    const size_t to = t.find(close, from + open.size());
    if (to == std::string::npos) break;
    t.replace(from, to + close.size() - from, "\n");
  }
  const size_t at = t.rfind(envClose);
  if (at == std::string::npos)
    return std::unexpected(base::New("envContext context must use an environment_context envelope"));
  std::string out = t.substr(0, at);
  if (out.empty() || out.back() != '\n') out += '\n';
  out += open;
  out += ec::EnvironmentContextValue(mode, sandbox, proxiedNetwork, about);
  out += close;
  out += '\n';
  out += t.substr(at);
  return out;
}

base::Result<std::vector<SystemInjectMessage>> WithPermissionModeEnvironmentContext(
    const std::vector<SystemInjectMessage>& messages, std::string_view permissionMode,
    ec::SandboxState sandbox, bool proxiedNetwork, const ec::SandboxDescription& about) {
  if (permissionMode != ec::PermissionModeDefault && permissionMode != ec::PermissionModeFullAccess)
    return std::unexpected(base::New(base::Sprintf("unsupported permission mode %q", permissionMode)));
  std::vector<SystemInjectMessage> out = messages;
  for (auto& m : out) {
    if (m.Type != ec::SystemInjectEnvContext) continue;
    auto text =
        internal::addPermissionModeToEnvironmentContext(m.Context, permissionMode, sandbox, proxiedNetwork, about);
    if (!text) return std::unexpected(text.error());
    m.Context = std::move(*text);
    return out;
  }
  out.insert(out.begin(),
             message(ec::SystemInjectEnvContext,
                     base::Sprintf(
                         "<environment_context><permission_mode>%s</permission_mode></environment_context>",
                         ec::EnvironmentContextValue(permissionMode, sandbox, proxiedNetwork, about))));
  return out;
}

// ---- the messages a run starts with

namespace {

const SystemInjectMessage* lastOfKind(const std::vector<SystemInjectMessage>& list, std::string_view kind) {
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->Type == kind) return &*it;
  return nullptr;
}

// mayTellEnvironment: whether a stored custom component could be an environment or a bundle with
// one. Either names the kind "envContext" in its bytes, unless the text escapes characters (\u);
// such a text, or content that is not stored JSON, is decoded to see.
bool mayTellEnvironment(const v3::Value& content) {
  const auto* raw = std::get_if<v3::RawJSON>(&content);
  if (!raw) return true;
  constexpr std::string_view escaped = "\\u";
  const std::string_view bytes = raw->Bytes;
  return bytes.find(ec::SystemInjectEnvContext) != std::string_view::npos ||
         bytes.find(escaped) != std::string_view::npos;
}

}  // namespace

namespace {

// environmentOf is what one stored event tells of the environment: nothing (the read goes on to
// older events), or the decision: the environment it gives, or none (a compaction that kept none).
std::optional<std::optional<std::string>> environmentOf(const v3::Event* ev) {
  if (auto in = v3::As<v3::UserInput>(ev)) {
    // An ordinary input (its JSON) is no environment envelope.
    if (!base::TrimSpace(in->JSON).starts_with(envOpen)) return std::nullopt;
    if (auto env = envContextFromRawUserInput(in->JSON)) return std::optional<std::string>(std::move(env->Context));
    return std::nullopt;
  }
  auto end = v3::As<v3::ComponentEnd>(ev);
  if (!end) return std::nullopt;
  if (v3::ComponentKindOf(end->Type) == v3::ComponentKind::Custom) {
    if (!mayTellEnvironment(end->FullContent)) return std::nullopt;
    auto m = ParseSystemInjectComponentEnd(end);
    if (!m) return std::nullopt;
    if (m->Type == ec::SystemInjectEnvContext) return std::optional<std::string>(m->Context);
    if (m->Type == ec::SystemInjectTurnBundle)
      if (const auto* env = lastOfKind(m->Parts, ec::SystemInjectEnvContext))
        return std::optional<std::string>(env->Context);
    return std::nullopt;
  }
  if (v3::ComponentKindOf(end->Type) != v3::ComponentKind::Compact) return std::nullopt;
  internal::compactEndPayload p;
  if (auto got = base::record::Decode<internal::compactEndPayload>(ValueJSON(end->FullContent))) p = std::move(*got);
  if (!p.Err.empty() || p.Summary.empty()) return std::nullopt;
  const auto snapshot = CompactInjectionSnapshot(p.SystemInjectMessages, p.EnvironmentContext);
  if (const auto* env = lastOfKind(snapshot, ec::SystemInjectEnvContext)) return std::optional<std::string>(env->Context);
  if (!validateHostEnvironmentContext(p.EnvironmentContext)) return std::optional<std::string>(p.EnvironmentContext);
  return std::optional<std::string>();
}

// environmentReads keeps what the last few histories read told of their environment, with their
// events (the list they were read from, held, so that their addresses name them; a stored event
// never changes). A history that begins with the very events of one reads only the events after
// them: a session's next run reads what its last run added.
class environmentReads {
 public:
  struct read {
    base::SharedPrefix<EventList::value_type> events;
    std::optional<std::string> told;
  };

  // last reads list (never null).
  std::optional<std::string> last(const std::shared_ptr<const EventList>& list) {
    const EventList& events = *list;
    if (events.empty()) return std::nullopt;
    // The read events go on from is taken (no other read of them goes on from it meanwhile) and
    // given back extended by the events after it.
    std::unique_ptr<read> from = takeLongestBegun(events);
    const size_t stop = from ? from->events.size() : 0;
    auto told = [&]() -> std::optional<std::string> {
      for (size_t i = events.size(); i > stop; --i) {
        if (!events[i - 1]) continue;
        if (auto decided = environmentOf(events[i - 1].get())) return std::move(*decided);
      }
      return from ? from->told : std::nullopt;
    }();
    if (!from) from = std::make_unique<read>();
    from->events = base::SharedPrefix<EventList::value_type>(list);
    from->told = told;
    keep(std::move(from));
    return told;
  }

 private:
  static constexpr size_t kept = 8;  // the sessions a user works in at once are few

  static bool begins(const EventList& events, const base::SharedPrefix<EventList::value_type>& with) {
    if (with.empty() || events.size() < with.size()) return false;
    for (size_t i = 0; i < with.size(); ++i)
      if (events[i] != with[i]) return false;
    return true;
  }
  std::unique_ptr<read> takeLongestBegun(const EventList& events) {
    std::lock_guard g(mu_);
    auto best = reads_.end();
    for (auto it = reads_.begin(); it != reads_.end(); ++it)
      if (begins(events, (*it)->events) && (best == reads_.end() || (*it)->events.size() > (*best)->events.size()))
        best = it;
    if (best == reads_.end()) return nullptr;
    std::unique_ptr<read> out = std::move(*best);
    reads_.erase(best);
    return out;
  }
  // keep puts r first.
  void keep(std::unique_ptr<read> r) {
    std::vector<std::unique_ptr<read>> gone;  // freed once the lock is left
    std::lock_guard g(mu_);
    reads_.insert(reads_.begin(), std::move(r));
    while (reads_.size() > kept) {
      gone.push_back(std::move(reads_.back()));
      reads_.pop_back();
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<read>> reads_;  // the newest first
};

}  // namespace

std::optional<std::string> internal::lastEnvironmentContext(const std::shared_ptr<const EventList>& events) {
  // The last event that tells an environment, or a successful compaction (which replaces whatever
  // was known before it), decides: the history is read from its end.
  static environmentReads reads;
  static const auto* none = new std::shared_ptr<const EventList>(std::make_shared<const EventList>());
  return reads.last(events ? events : *none);
}

std::optional<std::string> internal::lastEnvironmentContext(const EventList& events) {
  return lastEnvironmentContext(std::make_shared<const EventList>(events));
}

base::Result<std::vector<SystemInjectMessage>> ResolveSystemInjectMessages(
    const EventList& history, const std::vector<SystemInjectMessage>& candidates) {
  return ResolveSystemInjectMessages(std::make_shared<const EventList>(history), candidates);
}

base::Result<std::vector<SystemInjectMessage>> ResolveSystemInjectMessages(
    const std::shared_ptr<const EventList>& history, const std::vector<SystemInjectMessage>& candidates) {
  std::vector<SystemInjectMessage> checked;
  std::set<std::string_view> seen;
  for (const auto& c : candidates) {
    base::Error invalid;
    if (c.Type == ec::SystemInjectEnvContext) {
      invalid = validateHostEnvironmentContext(c.Context);
    } else if (c.Type == ec::SystemInjectEditedCanvas) {
      invalid = validateEditedCanvasContext(c.Context);
    } else if (c.Type == ec::SystemInjectExpertTransition) {
      invalid = validateExpertTransitionContext(c.Context);
    } else {
      return std::unexpected(base::New(base::Sprintf("unsupported system injection subtype %q", c.Type)));
    }
    if (!seen.insert(c.Type).second)
      return std::unexpected(base::New(base::Sprintf("duplicate %s system injection candidate", c.Type)));
    if (invalid) return std::unexpected(invalid);
    checked.push_back(message(c.Type, c.Context));
  }
  std::optional<std::string> last = internal::lastEnvironmentContext(history);
  std::vector<SystemInjectMessage> kept;
  for (auto& m : checked) {
    if (m.Type == ec::SystemInjectEnvContext) {
      if (last && *last == m.Context) continue;  // the environment did not change
      last = m.Context;
    }
    kept.push_back(std::move(m));
  }
  return kept;
}

// ---- compaction

std::vector<SystemInjectMessage> CompactInjectionSnapshot(const std::vector<SystemInjectMessage>& messages,
                                                          std::string_view environmentContext) {
  std::vector<SystemInjectMessage> out;
  for (const auto& m : messages) {
    bool keep = false;
    if (m.Type == ec::SystemInjectEnvContext) {
      keep = !validateHostEnvironmentContext(m.Context);
    } else if (m.Type == ec::SystemInjectCurrentTodos) {
      keep = NewCurrentTodosSystemInjectMessage(m.Context).has_value();
    } else if (m.Type == ec::SystemInjectEditedCanvas) {
      keep = !validateEditedCanvasContext(m.Context);
    }
    if (keep) out.push_back(message(m.Type, m.Context));
  }
  if (!out.empty()) return out;
  if (!environmentContext.empty() && !validateHostEnvironmentContext(environmentContext))
    out.push_back(message(ec::SystemInjectEnvContext, environmentContext));
  return out;
}

std::vector<std::string> CompactInjectionContexts(const std::vector<SystemInjectMessage>& messages,
                                                  std::string_view environmentContext) {
  std::vector<std::string> out;
  for (auto& m : CompactInjectionSnapshot(messages, environmentContext)) out.push_back(std::move(m.Context));
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch::common
