#include "rer-over/ollmagent/llm/gateway.h"

#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm {

namespace {

constexpr std::string_view kDefaultExtraText = "请识别文件内容";
constexpr std::string_view kSmartAssistant = "AI_VELO_SMARTASSISTANT";

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

std::string_view normalizeClientType(std::string_view t) {
  if (oneOf(t, {"zavad_web", "pc_papyra_web"})) return "pc_browser";
  if (oneOf(t, {"pc_morvik", "ios_morvik", "mac_dazovir", "web_morvik", "android_morvik"})) return "pc_velo";
  if (oneOf(t, {"velo_miniprogram", "papyra_miniprogram"})) return "wechat_mp";
  return t;
}

using hookList = std::vector<ProviderHookPtr>;
const base::ContextKey<std::shared_ptr<const hookList>> kHooksKey("llm.providerHooks");
const base::ContextKey<PriorityGatewayOverride> kOverrideKey("llm.priorityGatewayOverride");

}  // namespace

namespace internal {

SecText buildGatewaySecText(std::string_view clientType, std::string_view category,
                            std::string_view extraText, const std::optional<SecTextOverride>& override) {
  SecText out;
  out.ExtraText = {std::string(extraText.empty() ? kDefaultExtraText : extraText)};
  if (oneOf(clientType, {"quillo_perch", "velo_separate", "quillo_ios", "quillo_android", "quillo_ios_remote",
                         "quillo_android_remote"})) {
    out.From = kSmartAssistant;
    out.Scene = "soul_perch";
    return out;
  }
  if (clientType == "developer_api" && override && !override->Scene.empty()) {
    out.From = override->From;
    out.Scene = override->Scene;
    out.ExtraText = {std::string(extraText)};
    return out;
  }
  if (clientType == "pc_vshow_outline") {
    out.From = "AI_DRIVE_VSHOW";
    return out;
  }
  out.From = kSmartAssistant;
  if (oneOf(clientType, {"ios", "android", "pad_ios", "open_agent", "pad_android", "developer_api"})) {
    out.Scene = "pc_browser_general";
    return out;
  }
  const std::string type(normalizeClientType(clientType));
  if (oneOf(category, {"file", "annex", "general"})) {
    out.Scene = type + "_" + std::string(category);
  } else if (category == "ai_image") {
    out.Scene = "ai_image";
  } else {
    if (!oneOf(category, {"ai_vision", "websearch", ""})) {
      pkg::logs::Warnf("unknown gateway category %q, fallback to general", category);
    }
    out.Scene = type + "_general";
  }
  return out;
}

}  // namespace internal

GatewayParameters BuildGatewayParameters(const GatewayParamsInput& in) {
  const std::string_view clientType = in.ClientType.empty() ? std::string_view("pc_browser") : in.ClientType;
  GatewayParameters p;
  p.UserID = in.UserID;
  p.CompanyID = in.CompanyID;
  p.Language = in.Language;
  p.SessionID = in.SessionID;
  p.UIPosition = in.UIPosition;
  if (clientType == "wechat_mp") {
    p.ProductName = "velocloud-quillo-miniprogram";
  } else if (oneOf(clientType,
                   {"quillo_ios", "quillo_android", "quillo_ios_remote", "quillo_android_remote"})) {
    p.ProductName = "velocloud-quillo-mobile";
  } else if (oneOf(clientType, {"quillo_perch", "velo_separate"})) {
    p.ProductName = "velocloud-quillo-client";
  } else {
    p.ProductName = "velocloud-quillo-web";
  }
  p.IntentionCode = in.Mode == "expert" ? "velocloud_quillo_expert" : "velocloud_quillo_normal";
  auto sec = internal::buildGatewaySecText(clientType, in.Category, in.ExtraText, in.SecTextOverride);
  p.From = std::move(sec.From);
  p.Scene = std::move(sec.Scene);
  p.ExtraText = std::move(sec.ExtraText);
  return p;
}

base::Context WithPriorityGatewayOverride(const base::Context& ctx, PriorityGatewayOverride o) {
  return base::WithValue(ctx, kOverrideKey, std::move(o));
}

std::string ResolveGatewayToken(const base::Context* ctx, const std::string& defaultToken,
                                std::string_view userID, std::string_view model) {
  if (!ctx) return defaultToken;
  const auto* o = ctx->Value(kOverrideKey);
  if (!o) return defaultToken;
  if (!o->Token.empty() && !userID.empty() && userID == o->UserID && o->matchesModel(model)) return o->Token;
  return defaultToken;
}

base::Context WithProviderHooks(const base::Context& ctx, std::vector<ProviderHookPtr> hooks) {
  if (hooks.empty()) return ctx;
  auto list = std::make_shared<hookList>();
  if (const auto* parent = ctx.Value(kHooksKey); parent && *parent) *list = **parent;
  for (auto& h : hooks) list->push_back(std::move(h));
  return base::WithValue(ctx, kHooksKey, std::shared_ptr<const hookList>(std::move(list)));
}

namespace {

template <class F>
base::Error walkHooks(const base::Context& ctx, F&& call) {
  const auto* list = ctx.Value(kHooksKey);
  if (!list || !*list) return {};
  for (const auto& h : **list) {
    if (!h) continue;
    if (base::Error err = call(*h)) return err;
  }
  return {};
}

}  // namespace

base::Error ApplyProviderHooksBeforeRequest(const base::Context& ctx, HTTPRequestHookEvent& ev) {
  return walkHooks(ctx, [&](ProviderHook& h) { return h.BeforeProviderRequestHTTP(ctx, ev); });
}

base::Error ApplyProviderHooksBeforeHeaders(const base::Context& ctx, Header& headers) {
  return walkHooks(ctx, [&](ProviderHook& h) { return h.BeforeProviderHeaders(ctx, headers); });
}

base::Error ApplyProviderHooksAfterResponse(const base::Context& ctx, HTTPResponseHookEvent& ev) {
  return walkHooks(ctx, [&](ProviderHook& h) { return h.AfterProviderResponseHTTP(ctx, ev); });
}

}  // namespace rer_over::ollmagent::llm
