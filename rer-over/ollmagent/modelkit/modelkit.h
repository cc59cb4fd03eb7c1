// The model kit: the front door to models. Model clients register under their vendor name; a name
// "vendor/model" (or a bare model, served by the gateway client "aigateway") resolves to a catalogue
// configuration and a ready model of that client; a user-defined endpoint gets a chat model of its
// own client. Every model handed out passes through the replaceable middleware of its kind.
//
//   modelkit::RegisterClient(backendClient);                   // under backendClient->Vender()
//   auto chat = modelkit::ChatModel("openrouter/pony-alpha");   // never null; invalid when unservable
//   auto mine = modelkit::CustomChatModel(customModel);
//
// Resolution never fails: what cannot be served is an invalid model whose calls fail naming it.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/metrics/metrics.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/llm/tracer.h"

namespace rer_over::ollmagent::modelkit {

// DefaultVendor names the AI gateway client, which serves names without a vendor.
inline constexpr std::string_view DefaultVendor = "aigateway";
inline constexpr std::string_view XiaomiVendor = "xiaomi";
inline constexpr std::string_view OpenRouterVendor = "openrouter";
// OpenRouterBaseURL is the OpenRouter service's base address (scheme and host): a custom model
// whose endpoint is exactly this is served by the OpenRouter client.
inline constexpr std::string_view OpenRouterBaseURL = "https://openrouter.ai";

using TracerPtr = std::shared_ptr<const llm::Tracer>;

// Client serves the models of one vendor.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig& cfg) = 0;
  virtual std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig& cfg) = 0;
  virtual llm::ChatModelPtr ChatModel(const llm::ModelConfig& cfg) = 0;
  virtual std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig& cfg) = 0;
  virtual TracerPtr GetTracer() const = 0;
  virtual std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig& cfg) = 0;
  virtual std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig& cfg) = 0;
  virtual std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig& cfg) = 0;
  virtual std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig& cfg) = 0;
  virtual void SetTracer(TracerPtr tracer) = 0;
  virtual std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig& cfg) = 0;
  // Vender is the vendor name the client registers under.
  virtual std::string Vender() const = 0;
  virtual std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig& cfg) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// ForwardingClientOf wraps another client as an Interface (Client, or a client interface derived
// from it that names its vendor itself): every model kind and the tracer pair are the inner
// client's. A wrapper derives from it and overrides what it changes.
template <std::derived_from<Client> Interface>
class ForwardingClientOf : public Interface {
 public:
  explicit ForwardingClientOf(ClientPtr inner) : inner_(std::move(inner)) {}
  std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig& cfg) override {
    return inner_->ASRFileModel(cfg);
  }
  std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig& cfg) override { return inner_->ASRModel(cfg); }
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& cfg) override { return inner_->ChatModel(cfg); }
  std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig& cfg) override {
    return inner_->EmbeddingModel(cfg);
  }
  TracerPtr GetTracer() const override { return inner_->GetTracer(); }
  std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig& cfg) override {
    return inner_->ImageEditModel(cfg);
  }
  std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig& cfg) override { return inner_->ImageModel(cfg); }
  std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig& cfg) override {
    return inner_->ImageSearchModel(cfg);
  }
  std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig& cfg) override {
    return inner_->SearchModel(cfg);
  }
  void SetTracer(TracerPtr tracer) override { inner_->SetTracer(std::move(tracer)); }
  std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig& cfg) override { return inner_->TTSModel(cfg); }
  std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig& cfg) override { return inner_->VideoModel(cfg); }

 protected:
  ClientPtr inner_;
};

// ForwardingClient wraps another client: its vendor name is the inner client's too.
class ForwardingClient : public ForwardingClientOf<Client> {
 public:
  using ForwardingClientOf::ForwardingClientOf;
  std::string Vender() const override { return inner_->Vender(); }
};

// ChatClient is the base of a client that serves chat models: every other model kind answers the
// invalid model of its configuration's name. A client overrides ChatModel, Vender, the tracer
// pair and the kinds it does serve.
class ChatClient : public Client {
 public:
  std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig& cfg) override;
  std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig& cfg) override;
};

