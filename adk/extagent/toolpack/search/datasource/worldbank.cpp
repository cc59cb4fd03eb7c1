// The World Bank's public v2 interface: indicator search and the data of an indicator, read page
// by page. Country and indicator go into the request path as they are: the validation below is
// what keeps them safe there.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/toolpack/search/datasource/datasource.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::search::datasource {

namespace errs = ::adk::sandbox::errs;

namespace {

constexpr int kWorldBankMaxPages = 5;

struct worldBankIndicatorEntry {
  nlohmann::json ID, Name, SourceNote, SourceOrganization, Unit;
  static constexpr std::string_view kRecordName = "worldBankIndicatorEntry";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("sourceNote", s.SourceNote);
    v("sourceOrganization", s.SourceOrganization);
    v("unit", s.Unit);
  }
};

struct worldBankPageMeta {
  int64_t Page = 0, Pages = 0, PerPage = 0, Total = 0;
  static constexpr std::string_view kRecordName = "worldBankPageMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("page", s.Page);
    v("pages", s.Pages);
    v("per_page", s.PerPage);
    v("total", s.Total);
  }
};

struct worldBankDataEntry {
  std::string Value;  // the value as the service sent it; empty when missing
  nlohmann::json Country, Indicator, Date, Unit;
  static constexpr std::string_view kRecordName = "worldBankDataEntry";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("value", s.Value, base::record::Raw);
    v("country", s.Country);
    v("indicator", s.Indicator);
    v("date", s.Date);
    v("unit", s.Unit);
  }
};

// worldBankArray splits a reply into its elements: fails unless it is one JSON array.
base::Result<std::vector<std::string_view>> worldBankArray(std::string_view body) {
  if (auto err = base::json::Valid(body)) return std::unexpected(err);
  if (base::json::KindName(body) != "array") {
    return std::unexpected(base::New(base::json::MismatchText("world_bank response", "array", base::json::KindName(body))));
  }
  return base::record::SplitArray(base::TrimSpace(body));
}

base::Result<std::vector<worldBankIndicatorEntry>> parseWorldBankIndicators(std::string_view body) {
  auto parts = worldBankArray(body);
  if (!parts) {
    return std::unexpected(
        errs::Wrap(errs::Code::ServerError, "unmarshal world_bank indicator response", parts.error()));
  }
  if (parts->size() < 2) return std::unexpected(errs::New(errs::Code::ServerError, "invalid world_bank indicator response"));
  std::vector<worldBankIndicatorEntry> entries;
  if (auto err = base::record::UnmarshalValue((*parts)[1], entries))
    return std::unexpected(errs::Wrap(errs::Code::ServerError, "unmarshal world_bank indicators", err));
  return entries;
}

struct worldBankPage {
  worldBankPageMeta Meta;
  std::vector<worldBankDataEntry> Entries;
};

base::Result<worldBankPage> parseWorldBankPageResponse(std::string_view body) {
  auto parts = worldBankArray(body);
  if (!parts) {
    return std::unexpected(errs::Wrap(errs::Code::ServerError, "unmarshal world_bank data response", parts.error()));
  }
  if (parts->size() < 2) {
    return std::unexpected(errs::New(errs::Code::ServerError, "invalid world_bank data response: no data"));
  }
  worldBankPage page;
  if (auto err = base::record::UnmarshalValue((*parts)[0], page.Meta))
    return std::unexpected(errs::Wrap(errs::Code::ServerError, "unmarshal world_bank metadata", err));
  if (auto err = base::record::UnmarshalValue((*parts)[1], page.Entries))
    return std::unexpected(errs::Wrap(errs::Code::ServerError, "unmarshal world_bank data entries", err));
  return page;
}

std::string indicatorRow(const worldBankIndicatorEntry& e) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("indicator_id").String(ToString(e.ID));
  w.Key("name").String(ToString(e.Name));
  w.Key("source_note").String(internal::TruncateRunes(ToString(e.SourceNote), 200));
  w.Key("source_organization").String(internal::TruncateRunes(ToString(e.SourceOrganization), 200));
  if (const std::string unit = ToString(e.Unit); !unit.empty()) w.Key("unit").String(unit);
  w.EndObject();
  return w.Take();
}

std::string dataRow(const worldBankDataEntry& e, const std::string& indicator) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("country").String(base::json::TextMember(e.Country, "value"));
  w.Key("country_id").String(base::json::TextMember(e.Country, "id"));
  w.Key("date").String(ToString(e.Date));
  w.Key("indicator").String(indicator);
  w.Key("indicator_name").String(base::json::TextMember(e.Indicator, "value"));
  if (const std::string unit = ToString(e.Unit); !unit.empty()) w.Key("unit").String(unit);
  w.Key("value").RawValue(e.Value);
  w.EndObject();
  return w.Take();
}

