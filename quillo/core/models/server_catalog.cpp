// The backend's model list: the plans and models call and its 30-second cache.
#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/models/models.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::models {

base::Result<ModelPlans> GetModelPlans(const base::Context& ctx, serverapi::Client& client) {
  return client.GetModelPlans(ctx);
}

ModelDescriptor serverPlanDescriptor(const ModelPlan& p) {
  ModelDescriptor d;
  d.Ref.Provider = std::string(BuiltinProvider);
  std::string_view key = p.Key;
  if (key.starts_with("plan_")) key.remove_prefix(5);
  d.Ref.ModelName = std::string(key);
  d.Source = "builtin";
  d.Name = p.Name;
  d.Desc = p.Desc;
  d.SupportMultimodal = p.SupportMultimodal;
  d.MaxContextTokens = p.MaxContextTokens;
  d.MaxInputTokens = p.MaxInputTokens;
  d.MaxNewTokens = p.MaxNewTokens;
  return d;
}

ModelDescriptor serverModelDescriptor(const ServerModel& m) {
  ModelDescriptor d;
  d.Ref.Provider = std::string(BuiltinProvider);
  d.Ref.ModelName = m.Key;
  d.Source = "builtin";
  d.Name = m.Name;
  d.Desc = m.Desc;
  d.Tag = m.Tag;
  d.SupportMultimodal = m.SupportMultimodal;
  d.Intro = m.Intro;
  d.ReasoningEfforts = m.ReasoningEfforts;
  d.MaxContextTokens = m.MaxContextTokens;
  d.MaxInputTokens = m.MaxInputTokens;
  d.MaxNewTokens = m.MaxNewTokens;
  return d;
}

ServerModelCatalog::ServerModelCatalog(std::shared_ptr<serverapi::Client> client, const base::Clock& clock)
    : ServerModelCatalog(
          [client = std::move(client)](const base::Context& ctx) -> base::Result<ModelPlans> {
            if (!client) return std::unexpected(base::New("server API is unavailable"));
            return GetModelPlans(ctx, *client);
          },
          clock) {}

namespace {

// serverListLoader turns the backend's plans and models into one list, plans first.
std::function<base::Result<std::vector<ModelDescriptor>>(const base::Context&)> serverListLoader(
    ServerModelCatalog::LoadFunc load) {
  return [load = std::move(load)](const base::Context& ctx) -> base::Result<std::vector<ModelDescriptor>> {
    auto plans = load(ctx);
    if (!plans) return std::unexpected(plans.error());
    std::vector<ModelDescriptor> fromPlans, fromModels;
    for (const auto& p : plans->Plans) fromPlans.push_back(serverPlanDescriptor(p));
    for (const auto& m : plans->Models) fromModels.push_back(serverModelDescriptor(m));
    return mergeModelDescriptors(fromPlans, fromModels);
  };
}

}  // namespace

ServerModelCatalog::ServerModelCatalog(LoadFunc load, const base::Clock& clock)
    : list_(serverListLoader(std::move(load)),
            {.Lifetime = TTL,
             .Go =
                 [this](std::function<void(const base::Context&)> fn) {
                   std::lock_guard g(refreshMu_);
                   return refreshes_ && refreshes_->Go(std::move(fn));
                 },
             .Clock = &clock}) {}

ServerModelCatalog::~ServerModelCatalog() {
  std::unique_ptr<base::TaskGroup> refreshes;
  {
    std::lock_guard g(refreshMu_);
    refreshes = std::move(refreshes_);
  }
  if (refreshes) refreshes->Close();
}

void ServerModelCatalog::RunRefreshesUnder(const base::Context& lifetime) {
  std::lock_guard g(refreshMu_);
  if (!refreshes_) refreshes_ = std::make_unique<base::TaskGroup>(lifetime);
}

base::Result<std::vector<ModelDescriptor>> ServerModelCatalog::List(const base::Context& ctx) {
  if (list_.Stands()) {
    if (auto kept = list_.Kept()) return std::move(*kept);
  }
  return list_.Load(ctx);
}

base::Result<ModelDescriptor> ServerModelCatalog::find(base::Result<std::vector<ModelDescriptor>> list,
                                                       const ModelRef& ref) {
  if (!list) return std::unexpected(list.error());
  for (auto& d : *list) {
    if (d.Ref.Provider == ref.Provider && d.Ref.ModelName == ref.ModelName) return std::move(d);
  }
  return std::unexpected(errModelNotFound);
}

base::Result<ModelDescriptor> ServerModelCatalog::Lookup(const base::Context& ctx, const ModelRef& ref) {
  return find(List(ctx), ref);
}

base::Result<ModelDescriptor> ServerModelCatalog::LookupForRun(const base::Context& ctx, const ModelRef& ref) {
  return find(list_.Get(ctx), ref);
}

base::Error ServerModelCatalog::Refresh(const base::Context& ctx) {
  list_.Drop();
  auto got = list_.Load(ctx);
  return got ? base::Error{} : got.error();
}

void ServerModelCatalog::Invalidate() { list_.Drop(); }

RunModelResolverFunc RunModelResolver(std::shared_ptr<ModelCatalog> catalog,
                                      std::function<std::shared_ptr<ServerModelCatalog>()> serverCatalog) {
  return [catalog = std::move(catalog), serverCatalog = std::move(serverCatalog)](
             const base::Context& ctx, const ModelRef& requested) -> base::Result<ModelRef> {
    auto model = catalog->Validate(requested);
    if (!model) return model;
    if (model->Provider != BuiltinProvider || !base::TrimSpace(model->Endpoint).empty()) return model;
    model->SupportMultimodal = false;
    auto server = serverCatalog ? serverCatalog() : nullptr;
    if (!server) return model;
    auto entry = server->LookupForRun(ctx, *model);
    if (!entry) return model;  // an unknown name or an unreachable list only loses the extras
    model->SupportMultimodal = entry->SupportMultimodal;
    model->MaxContextTokens = entry->MaxContextTokens;
    model->MaxInputTokens = entry->MaxInputTokens;
    model->MaxNewTokens = entry->MaxNewTokens;
    return model;
  };
}

}  // namespace quillo::core::models
