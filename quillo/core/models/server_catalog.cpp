// The backend's model list: the plans and models call and its 30-second cache.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/models/models.h"
#include "quillo/core/serverapi/serverapi.h"

namespace quillo::core::models {

namespace {

using json = nlohmann::json;

template <class T>
bool field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

bool readPlan(const json& j, ModelPlan& p) {
  return j.is_object() && field(j, "key", p.Key) && field(j, "name", p.Name) && field(j, "desc", p.Desc) &&
         field(j, "support_multimodal", p.SupportMultimodal) &&
         field(j, "max_context_tokens", p.MaxContextTokens) && field(j, "max_input_tokens", p.MaxInputTokens) &&
         field(j, "max_new_tokens", p.MaxNewTokens);
}

bool readModel(const json& j, ServerModel& m) {
  return j.is_object() && field(j, "key", m.Key) && field(j, "name", m.Name) && field(j, "desc", m.Desc) &&
         field(j, "tag", m.Tag) && field(j, "support_multimodal", m.SupportMultimodal) &&
         field(j, "max_context_tokens", m.MaxContextTokens) && field(j, "max_input_tokens", m.MaxInputTokens) &&
         field(j, "max_new_tokens", m.MaxNewTokens) && field(j, "intro", m.Intro) &&
         field(j, "reasoning_efforts", m.ReasoningEfforts);
}

template <class T, class F>
bool readList(const json& data, const char* key, std::vector<T>& out, F read) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    T v;
    if (!read(e, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

}  // namespace

base::Result<ModelPlans> GetModelPlans(const base::Context& ctx, serverapi::Client& client) {
  constexpr std::string_view path = "/api/smartdesk/v1/sessions/plans";
  auto body = client.requestWithLimit(ctx, "GET", path, path, std::nullopt, serverapi::StandardResponseLimit);
  if (!body) return std::unexpected(body.error());
  auto env = base::json::Parse(*body).value_or(json());
  if (!env.is_object()) return std::unexpected(serverapi::ErrInvalidResponse);
  auto code = env.find("v7code");
  auto result = env.find("result");
  bool ok = code != env.end() && code->is_number_integer() && code->get<int64_t>() == 0 && result != env.end() &&
            result->is_string() && result->get<std::string>() == "ok";
  if (!ok) return std::unexpected(serverapi::decodeV3Error(*body, 200));
  auto data = env.find("data");
  if (data == env.end() || !data->is_object()) return std::unexpected(serverapi::ErrInvalidResponse);
  ModelPlans plans;
  if (!readList(*data, "plans", plans.Plans, readPlan) || !readList(*data, "models", plans.Models, readModel)) {
    return std::unexpected(serverapi::ErrInvalidResponse);
  }
  return plans;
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
cache::MemoCache<std::vector<ModelDescriptor>>::LoadFunc serverListLoader(ServerModelCatalog::LoadFunc load) {
  return [load = std::move(load)](const base::Context& ctx,
                                  const std::string&) -> base::Result<std::vector<ModelDescriptor>> {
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
    : memo_(cache::NewLocalCache(128, clock), serverListLoader(std::move(load)), TTL) {}

base::Result<std::vector<ModelDescriptor>> ServerModelCatalog::List(const base::Context& ctx) {
  return memo_.Get(ctx, std::string(ListKey));
}

base::Result<ModelDescriptor> ServerModelCatalog::Lookup(const base::Context& ctx, const ModelRef& ref) {
  auto list = List(ctx);
  if (!list) return std::unexpected(list.error());
  for (auto& d : *list) {
    if (d.Ref.Provider == ref.Provider && d.Ref.ModelName == ref.ModelName) return std::move(d);
  }
  return std::unexpected(errModelNotFound);
}

void ServerModelCatalog::Invalidate() { memo_.Invalidate(ListKey); }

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
    auto entry = server->Lookup(ctx, *model);
    if (!entry) return model;  // an unknown name or an unreachable list only loses the extras
    model->SupportMultimodal = entry->SupportMultimodal;
    model->MaxContextTokens = entry->MaxContextTokens;
    model->MaxInputTokens = entry->MaxInputTokens;
    model->MaxNewTokens = entry->MaxNewTokens;
    return model;
  };
}

}  // namespace quillo::core::models
