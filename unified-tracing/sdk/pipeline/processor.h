// The content processor: what turns GenAI content (message lists, tool inputs and outputs, system
// instructions, tool definitions) into span attributes that may leave the machine. In order: the
// tool-output cap, the value budget (structure-aware cuts until the wire form fits the attribute
// limit), personal-data masking, compression (key + ".z") and sealing (key + ".s"). Chat input can
// go out in the registry form "seq_v1": the turn's message ids on every span, each definition once
// per trace. System prompts can be registered once by hash with the prompt-snip service.
//
//   auto p = pipeline::NewProcessorFromEnv();                 // sanitizer, budget from the environment
//   auto enc = pipeline::encodeWithBudgetMeta(p.get(), "gen_ai.tool.output", out, userID, 3);
//   span->SetAttributes({enc.Attr});                          // "gen_ai.tool.output" or ".z"
//
// Every operation takes the processor as a pointer that may be null (no processing then) and never
// fails because of masking, compression or sealing: it falls back to a less processed form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "unified-tracing/sdk/conventions/conventions.h"
#include "unified-tracing/sdk/encrypt/encrypt.h"
#include "unified-tracing/sdk/otel/otel.h"
#include "unified-tracing/sdk/sanitize/sanitize.h"

namespace unified_tracing::sdk::pipeline {

// Stage is the bit set of encode steps of a content attribute.
using Stage = uint8_t;
inline constexpr Stage StageNone = 0;
inline constexpr Stage StageSanitize = 1;
inline constexpr Stage StageCompress = 2;
inline constexpr Stage StageEncrypt = 4;
// String: "none", the names of bits 1, 2, 4 joined by "|", or "Stage(%d)".
std::string String(Stage s);
// MaskSanitize clears the sanitize bit.
constexpr Stage MaskSanitize(Stage s) { return static_cast<Stage>(s & ~StageSanitize); }

// ValueBudgetConfig is the byte budget of one content value on the wire.
struct ValueBudgetConfig {
  int64_t WireLimit = 0;  // 0 or less: no budget
  double PlaintextRatio = 0;
  double CorrectionFactor = 0;
  int64_t MaxEncodeTrials = 0;
  friend bool operator==(const ValueBudgetConfig&, const ValueBudgetConfig&) = default;
};
// ValueBudgetFromEnv: WireLimit from OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT (1,048,576 when unset,
// unparsable or below 1), ratio 0.85, factor 0.9, three trials.
ValueBudgetConfig ValueBudgetFromEnv();

// FIFOBoundedMap is a locked text map of fixed capacity that forgets its oldest key first.
class FIFOBoundedMap {
 public:
  explicit FIFOBoundedMap(int capacity);
  std::optional<std::string> Get(const std::string& key) const;
  bool Has(const std::string& key) const;
  // Put replaces the value of a present key without making it younger.
  void Put(const std::string& key, std::string value);
  int Len() const;

