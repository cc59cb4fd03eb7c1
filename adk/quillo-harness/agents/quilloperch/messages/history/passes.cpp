#include "adk/quillo-harness/agents/quilloperch/messages/history/passes.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/fmt.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

struct exchangeSlot {
  size_t itemIndex = 0;
  size_t exchangeIndex = 0;
  friend bool operator==(const exchangeSlot&, const exchangeSlot&) = default;
};

struct exchangeCandidate {
  exchangeSlot slot;
  int64_t count = 0;
  bool settled = false;
};

using exchangeSelection = std::unordered_map<std::string, exchangeCandidate>;

exchangeSelection selectToolExchanges(const HistoryIR& ir) {
  exchangeSelection sel;
  for (size_t i = 0; i < ir.Items.size(); ++i) {
    const auto* step = ir.Items[i].AsAssistant();
    if (!step) continue;
    for (size_t j = 0; j < step->Tools.size(); ++j) {
      const ToolExchange& ex = step->Tools[j];
      if (ex.Call.ID.empty() || ex.Call.Name.empty()) continue;
      const bool hasOutcome = ex.Outcome.State != ToolOutcomeNone;
      auto [it, fresh] = sel.try_emplace(ex.Call.ID);
      exchangeCandidate& c = it->second;
      if (fresh) {
        c.slot = {i, j};
        c.settled = hasOutcome;
      } else if (!c.settled && hasOutcome) {
        c.slot = {i, j};
        c.settled = true;
      }
      ++c.count;
    }
  }
  return sel;
}

bool isImagePart(const ContentPart& p) {
  return p.Kind == ContentPartImage || p.Kind == ContentPartImageRef || p.Kind == ContentPartImageDetail;
}

}  // namespace

void SanitizeToolExchanges(HistoryIR& ir) {
  const exchangeSelection sel = selectToolExchanges(ir);
  size_t write = 0;
  for (size_t i = 0; i < ir.Items.size(); ++i) {
    HistoryItem& item = ir.Items[i];
    if (auto* step = item.AsAssistant()) {
      std::vector<ToolExchange> kept;
      std::vector<Diagnostic> dropped;
      for (size_t j = 0; j < step->Tools.size(); ++j) {
        const ToolExchange& ex = step->Tools[j];
        if (ex.Call.ID.empty() || ex.Call.Name.empty()) {
          dropped.push_back({.Code = std::string(DiagnosticInvalidToolCallStart),
                             .Severity = DiagnosticWarning,
                             .Source = ex.Source,
                             .Message = base::Sprintf("dropped tool call exchange with empty ID or Name (id=%q name=%q)",
                                                      ex.Call.ID, ex.Call.Name)});
          continue;
        }
        const exchangeCandidate& c = sel.at(ex.Call.ID);
        if (c.count >= 2 && !(c.slot == exchangeSlot{i, j})) {
          dropped.push_back({.Code = std::string(DiagnosticDuplicateToolCall),
                             .Severity = DiagnosticWarning,
                             .Source = ex.Source,
                             .Message = base::Sprintf("ignored duplicate tool call exchange with ID %q", ex.Call.ID)});
          continue;
        }
        kept.push_back(ex);
      }
      if (!dropped.empty()) {
        for (auto& d : dropped) ir.Diagnostics.push_back(std::move(d));
        AssistantStep copy{.Content = step->Content,
                           .Reasoning = step->Reasoning,
                           .EncryptedReasoning = step->EncryptedReasoning,
                           .Tools = std::move(kept)};
        if (copy.Tools.empty() && copy.Content.IsBlank()) continue;  // the item goes
        item = AssistantHistoryItem(std::move(copy));
      }
    }
    if (write != i) ir.Items[write] = std::move(ir.Items[i]);
    ++write;
  }
  ir.Items.resize(write);
}

std::optional<ContextSnipIntent> ApplyCacheExpireSnip(HistoryIR& ir, const std::optional<CacheExpireSnip>& cfg,
                                                      base::Time now,
                                                      const std::function<void(ToolExchange*)>& compact) {
  if (!cfg || cfg->GapMinutes <= 0 || cfg->KeepRecent < 0) return std::nullopt;
  std::vector<LocatedExchange> eligible;
  for (const auto& l : LocateExchanges(ir))
    if (l.Exchange->Outcome.State != ToolOutcomeNone) eligible.push_back(l);
  if (eligible.empty()) return std::nullopt;
  std::optional<size_t> marker;
  for (size_t k = ir.Items.size(); k-- > 0;) {
    const auto* c = ir.Items[k].AsControl();
    if (c && c->Kind == ControlContextSnip) {
      marker = k;
      break;
    }
  }
  const int64_t total = int64_t(eligible.size());
  int64_t n = 0;
  bool persist = false;
  if (marker) {
    int64_t before = 0;
    for (const auto& l : eligible)
      if (l.ItemIndex < *marker) ++before;
    n = before - cfg->KeepRecent;
  } else if (cfg->LastUpdateUnix > 0 && std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - cfg->LastUpdateUnix > cfg->GapMinutes * 60) {
    n = total - cfg->KeepRecent;
    persist = n > 0;
  }
  n = std::clamp<int64_t>(n, 0, total);
  if (n == 0) return std::nullopt;
  for (int64_t k = 0; k < n; ++k) compact(eligible[size_t(k)].Exchange);
  ContextSnipIntent out{.Payload = {}, .Snipped = n, .Eligible = total, .Persist = persist};
  if (persist) {
    out.Payload.GapMinutes = cfg->GapMinutes;
    out.Payload.LastUpdateUnix = cfg->LastUpdateUnix;
    out.Payload.KeepRecent = cfg->KeepRecent;
  }
  return out;
}

void AdaptUnsupportedMultimodal(HistoryIR& ir, bool supportsImages, std::string_view placeholder) {
  if (supportsImages) return;
  for (const auto& l : LocateExchanges(ir)) {
    auto& parts = l.Exchange->Outcome.Content.Parts;
    bool hasImage = false;
    for (const auto& p : parts) hasImage = hasImage || isImagePart(p);
    if (!hasImage) continue;
    std::vector<ContentPart> out;
    bool placed = false;
    for (auto& p : parts) {
      if (!isImagePart(p)) {
        out.push_back(std::move(p));
      } else if (!placed) {
        out.push_back({.Kind = ContentPartText, .Text = std::string(placeholder), .Key = {}});
        placed = true;
      }
    }
    parts = std::move(out);
  }
}

void CompleteMissingToolOutcomes(HistoryIR& ir, std::string_view text) {
  for (const auto& l : LocateExchanges(ir)) l.Exchange->CompleteMissing(OneTextContent(std::string(text)));
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
