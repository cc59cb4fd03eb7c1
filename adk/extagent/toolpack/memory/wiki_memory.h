// The `memory` tool: the model keeps the user's long-term memory as Markdown pages (YAML front
// matter, then the body) in the host's page store, addressed by slash paths without an extension.
// The tool checks the arguments, the paths each action may touch and the page sizes itself, leaves
// storage to the store, and shows every call as one "c_wiki_memory" component; refusals and store
// failures are text for the model plus a short text for the user, never a tool error.
//
//   auto t = memory::NewWikiMemoryTool(execCtx, &state);   // the host as the store and id source
//   t->Bump = true;                                        // reads and patches record the access
//
// Events is the tool's own stream of components for hosts that stream tool-call fragments through
// the tool; the main agent's preview callback fills the shared state's queue instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/argparse/args_parser.h"
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/common/shared_state.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::memory {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
using ComponentPtr = std::shared_ptr<v3::Component>;

// CoreMemoryPath is the one core page; its body goes into every turn's system prompt.
inline constexpr std::string_view CoreMemoryPath = "core/核心记忆";
// The page limits in characters (code points; an invalid byte counts one). Pages under the exempt
// prefixes ("raw/", "rollout/", "log/") and the core page have neither.
inline constexpr int64_t PageCharLimit = 10000;
inline constexpr int64_t PageCharSoftLimit = 8000;
inline constexpr int64_t SearchResultLimit = 10;

// DefaultAllowedPrefixes are the page prefixes every tool allows, in order.
const std::vector<std::string>& DefaultAllowedPrefixes();

// wikiMemoryArgs are a call's arguments after the older names were merged in ("content" holds the
// page text, "old_text" the text a patch replaces). Bump is the tool's, never the model's.
struct wikiMemoryArgs {
  std::string Action;
  std::string Brief;
  std::string Path;
  std::string NewContent;
  std::string OldText;
  std::string Query;
  bool Bump = false;

  static constexpr std::string_view kRecordName = "wikiMemoryArgs";
  static constexpr std::string_view kRecordPackage = "memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("brief", s.Brief, base::record::OmitEmpty);
    v("path", s.Path, base::record::OmitEmpty);
    v("content", s.NewContent, base::record::OmitEmpty);
    v("old_text", s.OldText, base::record::OmitEmpty);
    v("query", s.Query, base::record::OmitEmpty);
  }
};

// Events opens "c_wiki_memory" components while a call's arguments still stream and hands them to
// the call that runs. ID and ParentID are fallbacks for the run context's ids. Delta, Begin and
// End send under the lock, so a component is announced before anyone can take it.
class Events {
 public:
  std::function<std::string()> ID;
  std::function<std::string()> ParentID;

  // Delta feeds one streamed fragment (index, name part, argument part) of a tool call.
  void Delta(agents::Channel& ch, const llm::ToolCall& fragment);
  // Begin takes the streamed component of a call (normalised arguments) or opens one; the
  // completion ends it with the call's result text or error.
  std::function<void(const std::string&, const base::Error&)> Begin(agents::Channel& ch,
                                                                    const agents::ToolArguments& args);
  // End ends every pending component with the error (none: no err) and forgets the streams.
  void End(agents::Channel& ch, const base::Error& err);
  // Reset forgets the turn's streams; components already opened stay pending.
  void Reset();

  // component makes a new, unannounced component with the run's ids.
  ComponentPtr component(agents::Channel& ch) const;
  // takePending removes and returns the first pending component of that action and path.
  ComponentPtr takePending(std::string_view action, std::string_view path);

 private:
  struct memoryStream {
    std::string name;
    std::string args;
    std::string action;
    std::string path;
    common::WikiMemoryArgsParser parser;
    ComponentPtr comp;
  };
  std::mutex mu_;
  std::optional<std::map<int, std::shared_ptr<memoryStream>>> streams_;
  std::vector<std::shared_ptr<memoryStream>> pending_;
};

