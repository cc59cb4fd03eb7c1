#include "adk/extagent/toolpack/search/datasource/datasource.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::search::datasource {

namespace {

constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;
constexpr size_t kMaxErrorBodyBytes = 1024;

// walkErrors calls fn on err and every error it wraps, depth first, until fn answers true.
bool walkErrors(const base::Error& err, const std::function<bool(const base::Error&)>& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  for (const auto& cause : err.Unwrap()) {
    if (walkErrors(cause, fn)) return true;
  }
  return false;
}

bool isRetryableTransportError(const base::Error& err) {
  return walkErrors(err, [](const base::Error& e) {
    if (auto n = dynamic_cast<const base::NetError*>(e.Value()); n && n->Timeout()) return true;
    if (auto no = dynamic_cast<const base::ErrnoError*>(e.Value())) {
      switch (no->Code()) {
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EPIPE:
          return true;
        default:
          return false;
      }
    }
    return false;
  });
}

}  // namespace

const Endpoints& DefaultEndpoints() {
  static const Endpoints e;
  return e;
}

const datasource::Limits& QueryDataSourceTool::limits() const {
  static const datasource::Limits defaults;
  return Limits ? *Limits : defaults;
}

httpclient::HTTPClientPtr QueryDataSourceTool::client() const {
  return HTTPClient ? HTTPClient : httpclient::SharedTracedClient();
}

void QueryDataSourceTool::applyOptions(httpclient::Request& req) const {
  for (const auto& opt : RequestOptions) {
    if (opt) opt(req);
  }
}

base::Result<std::string> QueryDataSourceTool::httpGetWithRetry(
    const base::Context& ctx, const std::string& url, const std::map<std::string, std::string>* headers) const {
  auto log = [&] { return rer_over::pkg::logs::WithContext(ctx); };
  const auto& waits = limits().RetryWaits;
  const int attempts = int(waits.size()) + 1;
  base::Error last;
  for (int n = 1; n <= attempts; ++n) {
    auto req = httpclient::NewRequest(ctx, "GET", url);
    if (!req) return std::unexpected(req.error());
    if (headers) {
      for (const auto& [k, v] : *headers) req->Headers.Set(httpclient::CanonicalHeaderKey(k), v);
    }
    applyOptions(*req);
    auto resp = client()->Do(std::move(*req));
    if (!resp) {
      log()->Warnf("[datasource] GET %s attempt %d failed: %v", url, n, resp.error());
      last = resp.error();
    } else {
      base::Error readErr;
      std::string body = internal::readAtMost(*resp->Body, kMaxBodyBytes, &readErr);
      (void)resp->Body->Close();  // everything wanted was read
      if (readErr) {
        log()->Warnf("[datasource] GET %s read body failed: %v", url, readErr);
        last = readErr;
      } else if (resp->StatusCode == 200) {
        return body;
      } else {
        std::string cut = body.substr(0, kMaxErrorBodyBytes);
        log()->Warnf("[datasource] GET %s returned HTTP %d (attempt %d), body: %s", url, resp->StatusCode, n, cut);
        last = base::Error(std::make_shared<DataSourceError>("http", resp->StatusCode, url, std::move(cut)));
        const bool again = resp->StatusCode == 429 || resp->StatusCode >= 500;
        if (!again) return std::unexpected(last);
      }
    }
    if (n == attempts) break;
    if (auto err = clock().Sleep(ctx, waits[n - 1])) return std::unexpected(err);
  }
  return std::unexpected(last);
}

base::Result<std::string> QueryDataSourceTool::httpGetWithTimeout(const base::Context& ctx, const std::string& url,
                                                                  base::Duration timeout) const {
  auto [limited, cancel] = base::WithTimeout(ctx, timeout, clock());
  auto got = httpGetWithRetry(limited, url, nullptr);
  cancel();
  return got;
}

// ---- errors