// ProviderClient is the base of the clients of user endpoints (one provider's wire format each):
// a chat client that also holds the tracer its models report to, a no-op one until SetTracer (a
// null tracer stores the no-op one again). Safe for concurrent use.
class ProviderClient : public ChatClient {
 public:
  TracerPtr GetTracer() const override;
  void SetTracer(TracerPtr tracer) override;

 protected:
  ProviderClient();

 private:
  mutable std::mutex mu_;
  TracerPtr tracer_;
};

namespace internal {
// resetForTest empties the process-wide client table and restores the constructors and
// middlewares (tests only).
void resetForTest();
}  // namespace internal

// ClientTable maps vendor names to clients; a registration replaces the earlier client of its name.
// Safe for concurrent use.
class ClientTable {
 public:
  // Register makes the client under the table's lock and stores it under name.
  void Register(const std::string& name, const std::function<ClientPtr()>& make);
  // RegisterAsReported stores the client made under the name it reports (nothing for none).
  void RegisterAsReported(const std::function<ClientPtr()>& make);
  // GetClient fails with the coded error "LLMError", `vendor "x" not registered`.
  base::Result<ClientPtr> GetClient(std::string_view vendor) const;

 private:
  friend void internal::resetForTest();
  mutable std::mutex mu_;
  std::map<std::string, ClientPtr, std::less<>> clients_;
};

// Clients is the process-wide table.
ClientTable& Clients();
// RegisterClient stores c in the process-wide table under c->Vender().
void RegisterClient(ClientPtr c);
base::Result<ClientPtr> GetClient(std::string_view vendor);
// DefaultClient is the registered "aigateway" client, else the default gateway client.
ClientPtr DefaultClient();

// ClientConstructors make the clients of the other model layers' packages: the gateway client, and
// the Anthropic Messages, OpenRouter and OpenAI-compatible clients of user endpoints. A missing
// constructor makes a client whose every model is invalid.
struct ClientConstructors {
  std::function<ClientPtr(const std::string& endpoint, const std::string& token)> NewGatewayClient;
  std::function<ClientPtr(const std::string& vendor, const std::string& endpoint, const std::string& token)>
      NewAnthropicClient;
  std::function<ClientPtr(const std::string& endpoint, const std::string& token)> NewOpenRouterClient;
  std::function<ClientPtr(const std::string& vendor, const std::string& endpoint, const std::string& token)>
      NewOpenAICompatibleClient;
};
// SetClientConstructors installs the constructors (at start-up, before models are made);
// GetClientConstructors returns those installed.
void SetClientConstructors(ClientConstructors c);
ClientConstructors GetClientConstructors();

// ParseVendorPrefix splits "vendor/model" at the first "/"; without one the vendor is empty.
std::pair<std::string, std::string> ParseVendorPrefix(std::string_view name);
// ResolveModelConfig looks model up in the registry of the vendor: "xiaomi", "openrouter", else
// the main one.
std::optional<llm::ModelConfig> ResolveModelConfig(std::string_view vendor, std::string_view model);
// GetModelConfig resolves a "vendor/model" name (the gateway's when bare).
std::optional<llm::ModelConfig> GetModelConfig(std::string_view name);

// ChatModel and ImageModel serve a "vendor/model" name; unservable names give an invalid model
// named by the whole name.
llm::ChatModelPtr ChatModel(std::string_view name);
std::shared_ptr<llm::ImageModel> ImageModel(std::string_view name);
// ChatModelFromConfig serves a configuration by its vendor's client; an absent one gives the
// invalid model "nil".
llm::ChatModelPtr ChatModelFromConfig(const llm::ModelConfig* cfg);

// The middlewares wrap every model handed out; each starts as the identity. Set at start-up.
using ChatModelMiddleware = std::function<llm::ChatModelPtr(llm::ChatModelPtr)>;
using ImageModelMiddleware = std::function<std::shared_ptr<llm::ImageModel>(std::shared_ptr<llm::ImageModel>)>;
using VideoModelMiddleware = std::function<std::shared_ptr<llm::VideoModel>(std::shared_ptr<llm::VideoModel>)>;
void SetChatModelMiddleware(ChatModelMiddleware m);
void SetImageModelMiddleware(ImageModelMiddleware m);
void SetVideoModelMiddleware(VideoModelMiddleware m);
// WrapChatModel passes a chat model made elsewhere through the chat middleware.
llm::ChatModelPtr WrapChatModel(llm::ChatModelPtr m);
// WrapVideoModel passes a video model through the video middleware.
std::shared_ptr<llm::VideoModel> WrapVideoModel(std::shared_ptr<llm::VideoModel> m);

