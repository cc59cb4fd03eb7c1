// The model catalog: the built-in models the backend publishes and the user's custom models (their
// own endpoints and keys, kept in llm.custom_models of the configuration file), the records the
// client sees, the normalisation every custom model passes, and the connection test of a custom
// model.
//
//   auto catalog = models::NewModelCatalog(&cfg, nullptr, configManager, "quillo_perch");
//   auto created = catalog->Create(def);            // Result<ModelDescriptor>
//   auto server = std::make_shared<models::ServerModelCatalog>(client);
//   auto merged = models::mergeModelDescriptors(*server->List(ctx), *catalog->CustomModels());
//
// A descriptor never carries an API key: `api_key_configured` is the only trace of one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillo/core/cache/cache.h"
#include "quillo/core/cache/refreshed.h"
#include "quillo/core/config_fwd.h"
#include "quillo/core/custom_models.h"
#include "quillo/core/models/clients.h"
#include "quillo/core/serverapi/records.h"
#include "quillo/protocol/codec.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::serverapi {
class Client;
}
namespace rer_over::ollmagent::llm {
class ChatModel;
class ChatStream;
}  // namespace rer_over::ollmagent::llm

namespace rer_over::pkg::httpclient {
class HTTPClient;
}  // namespace rer_over::pkg::httpclient

namespace quillo::core::models {

// The catalog's fixed errors, recognisable with base::Is also when wrapped.
extern const base::Error errModelNotFound;       // "model not found"
extern const base::Error errInvalidCustomModel;  // "invalid custom model configuration"
// errModelAlreadyExists and errBuiltInModelsReadOnly are the configuration's own (custom_model_config.h),
// so that a store's validation failures and the catalog's checks read alike.
using core::errBuiltInModelsReadOnly;
using core::errModelAlreadyExists;

// BuiltinProvider is the provider of every backend model.
inline constexpr std::string_view BuiltinProvider = "quillo";

// ModelRef names a model, with the settings a caller may pass along: the wire record of run start
// and compaction.
using core::ModelRef;

// CustomModelConfig is one user-defined model, as stored and as created or tested.
using CustomModelConfig = core::CustomModelConfig;

// ModelUpdate holds the changes of one custom model; an absent member leaves the setting alone.
struct ModelUpdate {
  std::optional<std::string> Endpoint;
  std::optional<std::string> APIKey;  // "" clears the key
  std::optional<bool> Reasoning;
  std::optional<std::string> ReasoningContentMode;
  std::optional<std::string> APIFormat;
  std::optional<bool> SupportMultimodal;

  bool Empty() const {
    return !Endpoint && !APIKey && !Reasoning && !ReasoningContentMode && !APIFormat && !SupportMultimodal;
  }
  static constexpr std::string_view kRecordName = "ModelUpdate";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("endpoint", s.Endpoint);
    v("api_key", s.APIKey);
    v("reasoning", s.Reasoning);
    v("reasoning_content_mode", s.ReasoningContentMode);
    v("api_format", s.APIFormat);
    v("support_multimodal", s.SupportMultimodal);
  }
};

// ModelDescriptor is one entry of a model list as the client sees it. Ref's API key is always
// empty; its endpoint and image flag are shown through the descriptor's own fields.
struct ModelDescriptor {
  ModelRef Ref;
  std::string Source;  // "builtin" or "custom"
  std::string Endpoint;
  bool APIKeyConfigured = false;
  std::string Name, Desc, Tag;
  bool SupportMultimodal = false;
  std::string Intro;
  std::vector<std::string> ReasoningEfforts;
  int64_t MaxContextTokens = 0;
  int64_t MaxInputTokens = 0;
  int64_t MaxNewTokens = 0;

  static constexpr std::string_view kRecordName = "ModelDescriptor";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using protocol::OmitEmpty;
    v("provider", s.Ref.Provider);
    v("model_name", s.Ref.ModelName);
    v("reasoning", s.Ref.Reasoning, OmitEmpty);
    v("reasoning_content_mode", s.Ref.ReasoningContentMode, OmitEmpty);
    v("api_format", s.Ref.APIFormat, OmitEmpty);
    v("source", s.Source);
    v("endpoint", s.Endpoint, OmitEmpty);
    v("api_key_configured", s.APIKeyConfigured);
    v("name", s.Name, OmitEmpty);
    v("desc", s.Desc, OmitEmpty);
    v("tag", s.Tag, OmitEmpty);
    v("support_multimodal", s.SupportMultimodal);
    v("intro", s.Intro, OmitEmpty);
    v("reasoning_efforts", s.ReasoningEfforts, OmitEmpty);
    v("max_context_tokens", s.MaxContextTokens, OmitEmpty);
    v("max_input_tokens", s.MaxInputTokens, OmitEmpty);
    v("max_new_tokens", s.MaxNewTokens, OmitEmpty);
  }
};

