// arXiv paper search over its Atom export interface. The feed is read by plain substring search:
// only the members a paper needs are taken, entities and CDATA sections stay as they stand.
#include "adk/extagent/toolpack/search/datasource/datasource.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace adk::extagent::toolpack::search::datasource {

namespace errs = ::adk::sandbox::errs;

namespace {

constexpr int64_t kArxivMaxResults = 50;

std::string arxivPaperRow(std::string_view entry) {
  std::vector<std::string> authors;
  for (auto author : internal::splitXMLTag(entry, "author")) {
    std::string name = internal::extractXMLTag(author, "name");
    if (!name.empty()) authors.push_back(std::move(name));
  }
  const std::string published = internal::extractXMLTag(entry, "published");
  std::optional<int64_t> year;
  if (published.size() > 3) {
    if (auto y = base::ParseInt(std::string_view(published).substr(0, 4))) year = *y;
  }
  // The keys of a row are written sorted.
  base::json::Writer w;
  w.BeginObject();
  w.Key("abstract").String(internal::TruncateRunes(internal::extractXMLTag(entry, "summary"), 500));
  w.Key("authors");
  if (authors.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : authors) w.String(a);
    w.EndArray();
  }
  w.Key("title").String(internal::extractXMLTag(entry, "title"));
  w.Key("url").String(internal::extractXMLTag(entry, "id"));
  w.Key("year");
  if (year) {
    w.Int(*year);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

base::Result<QueryResult> QueryDataSourceTool::QueryArxiv(const base::Context& ctx, std::string_view api,
                                                          const Params& params) const {
  if (api == "search_papers") return arxivSearchPapers(ctx, params);
  return std::unexpected(errs::Newf(errs::Code::NotSupported, "unknown arxiv api: %s", api));
}

base::Result<QueryResult> QueryDataSourceTool::arxivSearchPapers(const base::Context& ctx,
                                                                 const Params& params) const {
  const std::string query = internal::getStringParam(params, "query").value_or("");
  if (query.empty()) return std::unexpected(errs::New(errs::Code::InvalidArgument, "query is required"));
  const int64_t maxResults = std::min(internal::getIntParam(params, "max_results", 10), kArxivMaxResults);
  const std::string sortBy = internal::getStringParam(params, "sort_by").value_or("relevance");
  // The query keys in sorted order, as an encoded form lists them.
  const std::string url = addresses().Arxiv + "/api/query?max_results=" + base::FormatInt(maxResults) +
                          "&search_query=" + base::QueryEscape(query) + "&sortBy=" + base::QueryEscape(sortBy);
  auto body = httpGetWithRetry(ctx, url, nullptr);
  if (!body) return std::unexpected(body.error());
  Rows rows;
  for (auto entry : internal::splitXMLTag(*body, "entry")) rows.push_back(arxivPaperRow(entry));
  QueryResult out;
  out.Text = MarshalResult(true, RowsJSON(rows), base::Sprintf("found %d papers", rows.size()));
  out.Rows = std::move(rows);
  return out;
}

}  // namespace adk::extagent::toolpack::search::datasource
