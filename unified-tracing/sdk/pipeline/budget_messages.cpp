#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>

#include "base/json.h"
#include "base/json_member.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "unified-tracing/sdk/pipeline/budget.h"

namespace unified_tracing::sdk::pipeline::internal {

namespace pcv = ::unified_tracing::sdk::conventions;

namespace {

int64_t msgLen64(std::string_view s) { return static_cast<int64_t>(s.size()); }

int64_t listTotal(const std::vector<int64_t>& sizes) {
  const int64_t n = static_cast<int64_t>(sizes.size());
  return 2 + std::accumulate(sizes.begin(), sizes.end(), int64_t{0}) + (n > 1 ? n - 1 : 0);
}

int64_t quotedLen(std::string_view s) { return msgLen64(base::json::Quote(s)); }

// A text field of the message tree: the message, the part (-1: the message itself) and the key.
struct textFieldRef {
  size_t msgIndex = 0;
  int partIndex = -1;
  std::string field;
  int64_t length = 0;
};

const nlohmann::json* textAt(const nlohmann::json& msg, const textFieldRef& ref) {
  if (ref.partIndex < 0) return base::json::FindMember(msg, ref.field);
  const nlohmann::json* parts = base::json::FindMember(msg, "parts");
  if (!parts || !parts->is_array() || ref.partIndex >= static_cast<int>(parts->size())) return nullptr;
  return base::json::FindMember((*parts)[static_cast<size_t>(ref.partIndex)], ref.field);
}

std::vector<textFieldRef> collectTextFields(const std::vector<nlohmann::json>& tree) {
  std::vector<textFieldRef> out;
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const char* f : {"content", "reasoning"}) {
      const nlohmann::json* v = base::json::FindMember(tree[i], f);
      if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        out.push_back({i, -1, f, msgLen64(v->get_ref<const std::string&>())});
      }
    }
    const nlohmann::json* parts = base::json::FindMember(tree[i], "parts");
    if (!parts || !parts->is_array()) continue;
    for (size_t j = 0; j < parts->size(); ++j) {
      const auto& part = (*parts)[j];
      if (!part.is_object()) continue;
      const nlohmann::json* c = base::json::FindMember(part, "content");
      if (c && c->is_string() && !c->get_ref<const std::string&>().empty()) {
        out.push_back({i, static_cast<int>(j), "content", msgLen64(c->get_ref<const std::string&>())});
      }
    }
  }
  return out;
}

// marshaledFieldLen is the length of the field's current text as a JSON string; 0 once it is no
// longer a string.
int64_t marshaledFieldLen(const std::vector<nlohmann::json>& tree, const textFieldRef& ref) {
  const nlohmann::json* v = textAt(tree[ref.msgIndex], ref);
  if (!v || !v->is_string()) return 0;
  return quotedLen(v->get_ref<const std::string&>());
}

bool applyTextShrink(std::vector<nlohmann::json>& tree, const textFieldRef& ref, int64_t target) {
  target = std::max<int64_t>(target, 0);
  nlohmann::json& msg = tree[ref.msgIndex];
  nlohmann::json* v = nullptr;
  if (ref.partIndex < 0) {
    v = base::json::FindMember(msg, ref.field);
  } else if (nlohmann::json* parts = base::json::FindMember(msg, "parts")) {
    v = base::json::FindMember((*parts)[static_cast<size_t>(ref.partIndex)], ref.field);
  }
  if (!v || !v->is_string()) return false;
  const std::string& text = v->get_ref<const std::string&>();
  if (target >= msgLen64(text)) return false;
  std::string cut = truncateGenericBytes(text, target).Text;
  if (cut == text) return false;
  *v = std::move(cut);
  return true;
}

// resize re-measures the changed messages; the change of the list total, or none when one no
// longer encodes.
template <class Measure>
std::optional<int64_t> resize(std::vector<int64_t>& sizes, const std::vector<bool>& changed, Measure measure) {
  int64_t delta = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!changed[i]) continue;
    auto n = measure(i);
    if (!n) return std::nullopt;
    delta += *n - sizes[i];
    sizes[i] = *n;
  }
  return delta;
}

struct shrinkOutcome {
  int64_t delta = 0;
  bool changed = false;
  bool ok = true;
};

shrinkOutcome shrinkTextFields(std::vector<nlohmann::json>& tree, std::vector<int64_t>& sizes, int64_t excess) {
  const std::vector<textFieldRef> fields = collectTextFields(tree);
  std::vector<textSlot> slots;
  slots.reserve(fields.size());
  for (const auto& f : fields) {
    slots.push_back({f.length, [&tree, &f] { return marshaledFieldLen(tree, f); }});
  }
  const std::vector<int64_t> plan = shrinkPlan(slots, excess);
  std::vector<bool> changed(tree.size(), false);
  bool any = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (plan[i] < 0) continue;
    if (applyTextShrink(tree, fields[i], plan[i])) {
      changed[fields[i].msgIndex] = true;
      any = true;
    }
  }
  auto delta = resize(sizes, changed, [&](size_t i) -> std::optional<int64_t> {
    return msgLen64(base::json::Marshal(tree[i]));
  });
  if (!delta) return {0, any, false};
  return {*delta, any, true};
}

