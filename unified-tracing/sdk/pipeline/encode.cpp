#include "base/fmt.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/pipeline/budget.h"

namespace unified_tracing::sdk::pipeline {

namespace pcv = ::unified_tracing::sdk::conventions;

namespace {

constexpr std::string_view kValueTruncatedKey = "gen_ai.storage.value_truncated";

size_t stringLen(const otel::Attribute& a) {
  const auto* s = std::get_if<std::string>(&a.Value);
  return s ? s->size() : 0;
}

std::vector<otel::Attribute> withTruncatedTag(BudgetedAttr r) {
  std::vector<otel::Attribute> out{std::move(r.Attr)};
  if (r.Truncated) out.push_back(otel::BoolAttribute(std::string(kValueTruncatedKey), true));
  return out;
}

bool isCompressOnlyKey(const std::string& key) {
  const auto suffixes = parseSuffixes(key).second;
  return suffixes.size() == 1 && suffixes[0] == "z";
}

}  // namespace

std::pair<std::string, std::vector<std::string>> parseSuffixes(const std::string& key) {
  std::string base = key;
  std::vector<std::string> suffixes;
  for (;;) {
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) break;
    const std::string_view part = std::string_view(base).substr(dot + 1);
    if (part != "z" && part != "s") break;
    suffixes.insert(suffixes.begin(), std::string(part));
    base.resize(dot);
  }
  return {std::move(base), std::move(suffixes)};
}

BudgetedAttr encodeWithBudgetMeta(const Processor* p, const std::string& key, const std::string& value,
                                  const std::string& userID, Stage stage) {
  std::string v = key == "gen_ai.tool.output" ? CapToolOutputJSON(value).first : value;
  if (!p || stage == StageNone) return {otel::StringAttribute(key, std::move(v)), false, false};
  internal::rawBudgeter budgeter(key, v);
  BudgetedAttr r = internal::fitAndEncodeString(
      p, key, userID, stage, [&](int64_t limit) { return budgeter.prepare(limit); },
      [&]() -> std::optional<std::string> { return v; });
  log::FrameworkLogger()->Debugable([&] {
    return base::Sprintf("pipeline: encoded attr=%s → %s stage=%s wireLen=%d", key, r.Attr.Key, String(stage),
                         stringLen(r.Attr));
  });
  return r;
}

otel::Attribute Encode(const Processor* p, const std::string& key, const std::string& value,
                       const std::string& userID, Stage stage) {
  return encodeWithBudgetMeta(p, key, value, userID, stage).Attr;
}

std::optional<Decoded> Decode(const std::string& key, const std::string& value) {
  auto [base, suffixes] = parseSuffixes(key);
  if (suffixes.empty()) return Decoded{key, value, StageNone};
  for (const auto& s : suffixes) {
    if (s == "s") return std::nullopt;  // sealed values cannot be opened here
  }
  auto plain = compress::DecompressAttrValue(value);
  if (!plain) return std::nullopt;
  return Decoded{std::move(base), std::move(*plain), StageCompress};
}

otel::Attribute Transcode(const Processor* p, const std::string& key, const std::string& value,
                          const std::string& userID, Stage stage) {
  if (!p) return otel::StringAttribute(key, value);
  auto d = Decode(key, value);
  if (!d) return otel::StringAttribute(key, value);
  return Encode(p, d->Key, d->Value, userID, static_cast<Stage>(stage | d->Stage));
}

otel::Attribute AppendEncrypt(const Processor* p, const std::string& key, const std::string& bytes,
                              const std::string& userID) {
  if (p && p->encryptor) {
    auto sealed = p->encryptor->EncryptBytes(bytes, userID);
    if (sealed) return otel::StringAttribute(key + ".s", std::move(*sealed));
    log::Warnf("AppendEncrypt: encrypt failed for %q: %v", key, sealed.error());
    // Asked to be sealed, so never sent in the clear; the marker is plain text under the base key.
    return otel::StringAttribute(parseSuffixes(key).first, std::string(encrypt::SealFailedValue));
  }
  if (isCompressOnlyKey(key)) return otel::StringAttribute(key, rer_over::pkg::encrypt::StdEncode(bytes));
  return otel::StringAttribute(key, bytes);
}

