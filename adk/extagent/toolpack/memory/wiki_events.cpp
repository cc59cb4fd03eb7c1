// The "c_wiki_memory" components: which component a call ends, how it ends, and Events, the
// converter from streamed tool-call fragments to components.
#include "adk/extagent/prompt/wiki_tree.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/memory/wiki_memory.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/uuid.h"

namespace adk::extagent::toolpack::memory {

namespace {

constexpr std::string_view kWikiMemoryComponent = "c_wiki_memory";

// rawOrNull is an argument's JSON as the model gave it, null when absent.
std::string rawOrNull(const agents::ToolArguments& args, std::string_view key) {
  return args.JSON(key).value_or("null");
}

// callStartPayload: "action", "brief", then "query" for a search and "path" otherwise, each copied
// from the raw arguments whatever its JSON type.
std::string callStartPayload(const agents::ToolArguments& args) {
  const bool search = args.String("action") == "search";
  return "{\"action\":" + rawOrNull(args, "action") + ",\"brief\":" + rawOrNull(args, "brief") + ",\"" +
         (search ? "query" : "path") + "\":" + rawOrNull(args, search ? "query" : "path") + "}";
}

struct streamedStart {
  std::string Action;
  std::string Brief;
  std::string Path;
  static constexpr std::string_view kRecordName = "streamedStart";
  static constexpr std::string_view kRecordPackage = "memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("brief", s.Brief);
    v("path", s.Path);
  }
};

void sendEnd(agents::Channel& ch, v3::Component& comp, const common::WikiMemoryEndPayload& p) {
  ch.Send(comp.End(v3::RawJSON{base::record::Marshal(p).value_or("null")}));
}

}  // namespace

// ---- Events

ComponentPtr Events::component(agents::Channel& ch) const {
  const base::Context ctx = ch.Context();
  std::string parent = runctx::ParentID(ctx);
  if (parent.empty() && ParentID) parent = ParentID();
  std::string id = runctx::NextID(ctx);
  if (id.empty() && ID) id = ID();
  if (id.empty()) id = base::NewV4();
  return std::make_shared<v3::Component>(std::move(id), std::move(parent), std::string(kWikiMemoryComponent));
}

ComponentPtr Events::takePending(std::string_view action, std::string_view path) {
  std::lock_guard g(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if ((*it)->action == action && (*it)->path == path) {
      ComponentPtr c = (*it)->comp;
      pending_.erase(it);
      return c;
    }
  }
  return nullptr;
}

void Events::Delta(agents::Channel& ch, const llm::ToolCall& fragment) {
  // The events are sent once the lock is given back: a channel's consumer may block, and a tool's
  // Begin or End waits on the lock meanwhile.
  std::vector<std::shared_ptr<const v3::Event>> out;
  {
    std::lock_guard g(mu_);
    if (!streams_) streams_.emplace();
    auto& slot = (*streams_)[fragment.Index];
    if (!slot) slot = std::make_shared<memoryStream>();
    memoryStream& s = *slot;
    s.name += fragment.Function.Name;
    // A name that is no prefix of "memory" is another tool: its arguments are dropped.
    if (!std::string_view("memory").starts_with(s.name)) return;
    s.args += fragment.Function.Arguments;
    if (s.name != "memory") return;
    auto got = s.parser.Feed(s.args);
    s.args.clear();
    if (got.Start && (got.Start->Action == "add" || got.Start->Action == "patch")) {
      s.comp = component(ch);
      s.action = got.Start->Action;
      s.path = got.Start->Path;
      pending_.push_back(slot);
      streamedStart payload{got.Start->Action, got.Start->Brief, got.Start->Path};
      out.push_back(s.comp->Start(v3::RawJSON{base::record::Marshal(payload).value_or("null")}));
    }
    if (!got.ContentDelta.empty() && s.comp) out.push_back(s.comp->Content(std::move(got.ContentDelta)));
  }
  for (auto& ev : out) ch.Send(std::move(ev));
}

