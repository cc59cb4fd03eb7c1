// The older memory tools: one text document per memory kind in a versioned document store.
// `get_memory` reads a document, `write_memory` replaces it whole, `edit_memory` replaces one exact
// passage. Each write names the version the agent last read (kept in a version table); an edit
// that meets a newer version is tried once more on the fresh document. A document holds at most
// 16,384 bytes. Each call shows a small component ("c_get_memory", ...) when the tool has a host
// context, and answers the model with text; failures are texts, never tool errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::memory {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;

// MemoryDocumentLimit is a document's size limit in bytes.
inline constexpr int64_t MemoryDocumentLimit = 16384;

// MemoryContext is what the tools need of their host: fresh component ids.
using MemoryContext = cards::Identifier;
// MemoryContextOf shows the execution-context adapter as a MemoryContext (null for null).
std::shared_ptr<MemoryContext> MemoryContextOf(std::shared_ptr<common::ExecutionContextManager> m);

// VersionState replaces the shared state's version table when a host keeps versions itself.
class VersionState {
 public:
  virtual ~VersionState() = default;
  virtual void Remember(std::string_view kind, int64_t version) = 0;
  virtual void Forget(std::string_view kind) = 0;
  virtual std::optional<int64_t> Version(std::string_view kind) = 0;
};

// legacyMemoryTool holds what the three tools share.
class legacyMemoryTool : public agents::Tool {
 public:
  std::shared_ptr<MemoryContext> CtxMgr;  // null: no component is shown
  std::shared_ptr<common::MemoryStore> Store;
  common::SharedState* State = nullptr;
  std::shared_ptr<memory::VersionState> VersionState;  // null: the shared state's table

 protected:
  void remember(std::string_view kind, int64_t version);
  void forget(std::string_view kind);
  std::optional<int64_t> version(std::string_view kind);
  // start shows the call's component with the arguments as given; null without a host context.
  std::shared_ptr<v3::Component> start(agents::Channel& ch, std::string_view type,
                                       const agents::ToolArguments& args);
};

class GetMemoryTool final : public legacyMemoryTool {
 public:
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  llm::Function Signature() const override;
};

class WriteMemoryTool final : public legacyMemoryTool {
 public:
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  llm::Function Signature() const override;
};

class EditMemoryTool final : public legacyMemoryTool {
 public:
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  llm::Function Signature() const override;

 private:
  // doEdit reads, replaces the one occurrence and writes; a first version conflict reads again.
  base::Result<int64_t> doEdit(const base::Context& ctx, bool retried, const std::string& kind,
                               const std::string& oldText, const std::string& newText);
};

}  // namespace adk::extagent::toolpack::memory