// ---- normalisers (stateless)

// The normalisers every model definition passes are the configuration's (quillo/core/custom_models.h),
// which applies them to every stored model.
using core::NormalizeAPIFormat;
using core::normalizeCustomModel;
using core::normalizeDirectModel;
using core::normalizeModelRef;
using core::validateEndpoint;
// applyModelUpdate changes m in place; the caller discards m on failure. A stored API key is kept
// only while provider, model name and endpoint stay what they were: a model moved to another host
// loses its key unless the update brings one.
base::Error applyModelUpdate(CustomModelConfig& m, const ModelUpdate& u);
// normalizeReasoningEffort: "" for empty or "default", else one of minimal … max.
base::Result<std::string> normalizeReasoningEffort(std::string_view effort);
// customDescriptor is the client's view of a stored custom model.
ModelDescriptor customDescriptor(const CustomModelConfig& m);
// mergeModelDescriptors: first's entries in order (later duplicates dropped), then each entry of
// second replacing the entry of its provider and model name in place, or appended.
std::vector<ModelDescriptor> mergeModelDescriptors(const std::vector<ModelDescriptor>& first,
                                                   const std::vector<ModelDescriptor>& second);

// ---- storage of custom models

// CustomModelStore keeps the custom models of the configuration file; the configuration manager
// (quillo/core/config_manager.h) is the one that writes the file.
using core::CustomModelStore;

// ConfigSaver saves a whole configuration (used when there is no store).
using ConfigSaver = std::function<base::Error(const core::Config&)>;

// ---- the catalog

// ---- chat models of the connection test

// ModelConfig is what a model is built from (the model layer's record); chat configurations of
// custom and direct models come from NewChatModelConfigFromOptions.
using rer_over::ollmagent::llm::ChatModelOptions;
using rer_over::ollmagent::llm::ModelConfig;
using rer_over::ollmagent::llm::NewChatModelConfigFromOptions;
// DirectModelConfig is the configuration of a user's own endpoint: the vendor as provider and
// vendor, default limits, reasoning kept in history when reasoning is on.
ModelConfig DirectModelConfig(std::string_view vendor, std::string_view modelName, bool reasoning,
                              std::string_view reasoningContentMode, bool multimodal);

// ChatEndpoint is where a chat model of a custom definition sends its requests.
struct ChatEndpoint {
  std::string APIFormat;  // "anthropic", "responses", else chat completions
  std::string Vendor;
  std::string Endpoint;
  std::string APIKey;
  // Recorder is the catalog's metrics recorder (null: none); the test's calls are recorded with
  // model-call metrics off.
  std::shared_ptr<telemetry::Recorder> Recorder;
};

using ChatModelPtr = std::shared_ptr<rer_over::ollmagent::llm::ChatModel>;
// ChatModelFactory builds a chat model of the endpoint's API format for a configuration.
using ChatModelFactory = std::function<base::Result<ChatModelPtr>(const ChatEndpoint&, const ModelConfig&)>;

// ChatOptions are the few settings of one non-streamed request.
struct ChatOptions {
  int64_t MaxNewTokens = 0;
  bool Thinking = false;
  std::string ReasoningEffort;
};
// ChatRequester sends one user message (text, plus an optional image data URL) to a model and
// returns the answer's text. An answer that does not end in a normal finish is an error.
using ChatRequester = std::function<base::Result<std::string>(
    const base::Context& ctx, const ModelRef& model, std::string_view text, std::string_view imageDataURL,
    const ChatOptions& opts)>;
// HTTPChatRequester talks to the endpoint over HTTP in the reference's API format, through client.
// The endpoint is the user's, so the default is the process's user-endpoint client: the endpoint
// may be on loopback or a private network, a link-local (metadata) address is refused before
// anything is sent, and a redirect never leads to a private host.
ChatRequester HTTPChatRequester(std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> client = nullptr);
// RequesterChatModels builds chat models whose every Generate is one requester call: a stream of
// the answer's text and then a "stop" finish, or of the requester's error.
ChatModelFactory RequesterChatModels(ChatRequester requester);
// DefaultChatModels is the catalog's default factory: the model kit's custom chat model (the
// protocol adapter of the format) for chat completions and Anthropic Messages, and
// RequesterChatModels(HTTPChatRequester()) for the Responses form.
ChatModelFactory DefaultChatModels();

// Resolution is a resolved model reference: the configurer a run builds its chat model from, and
// the validated reference (without endpoint or key for a custom model named by provider and name).
struct Resolution {
  std::shared_ptr<LocalModelConfiger> Configer;
  ModelRef Ref;
};