 private:
  void evictOldestLocked();
  mutable std::mutex mu_;
  int cap_;
  std::map<std::string, std::string> data_;
  std::vector<std::string> ring_;
  int head_ = 0;
  int count_ = 0;
};
std::shared_ptr<FIFOBoundedMap> NewFIFOBoundedMap(int capacity);

// SnipResult is the outcome of one system-prompt snip.
struct SnipResult {
  conventions::InputMessages Messages;
  conventions::SystemInstructions SystemInstructions;
  std::string Hash;
  bool OmitSystemTag = false;
  std::string MessagesSystemHash;
  int64_t MessagesSystemIndex = -1;
  bool PreserveMessagesSystemPrefix = false;
};

// TrimContext is the per-turn context a chat span hands to the encoding of its input messages.
struct TrimContext {
  std::string Operation;
  bool Compacted = false;
  bool PreserveMessagesSystemPrefix = false;
  std::string ConversationID;
  std::string TraceID;
  std::optional<conventions::OutputMessages> PreviousOutput;
  conventions::SystemInstructions SystemInstructions;
  std::shared_ptr<const SnipResult> SnipProbe;
};
using TrimContextPtr = std::shared_ptr<TrimContext>;

class KnownRegisteredSnipRegistrar;

// PromptSnipRegistrar registers a system prompt under its hash with the prompt-snip service.
class PromptSnipRegistrar {
 public:
  virtual ~PromptSnipRegistrar() = default;
  // Register: true when the service holds the prompt under the hash.
  virtual bool Register(const std::string& hash, const std::string& text) = 0;
  // Known is the registrar's side that knows registered hashes without asking, or null.
  virtual const KnownRegisteredSnipRegistrar* Known() const { return nullptr; }
};
using PromptSnipRegistrarPtr = std::shared_ptr<PromptSnipRegistrar>;

class KnownRegisteredSnipRegistrar : public PromptSnipRegistrar {
 public:
  virtual bool KnownRegistered(const std::string& hash) const = 0;
  const KnownRegisteredSnipRegistrar* Known() const override { return this; }
};

// HTTPPromptSnipRegistrar: PUT <BaseURL>/api/v1/dev/prompt-snip {"hash","text"}; 2xx registers. A
// failure (transport, time-out, other status) holds the hash back for 30 seconds.
class HTTPPromptSnipRegistrar final : public KnownRegisteredSnipRegistrar {
 public:
  HTTPPromptSnipRegistrar() = default;
  HTTPPromptSnipRegistrar(std::string baseURL, std::string bearerToken)
      : BaseURL(std::move(baseURL)), BearerToken(std::move(bearerToken)) {}

  std::string BaseURL;
  std::string BearerToken;  // empty: no Authorization header
  rer_over::pkg::httpclient::HTTPClientPtr HTTPClient;  // null: a client with a 5-second time-out
  const base::Clock* Clock = nullptr;                   // the back-off's time; null: the real clock
  // Context the requests are sent under: a snip runs before a chat span starts, with no caller's
  // context at hand, so by default one that never ends (the client's time-out bounds each request).
  base::Context Context;

  bool Register(const std::string& hash, const std::string& text) override;
  bool KnownRegistered(const std::string& hash) const override;

 private:
  void rememberFailed(const std::string& hash);
  base::Time now() const;

