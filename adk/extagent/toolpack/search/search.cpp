// The search frame: the call cap, the dispatch by search type, the batched web search with its
// merge and cap, the texts the model gets and the sources that decide the academic and macro
// branches' availability.
#include "adk/extagent/toolpack/search/search.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::search {

namespace {

struct sourceMeta {
  std::string_view Name;
  bool SupportsChinese;
  bool SupportsEnglish;
};
constexpr sourceMeta kAcademicSources[] = {{"arxiv", false, true}, {"metaso", true, true}};
constexpr sourceMeta kMacroSources[] = {{"world_bank", true, true}};

const sourceMeta* findSource(std::string_view name, bool macro) {
  if (macro) {
    for (const auto& s : kMacroSources)
      if (s.Name == name) return &s;
    return nullptr;
  }
  for (const auto& s : kAcademicSources)
    if (s.Name == name) return &s;
  return nullptr;
}

bool isRealtimeType(std::string_view type) {
  return type == "finance" || type == "news_center" || type == "news_province";
}

}  // namespace

namespace internal {

std::string capText(int64_t max) {
  return "搜索次数已达当前轮次上限（" + std::to_string(max) +
         " 次），请基于已有搜索结果进行整理和回答，或使用浏览器技能获取更多详情";
}

std::string mapTimeRange(std::string_view time) {
  if (time == "past_day") return "one_day";
  if (time == "past_week") return "one_week";
  if (time == "past_month") return "one_month";
  if (time == "past_year") return "one_year";
  return "";
}

std::string buildReminders(std::string_view type, std::string_view time) {
  const bool realtime = isRealtimeType(type);
  const bool pastDay = time == "past_day";
  if (!realtime && !pastDay) return "";
  return prompt::SearchSystemReminderResp(realtime, pastDay);
}

std::vector<desktop::Reference> capMergedWebSearchRefs(const std::vector<desktop::Reference>& hits) {
  // Groups by query index, in the order each group's first hit arrived.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<const desktop::Reference*>> groups;
  for (const auto& h : hits) {
    auto [it, fresh] = groups.try_emplace(h.QueryIndex);
    if (fresh) order.push_back(h.QueryIndex);
    it->second.push_back(&h);
  }
  std::set<std::string> seenURLs, seenSourceTypes;
  std::vector<desktop::Reference> out;
  for (int64_t index : order) {
    int accepted = 0;
    for (const auto* h : groups[index]) {
      if (accepted == 3) break;
      if (!h->SourceType.empty()) {
        if (!seenSourceTypes.insert(h->SourceType).second) continue;
        if (!h->Url.empty()) seenURLs.insert(h->Url);
      } else {
        if (h->Url.empty() || !seenURLs.insert(h->Url).second) continue;
      }
      out.push_back(*h);
      ++accepted;
    }
  }
  return out;
}

}  // namespace internal

// ---- host and configuration

desktop::AcademicMacroSearcher* SearchTool::hostAcademicMacro() const {
  if (Datasources) return Datasources.get();
  if (!CtxMgr) return nullptr;
  return CtxMgr->Capabilities().AcademicMacro;
}

std::shared_ptr<const configs::WebSearchConfig> SearchTool::config() const {
  if (WebSearchConfig) return WebSearchConfig();
  auto src = rer_over::configcenter::Default();
  return src ? src->GetWebsearchConfig() : nullptr;
}

bool SearchTool::hasAcademicSourceEnabled() const {
  if (auto s = hostAcademicMacro()) return s->HasAcademicSources();
  if (!CtxMgr) return false;
  auto cfg = config();
  if (!cfg) return false;
  for (const auto& ds : cfg->DataSources) {
    if (ds.Enabled && findSource(ds.Name, false) && (ds.Ratio > 0 || !ds.UserIDs.empty())) return true;
  }
  return false;
}

bool SearchTool::hasMacroSourceEnabled() const {
  if (auto s = hostAcademicMacro()) return s->HasMacroSources();
  if (!CtxMgr) return false;
  auto cfg = config();
  if (!cfg) return false;
  for (const auto& ds : cfg->DataSources) {
    if (ds.Enabled && findSource(ds.Name, true) && (ds.Ratio > 0 || !ds.UserIDs.empty())) return true;
  }
  return false;
}

std::vector<std::string> SearchTool::pickSources(const std::string& query, const std::string& userID,
                                                 bool macro) const {
  const bool chinese = internal::containsHan(query);
  // A query that is neither Chinese nor Latin counts as Latin.
  const bool latin = internal::containsLatin(query) || !chinese;
  std::vector<std::string> out;
  auto cfg = config();
  if (!cfg) return out;
  for (const auto& ds : cfg->DataSources) {
    const sourceMeta* meta = findSource(ds.Name, macro);
    if (!meta || !ds.IsAvailable(userID)) continue;
    if (chinese && !latin && !meta->SupportsChinese) continue;
    if (latin && !chinese && !meta->SupportsEnglish) continue;
    out.push_back(ds.Name);
  }
  return out;
}

std::string SearchTool::userID() const {
  if (!CtxMgr) return "";
  auto u = CtxMgr->CurrentUser();
  return u ? u->ID : "";
}

datasource::QueryDataSourceTool SearchTool::dataSourceClient(bool withHostCredential) const {
  return datasource::QueryDataSourceTool{
      .CtxMgr = withHostCredential ? CtxMgr : nullptr,
      .RequestOptions = RequestOptions,
      .HTTPClient = HTTPClient,
      .Clock = Clock,
      .Addresses = Addresses,
      .Limits = SourceLimits,
  };
}