base::Error validateWorldBankParams(const std::string& country, const std::string& indicator,
                                    const std::string& language) {
  static const re2::RE2 countryPattern(R"(^[A-Za-z]{2,3}(;[A-Za-z]{2,3})*$)");
  static const re2::RE2 indicatorPattern(R"(^[A-Za-z0-9._]+(,[A-Za-z0-9._]+)*$)");
  if (language != "zh" && language != "en")
    return errs::Newf(errs::Code::InvalidArgument, "invalid language %q: must be zh or en", language);
  if (country != "all" && !re2::RE2::FullMatch(country, countryPattern)) {
    return errs::Newf(errs::Code::InvalidArgument, "invalid country %q: must be ISO3 codes separated by semicolons",
                      country);
  }
  if (!re2::RE2::FullMatch(indicator, indicatorPattern)) {
    return errs::Newf(errs::Code::InvalidArgument,
                      "invalid indicator %q: must contain only alphanumeric, dot, underscore characters", indicator);
  }
  return {};
}

}  // namespace

base::Result<QueryResult> QueryDataSourceTool::QueryWorldBank(const base::Context& ctx, std::string_view api,
                                                              const Params& params) const {
  if (api == "open_data") return worldBankOpenData(ctx, params);
  if (api == "search_indicators") return worldBankSearchIndicators(ctx, params);
  return std::unexpected(errs::Newf(errs::Code::NotSupported, "unknown world_bank api: %s", api));
}

base::Result<QueryResult> QueryDataSourceTool::worldBankSearchIndicators(const base::Context& ctx,
                                                                         const Params& params) const {
  const std::string query = internal::getStringParam(params, "query").value_or("");
  if (query.empty()) return std::unexpected(errs::New(errs::Code::InvalidArgument, "query is required"));
  const std::string url =
      addresses().WorldBankAPI + "/v2/indicator?q=" + base::QueryEscape(query) + "&format=json&per_page=20";
  auto body = httpGetWithTimeout(ctx, url, limits().WorldBankRequest);
  if (!body) return std::unexpected(body.error());
  auto entries = parseWorldBankIndicators(*body);
  if (!entries) return std::unexpected(entries.error());
  Rows rows;
  for (const auto& e : *entries) {
    if (ToString(e.ID).empty()) continue;
    rows.push_back(indicatorRow(e));
  }
  QueryResult out;
  out.Text = MarshalResult(true, RowsJSON(rows), base::Sprintf("found %d indicators", rows.size()));
  out.Rows = std::move(rows);
  return out;
}

base::Result<QueryResult> QueryDataSourceTool::worldBankOpenData(const base::Context& ctx,
                                                                 const Params& params) const {
  const std::string country = internal::getStringParam(params, "country").value_or("all");
  const std::string indicator = internal::getStringParam(params, "indicator").value_or("");
  if (indicator.empty()) return std::unexpected(errs::New(errs::Code::InvalidArgument, "indicator is required"));
  const std::string dateRange = internal::getStringParam(params, "date_range").value_or("");
  const std::string language = internal::getStringParam(params, "language").value_or("zh");
  if (auto err = validateWorldBankParams(country, indicator, language)) return std::unexpected(err);

  const std::string base =
      addresses().WorldBankAPI + "/v2/" + language + "/country/" + country + "/indicator/" + indicator + "?";
  std::vector<worldBankDataEntry> entries;
  for (int page = 1; page <= kWorldBankMaxPages; ++page) {
    // The query keys in sorted order, as an encoded form lists them.
    std::string url = base;
    if (!dateRange.empty()) url += "date=" + base::QueryEscape(dateRange) + "&";
    url += "format=json&";
    if (language == "en") url += "lang=en&";
    url += "page=" + std::to_string(page) + "&per_page=200";
    auto body = httpGetWithTimeout(ctx, url, limits().WorldBankRequest);
    if (!body) {
      if (page == 1) return std::unexpected(body.error());
      rer_over::pkg::logs::WithContext(ctx)->Warnf("[world_bank] pagination stopped at page %d: %v", page,
                                                   body.error());
      break;
    }
    auto got = parseWorldBankPageResponse(*body);
    if (!got) {
      if (page == 1) return std::unexpected(got.error());
      break;
    }
    for (auto& e : got->Entries) entries.push_back(std::move(e));
    if (got->Meta.Pages <= page) break;
  }
  Rows rows;
  for (const auto& e : entries) {
    if (e.Value.empty() || base::record::IsNullText(e.Value)) continue;
    rows.push_back(dataRow(e, indicator));
  }
  QueryResult out;
  out.Text =
      MarshalResult(true, RowsJSON(rows), base::Sprintf("found %d data points for %s", rows.size(), indicator));
  out.Rows = std::move(rows);
  return out;
}

}  // namespace adk::extagent::toolpack::search::datasource
