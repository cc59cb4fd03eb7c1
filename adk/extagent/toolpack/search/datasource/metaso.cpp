// Metaso scholar search, reached through the assistant service's smart-desk web-search gateway
// with the user's credential. A failed answer of the gateway is classified by the business code in
// its message, else by its JSON-RPC error code.
#include <re2/re2.h>

#include "adk/extagent/toolpack/search/datasource/datasource.h"
#include "adk/runtime/desktop/host.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::search::datasource {

namespace errs = ::adk::sandbox::errs;

namespace {

constexpr size_t kMetasoMaxQueryRunes = 100;
constexpr int64_t kMetasoMaxItems = 20;
constexpr size_t kMetasoLoggedMessageRunes = 512;

struct metasoOptions {
  bool ConciseSnippet = false;
  bool IncludeSummary = false;
  int64_t Page = 1;
  std::string Scope = "scholar";
  static constexpr std::string_view kRecordName = "metasoOptions";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("concise_snippet", s.ConciseSnippet);
    v("include_summary", s.IncludeSummary);
    v("page", s.Page);
    v("scope", s.Scope);
  }
};

struct metasoRequest {
  std::string Engine = "metaso";
  metasoOptions Metaso;
  std::string Query;
  static constexpr std::string_view kRecordName = "metasoRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("engine", s.Engine);
    v("metaso", s.Metaso);
    v("query", s.Query);
  }
};

struct metasoItem {
  std::string Title;
  std::string Authors;  // any JSON, read by parseMetasoAuthors
  std::string Date;
  std::string Snippet;
  std::string Link;
  static constexpr std::string_view kRecordName = "metasoItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("authors", s.Authors, base::record::Raw);
    v("date", s.Date);
    v("snippet", s.Snippet);
    v("link", s.Link);
  }
};

struct metasoResult {
  std::vector<metasoItem> Scholars;
  std::vector<metasoItem> Organic;
  static constexpr std::string_view kRecordName = "metasoResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("scholars", s.Scholars);
    v("organic", s.Organic);
  }
};

struct metasoData {
  std::optional<metasoResult> Metaso;
  std::vector<metasoItem> Scholars;
  std::vector<metasoItem> Organic;
  static constexpr std::string_view kRecordName = "metasoData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("metaso", s.Metaso);
    v("scholars", s.Scholars);
    v("organic", s.Organic);
  }
};

struct metasoResponse {
  std::string Result;
  std::string Msg;
  metasoData Data;
  static constexpr std::string_view kRecordName = "metasoResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("result", s.Result);
    v("msg", s.Msg);
    v("data", s.Data);
  }
};

struct smartdeskV3ErrorResponse {
  std::string Detail;  // any JSON
  static constexpr std::string_view kRecordName = "smartdeskV3ErrorResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("detail", s.Detail, base::record::Raw);
  }
};

struct smartdeskV3ErrorDetail {
  std::optional<int64_t> Errcode;
  std::string Msg;
  static constexpr std::string_view kRecordName = "smartdeskV3ErrorDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("errcode", s.Errcode);
    v("msg", s.Msg);
  }
};

struct metasoAuthorObject {
  std::string Name;
  static constexpr std::string_view kRecordName = "metasoAuthorObject";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
  }
};

std::optional<int64_t> extractMetasoBusinessCode(const std::string& msg) {
  static const re2::RE2 pattern(R"((?i)\bcode\s*[:=]\s*([0-9]+)\b)");
  std::string digits;
  if (!re2::RE2::PartialMatch(msg, pattern, &digits)) return std::nullopt;
  auto code = base::ParseInt(digits);
  if (!code) return std::nullopt;
  return *code;
}

std::string_view classifyMetasoBusinessError(int64_t code, const std::string& msg) {
  if (code == 4000 && base::Contains(msg, "未找到相关数据")) return CategoryNoData;
  if (code == 429 || (code >= 500 && code <= 599)) return CategoryRetryable;
  return CategoryUnknownUpstream;
}

