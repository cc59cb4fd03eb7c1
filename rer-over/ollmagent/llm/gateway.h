// The gateway identity of a model call (who, billed to which product and intention, under which
// content-security source and scene), the choice of the call's bearer token, and the provider hooks
// through which the agent runtime observes and rewrites the raw HTTP exchange of a call.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::ollmagent::llm {

using ProductName = std::string;
using IntentionCode = std::string;

struct GatewayParameters {
  std::string UserID;
  llm::ProductName ProductName;
  llm::IntentionCode IntentionCode;
  std::string From;   // content-security source
  std::string Scene;  // content-security scene
  std::string ActionID;
  std::vector<std::string> ExtraText;
  std::string BillingToken;
  std::string UIPosition;
  std::string Language;
  std::string SessionID;
  std::string CompanyID;
};

struct SceneParameters {
  std::string Agent;  // the agent making the call, e.g. "context_compact"
  std::string Plan;   // the user's plan
};

struct SecTextOverride {
  std::string From;
  std::string Scene;
};

struct GatewayParamsInput {
  std::string ClientType;  // empty: "pc_browser"
  std::string Category;    // "file", "annex", "general", "ai_image", "ai_vision", "websearch" or empty
  std::string ExtraText;   // empty: "请识别文件内容"
  std::string Mode;        // "expert" selects the expert intention
  std::string UserID;
  std::string CompanyID;
  std::string Language;
  std::string SessionID;
  std::string UIPosition;
  // Honoured only for the client type "developer_api".
  std::optional<llm::SecTextOverride> SecTextOverride;
};

// BuildGatewayParameters derives a call's identity from the client type and category. ActionID and
// BillingToken are left for the caller.
GatewayParameters BuildGatewayParameters(const GatewayParamsInput& in);

namespace internal {
struct SecText {
  std::string From;
  std::string Scene;
  std::vector<std::string> ExtraText;
};
SecText buildGatewaySecText(std::string_view clientType, std::string_view category,
                            std::string_view extraText, const std::optional<SecTextOverride>& override);
}  // namespace internal

// PriorityGatewayOverride is a gateway token that takes priority for one user and a set of models.
struct PriorityGatewayOverride {
  std::string Token;
  std::string UserID;
  std::set<std::string, std::less<>> ModelNames;

  bool matchesModel(std::string_view model) const {
    return !model.empty() && !ModelNames.empty() && ModelNames.contains(model);
  }
};

// WithPriorityGatewayOverride attaches an override to a context (at most one: an inner one wins).
base::Context WithPriorityGatewayOverride(const base::Context& ctx, PriorityGatewayOverride o);
// ResolveGatewayToken returns the context's override token when it applies to the user and the
// model, else the default token.
std::string ResolveGatewayToken(const base::Context* ctx, const std::string& defaultToken,
                                std::string_view userID, std::string_view model);

using Header = pkg::httpclient::core::Header;

struct HTTPRequestHookEvent {
  std::string URL;
  std::string Body;  // the serialised request; a hook may replace it
  const GatewayParameters* Params = nullptr;
};

struct HTTPResponseHookEvent {
  int Status = 0;
  Header Headers;  // a copy of the response's headers
  std::string RequestID;
};

// ProviderHook observes and rewrites a model call's HTTP exchange. Hooks are shared by parallel
// calls and must be safe for concurrent use.
class ProviderHook {
 public:
  virtual ~ProviderHook() = default;
  virtual base::Error AfterProviderResponseHTTP(const base::Context& ctx, HTTPResponseHookEvent& ev) = 0;
  virtual base::Error BeforeProviderHeaders(const base::Context& ctx, Header& headers) = 0;
  virtual base::Error BeforeProviderRequestHTTP(const base::Context& ctx, HTTPRequestHookEvent& ev) = 0;
};
using ProviderHookPtr = std::shared_ptr<ProviderHook>;

// WithProviderHooks returns a context whose hook list is the parent's followed by hooks; with no
// hooks the context itself. The parent's list is never changed.
base::Context WithProviderHooks(const base::Context& ctx, std::vector<ProviderHookPtr> hooks);

// The apply functions run the context's hooks in order; the first error stops the walk.
base::Error ApplyProviderHooksBeforeRequest(const base::Context& ctx, HTTPRequestHookEvent& ev);
base::Error ApplyProviderHooksBeforeHeaders(const base::Context& ctx, Header& headers);
base::Error ApplyProviderHooksAfterResponse(const base::Context& ctx, HTTPResponseHookEvent& ev);

}  // namespace rer_over::ollmagent::llm