// The typed side: the cuttable parts are texts, reasonings and blobs.
std::string* typedContent(pcv::Part& p) {
  return std::visit(base::Overloaded{[](pcv::TextPart& t) -> std::string* { return &t.Content; },
                                     [](pcv::ReasoningPart& t) -> std::string* { return &t.Content; },
                                     [](pcv::BlobPart& t) -> std::string* { return &t.Content; },
                                     [](auto&) -> std::string* { return nullptr; }},
                    p);
}

struct typedTextFieldRef {
  size_t msgIndex = 0;
  size_t partIndex = 0;
};

std::optional<std::vector<int64_t>> measureTypedMessages(const pcv::InputMessages& msgs) {
  std::vector<int64_t> sizes;
  sizes.reserve(msgs.size());
  for (const auto& m : msgs) {
    auto enc = pcv::Marshal(m);
    if (!enc) return std::nullopt;
    sizes.push_back(msgLen64(*enc));
  }
  return sizes;
}

shrinkOutcome shrinkTypedTextFields(pcv::InputMessages& msgs, std::vector<int64_t>& sizes, int64_t excess) {
  std::vector<typedTextFieldRef> fields;
  std::vector<textSlot> slots;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (!msgs[i].Parts) continue;
    for (size_t j = 0; j < msgs[i].Parts->size(); ++j) {
      const std::string* c = typedContent((*msgs[i].Parts)[j]);
      if (!c || c->empty()) continue;
      fields.push_back({i, j});
      slots.push_back({msgLen64(*c), [c] { return quotedLen(*c); }});
    }
  }
  const std::vector<int64_t> plan = shrinkPlan(slots, excess);
  std::vector<bool> changed(msgs.size(), false);
  bool any = false;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (plan[k] < 0) continue;
    // The part is replaced by a new one of its kind, its other fields kept.
    std::string* c = typedContent((*msgs[fields[k].msgIndex].Parts)[fields[k].partIndex]);
    const int64_t target = std::max<int64_t>(plan[k], 0);
    if (target >= msgLen64(*c)) continue;
    std::string cut = truncateGenericBytes(*c, target).Text;
    if (cut == *c) continue;
    *c = std::move(cut);
    changed[fields[k].msgIndex] = true;
    any = true;
  }
  auto delta = resize(sizes, changed, [&](size_t i) -> std::optional<int64_t> {
    auto enc = pcv::Marshal(msgs[i]);
    if (!enc) return std::nullopt;
    return msgLen64(*enc);
  });
  if (!delta) return {0, any, false};
  return {*delta, any, true};
}

bool holdsGenericPart(const pcv::InputMessages& msgs) {
  for (const auto& m : msgs) {
    if (!m.Parts) continue;
    for (const auto& p : *m.Parts) {
      if (std::holds_alternative<pcv::GenericPart>(p)) return true;
    }
  }
  return false;
}

std::optional<std::string> encodeTree(const std::vector<nlohmann::json>& tree) {
  std::string out = "[";
  for (size_t i = 0; i < tree.size(); ++i) {
    if (i > 0) out += ',';
    base::json::AppendMarshal(out, tree[i]);
  }
  out += ']';
  return out;
}

// fitMeasured is the loop of both fitters: shrink texts while anything shrinks, else drop the
// oldest message, until the list fits or one message is left.
struct measuredFit {
  std::optional<std::string> text;  // the fitted list (tree fitter)
  bool truncated = false;
  bool ok = true;
};

measuredFit fitMeasuredMessages(std::vector<nlohmann::json>& tree, std::vector<int64_t>& sizes, int64_t limit) {
  int64_t total = listTotal(sizes);
  int64_t previous = -1;
  bool truncated = false;
  for (;;) {
    if (total <= limit) {
      auto enc = encodeTree(tree);
      if (!enc) return {std::nullopt, truncated, false};
      return {enc, truncated, true};
    }
    if (total != previous) {
      shrinkOutcome s = shrinkTextFields(tree, sizes, total - limit);
      if (!s.ok) return {std::nullopt, truncated, false};
      if (s.changed) {
        previous = total;
        total += s.delta;
        truncated = true;
        continue;
      }
    }
    if (tree.size() <= 1) {
      auto enc = encodeTree(tree);
      if (!enc) return {std::nullopt, truncated, false};
      if (tree.size() == 1) {
        if (auto sq = squeezeSingleMessage(base::json::Marshal(tree[0]), limit)) return {sq, true, true};
      }
      Cut c = truncateGenericBytes(*enc, limit);
      return {c.Text, truncated || c.Truncated, true};
    }
    total -= sizes[0] + 1;
    tree.erase(tree.begin());
    sizes.erase(sizes.begin());
    previous = -1;
    truncated = true;
  }
}

}  // namespace

