// Academic search: each query (at most three at once) goes to the host's academic searcher or to
// the configured sources chosen by the query's script; papers already shown for an earlier query
// are left out, three a query are kept, and when no query keeps one the web answers instead.
#include <nlohmann/json.hpp>
#include <set>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::search {

namespace errs = ::adk::sandbox::errs;

namespace {

// paperRow is a source's paper record as far as it is read; every member may be of any kind.
struct paperRow {
  nlohmann::json Title, Authors, Year, Abstract, URL;
  static constexpr std::string_view kRecordName = "paperRow";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("authors", s.Authors);
    v("year", s.Year);
    v("abstract", s.Abstract);
    v("url", s.URL);
  }
};

std::string paperURL(const std::string& source, const paperRow& row) {
  std::string url = datasource::ToString(row.URL);
  if (!url.empty()) return url;
  if (source == "arxiv") return "https://arxiv.org";
  if (source == "metaso") return "https://metaso.cn";
  return "";
}

constexpr std::string_view kNoQueryMsg = "缺少搜索关键词";
constexpr std::string_view kNoQueryText = "请提供至少一个搜索关键词。";

}  // namespace

namespace internal {

bool containsLatin(std::string_view text) {
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

bool containsHan(std::string_view text) {
  while (!text.empty()) {
    auto d = base::utf8::DecodeRune(text);
    const char32_t r = d.rune;
    // The Han script's blocks: the unified ideographs and their extensions, compatibility
    // ideographs, radicals, and the ideographic iteration and number marks.
    if ((r >= 0x2E80 && r <= 0x2E99) || (r >= 0x2E9B && r <= 0x2EF3) || (r >= 0x2F00 && r <= 0x2FD5) ||
        r == 0x3005 || r == 0x3007 || (r >= 0x3021 && r <= 0x3029) || (r >= 0x3038 && r <= 0x303B) ||
        (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xF900 && r <= 0xFA6D) ||
        (r >= 0xFA70 && r <= 0xFAD9) || (r >= 0x20000 && r <= 0x2FA1F) || (r >= 0x30000 && r <= 0x323AF))
      return true;
    text.remove_prefix(d.size);
  }
  return false;
}

std::string buildArxivDateFilter(int64_t yearStart, int64_t yearEnd) {
  if (yearStart <= 0 && yearEnd <= 0) return "";
  const std::string start = yearStart > 0 ? base::Sprintf("%d0101", yearStart) : "00000101";
  const std::string end = yearEnd > 0 ? base::Sprintf("%d1231", yearEnd) : "99991231";
  return base::Sprintf("submittedDate:[%s TO %s]", start, end);
}

std::optional<int64_t> extractYear(std::string_view text) {
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    auto y = base::ParseInt(text.substr(i, 4));
    if (y && *y >= 1901 && *y <= 2100) return *y;
  }
  return std::nullopt;
}

std::vector<AcademicPaper> papersToAcademicPapers(const std::string& source, const datasource::Rows& rows) {
  std::vector<AcademicPaper> out;
  for (const auto& text : rows) {
    auto row = base::record::Decode<paperRow>(text);
    if (!row) continue;
    AcademicPaper p;
    p.Title = datasource::ToString(row->Title);
    if (p.Title.empty()) continue;
    if (row->Authors.is_array()) {
      for (const auto& a : row->Authors) {
        if (a.is_string()) p.Authors.push_back(a.get<std::string>());
      }
    }
    if (row->Year.is_number_integer()) {
      p.Year = row->Year.get<int64_t>();
    } else if (row->Year.is_number_unsigned()) {
      p.Year = static_cast<int64_t>(row->Year.get<uint64_t>());
    } else if (row->Year.is_number_float()) {
      p.Year = static_cast<int64_t>(row->Year.get<double>());
    }
    p.Abstract = datasource::internal::TruncateRunes(datasource::ToString(row->Abstract), 1000);
    p.URL = paperURL(source, *row);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace internal

struct SearchTool::academicQueryInternal {
  std::string Query;
  std::string Source;
  std::vector<AcademicPaper> Papers;
  std::string Err;
};

base::Result<SourcedRows> SearchTool::CallDataSource(const base::Context& ctx, const std::string& source,
                                                     const std::string& query,
                                                     const std::optional<AcademicArgs>& args) const {
  int64_t count = args && args->MaxResults > 0 ? args->MaxResults : 10;
  count = std::min<int64_t>(count, 10);
  datasource::Params params{{"query", query}};
  const auto client = dataSourceClient(true);
  base::Result<datasource::QueryResult> got;
  if (source == "arxiv") {
    params["max_results"] = count;
    if (args && args->SortBy == "date") params["sort_by"] = std::string("submittedDate");
    if (args) {
      if (auto filter = internal::buildArxivDateFilter(args->YearStart, args->YearEnd); !filter.empty())
        params["query"] = query + " AND " + filter;
    }
    got = client.QueryArxiv(ctx, "search_papers", params);
  } else if (source == "metaso") {
    params["page_size"] = count;
    got = client.QueryMetaso(ctx, "search_papers", params);
  } else {
    return std::unexpected(errs::Newf(errs::Code::NotSupported, "unsupported academic source: %s", source));
  }
  if (!got) return std::unexpected(got.error());
  return SourcedRows{.Source = source, .Rows = std::move(got->Rows)};
}

SearchTool::academicQueryInternal SearchTool::searchOneAcademicQuery(const base::Context& ctx,
                                                                     const std::string& query,
                                                                     const std::string& userID,
                                                                     const std::optional<AcademicArgs>& args) const {
  academicQueryInternal out{.Query = query};
  if (auto host = hostAcademicMacro()) {
    std::optional<AcademicArgs> copy = args;
    auto got = host->SearchAcademic(ctx, query, copy ? &*copy : nullptr);
    if (!got) {
      out.Err = base::Sprintf("学术搜索失败: %s", got.error().Text());
    } else if (!got->Source.empty() || !got->Items.empty()) {
      out.Source = got->Source;
      out.Papers = internal::papersToAcademicPapers(got->Source, got->Items);
    } else {
      out.Err = "数据源暂不可用";
    }
    return out;
  }
  const auto sources = pickSources(query, userID, false);
  if (sources.empty()) {
    out.Err = "数据源暂不可用";
    return out;
  }
  for (const auto& src : sources) {
    const auto start = std::chrono::steady_clock::now();
    auto got = CallDataSource(ctx, src, query, args);
    const base::Error err = got ? base::Error() : got.error();
    metrics().CollectDataSourceLatency(src, datasource::ClassifyDataSourceError(err),
                                           std::chrono::steady_clock::now() - start);
    if (got) {
      out.Source = src;
      out.Papers = internal::papersToAcademicPapers(src, got->Rows);
      return out;
    }
    if (!datasource::IsRetryableError(err)) {
      out.Err = base::Sprintf("学术搜索失败（%s）: %s", src, err.Text());
      return out;
    }
    rer_over::pkg::logs::WithContext(ctx)->Warnf(
        "[academic] %s retryable error for query %q, trying next source: %v", src, query, err);
  }
  out.Err = "学术搜索数据源暂不可用";
  return out;
}

std::string SearchTool::academicSearch(agents::Channel& ch, v3::Component& comp, const SearchToolArguments& args) {
  const base::Context ctx = ch.Context();
  if (args.Queries.empty()) {
    ch.Send(comp.End(cards::Payload(AcademicSearchEndPayload{.Result = std::string(errs::String(errs::Code::InvalidArgument)),
                                                              .Msg = std::string(kNoQueryMsg)})));
    return std::string(kNoQueryText);
  }
  const std::string user = userID();
  std::vector<academicQueryInternal> outcomes(args.Queries.size());
  {
    base::BoundedTaskGroup tasks(ctx, 3);
    for (size_t i = 0; i < args.Queries.size(); ++i) {
      tasks.Go([&, i](const base::Context& c) -> base::Error {
        auto [limited, cancel] = base::WithTimeout(c, Limits.AcademicQuery, clock());
        outcomes[i] = searchOneAcademicQuery(limited, args.Queries[i], user, args.AcademicArgs);
        cancel();
        return {};
      });
    }
    (void)tasks.Wait();  // the tasks report through their outcomes
  }

  auto log = rer_over::pkg::logs::WithContext(ctx);
  std::set<std::string> seen;
  AcademicSearchEndPayload end;
  std::vector<std::string> texts;
  for (const auto& o : outcomes) {
    if (!o.Err.empty()) {
      log->Warnf("[academic] query %q failed: %s", o.Query, o.Err);
      continue;
    }
    std::vector<AcademicPaper> kept;
    for (const auto& p : o.Papers) {
      if (p.URL.empty() || !seen.insert(p.URL).second) continue;
      // Every new URL stays marked, also those past the three kept.
      if (kept.size() < 3) kept.push_back(p);
    }
    if (kept.empty()) continue;
    nlohmann::json data = nlohmann::json::array();
    for (const auto& p : kept) {
      nlohmann::json rec = nlohmann::json::object();
      rec["title"] = p.Title;
      rec["url"] = p.URL;
      rec["authors"] = p.Authors.empty() ? nlohmann::json() : nlohmann::json(p.Authors);
      rec["year"] = p.Year ? nlohmann::json(*p.Year) : nlohmann::json();
      rec["summary"] = p.Abstract;
      data.push_back(std::move(rec));
    }
    texts.push_back(datasource::MarshalResult(
        true, base::json::Marshal(data), base::Sprintf("found %d papers from %s for query %q", kept.size(), o.Source, o.Query)));
    end.Results.push_back(AcademicQueryResult{.Query = o.Query, .Source = o.Source, .Hits = std::move(kept)});
  }
  if (texts.empty()) return academicFallbackToWebSearch(ch, comp, args);
  ch.Send(comp.End(cards::Payload(end)));
  return base::Join(texts, "\n");
}

std::string SearchTool::academicFallbackToWebSearch(agents::Channel& ch, v3::Component& comp,
                                                    const SearchToolArguments& args) {
  const base::Context ctx = ch.Context();
  rer_over::pkg::logs::WithContext(ctx)->Infof("[academic] all sources failed, falling back to web search");
  const auto hits = ParallelWebSearch(ctx, args);
  if (hits.empty()) {
    ch.Send(comp.End(cards::Payload(AcademicSearchEndPayload{})));
    return prompt::SearchNoResultsResp();
  }
  AcademicQueryResult result{.Query = base::Join(args.Queries, " "), .Source = "web"};
  prompt::Value::List refs;
  for (const auto& h : hits) {
    const std::string summary = datasource::internal::TruncateRunes(h.Summary, 1000);
    result.Hits.push_back(
        AcademicPaper{.Title = h.Title, .Year = internal::extractYear(h.TimeDesc), .Abstract = summary, .URL = h.Url});
    refs.push_back(prompt::Value::Map{
        {"Title", h.Title}, {"Url", h.Url}, {"TimeDesc", h.TimeDesc}, {"Summary", summary}, {"SiteName", h.SiteName}});
  }
  ch.Send(comp.End(cards::Payload(AcademicSearchEndPayload{.Results = {std::move(result)}})));
  return prompt::SearchSuccessResp(refs, SearchCount(), WebSearchMaxCount);
}

}  // namespace adk::extagent::toolpack::search