base::Result<std::vector<otel::Attribute>> encodeBudgetedInputMessagesKey(const Processor* p, const std::string& key,
                                                                          const pcv::InputMessages& msgs,
                                                                          const std::string& userID, Stage stage) {
  if (!p) {
    auto json = pcv::Marshal(msgs);
    if (!json) return std::unexpected(json.error());
    return std::vector<otel::Attribute>{otel::StringAttribute(key, std::move(*json))};
  }
  internal::messagesBudgeter budgeter(msgs);
  auto fitter = [&](int64_t limit) -> Cut {
    auto [fitted, truncated] = budgeter.fit(limit);
    auto text = internal::encodeInputMessagesSelective(fitted, p->sanitizer.get(), p->exemptPiiToolWhitelist);
    if (text) return {std::move(*text), truncated};
    log::Warnf("encodeBudgetedInputMessagesKey(%s): selective sanitize failed: %v", key, text.error());
    auto plain = pcv::Marshal(fitted);
    return {plain ? std::move(*plain) : std::string(), truncated};
  };
  return withTruncatedTag(internal::fitAndEncodeString(p, key, userID, MaskSanitize(stage), fitter,
                                                       [&] { return budgeter.untruncatedJSON(); }));
}

base::Result<std::vector<otel::Attribute>> EncodeOutputMessages(const Processor* p, const pcv::OutputMessages& msgs,
                                                                const std::string& userID, Stage stage) {
  static const std::string key = "gen_ai.output.messages";
  if (msgs.empty()) return std::vector<otel::Attribute>{otel::StringAttribute(key, "[]")};
  if (!p) {
    auto json = pcv::Marshal(msgs);
    if (!json) return std::unexpected(json.error());
    return std::vector<otel::Attribute>{otel::StringAttribute(key, std::move(*json))};
  }
  internal::outputMessagesBudgeter budgeter(msgs);
  auto fitter = [&](int64_t limit) -> Cut {
    auto [fitted, truncated] = budgeter.fit(limit);
    auto text = internal::encodeOutputMessagesSelective(fitted, p->sanitizer.get(), p->exemptPiiToolWhitelist);
    if (text) return {std::move(*text), truncated};
    log::Warnf("EncodeOutputMessages: selective sanitize failed: %v", text.error());
    auto plain = pcv::Marshal(fitted);
    return {plain ? std::move(*plain) : std::string(), truncated};
  };
  return withTruncatedTag(internal::fitAndEncodeString(p, key, userID, MaskSanitize(stage), fitter,
                                                       [&] { return budgeter.untruncatedSelectiveJSON(); }));
}

base::Result<std::string> MarshalOutputMessagesForWire(const Processor* p, const pcv::OutputMessages& msgs) {
  if (msgs.empty()) return std::string();
  if (p) return internal::encodeOutputMessagesSelective(msgs, p->sanitizer.get(), p->exemptPiiToolWhitelist);
  return pcv::Marshal(msgs);
}

base::Result<std::vector<otel::Attribute>> EncodeInputMessages(const Processor* p, const pcv::InputMessages& msgs,
                                                               const std::string& userID, Stage stage,
                                                               const TrimContext* ctx) {
  if (ctx && MessageTrimEnabled(p) && ctx->Operation == "chat") {
    return encodeInputMessagesRegistry(p, msgs, userID, stage, *ctx);
  }
  if (msgs.empty()) return std::vector<otel::Attribute>{};
  auto attrs = encodeBudgetedInputMessagesKey(p, "gen_ai.input.messages", msgs, userID, stage);
  if (!attrs) return attrs;
  if (ctx && !ctx->TraceID.empty() && ctx->Operation == "chat") NoteTraceRegistryCarriersFromMessages(p, ctx->TraceID, msgs);
  if (!attrs->empty()) {
    log::FrameworkLogger()->Debugable([&] {
      return base::Sprintf("pipeline: encoded input messages (selective) key=%s → %s stage=%s wireLen=%d",
                           "gen_ai.input.messages", attrs->front().Key, String(stage), stringLen(attrs->front()));
    });
  }
  return attrs;
}

}  // namespace unified_tracing::sdk::pipeline