std::vector<int64_t> shrinkPlan(const std::vector<textSlot>& slots, int64_t excess) {
  std::vector<int64_t> plan(slots.size(), -1);
  std::vector<size_t> cand;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].length > 8) cand.push_back(i);
  }
  if (cand.empty()) return plan;
  std::stable_sort(cand.begin(), cand.end(), [&](size_t a, size_t b) { return slots[a].length > slots[b].length; });
  if (cand.size() == 1) {
    plan[cand[0]] = rawTarget(slots[cand[0]], excess);
    return plan;
  }
  const int64_t first = slots[cand[0]].length;
  const int64_t second = slots[cand[1]].length;
  if (first > second) {
    plan[cand[0]] = std::max(first - excess, second);
    return plan;
  }
  int64_t sum = 0;
  for (size_t i : cand) sum += slots[i].length;
  for (size_t i : cand) {
    const int64_t l = slots[i].length;
    const int64_t target = sum - excess > 0 ? l * (sum - excess) / sum : 0;
    if (target < l) plan[i] = target;
  }
  return plan;
}

int64_t rawTarget(const textSlot& slot, int64_t excess) {
  const int64_t l = slot.length;
  if (excess <= l || !slot.marshaled) return l - excess;
  const int64_t m = slot.marshaled();
  if (m <= l) return l - excess;
  return l - (l * excess) / m;
}

std::optional<std::string> squeezeSingleMessage(const std::string& object, int64_t limit) {
  if (limit < 2) return std::nullopt;
  if (auto r = shrinkJSONObject(object, limit - 2); r && msgLen64(*r) + 2 <= limit) {
    std::string out = "[" + *r + "]";
    if (!base::json::Valid(out)) return out;
  }
  return std::string("[]");
}

struct messagesTreeFitterImpl {
  std::vector<nlohmann::json> tree;
  std::vector<int64_t> sizes;
};

messagesTreeFitter::~messagesTreeFitter() = default;

std::shared_ptr<messagesTreeFitter> messagesTreeFitter::New(const std::string& value) {
  auto doc = base::json::Parse(value);
  if (!doc || !doc->is_array() || doc->empty()) return nullptr;
  auto impl = std::make_unique<messagesTreeFitterImpl>();
  for (auto& m : *doc) {
    if (!m.is_object()) return nullptr;
    impl->sizes.push_back(msgLen64(base::json::Marshal(m)));
    impl->tree.push_back(std::move(m));
  }
  auto f = std::shared_ptr<messagesTreeFitter>(new messagesTreeFitter());
  f->impl_ = std::move(impl);
  return f;
}

std::optional<Cut> messagesTreeFitter::fit(int64_t limit) const {
  std::vector<nlohmann::json> tree = impl_->tree;  // a deep copy per fit
  std::vector<int64_t> sizes = impl_->sizes;
  measuredFit r = fitMeasuredMessages(tree, sizes, limit);
  if (!r.ok || !r.text) return std::nullopt;
  return Cut{std::move(*r.text), r.truncated};
}

Cut messagesTreeFitter::fitPlain(const std::string& value, int64_t limit) const {
  if (limit <= 0 || limit >= msgLen64(value)) return {value, false};
  if (auto c = fit(limit)) return *c;
  return truncateGenericBytes(value, limit);
}

Cut truncateMessagesJSON(const std::string& value, int64_t limit) {
  if (limit >= msgLen64(value)) return {value, false};
  if (auto f = messagesTreeFitter::New(value)) {
    if (auto c = f->fit(limit)) return *c;
  }
  return truncateGenericBytes(value, limit);
}

typedFit fitTypedMessages(const pcv::InputMessages& input, int64_t limit) {
  pcv::InputMessages msgs = input;  // the caller's records are never changed
  auto measured = measureTypedMessages(msgs);
  if (!measured) return {};
  std::vector<int64_t> sizes = std::move(*measured);
  int64_t total = listTotal(sizes);
  int64_t previous = -1;
  bool truncated = false;
  for (;;) {
    if (total <= limit) return {std::move(msgs), truncated, true, false};
    if (total != previous) {
      shrinkOutcome s = shrinkTypedTextFields(msgs, sizes, total - limit);
      if (!s.ok) return {};
      if (s.changed) {
        previous = total;
        total += s.delta;
        truncated = true;
        continue;
      }
    }
    if (msgs.size() <= 1) return {std::move(msgs), truncated, false, !holdsGenericPart(input)};
    total -= sizes[0] + 1;
    msgs.erase(msgs.begin());
    sizes.erase(sizes.begin());
    previous = -1;
    truncated = true;
  }
}

