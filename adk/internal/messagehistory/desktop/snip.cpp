#include <unordered_map>

#include "adk/internal/messagehistory/desktop/desktop.h"
#include "adk/internal/messagehistory/toolresponse/toolresponse.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory::desktop {

namespace {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace tr = toolresponse;
namespace logs = rer_over::pkg::logs;

const v3::ComponentEnd* snipEndOf(const adk::extagent::common::EventList::value_type& ev) {
  auto e = v3::As<v3::ComponentEnd>(ev.get());
  return e && v3::ComponentKindOf(e->Type) == v3::ComponentKind::ContextSnip ? e : nullptr;
}

class cacheExpireSnipReducer final : public MessageReducer {
 public:
  explicit cacheExpireSnipReducer(std::optional<CacheExpireSnipConfig> cfg) : cfg_(std::move(cfg)) {
    std::vector<const tr::ToolResponseReducer*> reducers = {
        &tr::FileToolReducer(),       &tr::ViewImageReducer(),  &tr::GenerateImageReducer(),
        &tr::SearchReducer(),         &tr::ExecuteJupyterReducer(), &tr::PipInstallReducer(),
        &tr::TimerTaskReducer(),      &tr::BashReducer()};
    if (cfg_ && cfg_->PreserveSpeechToTextFileReminder) reducers.push_back(&tr::SpeechToTextReducer());
    for (const auto* r : reducers) {
      for (const auto& name : r->ToolNames()) toolReducerMap_[name] = r;
    }
  }

  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   agents::Channel* ch) override {
    int64_t n = calcSnipCount(ctx, messages, ch);
    if (n <= 0) return messages;
    std::unordered_map<std::string, std::string> names;
    for (const auto& m : messages) {
      for (const auto& c : m.ToolCalls) names[c.ID] = c.Function.Name;
    }
    std::vector<size_t> results;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].Role == llm::Role::Tool) results.push_back(i);
    }
    n = std::min<int64_t>(n, static_cast<int64_t>(results.size()));
    if (n <= 0) return messages;
    for (int64_t k = 0; k < n; ++k) {
      llm::Message& m = messages[results[static_cast<size_t>(k)]];
      auto name = names.find(m.ToolCallID);
      const tr::ToolResponseReducer* r = &tr::DefaultReducer();
      if (name != names.end()) {
        if (auto it = toolReducerMap_.find(name->second); it != toolReducerMap_.end()) r = it->second;
      }
      if (auto reduced = r->ReduceHistory({}, m)) m = std::move(*reduced);
    }
    logs::WithContext(ctx)->Infof("[cache_expire_snip] snipped %d/%d tool_responses", n, results.size());
    return messages;
  }

 private:
  int64_t calcSnipCount(const base::Context& ctx, const std::vector<llm::Message>& messages, agents::Channel* ch) {
    if (!cfg_ || !cfg_->CacheExpire) return 0;
    const CacheExpireSettings& s = *cfg_->CacheExpire;
    if (s.GapMinutes <= 0 || s.KeepRecent < 0) return 0;
    int64_t total = 0;
    for (const auto& m : messages) total += m.Role == llm::Role::Tool;
    const base::Clock& clock = cfg_->Clock ? *cfg_->Clock : base::RealClock();
    const int64_t elapsed = base::UnixMilli(clock.Now()) / 1000 - s.LastUpdateUnix;
    const bool expired = s.LastUpdateUnix > 0 && elapsed > s.GapMinutes * 60;
    if (expired && !snipDone_) {
      snipDone_ = true;
      emitSnipEvent(ch);
      logs::WithContext(ctx)->Infof(
          "[cache_expire_snip] session expired, last_update=%d, gap=%dm, elapsed=%ds, total_tools=%d",
          s.LastUpdateUnix, s.GapMinutes, elapsed, total);
      return std::max<int64_t>(total - s.KeepRecent, 0);
    }
    bool stored = false;
    for (const auto& ev : cfg_->HistoryEvents) stored = stored || snipEndOf(ev);
    if (!stored) return 0;
    const int64_t before = CountToolsBeforeSnipEvent(cfg_->HistoryEvents);
    if (before < 1) return 0;
    logs::WithContext(ctx)->Infof("[cache_expire_snip] replaying snip event, snip_before=%d, keep_recent=%d, total_tools=%d",
                                  before, s.KeepRecent, total);
    return std::max<int64_t>(std::min(total, before) - s.KeepRecent, 0);
  }

  void emitSnipEvent(agents::Channel* ch) {
    if (!ch || !cfg_ || !cfg_->Identifier) return;
    const CacheExpireSettings& s = *cfg_->CacheExpire;
    v3::Component c(cfg_->Identifier->ID(), cfg_->ParentID, std::string(ContextSnipComponentType));
    ContextSnipEndPayload p{.GapMinutes = s.GapMinutes, .LastUpdateUnix = s.LastUpdateUnix, .KeepRecent = s.KeepRecent};
    ch->Send(c.Start(v3::Value()));
    ch->Send(c.End(v3::RawJSON{base::record::Marshal(p).value_or("{}")}));
  }

  std::optional<CacheExpireSnipConfig> cfg_;
  bool snipDone_ = false;
  std::unordered_map<std::string, const tr::ToolResponseReducer*> toolReducerMap_;
};

}  // namespace

std::shared_ptr<MessageReducer> NewCacheExpireSnipReducer(std::optional<CacheExpireSnipConfig> cfg) {
  return std::make_shared<cacheExpireSnipReducer>(std::move(cfg));
}

int64_t CountToolsBeforeSnipEvent(const adk::extagent::common::EventList& events) {
  size_t last = events.size();
  for (size_t i = events.size(); i-- > 0;) {
    if (snipEndOf(events[i])) {
      last = i;
      break;
    }
  }
  if (last == events.size()) return 0;
  int64_t n = 0;
  for (size_t i = 0; i < last; ++i) {
    auto e = v3::As<v3::ComponentEnd>(events[i].get());
    if (e && v3::ComponentKindOf(e->Type) == v3::ComponentKind::ToolCall) ++n;
  }
  return n;
}

}  // namespace adk::internal::messagehistory::desktop