  std::mutex mu_;
  std::atomic<std::shared_ptr<FIFOBoundedMap>> known_;  // created at the first success
  std::map<std::string, base::Time> failedUntil_;
};

namespace internal {
struct registryState;
}

// Processor holds what encoding needs: the sanitizer, the encryptor, the value budget, the snip
// registrar and the registry state. Its configuration is set by the options at construction and
// only read afterwards; the registry state changes under its own lock.
struct Processor {
  Processor();
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  sanitize::SanitizerPtr sanitizer;
  encrypt::EncryptorPtr encryptor;
  std::set<std::string> sanitizeKeys;            // sanitized besides the four content keys
  std::set<std::string> exemptPiiToolWhitelist;  // tools whose messages are not masked
  PromptSnipRegistrarPtr snipRegistrar;
  pipeline::ValueBudgetConfig valueBudget;
  bool messageTrim = false;  // the registry form's default
  std::unique_ptr<internal::registryState> registry;  // never null
};
using ProcessorPtr = std::shared_ptr<const Processor>;

using Option = std::function<void(Processor&)>;
Option WithSanitizer(sanitize::SanitizerPtr s);
Option WithEncryptor(encrypt::EncryptorPtr e);
// WithPromptSnipRegistrar: a null registrar changes nothing.
Option WithPromptSnipRegistrar(PromptSnipRegistrarPtr r);
// WithValueBudget: a WireLimit of 0 or less changes nothing; the other fields are normalised
// (ratio outside (0, 1] to 0.85, factor outside (0, 1) to 0.9, trials below 1 to 3).
Option WithValueBudget(ValueBudgetConfig cfg);
Option WithSanitizeKeys(std::set<std::string> keys);
Option WithExemptPiiTools(std::set<std::string> tools);
Option WithMessageTrim(bool on);

ProcessorPtr NewProcessor(std::vector<Option> opts = {});
// NewProcessorFromEnv: the PII sanitizer; when the native cipher initialises and a key-server
// address is set (ZEB_KEY_SERVER_URL), an encryptor and a prompt-snip registrar; the value budget
// unless ZEB_ATTR_BUDGET switches it off; then the caller's options. Never fails.
ProcessorPtr NewProcessorFromEnv(std::vector<Option> opts = {});

// DefaultStage: 0 for no processor; 3 with a sanitizer, else 2; plus 4 with an encryptor.
Stage DefaultStage(const Processor* p);
sanitize::SanitizerPtr Sanitizer(const Processor* p);
encrypt::EncryptorPtr Encryptor(const Processor* p);
PromptSnipRegistrarPtr SnipRegistrar(const Processor* p);
ValueBudgetConfig ValueBudgetConfigOf(const Processor* p);
bool IsExemptPiiTool(const Processor* p, const std::string& toolName);
// SanitizeString masks the value of one of the four content keys (or a configured sanitize key).
std::string SanitizeString(const Processor* p, const std::string& key, const std::string& value);
std::string SanitizeText(const Processor* p, const std::string& text);
// processMessageAttr compresses (when asked and the value is long enough) and seals (with an
// encryptor) into one attribute with the key's suffixes. A seal that fails gives the key with
// "[redacted: encryption failed]": content asked to be sealed never goes out in the clear.
otel::Attribute processMessageAttr(const Processor* p, const std::string& key, const std::string& text,
                                   const std::string& userID, const encrypt::Encryptor* enc, bool compress);

// BudgetedAttr is an encoded value with the budget's flags: something was cut on the way
// (Truncated), or nothing fitted and the value was replaced (Exhausted).
struct BudgetedAttr {
  otel::Attribute Attr;
  bool Truncated = false;
  bool Exhausted = false;
};

// encodeWithBudgetMeta: tool-output cap, then (with a processor and a stage) budget, masking,
// compression and sealing. Always one string attribute.
BudgetedAttr encodeWithBudgetMeta(const Processor* p, const std::string& key, const std::string& value,
                                  const std::string& userID, Stage stage);
otel::Attribute Encode(const Processor* p, const std::string& key, const std::string& value,
                       const std::string& userID, Stage stage);

struct Decoded {
  std::string Key;
  std::string Value;
  pipeline::Stage Stage = StageNone;
};
// Decode opens a compressed value (none for a sealed or broken one).
std::optional<Decoded> Decode(const std::string& key, const std::string& value);
// Transcode encodes a decodable value again with the stage (a compressed one stays compressed);
// sealed and undecodable values pass unchanged.
otel::Attribute Transcode(const Processor* p, const std::string& key, const std::string& value,
                          const std::string& userID, Stage stage);
// AppendEncrypt seals bytes the caller compressed (key ".z" and the raw frame) under key + ".s";
// without an encryptor a ".z" key gets the base64 of the bytes, any other key the bytes.
otel::Attribute AppendEncrypt(const Processor* p, const std::string& key, const std::string& bytes,
                              const std::string& userID);

// EncodeInputMessages writes "gen_ai.input.messages" (fitted, masked part by part, compressed...),
// or the registry form for a chat turn when message trimming is on.
base::Result<std::vector<otel::Attribute>> EncodeInputMessages(const Processor* p,
                                                               const conventions::InputMessages& msgs,
                                                               const std::string& userID, Stage stage,
                                                               const TrimContext* ctx);
base::Result<std::vector<otel::Attribute>> encodeBudgetedInputMessagesKey(const Processor* p, const std::string& key,
                                                                          const conventions::InputMessages& msgs,
                                                                          const std::string& userID, Stage stage);
// EncodeOutputMessages writes "gen_ai.output.messages"; none gives "[]".
base::Result<std::vector<otel::Attribute>> EncodeOutputMessages(const Processor* p,
                                                                const conventions::OutputMessages& msgs,
                                                                const std::string& userID, Stage stage);
base::Result<std::string> MarshalOutputMessagesForWire(const Processor* p, const conventions::OutputMessages& msgs);

// SdkProcessorEnabled is false exactly when ZEB_SDK_PROCESSOR_ENABLED is "off": the typed spans then
// write content as plain JSON, past the processor.
bool SdkProcessorEnabled();
// AssistantIDsFromOutput: the non-empty ids of the output's assistant messages, in order.
std::vector<std::string> AssistantIDsFromOutput(const conventions::OutputMessages& out);

// MessageTrimEnabled: ZEB_MESSAGE_TRIM exactly "on" or "off", else the processor's default.
bool MessageTrimEnabled(const Processor* p);
// RegistryChatEncode: trimming on and a trim context whose operation is "chat" or empty.
bool RegistryChatEncode(const Processor* p, const TrimContext* ctx);
base::Result<std::string> MessageIDFor(const conventions::ChatMessage& m);
base::Result<conventions::InputMessages> AssignMessageIDs(const conventions::InputMessages& msgs);
base::Error AlignAssistantIDs(conventions::InputMessages& msgs, const conventions::OutputMessages& previous);
base::Error ValidateRegistryChatInput(const Processor* p, const conventions::InputMessages& msgs, const TrimContext& ctx);
base::Result<conventions::InputMessages> prepareRegistryMessages(const Processor* p,
                                                                 const conventions::InputMessages& msgs,
                                                                 const TrimContext& ctx);
base::Result<std::vector<otel::Attribute>> encodeInputMessagesRegistry(const Processor* p,
                                                                       const conventions::InputMessages& msgs,
                                                                       const std::string& userID, Stage stage,
                                                                       const TrimContext& ctx);
// EncodeToolResultMessage: with trimming on, "gen_ai.tool.result_message_id" and the message's
// definition "gen_ai.tool.result_message_def".
base::Result<std::vector<otel::Attribute>> EncodeToolResultMessage(const Processor* p, const std::string& userID,
                                                                   Stage stage, const conventions::ChatMessage& m);
void NoteChatOutput(const Processor* p, const std::string& conversationID, const conventions::OutputMessages& out);
void NoteRegistrySatisfiedIDs(const Processor* p, const std::string& conversationID, const std::string& traceID,
                              const std::vector<std::string>& ids);
void NoteRegistrySatisfiedToolResultIDs(const Processor* p, const std::string& conversationID,
                                        const std::string& traceID, const std::vector<std::string>& ids);
uint64_t RegistrySatisfiedViaOutputTotal(const Processor* p);
uint64_t RegistrySatisfiedViaToolResultTotal(const Processor* p);
void NoteTraceRegistryCarriersFromMessages(const Processor* p, const std::string& traceID,
                                           const conventions::InputMessages& msgs);

// The system-prompt snip.
SnipResult RegisterSystemPromptSnip(PromptSnipRegistrar* r, const conventions::InputMessages& msgs,
                                    const conventions::SystemInstructions& instructions);
// NormalizePromptText: CR LF and CR to LF, each line and the whole trimmed of white space.
std::string NormalizePromptText(std::string_view text);
// PromptHashHex: 40 lower-case hex digits of SHA-1; empty for an empty text.
std::string PromptHashHex(std::string_view text);
std::vector<otel::Attribute> snipExtrasFromResult(const SnipResult& r);
// parseSuffixes splits "a.b.z.s" into "a.b" and {"z", "s"}.
std::pair<std::string, std::vector<std::string>> parseSuffixes(const std::string& key);

// RedactBase64DataURLs replaces inline base64 images by "<image/<subtype> base64 ~<n>KB>".
std::string RedactBase64DataURLs(const std::string& text);
// CapToolOutputJSON keeps a tool output within 200,000 bytes: its head, "…[truncated]" and its tail.
std::pair<std::string, bool> CapToolOutputJSON(const std::string& text);
// EstimateInputMsgsBytes estimates the encoded size of a message list without writing it: per
// message its role, its name, 64, and each part's texts (256 for what is not a text).
int64_t EstimateInputMsgsBytes(const conventions::InputMessages& msgs);

}  // namespace unified_tracing::sdk::pipeline