std::shared_ptr<v3::Component> SearchTool::component(const base::Context& ctx, std::string type) const {
  std::string id = CtxMgr ? CtxMgr->ID() : runctx::NextID(ctx);
  if (id.empty()) id = base::NewV4();
  return std::make_shared<v3::Component>(std::move(id), cards::ParentOf(ctx, State), std::move(type));
}

// ---- the tool

namespace internal {

llm::ObjectProperty queriesProperty() {
  auto items = cards::Map();
  items["type"] = "string";
  return llm::ObjectProperty{.Type = "array", .Description = prompt::SearchQueriesArgDesc(), .Items = items};
}

cards::Schema openItems() {
  auto refID = cards::Map();
  refID["ref_id"] = cards::Prop("string", "要打开的 URL");
  return cards::Object(refID, {"ref_id"});
}

void addSearchFilters(llm::PropertyMap& props, bool academic, bool macro) {
  std::vector<std::string> types = {"finance", "law", "medical", "internet", "tax", "news_province",
                                    "news_center", "archive", "gov"};
  if (academic) types.push_back("academic");
  if (macro) types.push_back("macro");
  props.Set("type", llm::ObjectProperty{.Type = "string", .Description = prompt::SearchTypeArgDesc(), .Enum = types});
  props.Set("time", llm::ObjectProperty{.Type = "string",
                                        .Description = prompt::SearchTimeArgDesc(),
                                        .Enum = {"all", "past_day", "past_week", "past_month", "past_year"}});
  if (academic) {
    props.Set("academic_args", llm::ObjectProperty{.Type = "object", .Description = prompt::SearchAcademicArgsDesc()});
  }
  if (macro) {
    props.Set("macro_args", llm::ObjectProperty{.Type = "object", .Description = prompt::SearchMacroArgsDesc()});
  }
}

}  // namespace internal

llm::Function SearchTool::Signature() const {
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::WebBriefArgDesc()});
  props->Set("queries", internal::queriesProperty());
  internal::addSearchFilters(*props, hasAcademicSourceEnabled(), hasMacroSourceEnabled());
  llm::Function f;
  f.Name = "search";
  f.Description = prompt::SearchToolDesc();
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"brief", "queries"};
  return f;
}

agents::ToolOutput SearchTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto parsed = internal::parseSearchArguments(args);
  if (!parsed.Args) return cards::Text(std::move(parsed.Problem));
  const SearchToolArguments& a = *parsed.Args;
  const int64_t count = webSearchCount_.fetch_add(1) + 1;
  if (WebSearchMaxCount >= 1 && count > WebSearchMaxCount) return cards::Text(internal::capText(WebSearchMaxCount));
  const base::Context ctx = ch.Context();
  if (a.Type == "academic" || a.Type == "macro") {
    const bool macro = a.Type == "macro";
    auto comp = component(ctx, macro ? "c_macro_search" : "c_academic_search");
    ch.Send(comp->Start(cards::Payload(SearchStartPayload{.Brief = a.Brief, .Queries = a.Queries})));
    return cards::Text(macro ? macroSearch(ch, *comp, a) : academicSearch(ch, *comp, a));
  }
  return cards::Text(webSearch(ch, a));
}

std::string SearchTool::webSearch(agents::Channel& ch, const SearchToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto comp = component(ctx, "c_websearch");
  ch.Send(comp->Start(cards::Payload(args)));
  const auto hits = ParallelWebSearch(ctx, args);
  if (hits.empty()) {
    std::string text = prompt::SearchNoResultsResp();
    ch.Send(comp->End(cards::Payload(SearchEndPayload{.Err = text})));
    return text;
  }
  SearchEndPayload end;
  prompt::Value::List refs;
  for (const auto& h : hits) {
    desktop::Reference shown = h;
    shown.Summary.clear();  // the client shows titles, links and sources
    end.Hits.push_back(std::move(shown));
    refs.push_back(prompt::Value::Map{{"Title", h.Title},
                                      {"Url", h.Url},
                                      {"TimeDesc", h.TimeDesc},
                                      {"Summary", datasource::internal::TruncateRunes(h.Summary, 1000)},
                                      {"SiteName", h.SiteName},
                                      {"SourceType", h.SourceType}});
  }
  ch.Send(comp->End(cards::Payload(end)));
  std::string text = prompt::SearchSuccessResp(refs, webSearchCount_.load(), WebSearchMaxCount);
  if (auto reminder = internal::buildReminders(args.Type, args.Time); !reminder.empty()) text += "\n" + reminder;
  return text;
}

std::vector<desktop::Reference> SearchTool::ParallelWebSearch(const base::Context& ctx,
                                                              const SearchToolArguments& args) const {
  auto log = rer_over::pkg::logs::WithContext(ctx);
  log->Debugf("[search] queries: %v, type: %s, time: %s", args.Queries, args.Type, args.Time);
  const desktop::WebSearchReq req{.Queries = args.Queries,
                                  .TimeRange = internal::mapTimeRange(args.Time),
                                  .Strategy = "fanout",
                                  .SearchType = args.Type};
  base::Result<std::vector<desktop::Reference>> got;
  if (Searcher) {
    got = Searcher->WebSearch(ctx, req);
  } else if (CtxMgr) {
    got = CtxMgr->WebSearch(ctx, req);
  } else {
    return {};
  }
  if (!got) {
    log->Warnf("[search] batch search failed: %v", got.error());
    return {};
  }
  return internal::capMergedWebSearchRefs(*got);
}

}  // namespace adk::extagent::toolpack::search
