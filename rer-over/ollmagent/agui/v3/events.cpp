#include "rer-over/ollmagent/agui/v3/events.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <typeinfo>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace rer_over::ollmagent::agui::v3 {

namespace internal {

base::Error EncodeValue(base::json::Writer& w, const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    w.Null();
  } else if (const auto* text = std::get_if<std::string>(&v)) {
    w.String(*text);
  } else if (const auto* p = std::get_if<ReasoningEndPayload>(&v)) {
    base::Error err;
    base::record::internal::EncodeValue(w, *p, 0, err);
    return err;
  } else {
    const auto& raw = std::get<RawJSON>(v).Bytes;
    if (raw.empty()) {
      w.Null();
      return {};
    }
    std::string compact;
    if (base::Error err = base::json::AppendCompact(compact, raw))
      return base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", err);
    w.RawValue(compact);
  }
  return {};
}

base::Error DecodeValue(std::string_view raw, Value& v) {
  raw = base::TrimSpace(raw);
  const std::string_view kind = base::json::KindName(raw);
  if (kind == "null") return {};
  if (kind == "string") {
    auto text = base::json::Unquote(raw);
    if (!text) return text.error();
    v = std::move(*text);
    return {};
  }
  // Kept as sent, without white space; escaped as the peers' encoder escapes when written.
  std::string compact;
  if (base::Error err = base::json::AppendCompact(compact, raw, false)) return err;
  v = RawJSON{std::move(compact)};
  return {};
}

}  // namespace internal

namespace {

template <class T>
base::Result<std::string> marshal(const T& ev) {
  return base::record::Marshal(ev);
}

using decoded = base::Result<std::shared_ptr<const Event>>;

// recentTexts are the ids the thread decoded last, the one named last first: the events of a turn,
// read one after the other, name the same group, parent and component ids, and each decoded id
// equal to one of these holds that one's bytes instead of its own. An id named again moves to the
// front, so that one every turn names (the session's first turn, parent of each turn's answer)
// stays shared however many ids the turns between name once.
class recentTexts {
 public:
  void Share(EventText& text) {
    if (text.empty()) return;
    for (size_t i = 0; i < texts_.size(); ++i) {
      const EventText& seen = texts_[i];
      if (seen.size() == text.size() && seen == text) {
        text.ShareFrom(seen);
        std::rotate(texts_.begin(), texts_.begin() + std::ptrdiff_t(i),
                    texts_.begin() + std::ptrdiff_t(i) + 1);
        return;
      }
    }
    std::rotate(texts_.begin(), texts_.end() - 1, texts_.end());
    texts_.front() = text;
  }

 private:
  std::array<EventText, 8> texts_;
};

// recent is the thread's one list, which every record type's decoding shares.
recentTexts& recent() {
  thread_local recentTexts texts;
  return texts;
}

// sharesRunIDs: the record names a run and its group by shared ids (the group's is the one its
// components name).
template <class T>
concept sharesRunIDs = requires {
  requires std::same_as<decltype(T::ID), EventText>;
  requires std::same_as<decltype(T::GroupID), EventText>;
};

// hasComponentType: the record is one of a component's events.
template <class T>
concept hasComponentType = requires {
  requires std::same_as<decltype(T::Type), EventComponentType>;
};

// sharesIDs: the record names a turn or component by shared ids.
template <class T>
concept sharesIDs = requires {
  requires std::same_as<decltype(T::ID), EventText>;
  requires std::same_as<decltype(T::ParentID), EventText>;
  requires std::same_as<decltype(T::GroupID), EventText>;
};

template <class T>
decoded decodeAs(std::string_view eventType, std::string_view data) {
  auto ev = std::make_shared<T>();
  if (base::Error err = base::record::Unmarshal(data, *ev))
    return std::unexpected(base::Errorf("unmarshal event %s: %w", eventType, err));
  if constexpr (sharesIDs<T>) {
    recentTexts& seen = recent();
    seen.Share(ev->GroupID);
    seen.Share(ev->ParentID);
    seen.Share(ev->ID);
  } else if constexpr (sharesRunIDs<T>) {
    recentTexts& seen = recent();
    seen.Share(ev->GroupID);
    seen.Share(ev->ID);
  }
  if constexpr (hasComponentType<T>) ShareComponentType(ev->Type);
  return std::shared_ptr<const Event>(std::move(ev));
}

}  // namespace

void ShareComponentType(EventComponentType& t) {
  // Made once and never freed: events of any thread and of static lifetime hold them, and copy
  // them without counting owners.
  static const auto* known = [] {
    auto* texts = new std::array<std::string, std::size(internal::kComponentKinds)>();
    for (size_t i = 0; i < texts->size(); ++i) (*texts)[i] = std::string(internal::kComponentKinds[i].Text);
    return texts;
  }();
  for (const std::string& text : *known) {
    if (text == std::string_view(t)) {
      t = EventText::Static(&text);
      return;
    }
  }
}

base::Result<std::string> UserInputText::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> TraceInit::MarshalJSON() const { return marshal(*this); }
std::string TraceInit::TraceLink() const {
  if (TraceID.empty() || SpanID.empty()) return "";
  return base::Sprintf("00-%s-%s-01", TraceID, SpanID);
}
base::Result<std::string> RunStart::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> RunEnd::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> ForceStop::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> TurnStart::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> TurnEnd::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> ComponentStart::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> ComponentContent::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> ComponentEnd::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> SteerAccepted::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> SteerConsumed::MarshalJSON() const { return marshal(*this); }
base::Result<std::string> SteerFailed::MarshalJSON() const { return marshal(*this); }