namespace {

std::optional<pcv::InputMessages> squeezeNewestMessage(const pcv::InputMessages& msgs, int64_t limit) {
  if (msgs.empty()) return std::nullopt;
  auto enc = pcv::Marshal(msgs.back());
  if (!enc) return std::nullopt;
  auto obj = base::json::Parse(*enc);
  if (!obj || !obj->is_object()) return std::nullopt;
  auto sq = squeezeSingleMessage(base::json::Marshal(*obj), limit);
  if (!sq) return std::nullopt;
  if (auto back = pcv::UnmarshalInputMessages(*sq)) return std::move(*back);
  return minimalTypedMessages(msgs, limit);
}

std::pair<pcv::InputMessages, bool> budgetInputMessagesJSON(const pcv::InputMessages& msgs, const std::string& enc,
                                                            int64_t limit) {
  Cut c = truncateMessagesJSON(enc, limit);
  auto back = pcv::UnmarshalInputMessages(c.Text);
  if (!back) return {minimalTypedMessages(msgs, limit), true};
  return {std::move(*back), c.Truncated};
}

}  // namespace

pcv::InputMessages minimalTypedMessages(const pcv::InputMessages& msgs, int64_t limit) {
  if (msgs.empty()) return {};
  const pcv::ChatMessage& last = msgs.back();
  const pcv::InputMessages candidates[] = {
      {{.Role = last.Role,
        .Parts = std::vector<pcv::Part>{pcv::TextPart{.Content = std::string(CutMarker)}},
        .Name = last.Name}},
      {{.Role = last.Role, .Parts = std::vector<pcv::Part>{}, .Name = last.Name}},
      {{.Role = last.Role, .Parts = std::vector<pcv::Part>{}}},
      {{.Role = last.Role}},
  };
  for (const auto& c : candidates) {
    if (auto enc = pcv::Marshal(c); enc && msgLen64(*enc) <= limit) return c;
  }
  return {};
}

const std::string* messagesBudgeter::encoded() {
  if (!encodedDone_) {
    encodedDone_ = true;
    if (auto e = pcv::Marshal(msgs_)) encoded_ = std::move(*e);
  }
  return encoded_ ? &*encoded_ : nullptr;
}

std::optional<std::string> messagesBudgeter::untruncatedJSON() {
  const std::string* e = encoded();
  if (!e) return std::nullopt;
  return *e;
}

std::pair<pcv::InputMessages, bool> messagesBudgeter::fit(int64_t limit) {
  if (limit <= 0 || msgs_.empty()) return {msgs_, false};
  const std::string* enc = encoded();
  if (!enc || limit >= msgLen64(*enc)) return {msgs_, false};
  typedFit t = fitTypedMessages(msgs_, limit);
  if (t.fits) return {std::move(t.msgs), t.truncated};
  if (t.squeezable) {
    if (auto sq = squeezeNewestMessage(t.msgs, limit)) return {std::move(*sq), true};
  }
  if (!treeDone_) {
    treeDone_ = true;
    tree_ = messagesTreeFitter::New(*enc);
  }
  if (!tree_) return budgetInputMessagesJSON(msgs_, *enc, limit);
  auto c = tree_->fit(limit);
  if (!c) return budgetInputMessagesJSON(msgs_, *enc, limit);
  if (auto back = pcv::UnmarshalInputMessages(c->Text)) return {std::move(*back), c->Truncated};
  return {minimalTypedMessages(msgs_, limit), true};
}

std::pair<pcv::OutputMessages, bool> outputMessagesBudgeter::fit(int64_t limit) {
  if (limit <= 0) return {msgs_, false};
  pcv::InputMessages in;
  in.reserve(msgs_.size());
  for (const auto& m : msgs_) in.push_back({.ID = m.ID, .Role = m.Role, .Parts = m.Parts, .Name = m.Name});
  messagesBudgeter b(in);
  auto [fitted, truncated] = b.fit(limit);
  pcv::OutputMessages out;
  out.reserve(fitted.size());
  for (size_t i = 0; i < fitted.size(); ++i) {
    auto& m = fitted[i];
    out.push_back({.ID = std::move(m.ID),
                   .Role = std::move(m.Role),
                   .Parts = std::move(m.Parts),
                   .Name = std::move(m.Name),
                   .FinishReason = i < msgs_.size() ? msgs_[i].FinishReason : "stop"});
  }
  return {std::move(out), truncated};
}

std::optional<std::string> outputMessagesBudgeter::untruncatedSelectiveJSON() const {
  auto e = pcv::Marshal(msgs_);
  if (!e) return std::nullopt;
  return std::move(*e);
}

}  // namespace unified_tracing::sdk::pipeline::internal
