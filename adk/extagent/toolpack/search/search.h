// The web tools: `web`, the model's one tool for the public internet, and the two inner tools it
// hands each call to, `search` (with its academic and macro-economic branches) and `url_fetch`.
// A search repairs the model's arguments, counts against the run's cap, asks the host for up to
// three queries in one batched request and keeps at most three hits a query with no repeated page;
// academic and macro searches ask the host's searcher or, without one, the configured data
// sources, and fall back to the web. Every accepted call is one component; every failure is text.
//
//   auto web = std::make_shared<search::WebTool>();
//   web->CtxMgr = execCtx;  web->State = &state;  web->WebSearchMaxCount = 20;
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/agentmetrics/agentmetrics.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/search/datasource/datasource.h"
#include "adk/runtime/desktop/host.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/configcenter/configs/websearch.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::toolpack::search {

namespace agents = ::rer_over::ollmagent::agents;
namespace llm = ::rer_over::ollmagent::llm;
namespace v3 = ::rer_over::ollmagent::agui::v3;
namespace desktop = ::adk::runtime::desktop;
namespace configs = ::rer_over::configcenter::configs;

constexpr std::string_view JSONRecordPackage(const void*) { return "search"; }

// The model's academic and macro arguments are the host's records.
using AcademicArgs = desktop::AcademicSearchArgs;
using MacroArgs = desktop::MacroSearchArgs;

struct SearchToolArguments {
  std::string Brief;
  std::string Type;
  std::vector<std::string> Queries;
  std::string Time;
  std::optional<search::AcademicArgs> AcademicArgs;
  std::optional<search::MacroArgs> MacroArgs;

  static constexpr std::string_view kRecordName = "SearchToolArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("brief", s.Brief);
    v("type", s.Type, OmitEmpty);
    v("queries", s.Queries);
    v("time", s.Time, OmitEmpty);
    v("academic_args", s.AcademicArgs, OmitEmpty);
    v("macro_args", s.MacroArgs, OmitEmpty);
  }
};

// ---- component payloads

// SearchStartPayload starts a "c_academic_search" or "c_macro_search" component.
struct SearchStartPayload {
  std::string Brief;
  std::vector<std::string> Queries;
  static constexpr std::string_view kRecordName = "SearchStartPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief);
    v("queries", s.Queries);
  }
};

// SearchEndPayload ends a "c_websearch" component: the hits without their summaries, or the
// model's no-results text as err.
struct SearchEndPayload {
  std::string Err;
  base::record::JSONList<desktop::Reference> Hits;
  static constexpr std::string_view kRecordName = "SearchEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, base::record::OmitEmpty);
    v("hits", s.Hits);
  }
};

struct AcademicPaper {
  std::string Title;
  std::vector<std::string> Authors;
  std::optional<int64_t> Year;
  std::string Abstract;
  std::string URL;
  static constexpr std::string_view kRecordName = "AcademicPaper";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("title", s.Title);
    v("authors", s.Authors, OmitEmpty);
    v("year", s.Year, OmitEmpty);
    v("abstract", s.Abstract, OmitEmpty);
    v("url", s.URL);
  }
};

struct AcademicQueryResult {
  std::string Query;
  std::string Source;
  std::vector<AcademicPaper> Hits;
  static constexpr std::string_view kRecordName = "AcademicQueryResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("query", s.Query);
    v("source", s.Source, OmitEmpty);
    v("hits", s.Hits, OmitEmpty);
  }
};

struct AcademicSearchEndPayload {
  std::string Result;
  std::string Msg;
  std::vector<AcademicQueryResult> Results;
  static constexpr std::string_view kRecordName = "AcademicSearchEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("result", s.Result, OmitEmpty);
    v("msg", s.Msg, OmitEmpty);
    v("results", s.Results, OmitEmpty);
  }
};

struct TableField {
  std::string Key;
  std::string Name;
  static constexpr std::string_view kRecordName = "TableField";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("name", s.Name);
  }
};

// MacroQueryResult is one table: its columns and its rows, each row keyed by the columns' keys.
struct MacroQueryResult {
  std::string Query;
  std::string Source;
  std::vector<TableField> Fields_;
  std::vector<std::string> Rows;  // each one JSON object
  static constexpr std::string_view kRecordName = "MacroQueryResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("query", s.Query);
    v("source", s.Source, base::record::OmitEmpty);
    v("fields", s.Fields_);
    v("rows", s.Rows, base::record::Raw);
  }
};

struct MacroSearchEndPayload {
  std::string Result;
  std::string Msg;
  std::vector<MacroQueryResult> Results;
  static constexpr std::string_view kRecordName = "MacroSearchEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("result", s.Result, OmitEmpty);
    v("msg", s.Msg, OmitEmpty);
    v("results", s.Results, OmitEmpty);
  }
};

