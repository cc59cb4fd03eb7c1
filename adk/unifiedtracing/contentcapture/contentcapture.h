// What of a traced run's conversation goes onto its spans, and in what form. The capture options
// of a run say whether input and output are captured, which roles and tools are masked, and
// whether the captured text is stored within a character budget or compressed and sealed. The
// operations turn message lists and tool texts into span attributes:
//
//   auto attrs = contentcapture::InputMessagesAttributes(ctx, msgs, opts);  // "gen_ai.input.messages"
//   span->SetAttributes(std::move(attrs));
//
// Inline base64 data becomes a size placeholder ("<image/png base64 ~3KB>"); JSON is stored
// compactly with its object members sorted; a text over its budget is stored as key + ".preview",
// ".sha256" and ".chars"; content that was to be sealed and could not be is not stored at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/conventions/conventions.h"
#include "unified-tracing/sdk/encrypt/encrypt.h"
#include "unified-tracing/sdk/otel/otel.h"
#include "unified-tracing/sdk/sanitize/sanitize.h"

namespace adk::unifiedtracing::contentcapture {

namespace conventions = ::unified_tracing::sdk::conventions;
namespace otel = ::unified_tracing::sdk::otel;

// Sanitizer cleans captured text; ctx is the capturing caller's (its values reach a redactor).
class Sanitizer {
 public:
  virtual ~Sanitizer() = default;
  virtual std::string Sanitize(const base::Context& ctx, std::string_view text) const = 0;
};
using SanitizerPtr = std::shared_ptr<const Sanitizer>;

// FromTextSanitizer makes a text sanitizer of the SDK (the personal-data sanitizer) a capture
// sanitizer; null for null.
SanitizerPtr FromTextSanitizer(::unified_tracing::sdk::sanitize::SanitizerPtr s);

using Encryptor = ::unified_tracing::sdk::encrypt::Encryptor;

// SpanCaptureOptions: what conversation content a run records on its spans, and how.
struct SpanCaptureOptions {
  bool CaptureInput = false;    // input messages and tool arguments
  bool CaptureOutput = false;   // output messages and tool results
  int64_t MaxCaptureChars = 0;  // budget of a stored text without stages; 0 or less: none
  bool CompressEnabled = false;
  bool EncryptEnabled = false;  // requires Encryptor
  SanitizerPtr Sanitizer;
  std::shared_ptr<const contentcapture::Encryptor> Encryptor;
  std::string UserID;  // for the encrypt stage
  // Roles whose contents are sanitized; unset: "user", "assistant" and "tool"; empty: none.
  std::optional<std::vector<std::string>> SanitizeRoles;
  std::vector<std::string> SkipSanitizeToolInputs;
  std::vector<std::string> SkipSanitizeToolOutputs;

  // Validate: "contentcapture: EncryptEnabled requires an Encryptor".
  base::Error Validate() const;
  bool sanitizeRole(std::string_view role) const;
  bool skipToolInput(std::string_view name) const;
  bool skipToolOutput(std::string_view name) const;
};

std::vector<otel::Attribute> InputMessagesAttributes(const base::Context& ctx,
                                                     const conventions::InputMessages& msgs,
                                                     const SpanCaptureOptions& opts);
std::vector<otel::Attribute> OutputMessagesAttributes(const base::Context& ctx,
                                                      const conventions::OutputMessages& msgs,
                                                      const SpanCaptureOptions& opts);
std::vector<otel::Attribute> ToolInputAttributes(const base::Context& ctx, const std::string& arguments,
                                                 bool skipSanitize, const SpanCaptureOptions& opts);
std::vector<otel::Attribute> ToolOutputAttributes(const base::Context& ctx, const std::string& result,
                                                  bool skipSanitize, const SpanCaptureOptions& opts);
std::vector<otel::Attribute> NamedToolInputAttributes(const base::Context& ctx, const std::string& toolName,
                                                      const std::string& arguments,
                                                      const SpanCaptureOptions& opts);
std::vector<otel::Attribute> NamedToolOutputAttributes(const base::Context& ctx, const std::string& toolName,
                                                       const std::string& result,
                                                       const SpanCaptureOptions& opts);
// BudgetTextAttributes: the text under key when it has at most budget characters (or budget is
// 0 or less); else its first budget characters under key + ".preview", the SHA-256 of the whole
// in hex under key + ".sha256" and its character count under key + ".chars".
std::vector<otel::Attribute> BudgetTextAttributes(const std::string& key, const std::string& text,
                                                  int64_t budget);
// RedactBase64DataURLs replaces each data URL with 100 or more base64 characters by
// "<type/subtype base64 ~NKB>".
std::string RedactBase64DataURLs(const std::string& text);
// SanitizeText: the sanitizer's result for a non-empty text, else the text.
std::string SanitizeText(const base::Context& ctx, const std::string& text, const Sanitizer* s);

}  // namespace adk::unifiedtracing::contentcapture
