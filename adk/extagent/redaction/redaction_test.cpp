#include "adk/extagent/redaction/redaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "testsupport/log_capture.h"

namespace adk::extagent::redaction {
namespace {

// maskSecret replaces every "secret" by "[X]" and counts its calls.
struct maskSecret : llm::Redactor {
  mutable std::atomic<int> calls{0};
  std::string Redact(const base::Context&, std::string_view t) const override {
    ++calls;
    std::string s(t);
    for (size_t at; (at = s.find("secret")) != std::string::npos;) s.replace(at, 6, "[X]");
    return s;
  }
};

// breaksJSON answers every text with one that is no JSON.
struct breaksJSON : llm::Redactor {
  std::string Redact(const base::Context&, std::string_view t) const override {
    return "masked: " + std::string(t);
  }
};

// recordingChannel keeps what it is sent.
class recordingChannel : public agents::Channel {
 public:
  base::Context Context() const override { return ctx_; }
  void Send(agents::Message msg) override {
    std::lock_guard l(mu_);
    sent_.push_back(std::move(msg));
  }
  std::vector<agents::Message> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  base::Context ctx_ = base::WithTextValue(base::Context::Background(), "run", std::string("r1"));

 private:
  mutable std::mutex mu_;
  std::vector<agents::Message> sent_;
};

class dynamicChannel : public recordingChannel, public agents::DynamicInputChannel {
 public:
  base::Context Context() const override { return recordingChannel::Context(); }
  void Send(agents::Message msg) override { recordingChannel::Send(std::move(msg)); }
  std::vector<std::string> DrainPendingInputs() override { return {"{\"a\":1}"}; }
  std::vector<std::string> DrainPendingInputsOrSeal() override { return {"{\"b\":2}"}; }
  // Answers for both of its channel sides.
  agents::DynamicInputChannel* DynamicInputs() override { return this; }
};

class sealingChannel final : public dynamicChannel, public agents::DynamicInputChannelSealer {
 public:
  void SealDynamicInputs() override { ++seals; }
  agents::DynamicInputChannelSealer* Sealer() override { return this; }
  int seals = 0;
};

std::shared_ptr<const v3::Event> startEv(v3::Value payload) {
  auto e = std::make_shared<v3::ComponentStart>();
  e->Type = "c_text";
  e->ID = "1";
  e->Payload = std::move(payload);
  return e;
}
std::shared_ptr<const v3::Event> deltaEv(v3::Value d) {
  auto e = std::make_shared<v3::ComponentContent>();
  e->Type = "c_text";
  e->ID = "1";
  e->Delta = std::move(d);
  return e;
}
std::shared_ptr<const v3::Event> endEv(v3::Value full) {
  auto e = std::make_shared<v3::ComponentEnd>();
  e->Type = "c_text";
  e->ID = "1";
  e->FullContent = std::move(full);
  return e;
}

const v3::Event* eventOf(const agents::Message& m) {
  const auto* ev = std::get_if<agents::UIEvent>(&m);
  return ev ? ev->get() : nullptr;
}

TEST(RedactEvent, UnchangedContentSendsTheVeryEvent) {
  maskSecret r;
  const base::Context ctx;
  for (const auto& ev : {deltaEv(std::string("plain words")), startEv(v3::RawJSON{R"({ "a" : "b" })"}),
                         endEv(v3::ReasoningEndPayload{.Content = "think"}), endEv(std::monostate{})}) {
    agents::Message out = RedactEvent(ctx, &r, agents::Message(ev));
    EXPECT_EQ(eventOf(out), ev.get());
  }
  // Raw JSON nothing was redacted in keeps its bytes, white space and all.
  auto raw = startEv(v3::RawJSON{R"({ "a" : "b" })"});
  auto kept = RedactEvent(ctx, &r, agents::Message(raw));
  EXPECT_EQ(std::get<v3::RawJSON>(static_cast<const v3::ComponentStart*>(eventOf(kept))->Payload).Bytes,
            R"({ "a" : "b" })");
}

TEST(RedactEvent, ChangedContentIsACopyAndTheEventGivenStays) {
  maskSecret r;
  struct redactCase {
    const char* name;
    std::shared_ptr<const v3::Event> given;
    v3::Value want;
  };
  const redactCase cases[] = {
      {"text delta", deltaEv(std::string("a secret")), std::string("a [X]")},
      {"record start payload masked inside its JSON",
       startEv(v3::ReasoningEndPayload{.Content = "my secret"}), v3::RawJSON{R"({"content":"my [X]"})"}},
      {"raw end content", endEv(v3::RawJSON{R"({"k": ["secret", 2]})"}), v3::RawJSON{R"({"k":["[X]",2]})"}},
      {"raw JSON text", endEv(v3::RawJSON{R"("secret")"}), v3::RawJSON{R"("[X]")"}},
  };
  for (const auto& c : cases) {
    const std::string before = c.given->MarshalJSON().value();
    agents::Message out = RedactEvent(base::Context(), &r, agents::Message(c.given));
    const v3::Event* got = eventOf(out);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_NE(got, c.given.get()) << c.name;
    EXPECT_EQ(got->EventType(), c.given->EventType()) << c.name;
    const v3::Value* member = nullptr;
    if (auto s = v3::As<v3::ComponentStart>(got)) member = &s->Payload;
    if (auto d = v3::As<v3::ComponentContent>(got)) member = &d->Delta;
    if (auto e = v3::As<v3::ComponentEnd>(got)) member = &e->FullContent;
    ASSERT_NE(member, nullptr) << c.name;
    EXPECT_EQ(*member, c.want) << c.name;
    EXPECT_EQ(c.given->MarshalJSON().value(), before) << c.name;  // the original holds what it held
  }
  // The copy keeps the event's other members.
  auto full = std::make_shared<v3::ComponentEnd>();
  full->Type = "c_tool_call";
  full->ID = "7";
  full->ParentID = "6";
  full->GroupID = "g";
  full->PreviousResponseID = "resp";
  full->FullContent = std::string("secret");
  auto out = RedactEvent(base::Context(), &r, agents::Message(std::shared_ptr<const v3::Event>(full)));
  EXPECT_EQ(
      eventOf(out)->MarshalJSON().value(),
      R"({"type":"c_tool_call","id":"7","parent_id":"6","group_id":"g","full_content":"[X]","previous_response_id":"resp"})");
}

TEST(RedactEvent, ARedactorThatBreaksTheJSONGivesPlainText) {
  breaksJSON r;
  auto ev = startEv(v3::RawJSON{R"({"a":1})"});
  auto out = RedactEvent(base::Context(), &r, agents::Message(ev));
  EXPECT_EQ(static_cast<const v3::ComponentStart*>(eventOf(out))->Payload,
            v3::Value(std::string(R"(masked: {"a":1})")));
  EXPECT_EQ(eventOf(out)->MarshalJSON().value(),
            R"({"type":"c_text","id":"1","parent_id":"","group_id":"","payload":"masked: {\"a\":1}"})");
}

TEST(RedactEvent, APayloadWithoutAJSONFormIsSentAsItIsWithOneWarning) {
  maskSecret r;
  auto ev = startEv(v3::RawJSON{"{secret"});
  agents::Message out;
  const std::string log =
      testsupport::CaptureLog([&] { out = RedactEvent(base::Context(), &r, agents::Message(ev)); });
  EXPECT_EQ(eventOf(out), ev.get());
  EXPECT_EQ(r.calls, 0);
  size_t lines = 0;
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find(R"("msg":"redaction: marshal component payload json.RawMessage")"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("level":"warning")"), std::string::npos) << log;
  EXPECT_NE(log.find("json: error calling MarshalJSON for type json.RawMessage"), std::string::npos) << log;
}

TEST(RedactEvent, OtherMessagesNeverReachTheRedactor) {
  maskSecret r;
  auto run = std::make_shared<v3::RunStart>();
  run->ID = "secret";
  auto turn = std::make_shared<v3::TurnStart>();
  turn->Payload = std::string("secret");
  auto stop = std::make_shared<v3::ForceStop>();
  stop->Reason = "secret";
  const std::vector<agents::Message> msgs = {agents::Message(std::shared_ptr<const v3::Event>(run)),
                                             agents::Message(std::shared_ptr<const v3::Event>(turn)),
                                             agents::Message(std::shared_ptr<const v3::Event>(stop)),
                                             agents::Message(agents::UIEvent()),
                                             agents::Message(base::New("a secret error"))};
  for (const auto& m : msgs) {
    agents::Message out = RedactEvent(base::Context(), &r, m);
    EXPECT_EQ(out.index(), m.index());
    if (auto ev = std::get_if<agents::UIEvent>(&m)) {
      EXPECT_EQ(std::get<agents::UIEvent>(out), *ev);
    }
    if (auto err = std::get_if<base::Error>(&m)) {
      EXPECT_EQ(std::get<base::Error>(out).Text(), err->Text());
    }
  }
  EXPECT_EQ(r.calls, 0);
}

TEST(WrapChannel, SendRedactsAndTheRestIsTheWrappedChannels) {
  auto r = std::make_shared<maskSecret>();
  EXPECT_EQ(WrapChannel(nullptr, r), nullptr);

  recordingChannel plain;
  auto w = WrapChannel(&plain, r);
  EXPECT_EQ(w->Context().TextValue("run"), plain.Context().TextValue("run"));
  w->Send(deltaEv(std::string("the secret")));
  ASSERT_EQ(plain.Sent().size(), 1u);
  EXPECT_EQ(static_cast<const v3::ComponentContent*>(eventOf(plain.Sent()[0]))->Delta,
            v3::Value(std::string("the [X]")));
  auto* drains = dynamic_cast<agents::DynamicInputChannel*>(w.get());
  ASSERT_NE(drains, nullptr);
  EXPECT_TRUE(drains->DrainPendingInputs().empty());
  EXPECT_TRUE(drains->DrainPendingInputsOrSeal().empty());
  EXPECT_EQ(dynamic_cast<agents::DynamicInputChannelSealer*>(w.get()), nullptr);

  dynamicChannel dyn;
  auto wd = WrapChannel(static_cast<recordingChannel*>(&dyn), r);
  auto* d = dynamic_cast<agents::DynamicInputChannel*>(wd.get());
  EXPECT_EQ(d->DrainPendingInputs(), std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(d->DrainPendingInputsOrSeal(), std::vector<std::string>{"{\"b\":2}"});
  EXPECT_EQ(dynamic_cast<agents::DynamicInputChannelSealer*>(wd.get()), nullptr);

  sealingChannel sealing;
  auto ws = WrapChannel(static_cast<recordingChannel*>(&sealing), r);
  auto* sealer = dynamic_cast<agents::DynamicInputChannelSealer*>(ws.get());
  ASSERT_NE(sealer, nullptr);
  sealer->SealDynamicInputs();
  EXPECT_EQ(sealing.seals, 1);
  EXPECT_EQ(dynamic_cast<agents::DynamicInputChannel*>(ws.get())->DrainPendingInputs(),
            std::vector<std::string>{"{\"a\":1}"});
  ws->Send(endEv(std::string("secret")));
  EXPECT_EQ(static_cast<const v3::ComponentEnd*>(eventOf(sealing.Sent().at(0)))->FullContent,
            v3::Value(std::string("[X]")));
}

TEST(Sanitizers, RedactorAsSanitizerAndChains) {
  struct upper : Sanitizer {
    std::string Sanitize(const base::Context&, std::string_view t) const override {
      std::string s(t);
      for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return s;
    }
  };
  // A redactor that also sanitizes is used as it is.
  struct both : llm::Redactor, Sanitizer {
    std::string Redact(const base::Context&, std::string_view t) const override {
      return "r:" + std::string(t);
    }
    std::string Sanitize(const base::Context&, std::string_view t) const override {
      return "s:" + std::string(t);
    }
  };
  // A plain redactor runs under the caller's context.
  struct seesContext : llm::Redactor {
    std::string Redact(const base::Context& ctx, std::string_view t) const override {
      return ctx.TextValue("run") ? "values!" : std::string(t) + "-redacted";
    }
  };
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(SanitizerOf(nullptr), nullptr);
  auto b = std::make_shared<both>();
  EXPECT_EQ(SanitizerOf(b)->Sanitize(bg, "x"), "s:x");
  EXPECT_EQ(SanitizerOf(b).get(), static_cast<const Sanitizer*>(b.get()));
  auto plain = SanitizerOf(std::make_shared<seesContext>());
  EXPECT_EQ(plain->Sanitize(bg, "x"), "x-redacted");
  EXPECT_EQ(plain->Sanitize(base::WithTextValue(bg, "run", std::string("r1")), "x"), "values!");

  SanitizerPtr up = std::make_shared<upper>();
  EXPECT_EQ(ChainSanitizers({}), nullptr);
  EXPECT_EQ(ChainSanitizers({nullptr, nullptr}), nullptr);
  EXPECT_EQ(ChainSanitizers({nullptr, up}), up);
  auto chain = ChainSanitizers({plain, nullptr, up});
  EXPECT_EQ(chain->Sanitize(bg, "ab"), "AB-REDACTED");
  EXPECT_EQ(ChainSanitizers({up, plain})->Sanitize(bg, "ab"), "AB-redacted");
}

TEST(Sanitizers, TheRedactorGoesInFrontOfTheCaptureSanitizer) {
  struct upper : llm::Redactor {
    std::string Redact(const base::Context&, std::string_view t) const override {
      std::string s(t);
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    }
  };
  struct suffix : Sanitizer {
    std::string Sanitize(const base::Context&, std::string_view t) const override {
      return std::string(t) + "!";
    }
  };
  const base::Context bg = base::Context::Background();
  auto base = std::make_shared<unifiedtracing::UnifiedTracingConfig>();
  EXPECT_EQ(WithRedactorSanitizer(base, std::make_shared<upper>()), base);  // no capture options
  EXPECT_EQ(WithRedactorSanitizer(nullptr, std::make_shared<upper>()), nullptr);
  base->Opts.Capture = std::make_shared<unifiedtracing::SpanCaptureOptions>();
  auto alone = WithRedactorSanitizer(base, std::make_shared<upper>());
  EXPECT_EQ(alone->Opts.Capture->Sanitizer->Sanitize(bg, "ab"), "AB");
  EXPECT_FALSE(base->Opts.Capture->Sanitizer);  // the host's record is unchanged
  base->Opts.Capture = std::make_shared<unifiedtracing::SpanCaptureOptions>(
      unifiedtracing::SpanCaptureOptions{.Sanitizer = std::make_shared<suffix>()});
  EXPECT_EQ(
      WithRedactorSanitizer(base, std::make_shared<upper>())->Opts.Capture->Sanitizer->Sanitize(bg, "ab"),
      "AB!");
}

}  // namespace
}  // namespace adk::extagent::redaction
