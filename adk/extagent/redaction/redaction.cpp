#include "adk/extagent/redaction/redaction.h"

#include "base/json.h"
#include "base/json_record.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::redaction {

namespace {

// payloadTypeName names a value's type in the warning about a value without a JSON form.
std::string_view payloadTypeName(const v3::Value& v) {
  if (std::holds_alternative<v3::RawJSON>(v)) return "json.RawMessage";
  if (std::holds_alternative<v3::ReasoningEndPayload>(v)) return "v3.ReasoningEndPayload";
  return "string";
}

// redactingChannel: Send redacts, everything else is the wrapped channel's.
class redactingChannel : public agents::DynamicInputChannel {
 public:
  redactingChannel(agents::Channel& inner, llm::RedactorPtr r) : inner_(inner), r_(std::move(r)) {}
  base::Context Context() const override { return inner_.Context(); }
  void Send(agents::Message msg) override {
    inner_.Send(RedactEvent(inner_.Context(), r_.get(), std::move(msg)));
  }
  std::vector<std::string> DrainPendingInputs() override {
    agents::DynamicInputChannel* d = inner_.DynamicInputs();
    return d ? d->DrainPendingInputs() : std::vector<std::string>{};
  }
  std::vector<std::string> DrainPendingInputsOrSeal() override {
    agents::DynamicInputChannel* d = inner_.DynamicInputs();
    return d ? d->DrainPendingInputsOrSeal() : std::vector<std::string>{};
  }

 private:
  agents::Channel& inner_;
  llm::RedactorPtr r_;
};

class sealingRedactingChannel final : public redactingChannel, public agents::DynamicInputChannelSealer {
 public:
  sealingRedactingChannel(agents::Channel& inner, agents::DynamicInputChannelSealer& sealer,
                          llm::RedactorPtr r)
      : redactingChannel(inner, std::move(r)), sealer_(sealer) {}
  void SealDynamicInputs() override { sealer_.SealDynamicInputs(); }
  agents::DynamicInputChannelSealer* Sealer() override { return this; }

 private:
  agents::DynamicInputChannelSealer& sealer_;
};

class redactorSanitizer final : public Sanitizer {
 public:
  explicit redactorSanitizer(llm::RedactorPtr r) : r_(std::move(r)) {}
  std::string Sanitize(const base::Context& ctx, std::string_view text) const override {
    return r_->Redact(ctx, text);
  }

 private:
  llm::RedactorPtr r_;
};

class sanitizerChain final : public Sanitizer {
 public:
  explicit sanitizerChain(std::vector<SanitizerPtr> chain) : chain_(std::move(chain)) {}
  std::string Sanitize(const base::Context& ctx, std::string_view text) const override {
    std::string out(text);
    for (const auto& s : chain_) out = s->Sanitize(ctx, out);
    return out;
  }

 private:
  std::vector<SanitizerPtr> chain_;
};

// redactMember gives a copy of ev with its member replaced when the redactor changed it, else null.
template <class E>
std::shared_ptr<const v3::Event> redactMember(const base::Context& ctx, const llm::Redactor& r, const E& ev,
                                              v3::Value E::*member) {
  internal::Redacted red = internal::redactValue(ctx, r, ev.*member);
  if (!red.Changed) return nullptr;
  auto copy = std::make_shared<E>(ev);
  (*copy).*member = std::move(red.Value);
  return copy;
}

}  // namespace

namespace internal {

Redacted redactValue(const base::Context& ctx, const llm::Redactor& r, const v3::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (const auto* text = std::get_if<std::string>(&v)) {
    std::string red = r.Redact(ctx, *text);
    if (red == *text) return {};
    return {std::move(red), true};
  }
  auto encoded = base::record::Marshal(v);
  if (!encoded) {
    rer_over::pkg::logs::WithContext(ctx)
        ->WithError(encoded.error())
        ->Warnf("redaction: marshal component payload %s", payloadTypeName(v));
    return {};
  }
  std::string red = r.Redact(ctx, *encoded);
  if (red == *encoded) return {};
  if (!base::json::Valid(red)) return {v3::RawJSON{std::move(red)}, true};
  return {std::move(red), true};
}

}  // namespace internal

std::unique_ptr<agents::Channel> WrapChannel(agents::Channel* ch, llm::RedactorPtr r) {
  if (!ch) return nullptr;
  if (auto* sealer = ch->Sealer())
    return std::make_unique<sealingRedactingChannel>(*ch, *sealer, std::move(r));
  return std::make_unique<redactingChannel>(*ch, std::move(r));
}

agents::Message RedactEvent(const base::Context& ctx, const llm::Redactor* r, agents::Message msg) {
  const auto* ev = std::get_if<agents::UIEvent>(&msg);
  if (!r || !ev || !*ev) return msg;
  const v3::Event* e = ev->get();
  std::shared_ptr<const v3::Event> redacted;
  if (const auto* s = v3::As<v3::ComponentStart>(e)) {
    redacted = redactMember(ctx, *r, *s, &v3::ComponentStart::Payload);
  } else if (const auto* c = v3::As<v3::ComponentContent>(e)) {
    redacted = redactMember(ctx, *r, *c, &v3::ComponentContent::Delta);
  } else if (const auto* end = v3::As<v3::ComponentEnd>(e)) {
    redacted = redactMember(ctx, *r, *end, &v3::ComponentEnd::FullContent);
  }
  if (!redacted) return msg;
  return agents::Message(std::move(redacted));
}

SanitizerPtr SanitizerOf(llm::RedactorPtr r) {
  if (!r) return nullptr;
  if (auto s = std::dynamic_pointer_cast<const Sanitizer>(r)) return s;
  return std::make_shared<redactorSanitizer>(std::move(r));
}

SanitizerPtr ChainSanitizers(std::vector<SanitizerPtr> sanitizers) {
  std::erase(sanitizers, nullptr);
  if (sanitizers.empty()) return nullptr;
  if (sanitizers.size() == 1) return sanitizers.front();
  return std::make_shared<sanitizerChain>(std::move(sanitizers));
}

std::shared_ptr<const unifiedtracing::UnifiedTracingConfig> WithRedactorSanitizer(
    std::shared_ptr<const unifiedtracing::UnifiedTracingConfig> cfg, llm::RedactorPtr redactor) {
  if (!cfg || !redactor || !cfg->Opts.Capture) return cfg;
  auto out = std::make_shared<unifiedtracing::UnifiedTracingConfig>(*cfg);
  auto capture = std::make_shared<unifiedtracing::SpanCaptureOptions>(*cfg->Opts.Capture);
  capture->Sanitizer = ChainSanitizers({SanitizerOf(std::move(redactor)), capture->Sanitizer});
  out->Opts.Capture = std::move(capture);
  return out;
}

}  // namespace adk::extagent::redaction
