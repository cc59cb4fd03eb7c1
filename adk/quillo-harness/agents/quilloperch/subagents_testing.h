// Test code only: a host for the built-in agents (model per scene, wiki pages, a project insight
// store, the current user) and a scripted model of a chosen context window.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/test_fakes.h"
#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "rer-over/ollmagent/agents/agents_testing.h"

namespace adk::quillo_harness::agents::quilloperch::testing {

namespace ec = extagent::common;
namespace at = rer_over::ollmagent::agents::testing;

// WindowedModel is a scripted model with a chosen context window.
class WindowedModel final : public llm::ForwardingChatModel {
 public:
  WindowedModel(std::shared_ptr<at::ScriptedModel> inner, int64_t context)
      : ForwardingChatModel(inner), scripted_(std::move(inner)), context_(context) {}
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& m,
                              const llm::Parameters& p) override {
    return scripted_->Generate(ctx, m, p);
  }
  int64_t MaxContextTokens() const override { return context_; }

 private:
  std::shared_ptr<at::ScriptedModel> scripted_;
  int64_t context_;
};

// BuiltinHost answers the model configuration of every scene (or ModelErr), keeps wiki pages and
// one project's insight, and records what was asked.
class BuiltinHost final : public ec::testing::OwnPagesHost,
                          public ec::ContextManager,
                          public ec::ProjectInsightStore {
 public:
  BuiltinHost() { OfferCapabilities({.Manager = this, .Retriers = this, .Wiki = this, .ProjectInsights = this}); }
  ec::ContextManager* ContextManagerOf() override { return this; }
  base::Result<std::unique_ptr<ec::Operation>> NewOperation(const base::Context&, const ec::OperationType& k) override {
    return std::unexpected(base::Errorf("no operation %s", k));
  }
  base::Error AddPage(const base::Context&, const std::string& path, const std::string& content) override {
    std::lock_guard g(mu);
    Pages[path] = content;
    return {};
  }
  base::Result<ec::PageListing> ListPages(const base::Context&) override {
    std::lock_guard g(mu);
    if (ListErr) return std::unexpected(ListErr);
    ec::PageListing out;
    for (const auto& [path, _] : Pages) out.Pages.push_back(ec::PageMeta{.Path = path, .Title = path});
    return out;
  }
  base::Error PatchPage(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::vector<bool>&) override {
    return {};
  }
  base::Result<ec::PageContent> ReadPage(const base::Context&, const std::string& path, const std::vector<bool>&) override {
    std::lock_guard g(mu);
    Reads.push_back(path);
    auto it = Pages.find(path);
    if (it == Pages.end()) return std::unexpected(ec::ErrWikiPageNotFound);
    return ec::PageContent{.Content = it->second};
  }
  base::Result<ec::PageContent> RemovePage(const base::Context&, const std::string&) override {
    return std::unexpected(ec::ErrWikiPageNotFound);
  }
  base::Result<std::vector<ec::PageMeta>> SearchPages(const base::Context&, const std::string&, int64_t) override {
    return std::vector<ec::PageMeta>{};
  }
  base::Result<ec::ProjectInsight> ReadProjectInsight(const base::Context&, const std::string& id) override {
    std::lock_guard g(mu);
    return ec::ProjectInsight{.ProjectID = id, .InsightContent = Insight};
  }
  base::Result<ec::ProjectInsight> UpdateProjectInsight(const base::Context&, const std::string& id,
                                                        const std::string& content) override {
    std::lock_guard g(mu);
    Insight = content;
    return ec::ProjectInsight{.ProjectID = id, .InsightContent = content};
  }
  std::string GetParentID() override { return "parent-7"; }
  std::string ClientType() override { return "local"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return n; }
  std::string ID() override {
    std::lock_guard g(mu);
    return std::to_string(++ids);
  }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return "s1"; }
  std::string SourceType() override { return "local"; }
  std::optional<ec::HostUser> CurrentUser() override { return User; }
  ec::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }
  base::Result<ec::HostModelConfig> GetModelConfig(const base::Context&, const std::string& agent,
                                                   const std::string& scene) override {
    std::lock_guard g(mu);
    Asked.push_back(agent + "/" + scene);
    if (ModelErr) return std::unexpected(ModelErr);
    return ec::HostModelConfig{.Config = llm::ModelConfig(llm::ModelConfigFields{.name = ModelName}),
                               .Thinking = Thinking,
                               .Tier = "plan-1"};
  }

  std::vector<std::string> ReadPaths() {
    std::lock_guard g(mu);
    return Reads;
  }

  std::mutex mu;
  int ids = 100;
  std::map<std::string, std::string> Pages;
  std::vector<std::string> Reads;
  base::Error ListErr;
  std::string Insight;
  std::optional<ec::HostUser> User;
  base::Error ModelErr;
  std::string ModelName = "pro-model";
  std::string Thinking = "enabled";
  std::vector<std::string> Asked;
};

// BuiltinFixture builds built-in agents over a BuiltinHost and a scripted model.
struct BuiltinFixture {
  std::shared_ptr<BuiltinHost> Host = std::make_shared<BuiltinHost>();
  std::shared_ptr<at::ScriptedModel> Model = std::make_shared<at::ScriptedModel>();
  int64_t Context = 200000;
  // Configs are the configurations models were made for, in order.
  std::vector<llm::ModelConfig> Configs;

  PerchAgentDeps Deps() {
    return {.NewChatModel = [this](const auto&, const llm::ModelConfig& cfg) -> llm::ChatModelPtr {
      Configs.push_back(cfg);
      return std::make_shared<WindowedModel>(Model, Context);
    }};
  }
  std::shared_ptr<ec::ExecutionContextManager> Adapter() {
    return ec::ExecutionContextManagerWrapper(base::Context::Background(), Host).value();
  }
};

}  // namespace adk::quillo_harness::agents::quilloperch::testing