std::string DataSourceError::Text() const {
  if (Source == "metaso") {
    if (!category_.empty())
      return base::Sprintf("metaso request failed: status_code=%d, category=%s", StatusCode, category_);
    return base::Sprintf("metaso request failed: status_code=%d", StatusCode);
  }
  if (!ResponseBody.empty()) return base::Sprintf("HTTP %d from %s: %s", StatusCode, URL, ResponseBody);
  return base::Sprintf("HTTP %d from %s", StatusCode, URL);
}

bool DataSourceError::IsRetryable() const {
  if (category_ == CategoryNoData || category_ == CategoryRetryable || category_ == CategoryUnknownUpstream)
    return true;
  if (category_ == CategoryInvalidRequest) return false;
  const int s = StatusCode;
  return s == 401 || s == 403 || s == 408 || s == 429 || s >= 500;
}

std::string DataSourceError::Classify() const {
  if (!category_.empty()) return category_;
  return StatusCode < 500 ? "http_4xx" : "http_5xx";
}

std::string ClassifyDataSourceError(const base::Error& err) {
  if (!err) return "ok";
  if (base::Is(err, base::DeadlineExceeded)) return "timeout";
  if (base::Is(err, base::Canceled)) return "canceled";
  if (auto d = base::As<DataSourceError>(err)) return d->Classify();
  return "error";
}

bool IsRetryableError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::Canceled)) return false;
  if (base::Is(err, base::DeadlineExceeded)) return true;
  if (auto d = base::As<DataSourceError>(err)) return d->IsRetryable();
  return isRetryableTransportError(err);
}

// ---- envelopes and values

std::string MarshalResult(bool success, std::optional<std::string_view> data, std::string_view message) {
  base::json::Writer w;
  w.BeginObject();
  if (data) w.Key("data").RawValue(*data);
  if (!message.empty()) w.Key("message").String(message);
  w.Key("success").Bool(success);
  w.EndObject();
  return w.Take();
}

std::string RowsJSON(const Rows& rows) {
  if (rows.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i];
  }
  out += ']';
  return out;
}

std::string ToString(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "";
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return base::FormatInt(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return base::Sprintf("%v", v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += e.is_null() ? "<nil>" : ToString(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // Keys come sorted (json keeps them so), as a printed map lists them.
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + (e.is_null() ? "<nil>" : ToString(e));
      }
      return out + "]";
    }
    default:
      return "";
  }
}

namespace internal {

std::string readAtMost(base::Reader& r, size_t n, base::Error* err) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    auto got = r.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!got) {
      if (!base::Is(got.error(), base::ErrEOF)) *err = got.error();
      break;
    }
    out.append(buf, *got);
  }
  return out;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  size_t off = 0;
  for (size_t count = 0; count < n; ++count) {
    if (off >= s.size()) return std::string(s);
    off += base::utf8::DecodeRune(s.substr(off)).size;
  }
  if (off >= s.size()) return std::string(s);
  return std::string(s.substr(0, off)) + "...";
}

int64_t getIntParam(const Params& params, std::string_view key, int64_t def) {
  auto it = params.find(key);
  if (it == params.end()) return def;
  if (auto i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto d = std::get_if<double>(&it->second)) return static_cast<int64_t>(*d);
  if (auto s = std::get_if<std::string>(&it->second)) {
    auto got = base::ParseInt(*s);
    return got ? *got : def;
  }
  return def;
}

std::optional<std::string> getStringParam(const Params& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::string extractXMLTag(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return "";
  const size_t gt = text.find('>', start);
  if (gt == std::string_view::npos) return "";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t end = text.find(close, gt + 1);
  if (end == std::string_view::npos) return "";
  return std::string(base::TrimSpace(text.substr(gt + 1, end - gt - 1)));
}

std::vector<std::string_view> splitXMLTag(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t start = text.find(open, from);
    if (start == std::string_view::npos) break;
    const size_t end = text.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    out.push_back(text.substr(start, end + close.size() - start));
    from = end + close.size();
  }
  return out;
}

}  // namespace internal

}  // namespace adk::extagent::toolpack::search::datasource