std::function<void(const std::string&, const base::Error&)> Events::Begin(agents::Channel& ch,
                                                                          const agents::ToolArguments& args) {
  ComponentPtr comp;
  auto action = args.String("action");
  auto path = args.String("path");
  if (action && path) comp = takePending(*action, *path);
  if (!comp) {
    // No streamed component of this call: a new one, announced here (outside the lock, as Delta's).
    comp = component(ch);
    ch.Send(comp->Start(v3::RawJSON{callStartPayload(args)}));
  }
  return [&ch, comp, args](const std::string& result, const base::Error& given) {
    base::Error err = given;
    common::WikiMemoryEndPayload p;
    p.Content = result;
    const auto action = args.String("action");
    if (action == "patch") {
      p.OldText = args.String("old_text").value_or("");
      p.Content = args.String("content").value_or("");
    }
    if (action == "search") {
      p.Content.clear();
      if (!result.empty()) {
        if (auto decodeErr = base::record::UnmarshalValue(result, p.Hits)) {
          err = decodeErr;
          p.Hits = {};
        }
      }
    }
    if (err) {
      p.Content.clear();
      p.Err = err.Text();
    }
    sendEnd(ch, *comp, p);
  };
}

void Events::End(agents::Channel& ch, const base::Error& err) {
  std::vector<std::shared_ptr<memoryStream>> ended;
  {
    std::lock_guard g(mu_);
    ended.swap(pending_);
    streams_.reset();
  }
  for (const auto& s : ended) {
    common::WikiMemoryEndPayload p;
    if (err) p.Err = err.Text();
    sendEnd(ch, *s->comp, p);
  }
}

void Events::Reset() {
  std::lock_guard g(mu_);
  streams_.reset();
}

void Delta(Events* e, agents::Channel& ch, const llm::ToolCall& fragment) {
  if (e) e->Delta(ch, fragment);
}
std::function<void(const std::string&, const base::Error&)> Begin(Events* e, agents::Channel& ch,
                                                                  const agents::ToolArguments& args) {
  if (!e) return [](const std::string&, const base::Error&) {};
  return e->Begin(ch, args);
}
void End(Events* e, agents::Channel& ch, const base::Error& err) {
  if (e) e->End(ch, err);
}
void Reset(Events* e) {
  if (e) e->Reset();
}

// ---- the tool's component

ComponentPtr WikiMemoryTool::takeStreamingComponent(const agents::ToolArguments& raw) {
  // The queue's head is the next streamed call's, whatever its action and path.
  if (State) {
    if (auto head = State->WikiMemoryComps.PopHead()) return head;
  }
  if (!Events) return nullptr;
  auto action = raw.String("action");
  auto path = raw.String("path");
  if (!action || !path) return nullptr;
  return Events->takePending(*action, *path);
}

ComponentPtr WikiMemoryTool::getOrCreateComponent(agents::Channel& ch, const agents::ToolArguments& raw) {
  // A streamed component was announced by its producer.
  if (auto c = takeStreamingComponent(raw)) return c;
  auto c = Events->component(ch);
  ch.Send(c->Start(v3::RawJSON{callStartPayload(raw)}));
  return c;
}

void WikiMemoryTool::end(agents::Channel& ch, v3::Component& comp, const std::string& content,
                         const std::string& oldText, std::optional<std::vector<common::WikiSearchHit>> hits) {
  common::WikiMemoryEndPayload p;
  if (!content.empty()) p.Content = prompt::StripWikiSourceAnchors(content);
  p.OldText = oldText;
  if (hits) {
    p.Hits.assign(hits->begin(), hits->end());
    p.Hits.Present = true;
  }
  sendEnd(ch, comp, p);
}

agents::ToolOutput WikiMemoryTool::fail(agents::Channel& ch, v3::Component& comp,
                                        const common::MemoryToolError& e) {
  common::WikiMemoryEndPayload p;
  p.Err = e.UserMsg;
  sendEnd(ch, comp, p);
  return {llm::MakeContent<llm::TextContent>(e.ModelMsg), {}};
}

}  // namespace adk::extagent::toolpack::memory