// worldBankDataPoint is one data point as the model reads it: keys are the field names.
struct worldBankDataPoint {
  std::string Country, CountryID, Indicator, IndicatorName, Date;
  double Value = 0;
  std::string Unit, URL;
  static constexpr std::string_view kRecordName = "worldBankDataPoint";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Country", s.Country);
    v("CountryID", s.CountryID);
    v("Indicator", s.Indicator);
    v("IndicatorName", s.IndicatorName);
    v("Date", s.Date);
    v("Value", s.Value);
    v("Unit", s.Unit);
    v("URL", s.URL);
  }
};

// ---- the search tool

// DesktopSearcher is a web searcher of the host's form; a host is one.
class DesktopSearcher {
 public:
  virtual ~DesktopSearcher() = default;
  virtual base::Result<std::vector<desktop::Reference>> WebSearch(const base::Context& ctx,
                                                                  const desktop::WebSearchReq& req) = 0;
};

// SearchLimits bound each academic and macro query, from the moment it has its slot.
struct SearchLimits {
  base::Duration AcademicQuery = std::chrono::seconds(15);
  base::Duration MacroQuery = std::chrono::seconds(25);
};

// SourcedRows are a data source's answer: the source that answered and its rows.
struct SourcedRows {
  std::string Source;
  datasource::Rows Rows;
};

class SearchTool final : public agents::Tool, public agents::ParallelSafeTool {
 public:
  std::shared_ptr<desktop::ContextManager> CtxMgr;
  common::SharedState* State = nullptr;
  // Searcher searches the web instead of the host.
  std::shared_ptr<DesktopSearcher> Searcher;
  // Datasources search papers and indicators instead of the host's searcher.
  std::shared_ptr<desktop::AcademicMacroSearcher> Datasources;
  // WebSearchMaxCount: the most calls of this tool; 0 or less is no cap.
  int64_t WebSearchMaxCount = 0;
  std::vector<datasource::RequestOption> RequestOptions;
  datasource::httpclient::HTTPClientPtr HTTPClient;
  // The data-source clients' addresses, retry waits and clock (defaults when null), and the
  // per-query limits; the clock also times those limits.
  const datasource::Endpoints* Addresses = nullptr;
  const datasource::Limits* SourceLimits = nullptr;
  const base::Clock* Clock = nullptr;
  SearchLimits Limits;
  // WebSearchConfig gives the configured data sources; the configuration center's when unset.
  std::function<std::shared_ptr<const configs::WebSearchConfig>()> WebSearchConfig;
  // Metrics records each data-source call's latency; the process's when null.
  const agentmetrics::Metrics* Metrics = nullptr;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  llm::Function Signature() const override;
  agents::ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context&, const agents::ToolArguments&) override {
    return {true, ""};
  }

  // ParallelWebSearch is the batched web search behind every search (hits merged and capped).
  std::vector<desktop::Reference> ParallelWebSearch(const base::Context& ctx, const SearchToolArguments& args) const;
  // CallDataSource asks one academic source directly.
  base::Result<SourcedRows> CallDataSource(const base::Context& ctx, const std::string& source,
                                           const std::string& query, const std::optional<AcademicArgs>& args) const;
  // CallMacroDataSource asks one macro-economic source directly.
  base::Result<datasource::QueryResult> CallMacroDataSource(const base::Context& ctx, const std::string& source,
                                                            const std::string& query,
                                                            const std::optional<MacroArgs>& args) const;

  bool hasAcademicSourceEnabled() const;
  bool hasMacroSourceEnabled() const;
  // SearchCount is how many calls were counted so far.
  int64_t SearchCount() const { return webSearchCount_.load(); }

 private:
  desktop::AcademicMacroSearcher* hostAcademicMacro() const;
  std::shared_ptr<const configs::WebSearchConfig> config() const;
  const base::Clock& clock() const { return Clock ? *Clock : base::RealClock(); }
  const agentmetrics::Metrics& metrics() const { return Metrics ? *Metrics : agentmetrics::Handles(); }
  datasource::QueryDataSourceTool dataSourceClient(bool withHostCredential) const;
  std::string userID() const;
  std::shared_ptr<v3::Component> component(const base::Context& ctx, std::string type) const;
  std::string webSearch(agents::Channel& ch, const SearchToolArguments& args);
  std::string academicSearch(agents::Channel& ch, v3::Component& comp, const SearchToolArguments& args);
  std::string academicFallbackToWebSearch(agents::Channel& ch, v3::Component& comp, const SearchToolArguments& args);
  std::string macroSearch(agents::Channel& ch, v3::Component& comp, const SearchToolArguments& args);
  std::string macroFallbackToWebSearch(agents::Channel& ch, v3::Component& comp, const SearchToolArguments& args);
  struct academicQueryInternal;
  academicQueryInternal searchOneAcademicQuery(const base::Context& ctx, const std::string& query,
                                               const std::string& userID, const std::optional<AcademicArgs>& args) const;
  struct macroQueryInternal;
  macroQueryInternal searchOneMacroQuery(const base::Context& ctx, const std::string& query, const std::string& userID,
                                         const std::optional<MacroArgs>& args) const;
  std::vector<std::string> pickSources(const std::string& query, const std::string& userID, bool macro) const;
  base::Result<datasource::QueryResult> macroAutoChain(const base::Context& ctx, const datasource::QueryDataSourceTool& client,
                                                       const std::string& query, const std::optional<MacroArgs>& args) const;
  std::vector<worldBankDataPoint> macroDataToResult(const datasource::Rows& rows) const;

  std::atomic<int64_t> webSearchCount_{0};
};

