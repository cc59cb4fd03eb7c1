// Macro-economic data search: each query (at most three at once) is answered by the host's macro
// searcher or by the World Bank directly, an indicator given by the model fetched at once, else
// the query's best three indicators; points already shown are left out, three a query reach the
// model and the user's tables, and when no query yields a point the web answers instead.
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::search {

namespace errs = ::adk::sandbox::errs;

namespace {

// macroRow is a source's data row as far as it is read; every member may be of any kind.
struct macroRow {
  nlohmann::json Indicator, IndicatorID, Value, Country, CountryID, IndicatorName, Date, Unit;
  static constexpr std::string_view kRecordName = "macroRow";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("indicator", s.Indicator);
    v("indicator_id", s.IndicatorID);
    v("value", s.Value);
    v("country", s.Country);
    v("country_id", s.CountryID);
    v("indicator_name", s.IndicatorName);
    v("date", s.Date);
    v("unit", s.Unit);
  }
};

struct indicatorRow {
  std::string IndicatorID;
  static constexpr std::string_view kRecordName = "indicatorRow";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("indicator_id", s.IndicatorID);
  }
};

const std::vector<TableField>& dataColumns() {
  static const std::vector<TableField> cols = {{"country", "国家"},
                                               {"indicator_name", "指标"},
                                               {"date", "年份"},
                                               {"value", "数值"},
                                               {"unit", "单位"}};
  return cols;
}

const std::vector<TableField>& webColumns() {
  static const std::vector<TableField> cols = {{"title", "标题"}, {"url", "链接"}, {"summary", "摘要"}};
  return cols;
}

}  // namespace

namespace internal {

double macroValue(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  // Numbers the service wrote as text count as numbers too; other text is no figure.
  if (v.is_string()) {
    auto f = base::ParseFloat(base::TrimSpace(v.get_ref<const std::string&>()));
    if (f && std::isfinite(*f)) return *f;
  }
  return 0;
}

}  // namespace internal

struct SearchTool::macroQueryInternal {
  std::string Query;
  std::string Source;
  std::vector<worldBankDataPoint> DataPoints;
  std::string Err;
};

