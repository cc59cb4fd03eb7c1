#include "adk/extagent/runctx/runctx.h"

#include <mutex>

#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::runctx {

namespace {

const base::ContextKey<RunContextPtr> runContextKey("runctx.run_context");
const base::ContextKey<rer_over::ollmagent::agents::Channel*> channelKey("runctx.channel");

}  // namespace

RunContext::RunContext(extensionmanager::IdentifierPtr idGen, std::string parentID)
    : idGen_(std::move(idGen)), parentID_(std::make_shared<const std::string>(std::move(parentID))) {}

void RunContext::SetParentID(std::string id) {
  parentID_.store(std::make_shared<const std::string>(std::move(id)));
}

std::string RunContext::ParentID() const {
  auto p = parentID_.load();
  return p ? *p : std::string();
}

void RunContext::BindToolParent(const std::string& toolCallID, std::string parentID) {
  std::unique_lock l(toolMu_);
  toolParents_[toolCallID] = std::move(parentID);
}

std::optional<std::string> RunContext::ToolParent(const std::string& toolCallID) const {
  std::shared_lock l(toolMu_);
  auto it = toolParents_.find(toolCallID);
  if (it == toolParents_.end()) return std::nullopt;
  return it->second;
}

bool RunContext::ReplaceToolParent(const std::string& toolCallID, std::string parentID) {
  std::unique_lock l(toolMu_);
  auto it = toolParents_.find(toolCallID);
  if (it == toolParents_.end()) return false;
  it->second = std::move(parentID);
  return true;
}

void RunContext::UnbindToolParent(const std::string& toolCallID) {
  std::unique_lock l(toolMu_);
  toolParents_.erase(toolCallID);
}

std::string RunContext::NextID() const { return idGen_ ? idGen_->ID() : std::string(); }

RunContextPtr New(extensionmanager::IdentifierPtr idGen, std::string parentID) {
  return std::make_shared<RunContext>(std::move(idGen), std::move(parentID));
}

base::Context WithRunContext(const base::Context& ctx, RunContextPtr rc) {
  return base::WithValue(ctx, runContextKey, std::move(rc));
}

RunContextPtr FromContext(const base::Context& ctx) {
  const auto* rc = ctx.Value(runContextKey);
  return rc ? *rc : nullptr;
}

base::Context WithChannel(const base::Context& ctx, rer_over::ollmagent::agents::Channel* ch) {
  return base::WithValue(ctx, channelKey, ch);
}

rer_over::ollmagent::agents::Channel* ChannelFromContext(const base::Context& ctx) {
  const auto* ch = ctx.Value(channelKey);
  return ch ? *ch : nullptr;
}

std::string NextID(const base::Context& ctx) {
  auto rc = FromContext(ctx);
  return rc ? rc->NextID() : std::string();
}

std::string ParentID(const base::Context& ctx) {
  auto rc = FromContext(ctx);
  if (!rc) return {};
  const std::string callID = rer_over::ollmagent::agents::ToolCallIDFromContext(ctx);
  if (!callID.empty()) {
    if (auto bound = rc->ToolParent(callID)) return *bound;
  }
  return rc->ParentID();
}

void SetParentID(const base::Context& ctx, std::string id) {
  auto rc = FromContext(ctx);
  if (!rc) return;
  const std::string callID = rer_over::ollmagent::agents::ToolCallIDFromContext(ctx);
  if (!callID.empty() && rc->ReplaceToolParent(callID, id)) return;
  rc->SetParentID(std::move(id));
}

void BindToolParent(const base::Context& ctx, const std::string& toolCallID, std::string parentID) {
  if (toolCallID.empty() || parentID.empty()) return;
  if (auto rc = FromContext(ctx)) rc->BindToolParent(toolCallID, std::move(parentID));
}

void UnbindToolParent(const base::Context& ctx, const std::string& toolCallID) {
  if (toolCallID.empty()) return;
  if (auto rc = FromContext(ctx)) rc->UnbindToolParent(toolCallID);
}

void NotifyToolOutput(const base::Context& ctx, std::string tool, std::string output, bool success) {
  auto observer = Get(ctx, ToolRawOutputKey);
  if (!observer || !*observer) return;
  (*observer)(ctx, ToolOutput{std::move(tool), std::move(output), success});
}

}  // namespace adk::extagent::runctx