// ---- the page-fetch tool

// FetchFunc fetches pages instead of the host: context, brief, URLs.
using FetchFunc = std::function<desktop::URLContents(const base::Context&, const std::string&,
                                                     const std::vector<std::string>&)>;

struct WebOpenOperation {
  std::string RefID;
  static constexpr std::string_view kRecordName = "WebOpenOperation";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ref_id", s.RefID);
  }
};

struct UrlFetchToolArguments {
  std::string Brief;
  std::vector<std::string> Urls;
  std::vector<WebOpenOperation> Open;
  static constexpr std::string_view kRecordName = "UrlFetchToolArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief);
    v("urls", s.Urls);
    v("open", s.Open, base::record::OmitEmpty);
  }
};

class UrlFetchTool final : public agents::Tool {
 public:
  std::shared_ptr<desktop::ContextManager> CtxMgr;
  common::SharedState* State = nullptr;
  search::FetchFunc FetchFunc;
  // Metrics counts each call's result; the process's when null.
  const agentmetrics::Metrics* Metrics = nullptr;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  llm::Function Signature() const override;
};

// ---- web

class WebTool final : public agents::Tool {
 public:
  std::shared_ptr<desktop::ContextManager> CtxMgr;
  common::SharedState* State = nullptr;
  int64_t WebSearchMaxCount = 0;
  search::FetchFunc FetchFunc;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  llm::Function Signature() const override;

  SearchTool& searchTool() const;
  UrlFetchTool& fetchTool() const;

 private:
  // Made on first use and kept: the search cap counts every search of the run.
  mutable std::shared_ptr<SearchTool> search_;
  mutable std::shared_ptr<UrlFetchTool> fetch_;
};

namespace internal {

// parsedSearchArguments is a call's repaired arguments, or the text the model gets instead.
struct parsedSearchArguments {
  std::optional<SearchToolArguments> Args;
  std::string Problem;
};
parsedSearchArguments parseSearchArguments(const agents::ToolArguments& args);
// normalizeOptionalObjectArg leaves under key an object (its number fields made integers) or nothing.
void normalizeOptionalObjectArg(nlohmann::ordered_json& args, std::string_view key,
                                const std::vector<std::string_view>& numberFields);
void coerceJSONNumberField(nlohmann::ordered_json& object, std::string_view field);
void sanitizeMacroArgs(std::optional<MacroArgs>& args);

// capMergedWebSearchRefs keeps at most three hits per query, no page twice among ordinary hits and
// one hit per special source type over the whole answer.
std::vector<desktop::Reference> capMergedWebSearchRefs(const std::vector<desktop::Reference>& hits);
// mapTimeRange: "past_day" -> "one_day" ...; anything else no time filter.
std::string mapTimeRange(std::string_view time);
std::string buildReminders(std::string_view type, std::string_view time);
std::string buildArxivDateFilter(int64_t yearStart, int64_t yearEnd);
std::optional<int64_t> extractYear(std::string_view text);
bool containsLatin(std::string_view text);
bool containsHan(std::string_view text);
std::vector<AcademicPaper> papersToAcademicPapers(const std::string& source, const datasource::Rows& rows);
// macroValue reads a data point's value: a number, or a number written as text (other text is 0).
double macroValue(const nlohmann::json& v);
std::string capText(int64_t max);
// The schema parts search and web share: queries, and type, time and the optional argument objects.
llm::ObjectProperty queriesProperty();
// openItems is the schema of one entry of open: {"ref_id": the URL}.
nlohmann::ordered_json openItems();
void addSearchFilters(llm::PropertyMap& props, bool academic, bool macro);

// fetch: the URL list of a fetch call, or nothing when no URL is left.
std::optional<UrlFetchToolArguments> parseFetchArguments(const agents::ToolArguments& args);
}  // namespace internal

}  // namespace adk::extagent::toolpack::search