std::string_view classifyJSONRPCCode(int64_t code) {
  if (code == 0) return "";
  if (code == -32700 || (code >= -32602 && code <= -32600)) return CategoryInvalidRequest;
  if (code == -32603 || (code >= -32099 && code <= -32000)) return CategoryRetryable;
  return CategoryUnknownUpstream;
}

std::string originOf(const std::string& address) {
  auto u = base::ParseURL(address);
  if (!u) return "";
  return u->scheme + "://" + u->host;
}

std::string metasoPaperRow(const metasoItem& item) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("abstract").String(internal::TruncateRunes(item.Snippet, 500));
  w.Key("authors");
  if (auto authors = internal::parseMetasoAuthors(item.Authors)) {
    w.BeginArray();
    for (const auto& a : *authors) w.String(a);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("title").String(base::TrimSpace(item.Title));
  w.Key("url").String(item.Link);
  w.Key("year");
  if (auto y = internal::scanMetasoYear(item.Date)) {
    w.Int(*y);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

namespace internal {

std::optional<int64_t> scanMetasoYear(std::string_view date) {
  for (size_t k = 0; k + 4 <= date.size(); ++k) {
    if (date[k] < '0' || date[k] > '9') continue;
    auto y = base::ParseInt(date.substr(k, 4));
    if (y && *y >= 1901 && *y <= 2030) return *y;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> parseMetasoAuthors(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  base::record::JSONList<std::string> names;
  if (!base::record::UnmarshalValue(raw, names)) {
    if (!names.Present) return std::nullopt;  // null
    return std::vector<std::string>(names.begin(), names.end());
  }
  std::vector<metasoAuthorObject> objects;
  if (base::record::UnmarshalValue(raw, objects)) return std::nullopt;
  std::vector<std::string> out;
  for (auto& o : objects) {
    if (!o.Name.empty()) out.push_back(std::move(o.Name));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

MetasoGatewayError newMetasoSmartDeskError(int status, const std::string& url, const std::string& body) {
  auto plain = [&](std::string category) {
    return base::Error(std::make_shared<DataSourceError>("metaso", status, url, body, std::move(category)));
  };
  auto resp = base::record::Decode<smartdeskV3ErrorResponse>(body);
  if (!resp || resp->Detail.empty()) return {.Err = plain("")};
  auto detail = base::record::Decode<smartdeskV3ErrorDetail>(resp->Detail);
  if (!detail || !detail->Errcode) return {.Err = plain("")};
  MetasoGatewayError out{.JSONRPCCode = *detail->Errcode, .Message = detail->Msg};
  if (auto code = extractMetasoBusinessCode(detail->Msg)) {
    out.UpstreamCode = *code;
    out.Err = plain(std::string(classifyMetasoBusinessError(*code, detail->Msg)));
  } else {
    out.Err = plain(std::string(classifyJSONRPCCode(*detail->Errcode)));
  }
  return out;
}

}  // namespace internal

base::Result<QueryResult> QueryDataSourceTool::QueryMetaso(const base::Context& ctx, std::string_view api,
                                                           const Params& params) const {
  if (api == "search_papers") return metasoSearchPapers(ctx, params);
  return std::unexpected(errs::Newf(errs::Code::NotSupported, "unknown metaso api: %s", api));
}

base::Result<QueryResult> QueryDataSourceTool::metasoSearchPapers(const base::Context& ctx,
                                                                  const Params& params) const {
  auto log = [&] { return rer_over::pkg::logs::WithContext(ctx); };
  const std::string trimmed(base::TrimSpace(internal::getStringParam(params, "query").value_or("")));
  if (trimmed.empty()) return std::unexpected(errs::New(errs::Code::InvalidArgument, "query is required"));
  std::string query = trimmed;
  if (base::utf8::RuneCount(trimmed) > kMetasoMaxQueryRunes) {
    // The query is cut, not marked: the service searches what it gets.
    size_t off = 0;
    for (size_t i = 0; i < kMetasoMaxQueryRunes; ++i) off += base::utf8::DecodeRune(trimmed.substr(off)).size;
    query = trimmed.substr(0, off);
    log()->Warnf("[metaso] query truncated to %d runes: %q -> %q", kMetasoMaxQueryRunes, trimmed, query);
  }
  const int64_t limit = std::min(internal::getIntParam(params, "page_size", 10), kMetasoMaxItems);

  metasoRequest request;
  request.Query = query;
  auto body = base::record::Marshal(request);
  if (!body) return std::unexpected(errs::Wrap(errs::Code::ServerError, "marshal metaso request", body.error()));
  const std::string url = addresses().SmartDesk + "/api/smartdesk/v1/web_search";
  auto req = httpclient::NewRequest(ctx, "POST", url, std::move(*body));
  if (!req) return std::unexpected(errs::Wrap(errs::Code::ServerError, "create metaso request", req.error()));
  req->Headers.Set("Content-Type", "application/json");
  req->Headers.Set("Origin", originOf(addresses().SmartDesk));
  auto cred = Credential;
  if (!cred && CtxMgr) cred = CtxMgr->GetCredential();
  if (cred) cred->AttachToRequest(*req);
  applyOptions(*req);

  auto resp = client()->Do(std::move(*req));
  if (!resp) {
    log()->Warnf("[metaso] request failed: %v", resp.error());
    return std::unexpected(resp.error());
  }
  if (resp->StatusCode != 200) {
    // The body only describes the failure: a failed read keeps what came before it.
    base::Error ignored;
    const std::string errBody = internal::readAtMost(*resp->Body, 1024, &ignored);
    auto gw = internal::newMetasoSmartDeskError(resp->StatusCode, url, errBody);
    const auto* d = base::As<DataSourceError>(gw.Err);
    if (!d->Category().empty()) {
      log()->Warnf("[metaso] HTTP %d for query=%q, category=%s, jsonrpc_code=%d, upstream_code=%d, message=%q",
                   resp->StatusCode, query, d->Category(), gw.JSONRPCCode, gw.UpstreamCode,
                   internal::TruncateRunes(gw.Message, kMetasoLoggedMessageRunes));
    } else {
      log()->Warnf("[metaso] HTTP %d for query=%q, body=%s", resp->StatusCode, query, errBody);
    }
    return std::unexpected(gw.Err);
  }
  base::Error readErr;
  const std::string text = internal::readAtMost(*resp->Body, 10 * 1024 * 1024, &readErr);
  if (readErr) return std::unexpected(errs::Wrap(errs::Code::ServerError, "read metaso response", readErr));
  auto answer = base::record::Decode<metasoResponse>(text);
  if (!answer) return std::unexpected(errs::Wrap(errs::Code::ServerError, "unmarshal metaso response", answer.error()));
  if (answer->Result != "ok") return std::unexpected(errs::Newf(errs::Code::OperationFailed, "metaso error: %s", answer->Msg));

  const std::vector<metasoItem>* items = nullptr;
  if (answer->Data.Metaso) {
    items = answer->Data.Metaso->Scholars.empty() ? &answer->Data.Metaso->Organic : &answer->Data.Metaso->Scholars;
  } else {
    items = answer->Data.Scholars.empty() ? &answer->Data.Organic : &answer->Data.Scholars;
  }
  Rows rows;
  for (int64_t i = 0; i < int64_t(items->size()) && i < limit; ++i) {
    const auto& item = (*items)[size_t(i)];
    if (base::TrimSpace(item.Title).empty()) continue;  // counts toward the limit all the same
    rows.push_back(metasoPaperRow(item));
  }
  QueryResult out;
  out.Text = MarshalResult(true, RowsJSON(rows), base::Sprintf("found %d papers", rows.size()));
  out.Rows = std::move(rows);
  return out;
}

}  // namespace adk::extagent::toolpack::search::datasource