// customVendor names the client of a direct or custom model: "quillo_custom_" and the first 8
// bytes of the SHA-256 of provider, model name, endpoint, key and format, joined by zero bytes.
std::string customVendor(const ModelRef& ref);

class ModelCatalog {
 public:
  // cfg null: the defaults. With a store, save is never called.
  ModelCatalog(const core::Config* cfg, ConfigSaver save, std::shared_ptr<CustomModelStore> store,
               std::string_view clientType);
  ~ModelCatalog();

  // List: the built-in "pro" and "max" entries, then the custom models. CustomModels: only the
  // latter. Both re-read the store first; a store that cannot be read leaves the last snapshot.
  base::Result<std::vector<ModelDescriptor>> List();
  base::Result<std::vector<ModelDescriptor>> CustomModels();
  base::Result<ModelDescriptor> Read(const ModelRef& ref);
  base::Result<ModelDescriptor> Create(const CustomModelConfig& m);
  base::Result<ModelDescriptor> Update(const ModelRef& ref, const ModelUpdate& u);
  base::Error Delete(const ModelRef& ref);
  // Validate resolves a requested reference: one with an endpoint is checked as a direct model,
  // provider "quillo" is taken as it is, any other must name a custom model.
  base::Result<ModelRef> Validate(const ModelRef& requested);
  // Resolve turns a reference into a configurer and registers the client that serves it in the
  // client table: the backend's ("quillo_backend") for provider "quillo", else one per custom vendor
  // name. A reference with an endpoint is direct; a stored model of exactly its provider and name
  // fills in its missing format and multimodal flag, and its key only for the same endpoint.
  base::Result<Resolution> Resolve(const base::Context& ctx, const ModelRef& requested);
  // Settings of resolution: the account's credential (backend models), the metrics recorder
  // (null: none), what the backend is told about the client, the request dumper, and the client
  // table with the constructors of its clients (the process-wide table by default).
  void SetCredentialProvider(CredentialProvider credentials);
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);
  void SetBackendIdentity(GatewayIdentity identity);
  void SetBackendRequestDumper(std::shared_ptr<BackendRequestDumper> dumper);
  void SetClients(ClientTable* table, ClientConstructors constructors);
  // backendEndpoint: llm.backend.endpoint trimmed, else the public API's chat-completions path.
  std::string backendEndpoint() const;
  std::string backendXCCRegion() const;

  // Test tries a definition: one short chat, then an image probe. Returns whether the model read
  // the image; a failed or wrong probe only means false.
  base::Result<bool> Test(const base::Context& ctx, const CustomModelConfig& def);

  // SetChatModelFactory replaces how Test builds its chat models (null restores the default);
  // SetClock the clock of its time-outs.
  void SetChatModelFactory(ChatModelFactory factory);
  void SetClock(const base::Clock& clock);
  const std::string& ClientType() const { return clientType_; }

 private:
  void refreshCustomModels();
  base::Error persist(const core::Config& cfg);
  std::optional<CustomModelConfig> customModelByProviderAndName(std::string_view provider,
                                                                std::string_view modelName) const;
  std::shared_ptr<LocalModelConfiger> resolveDirect(const std::shared_ptr<telemetry::Recorder>& recorder,
                                                    const ModelRef& ref, int64_t streamIdleTimeoutSeconds);

  mutable std::shared_mutex mu_;
  std::unique_ptr<core::Config> cfg_;  // never null
  ConfigSaver save_;
  std::shared_ptr<CustomModelStore> store_;
  std::string clientType_;
  ChatModelFactory chatModels_;
  const base::Clock* clock_;
  CredentialProvider credentials_;
  std::shared_ptr<telemetry::Recorder> recorder_;
  GatewayIdentity backendIdentity_;
  std::shared_ptr<BackendRequestDumper> dumper_;
  ClientTable* clients_;
  ClientConstructors constructors_;
};

// NewModelCatalog makes a catalog. The client type is normalised to a row of the gateway identity
// table (an unknown or empty type is "quillo_perch"), whose product name and intention code the
// backend's model requests carry.
std::shared_ptr<ModelCatalog> NewModelCatalog(const core::Config* cfg, ConfigSaver save,
                                              std::shared_ptr<CustomModelStore> store,
                                              std::string_view clientType);

// ---- the backend's model list

using ModelPlan = serverapi::Plan;
using ServerModel = serverapi::Model;
using ModelPlans = serverapi::ModelPlans;

// GetModelPlans is GET /api/smartdesk/v1/sessions/plans of the backend API.
base::Result<ModelPlans> GetModelPlans(const base::Context& ctx, serverapi::Client& client);

