// Direct clients of the outside data services the search tool reads besides the web: arXiv (paper
// search over its Atom export interface), Metaso (scholar search behind the assistant service's
// smart-desk web-search gateway) and the World Bank (indicator search and indicator data). Each
// query takes an operation name and loosely typed parameters and answers a result envelope text
// and the rows; the classified DataSourceError tells the caller whether to try its next source.
//
//   datasource::QueryDataSourceTool client{.HTTPClient = http, .Clock = &clock};
//   auto got = client.QueryArxiv(ctx, "search_papers", {{"query", "graph"}, {"max_results", 5}});
//   if (!got && datasource::IsRetryableError(got.error())) ...  // try the next source
//
// The client keeps no state between calls; build one per call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/credentials/credentials.h"

// The host's context manager (adk/runtime/desktop/host.h), held by pointer here.
namespace adk::runtime::desktop {
class ContextManager;
}  // namespace adk::runtime::desktop

namespace adk::extagent::toolpack::search::datasource {

namespace httpclient = ::rer_over::pkg::httpclient;

constexpr std::string_view JSONRecordPackage(const void*) { return "datasource"; }

// ParamValue is one loosely typed parameter, as a JSON decoder or a caller gives it.
using ParamValue = std::variant<std::string, int64_t, double, bool>;
using Params = std::map<std::string, ParamValue, std::less<>>;

// Rows are the records a query found, each one JSON object as text.
using Rows = std::vector<std::string>;

// QueryResult is a query's answer: the envelope {"data":rows,"message":...,"success":true} and the
// rows it holds.
struct QueryResult {
  std::string Text;
  datasource::Rows Rows;
};

// RequestOption may change an outgoing request (headers, signing) before it is sent.
using RequestOption = std::function<void(httpclient::Request&)>;

// Endpoints are the services' base addresses (scheme and host): deployment settings.
struct Endpoints {
  std::string Arxiv = "https://export.arxiv.org";
  std::string WorldBankAPI = "https://api.worldbank.org";
  // WorldBankData is the data site the indicator links point to.
  std::string WorldBankData = "https://data.worldbank.org";
  // SmartDesk is the assistant service's gateway that reaches Metaso.
  std::string SmartDesk = "https://smartdesk.example.invalid";
};
const Endpoints& DefaultEndpoints();

// The limits of the client, each a setting so that tests can shorten them.
struct Limits {
  base::Duration WorldBankRequest = std::chrono::seconds(10);
  // RetryWaits are the waits after the first, second and third failed attempt of a GET; a GET
  // makes one attempt more than there are waits.
  std::vector<base::Duration> RetryWaits = {std::chrono::seconds(2), std::chrono::seconds(5),
                                            std::chrono::seconds(10)};
};

struct QueryDataSourceTool {
  // CtxMgr gives the user's credential when Credential is absent; may be null.
  std::shared_ptr<::adk::runtime::desktop::ContextManager> CtxMgr;
  std::vector<RequestOption> RequestOptions;
  // HTTPClient: the process-wide client when null.
  httpclient::HTTPClientPtr HTTPClient;
  // Credential is attached to the Metaso gateway request.
  rer_over::qvoclients::credentials::CredentialPtr Credential;
  // Clock times the retry waits and the World Bank time-outs; the real clock when null.
  const base::Clock* Clock = nullptr;
  const Endpoints* Addresses = nullptr;  // DefaultEndpoints() when null
  const datasource::Limits* Limits = nullptr;  // the defaults when null

  // QueryArxiv: "search_papers" with query, max_results (10, at most 50), sort_by ("relevance").
  base::Result<QueryResult> QueryArxiv(const base::Context& ctx, std::string_view api, const Params& params) const;
  // QueryMetaso: "search_papers" with query (cut to 100 characters) and page_size (10, at most 20).
  base::Result<QueryResult> QueryMetaso(const base::Context& ctx, std::string_view api, const Params& params) const;
  // QueryWorldBank: "search_indicators" with query; "open_data" with indicator, country ("all"),
  // date_range and language ("zh").
  base::Result<QueryResult> QueryWorldBank(const base::Context& ctx, std::string_view api,
                                           const Params& params) const;

  // httpGetWithRetry makes up to one attempt more than there are retry waits; a transport failure,
  // 429 or a status of 500 and above is tried again after the wait, any other status than 200
  // fails at once. A context that ends during a wait gives its error.
  base::Result<std::string> httpGetWithRetry(const base::Context& ctx, const std::string& url,
                                             const std::map<std::string, std::string>* headers) const;
  base::Result<std::string> httpGetWithTimeout(const base::Context& ctx, const std::string& url,
                                               base::Duration timeout) const;