base::Result<std::string> UserInput::MarshalJSON() const {
  if (base::Error err = base::json::Valid(JSON)) {
    return std::unexpected(base::Errorf("json: error calling MarshalJSON for type v3.UserInput: %w", err));
  }
  return JSON;
}

std::shared_ptr<const Event> Component::Start(Value payload) {
  payload_ = std::move(payload);
  auto ev = std::make_shared<ComponentStart>();
  ev->Type = typ_;
  ev->ID = id_;
  ev->ParentID = pid_;
  ev->Payload = payload_;
  ev->PreviousResponseID = previousResponseID_;
  return ev;
}

std::shared_ptr<const Event> Component::Content(Value delta) const {
  auto ev = std::make_shared<ComponentContent>();
  ev->Type = typ_;
  ev->ID = id_;
  ev->ParentID = pid_;
  ev->Delta = std::move(delta);
  return ev;
}

std::shared_ptr<const Event> Component::End(Value fullContent) {
  fullContent_ = std::move(fullContent);
  auto ev = std::make_shared<ComponentEnd>();
  ev->Type = typ_;
  ev->ID = id_;
  ev->ParentID = pid_;
  ev->FullContent = fullContent_;
  ev->PreviousResponseID = previousResponseID_;
  ev->FinishReason = finishReason_;
  return ev;
}

std::optional<ReasoningEndPayload> ParseReasoningEndBytes(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty() || base::json::Valid(raw)) return std::nullopt;
  if (base::json::KindName(raw) == "string") {
    auto text = base::json::Unquote(raw);
    if (!text) return std::nullopt;
    return ReasoningEndPayload{.Content = std::move(*text)};
  }
  // Decoded as the record: null leaves it empty, a value of another kind, or a known key holding
  // no text, makes it unreadable.
  auto out = base::record::Decode<ReasoningEndPayload>(raw);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<ReasoningEndPayload> ParseReasoningEndPayload(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* p = std::get_if<ReasoningEndPayload>(&v)) return *p;
  if (const auto* text = std::get_if<std::string>(&v)) return ReasoningEndPayload{.Content = *text};
  return ParseReasoningEndBytes(std::get<RawJSON>(v).Bytes);
}

ComponentEnd FoldReasoningEndForClient(const ComponentEnd& end) {
  ComponentEnd out = end;
  if (ComponentKindOf(out.Type) != ComponentKind::Reasoning) return out;
  auto parsed = ParseReasoningEndPayload(end.FullContent);
  out.FullContent = parsed ? std::string(parsed->Content.str()) : std::string();
  return out;
}

bool IsSteerEvent(std::string_view eventType) {
  return eventType == "steer.accepted" || eventType == "steer.consumed" || eventType == "steer.failed";
}

namespace {
template <class T>
bool sameAs(const Event& a, const Event& b) {
  return static_cast<const T&>(a) == static_cast<const T&>(b);
}
}  // namespace

bool SameEvent(const Event& a, const Event& b) {
  // A record made from another (a notification's steer event) may add members of its own.
  if (typeid(a) != typeid(b) || a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case EventKind::Other:
      return false;
    case EventKind::UserInput:
      return sameAs<UserInput>(a, b);
    case EventKind::SteerAccepted:
      return sameAs<SteerAccepted>(a, b);
    case EventKind::SteerConsumed:
      return sameAs<SteerConsumed>(a, b);
    case EventKind::SteerFailed:
      return sameAs<SteerFailed>(a, b);
    case EventKind::UserInputText:
      return sameAs<UserInputText>(a, b);
    case EventKind::RunStart:
      return sameAs<RunStart>(a, b);
    case EventKind::RunEnd:
      return sameAs<RunEnd>(a, b);
    case EventKind::ForceStop:
      return sameAs<ForceStop>(a, b);
    case EventKind::TurnStart:
      return sameAs<TurnStart>(a, b);
    case EventKind::TurnEnd:
      return sameAs<TurnEnd>(a, b);
    case EventKind::ComponentStart:
      return sameAs<ComponentStart>(a, b);
    case EventKind::ComponentContent:
      return sameAs<ComponentContent>(a, b);
    case EventKind::ComponentEnd:
      return sameAs<ComponentEnd>(a, b);
    case EventKind::TraceInit:
      return sameAs<TraceInit>(a, b);
  }
  return false;
}

decoded DecodeEvent(std::string_view eventType, std::string_view data) {
  if (eventType == "user.input") {
    if (auto err = base::json::Valid(data)) return std::unexpected(err);
    return std::shared_ptr<const Event>(std::make_shared<UserInput>(std::string(base::TrimSpace(data))));
  }
  using decoder = decoded (*)(std::string_view, std::string_view);
  static constexpr std::pair<std::string_view, decoder> kDecoders[] = {
      {"run.start", decodeAs<RunStart>},
      {"run.end", decodeAs<RunEnd>},
      {"turn.start", decodeAs<TurnStart>},
      {"turn.end", decodeAs<TurnEnd>},
      {"force.stop", decodeAs<ForceStop>},
      {"trace.init", decodeAs<TraceInit>},
      {"component.start", decodeAs<ComponentStart>},
      {"component.content", decodeAs<ComponentContent>},
      {"component.end", decodeAs<ComponentEnd>},
      {"steer.accepted", decodeAs<SteerAccepted>},
      {"steer.consumed", decodeAs<SteerConsumed>},
      {"steer.failed", decodeAs<SteerFailed>},
  };
  for (const auto& [type, decode] : kDecoders) {
    if (type == eventType) return decode(eventType, data);
  }
  return std::unexpected(base::New(base::Sprintf("unknown event type: %s", eventType)));
}

}  // namespace rer_over::ollmagent::agui::v3