// ServerModelCatalog is the backend's model list, kept for 30 seconds: concurrent misses fetch
// once, a failed fetch keeps nothing new, an empty answer is a valid list and is kept like any
// other. It is the account's list, which every run reads: Refresh asks it when the account is
// bound, and a run's read (LookupForRun) takes the list kept whatever its age, while a refresh asks
// for the next one beside the run (with RunRefreshesUnder), so a run waits for it only when none
// was answered yet.
class ServerModelCatalog {
 public:
  using LoadFunc = std::function<base::Result<ModelPlans>(const base::Context&)>;
  static constexpr base::Duration TTL = std::chrono::seconds(30);

  // The load function reads the client's model plans; a null client fails every load with
  // "server API is unavailable".
  explicit ServerModelCatalog(std::shared_ptr<serverapi::Client> client,
                              const base::Clock& clock = base::RealClock());
  ServerModelCatalog(LoadFunc load, const base::Clock& clock);
  // Joins the refreshes under way.
  ~ServerModelCatalog();

  // RunRefreshesUnder lets the refreshes of LookupForRun run beside the runs, on tasks under
  // lifetime (joined by the destructor); without it a run's read of an old list waits for the next.
  void RunRefreshesUnder(const base::Context& lifetime);

  // List is the list while it stands, else the next one, waited for.
  base::Result<std::vector<ModelDescriptor>> List(const base::Context& ctx);
  // Lookup: a copy of the entry with exactly the reference's provider and model name (no case
  // folding), else "model not found".
  base::Result<ModelDescriptor> Lookup(const base::Context& ctx, const ModelRef& ref);
  // LookupForRun is Lookup in the list kept, of any age (see above).
  base::Result<ModelDescriptor> LookupForRun(const base::Context& ctx, const ModelRef& ref);
  // Refresh drops the list kept (it may be another account's) and asks the next one now.
  base::Error Refresh(const base::Context& ctx);
  // Invalidate drops the kept list; the next List fetches again.
  void Invalidate();

 private:
  base::Result<ModelDescriptor> find(base::Result<std::vector<ModelDescriptor>> list, const ModelRef& ref);

  std::mutex refreshMu_;
  std::unique_ptr<base::TaskGroup> refreshes_;  // set by RunRefreshesUnder
  cache::Refreshed<std::vector<ModelDescriptor>> list_;
};

// RunModelResolver is how run start checks its model: Validate, then for a built-in model the image
// flag and the three token limits of the server list's entry. When there is no server list, it
// cannot be fetched, or it lacks the model, the flag is off and the limits stay as they were.
using RunModelResolverFunc = std::function<base::Result<ModelRef>(const base::Context&, const ModelRef&)>;
RunModelResolverFunc RunModelResolver(std::shared_ptr<ModelCatalog> catalog,
                                      std::function<std::shared_ptr<ServerModelCatalog>()> serverCatalog);

// serverPlanDescriptor / serverModelDescriptor turn the backend's records into descriptors.
ModelDescriptor serverPlanDescriptor(const ModelPlan& p);
ModelDescriptor serverModelDescriptor(const ServerModel& m);

// ---- the image probe of Test

struct visionAnswer {
  std::string TopLeft, TopRight, BottomLeft, BottomRight;
  static constexpr std::string_view kRecordName = "visionAnswer";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("top_left", s.TopLeft);
    v("top_right", s.TopRight);
    v("bottom_left", s.BottomLeft);
    v("bottom_right", s.BottomRight);
  }
};
struct visionProbe {
  std::string DataURL;
  std::string Question;
  visionAnswer Expected;
};
// makeVisionProbe draws four coloured quadrants in a fresh random order.
base::Result<visionProbe> makeVisionProbe();
bool verifyVisionAnswer(std::string_view reply, const visionAnswer& expected);
// collectStreamText reads a stream to its end and closes it: the text of its deltas when it ends
// with the finish signal or end of stream, else its error.
base::Result<std::string> collectStreamText(std::unique_ptr<rer_over::ollmagent::llm::ChatStream> stream);
// probeVision asks a model built by factory for a probe's colours, within 20 seconds of ctx; a
// wrong or unreadable answer is false, a failure to ask is an error.
using ProbeModelFactory = std::function<base::Result<ChatModelPtr>(const ModelConfig&)>;
base::Result<bool> probeVision(const base::Context& ctx, std::string_view vendor,
                               const ProbeModelFactory& factory, const ModelRef& ref,
                               const base::Clock& clock = base::RealClock());
// encodeRGBAPNG encodes width × height RGBA pixels (row-major) as PNG.
std::string encodeRGBAPNG(int width, int height, std::string_view rgba);

}  // namespace quillo::core::models