 private:
  const base::Clock& clock() const { return Clock ? *Clock : base::RealClock(); }
  const Endpoints& addresses() const { return Addresses ? *Addresses : DefaultEndpoints(); }
  const datasource::Limits& limits() const;
  httpclient::HTTPClientPtr client() const;
  void applyOptions(httpclient::Request& req) const;
  base::Result<QueryResult> arxivSearchPapers(const base::Context& ctx, const Params& params) const;
  base::Result<QueryResult> metasoSearchPapers(const base::Context& ctx, const Params& params) const;
  base::Result<QueryResult> worldBankSearchIndicators(const base::Context& ctx, const Params& params) const;
  base::Result<QueryResult> worldBankOpenData(const base::Context& ctx, const Params& params) const;
};

// DataSourceError is a failed answer of a service: Source "http" for the GET routine, "metaso" for
// the gateway. Its category, when set, decides retrying; without one the status does.
class DataSourceError : public base::ErrorValue {
 public:
  DataSourceError(std::string source, int status, std::string url, std::string body, std::string category = "")
      : Source(std::move(source)),
        StatusCode(status),
        URL(std::move(url)),
        ResponseBody(std::move(body)),
        category_(std::move(category)) {}

  std::string Source;
  int StatusCode = 0;
  std::string URL;
  std::string ResponseBody;

  const std::string& Category() const { return category_; }
  std::string Text() const override;
  std::string TypeName() const override { return "*datasource.DataSourceError"; }
  bool IsRetryable() const;
  // Classify: the category, else "http_4xx" below 500 and "http_5xx" from there on.
  std::string Classify() const;

 private:
  std::string category_;
};

// The categories of a DataSourceError.
inline constexpr std::string_view CategoryNoData = "no_data";
inline constexpr std::string_view CategoryRetryable = "retryable";
inline constexpr std::string_view CategoryInvalidRequest = "invalid_request";
inline constexpr std::string_view CategoryUnknownUpstream = "unknown_upstream";

// ClassifyDataSourceError labels a call's outcome for the latency metric: "ok", "timeout",
// "canceled", a DataSourceError's Classify, or "error".
std::string ClassifyDataSourceError(const base::Error& err);
// IsRetryableError tells whether the caller should try its next source: never for a cancellation,
// always for a deadline, a DataSourceError's own answer, else only for transient network failures.
bool IsRetryableError(const base::Error& err);

// MarshalResult is the envelope {"data":...,"message":...,"success":...}: data (one encoded JSON
// value) only when given, message only when not empty.
std::string MarshalResult(bool success, std::optional<std::string_view> data, std::string_view message);
// RowsJSON writes rows as a list, and none as null.
std::string RowsJSON(const Rows& rows);
// ToString is a decoded value's text: empty for null, a text as it is, anything else in its
// default printed form (numbers in decimal, lists in brackets).
std::string ToString(const nlohmann::json& v);

namespace internal {
// readAtMost reads r to its end or until n bytes were read (nothing beyond is taken); a failed
// read ends it and is stored in *err, what came before it is kept.
std::string readAtMost(base::Reader& r, size_t n, base::Error* err);
// TruncateRunes keeps the first n characters (code points) of s and appends "..." when it cut.
std::string TruncateRunes(std::string_view s, size_t n);
// getIntParam: an integer as it is, a floating-point value truncated, a decimal text parsed; else def.
int64_t getIntParam(const Params& params, std::string_view key, int64_t def);
// getStringParam: the value when it is text.
std::optional<std::string> getStringParam(const Params& params, std::string_view key);
// extractXMLTag: the trimmed text of the first element named (by prefix) tag; empty when missing.
std::string extractXMLTag(std::string_view text, std::string_view tag);
// splitXMLTag: every element named (by prefix) tag, opening to closing tag, in document order.
std::vector<std::string_view> splitXMLTag(std::string_view text, std::string_view tag);
// scanMetasoYear: the first four digits of date that read 1901 to 2030.
std::optional<int64_t> scanMetasoYear(std::string_view date);
// parseMetasoAuthors: a list of texts as it is, else the non-empty names of a list of objects.
std::optional<std::vector<std::string>> parseMetasoAuthors(std::string_view raw);
// MetasoGatewayError is a gateway failure with the codes its log line names.
struct MetasoGatewayError {
  base::Error Err;  // a DataSourceError
  int64_t JSONRPCCode = 0;
  int64_t UpstreamCode = 0;
  std::string Message;
};
MetasoGatewayError newMetasoSmartDeskError(int status, const std::string& url, const std::string& body);
}  // namespace internal

}  // namespace adk::extagent::toolpack::search::datasource