// CustomModel is a user-defined model (the custom_model member of a user turn).
struct CustomModel {
  std::string Provider;
  std::string EndPoint;
  std::string ModelName;
  std::string APIKey;
  bool SupportMultimodal = false;
  bool Reasoning = false;
  llm::ReasoningEffortType ReasoningEffort;
  std::string ReasoningContentMode;
  std::string APIFormat;
  bool AlwaysSendReasoningContent = false;

  // ThinkingType is "enabled" when Reasoning is set, else "disabled".
  llm::ThinkingType ThinkingType() const;
  // ResolveReasoningEffort trims and lower-cases the effort: empty or "default" is empty; one of
  // "minimal" ... "max" is itself; anything else fails.
  base::Result<llm::ReasoningEffortType> ResolveReasoningEffort() const;
  // ToModelConfig is the chat configuration of the model, with the default limits.
  llm::ModelConfig ToModelConfig() const;

  // AppendJSON writes the JSON form: support_multimodal, reasoning_effort, api_format and
  // always_send_reasoning_content are left out when false or empty.
  void AppendJSON(std::string& out) const;
  // DecodeJSON reads the JSON form; members absent or null keep their values, a member of the wrong
  // type fails and leaves the record as it was.
  base::Error DecodeJSON(std::string_view raw);

  static constexpr std::string_view kRecordName = "CustomModel";
  static constexpr std::string_view kRecordPackage = "modelkit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("provider", s.Provider);
    v("endpoint", s.EndPoint);
    v("model_name", s.ModelName);
    v("api_key", s.APIKey);
    v("support_multimodal", s.SupportMultimodal, OmitEmpty);
    v("reasoning", s.Reasoning);
    v("reasoning_effort", s.ReasoningEffort, OmitEmpty);
    v("reasoning_content_mode", s.ReasoningContentMode);
    v("api_format", s.APIFormat, OmitEmpty);
    v("always_send_reasoning_content", s.AlwaysSendReasoningContent, OmitEmpty);
  }
};
// The operations of a model that may be absent.
llm::ThinkingType ThinkingType(const CustomModel* m);
base::Result<llm::ReasoningEffortType> ResolveReasoningEffort(const CustomModel* m);

struct customChatModelOptions {
  llm::metrics::ParseErrFunc parseErrFunc;
};
using CustomChatModelOption = std::function<void(customChatModelOptions&)>;
// WithParseErrFunc sets the function that names an error's code in the model's metrics.
CustomChatModelOption WithParseErrFunc(llm::metrics::ParseErrFunc f);

// CustomChatModel serves a user-defined endpoint with a client of its own (not registered): the
// Anthropic client for the "anthropic" format, the OpenRouter client for exactly OpenRouterBaseURL,
// else an OpenAI-compatible one. A bad format gives the invalid model named by ModelName.
llm::ChatModelPtr CustomChatModel(const CustomModel& m, const std::vector<CustomChatModelOption>& opts = {});

// InitModelLayer builds and checks the built-in catalogue and makes credit pricing read its prices.
// Called once at start-up; a catalogue error stops the program.
base::Error InitModelLayer();

namespace internal {
// UnservedClient is the client of a missing constructor: every model it makes is invalid. Its
// tracer stays what was set, null included (the agent then falls back to another client's).
class UnservedClient : public ChatClient {
 public:
  explicit UnservedClient(std::string vendor) : vendor_(std::move(vendor)) {}
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& cfg) override;
  TracerPtr GetTracer() const override;
  void SetTracer(TracerPtr tracer) override;
  std::string Vender() const override { return vendor_; }

 private:
  std::string vendor_;
  mutable std::mutex mu_;
  TracerPtr tracer_;
};
ClientPtr newUnservedClient(std::string vendor);
TracerPtr newCustomModelTracer(const std::vector<CustomChatModelOption>& opts);
}  // namespace internal

}  // namespace rer_over::ollmagent::modelkit