// The operations of Events that accept an absent one: they do nothing, Begin's completion too.
void Delta(Events* e, agents::Channel& ch, const llm::ToolCall& fragment);
std::function<void(const std::string&, const base::Error&)> Begin(Events* e, agents::Channel& ch,
                                                                  const agents::ToolArguments& args);
void End(Events* e, agents::Channel& ch, const base::Error& err);
void Reset(Events* e);

class WikiMemoryTool final : public agents::Tool {
 public:
  // CoreMemoryCharLimit is used only without State (State's limit wins); 0 or less means 6000.
  int64_t CoreMemoryCharLimit = 0;
  // RejectConflictingAliases refuses "new_content"/"content" (or "old_content"/"old_text") that
  // differ; clear, the older name is dropped.
  bool RejectConflictingAliases = false;
  // CoreOnly: the core page alone, with add/read/patch/remove and a reduced signature.
  bool CoreOnly = false;
  std::shared_ptr<common::WikiPageStore> CtxMgr;
  // StoreID is the store's id operation, when it has one (fresh component ids).
  std::function<std::string()> StoreID;
  common::SharedState* State = nullptr;
  // Events is the tool's component stream; made on the first call when absent and State is set.
  std::shared_ptr<memory::Events> Events;
  std::vector<std::string> ExtraAllowedPrefixes;
  // Restricted mode (any of the three non-empty): exact paths, prefixes, and read-only prefixes.
  std::vector<std::string> AllowedPaths;
  std::vector<std::string> AllowedPathPrefixes;
  std::vector<std::string> ReadOnlyPathPrefixes;
  // Bump asks the store to record each read and patch as an access of the page.
  bool Bump = false;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  llm::Function Signature() const override;
  // ParseArgs checks arguments as Call does; a refusal is a common::MemoryToolError.
  base::Result<wikiMemoryArgs> ParseArgs(const agents::ToolArguments& args) const;

  // ---- the steps of a call
  std::optional<common::MemoryToolError> validatePathForAction(std::string_view action,
                                                               std::string_view path) const;
  int64_t coreLimit() const;
  ComponentPtr getOrCreateComponent(agents::Channel& ch, const agents::ToolArguments& raw);
  ComponentPtr takeStreamingComponent(const agents::ToolArguments& raw);
  void end(agents::Channel& ch, v3::Component& comp, const std::string& content, const std::string& oldText,
           std::optional<std::vector<common::WikiSearchHit>> hits);
  agents::ToolOutput fail(agents::Channel& ch, v3::Component& comp, const common::MemoryToolError& e);

 private:
  std::expected<wikiMemoryArgs, common::MemoryToolError> parseArgs(const agents::ToolArguments& args) const;
  bool restricted() const;
  agents::ToolOutput doAdd(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a);
  agents::ToolOutput appendToCoreMemory(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a);
  agents::ToolOutput doRead(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a);
  agents::ToolOutput doPatch(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a);
  agents::ToolOutput doRemove(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a);
  agents::ToolOutput doSearch(agents::Channel& ch, v3::Component& comp, const wikiMemoryArgs& a);
  std::string coreBodyTooLargeResp(std::string_view path, int64_t count) const;
  std::string frontMatterInvalidResp() const;
};

// NewWikiMemoryTool is the tool over the host: the host is the page store and gives the ids.
std::shared_ptr<WikiMemoryTool> NewWikiMemoryTool(std::shared_ptr<common::ExecutionContextManager> host,
                                                  common::SharedState* state);

namespace internal {
// formatReadResult is the read answer: the read-only header, then the page between its tags.
std::string formatReadResult(std::string_view path, const common::PageContent& page);
// charCount counts code points, an invalid byte as one.
int64_t charCount(std::string_view s);
}  // namespace internal

}  // namespace adk::extagent::toolpack::memory