std::vector<worldBankDataPoint> SearchTool::macroDataToResult(const datasource::Rows& rows) const {
  const std::string site = (Addresses ? *Addresses : datasource::DefaultEndpoints()).WorldBankData;
  std::vector<worldBankDataPoint> out;
  for (const auto& text : rows) {
    auto row = base::record::Decode<macroRow>(text);
    if (!row) continue;
    worldBankDataPoint p;
    p.Indicator = datasource::ToString(row->Indicator);
    if (p.Indicator.empty()) continue;
    p.Value = internal::macroValue(row->Value);
    p.Country = datasource::ToString(row->Country);
    p.CountryID = datasource::ToString(row->CountryID);
    p.IndicatorName = datasource::ToString(row->IndicatorName);
    p.Date = datasource::ToString(row->Date);
    p.Unit = datasource::ToString(row->Unit);
    std::string id = datasource::ToString(row->IndicatorID);
    if (id.empty()) id = p.Indicator;
    p.URL = site + "/indicator/" + base::PathEscape(id);
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<datasource::QueryResult> SearchTool::CallMacroDataSource(const base::Context& ctx,
                                                                      const std::string& source,
                                                                      const std::string& query,
                                                                      const std::optional<MacroArgs>& args) const {
  if (source != "world_bank")
    return std::unexpected(errs::Newf(errs::Code::NotSupported, "unsupported macro source: %s", source));
  const auto client = dataSourceClient(false);
  if (args && !args->Indicator.empty()) {
    datasource::Params params{{"indicator", args->Indicator},
                              {"country", args->Country.empty() ? std::string("all") : args->Country}};
    if (!args->DateRange.empty()) params["date_range"] = args->DateRange;
    if (!args->Language.empty()) params["language"] = args->Language;
    return client.QueryWorldBank(ctx, "open_data", params);
  }
  return macroAutoChain(ctx, client, query, args);
}

base::Result<datasource::QueryResult> SearchTool::macroAutoChain(const base::Context& ctx,
                                                                 const datasource::QueryDataSourceTool& client,
                                                                 const std::string& query,
                                                                 const std::optional<MacroArgs>& args) const {
  auto found = client.QueryWorldBank(ctx, "search_indicators", {{"query", query}});
  if (!found) return std::unexpected(found.error());
  if (found->Rows.empty()) {
    return datasource::QueryResult{.Text = datasource::MarshalResult(true, std::nullopt, "no matching indicators found")};
  }
  const size_t taken = std::min<size_t>(found->Rows.size(), 3);
  datasource::Params shared{{"country", args && !args->Country.empty() ? args->Country : std::string("all")}};
  if (args && !args->DateRange.empty()) shared["date_range"] = args->DateRange;
  if (args && !args->Language.empty()) shared["language"] = args->Language;
  std::mutex mu;
  datasource::Rows rows;
  {
    base::BoundedTaskGroup tasks(ctx);
    for (size_t i = 0; i < taken; ++i) {
      auto ind = base::record::Decode<indicatorRow>(found->Rows[i]);
      if (!ind || ind->IndicatorID.empty()) continue;
      tasks.Go([&, id = ind->IndicatorID](const base::Context& c) -> base::Error {
        datasource::Params params = shared;
        params["indicator"] = id;
        auto got = client.QueryWorldBank(c, "open_data", params);
        if (!got) {
          rer_over::pkg::logs::WithContext(c)->Warnf("[macro] auto-chain open_data for indicator %s failed: %v", id,
                                                     got.error());
          return {};
        }
        std::lock_guard g(mu);
        for (auto& r : got->Rows) rows.push_back(std::move(r));
        return {};
      });
    }
    (void)tasks.Wait();  // failures are logged, not returned
  }
  datasource::QueryResult out;
  out.Text = datasource::MarshalResult(true, datasource::RowsJSON(rows),
                                       base::Sprintf("found %d data points across %d indicators", rows.size(), taken));
  out.Rows = std::move(rows);
  return out;
}

SearchTool::macroQueryInternal SearchTool::searchOneMacroQuery(const base::Context& ctx, const std::string& query,
                                                               const std::string& userID,
                                                               const std::optional<MacroArgs>& args) const {
  macroQueryInternal out{.Query = query};
  if (auto host = hostAcademicMacro()) {
    std::optional<MacroArgs> copy = args;
    auto got = host->SearchMacro(ctx, query, copy ? &*copy : nullptr);
    if (!got) {
      out.Err = base::Sprintf("宏观数据查询失败: %s", got.error().Text());
    } else if (!got->Source.empty() || !got->Items.empty()) {
      out.Source = got->Source;
      out.DataPoints = macroDataToResult(got->Items);
    } else {
      out.Err = "数据源暂不可用";
    }
    return out;
  }
  const auto sources = pickSources(query, userID, true);
  if (sources.empty()) {
    out.Err = "数据源暂不可用";
    return out;
  }
  for (const auto& src : sources) {
    const auto start = std::chrono::steady_clock::now();
    auto got = CallMacroDataSource(ctx, src, query, args);
    const base::Error err = got ? base::Error() : got.error();
    metrics().CollectDataSourceLatency(src, datasource::ClassifyDataSourceError(err),
                                           std::chrono::steady_clock::now() - start);
    if (got) {
      out.Source = src;
      out.DataPoints = macroDataToResult(got->Rows);
      return out;
    }
    if (!datasource::IsRetryableError(err)) {
      out.Err = base::Sprintf("宏观数据查询失败（%s）: %s", src, err.Text());
      return out;
    }
    rer_over::pkg::logs::WithContext(ctx)->Warnf("[macro] %s retryable error for query %q, trying next source: %v",
                                                 src, query, err);
  }
  out.Err = "宏观数据源暂不可用";
  return out;
}

std::string SearchTool::macroSearch(agents::Channel& ch, v3::Component& comp, const SearchToolArguments& args) {
  const base::Context ctx = ch.Context();
  if (args.Queries.empty()) {
    ch.Send(comp.End(cards::Payload(MacroSearchEndPayload{.Result = std::string(errs::String(errs::Code::InvalidArgument)),
                                                           .Msg = "缺少搜索关键词"})));
    return "请提供至少一个搜索关键词。";
  }
  const std::string user = userID();
  std::vector<macroQueryInternal> outcomes(args.Queries.size());
  {
    base::BoundedTaskGroup tasks(ctx, 3);
    for (size_t i = 0; i < args.Queries.size(); ++i) {
      tasks.Go([&, i](const base::Context& c) -> base::Error {
        auto [limited, cancel] = base::WithTimeout(c, Limits.MacroQuery, clock());
        outcomes[i] = searchOneMacroQuery(limited, args.Queries[i], user, args.MacroArgs);
        cancel();
        return {};
      });
    }
    (void)tasks.Wait();  // the tasks report through their outcomes
  }

  auto log = rer_over::pkg::logs::WithContext(ctx);
  std::set<std::string> seen;
  MacroSearchEndPayload end;
  std::vector<std::string> texts;
  for (const auto& o : outcomes) {
    if (!o.Err.empty()) {
      log->Warnf("[macro] query %q failed: %s", o.Query, o.Err);
      continue;
    }
    std::vector<const worldBankDataPoint*> kept;
    for (const auto& p : o.DataPoints) {
      if (seen.insert(p.Indicator + "|" + p.CountryID + "|" + p.Date).second) kept.push_back(&p);
    }
    if (kept.empty()) continue;
    if (kept.size() > 3) kept.resize(3);
    MacroQueryResult table{.Query = o.Query, .Source = o.Source, .Fields_ = dataColumns()};
    std::vector<worldBankDataPoint> points;
    for (const auto* p : kept) {
      nlohmann::json row = nlohmann::json::object();
      row["country"] = p->Country;
      row["indicator_name"] = p->IndicatorName;
      row["date"] = p->Date;
      row["value"] = p->Value;
      row["unit"] = p->Unit;
      table.Rows.push_back(base::json::Marshal(row));
      points.push_back(*p);
    }
    auto data = base::record::Marshal(points);
    texts.push_back(datasource::MarshalResult(
        true, data ? std::optional<std::string_view>(*data) : std::nullopt,
        base::Sprintf("found %d data points from %s for query %q", points.size(), o.Source, o.Query)));
    end.Results.push_back(std::move(table));
  }
  if (texts.empty()) return macroFallbackToWebSearch(ch, comp, args);
  ch.Send(comp.End(cards::Payload(end)));
  return base::Join(texts, "\n");
}

std::string SearchTool::macroFallbackToWebSearch(agents::Channel& ch, v3::Component& comp,
                                                 const SearchToolArguments& args) {
  const base::Context ctx = ch.Context();
  rer_over::pkg::logs::WithContext(ctx)->Infof("[macro] all sources failed, falling back to web search");
  const auto hits = ParallelWebSearch(ctx, args);
  if (hits.empty()) {
    ch.Send(comp.End(cards::Payload(MacroSearchEndPayload{})));
    return prompt::SearchNoResultsResp();
  }
  MacroQueryResult table{.Query = base::Join(args.Queries, " "), .Source = "web", .Fields_ = webColumns()};
  prompt::Value::List refs;
  for (const auto& h : hits) {
    const std::string summary = datasource::internal::TruncateRunes(h.Summary, 1000);
    nlohmann::json row = nlohmann::json::object();
    row["title"] = h.Title;
    row["url"] = h.Url;
    row["summary"] = summary;
    table.Rows.push_back(base::json::Marshal(row));
    refs.push_back(prompt::Value::Map{
        {"Title", h.Title}, {"Url", h.Url}, {"TimeDesc", h.TimeDesc}, {"Summary", summary}, {"SiteName", h.SiteName}});
  }
  ch.Send(comp.End(cards::Payload(MacroSearchEndPayload{.Results = {std::move(table)}})));
  return prompt::SearchSuccessResp(refs, SearchCount(), WebSearchMaxCount);
}

}  // namespace adk::extagent::toolpack::search
