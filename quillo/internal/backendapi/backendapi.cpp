#include "quillo/internal/backendapi/backendapi.h"

#include <algorithm>
#include <memory>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"

namespace quillo::internal::backendapi {

namespace {

constexpr std::string_view kTruncatedMark = "...[truncated]";

std::string firstNonBlank(std::initializer_list<std::string_view> texts, std::string_view fallback) {
  for (auto t : texts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

base::Error typeError(std::string_view value, std::string_view field, std::string_view type) {
  return base::New(base::json::MismatchText("BusinessErrorData." + std::string(field), type, value));
}

}  // namespace

void AppendCompactJSON(std::string& out, std::string_view raw) {
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (escaped) {
      escaped = false;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        escaped = true;
        out.push_back(c);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 break JavaScript string literals.
        if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
}

std::string BusinessErrorData::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("v7code").Int(V7Code);
  w.Key("result").String(Result);
  w.Key("msg").String(Msg);
  if (!Hint.empty()) w.Key("hint").String(Hint);
  if (!Detail.empty() && !base::json::Valid(Detail)) {
    std::string compact;
    AppendCompactJSON(compact, Detail);
    w.Key("detail").RawValue(compact);
  }
  w.EndObject();
  return w.Take();
}

base::Result<BusinessErrorData> UnmarshalBusinessErrorData(std::string_view json) {
  auto members = base::json::Members(json);
  if (!members) {
    if (auto err = base::json::Valid(json)) return std::unexpected(err);
    // A JSON null decodes into nothing, as into any record.
    if (base::TrimSpace(json) == "null") return BusinessErrorData{};
    return std::unexpected(
        base::New(base::json::MismatchText("BusinessErrorData", "object", base::json::KindName(base::TrimSpace(json)))));
  }
  BusinessErrorData out;
  auto readString = [](std::string_view raw, std::string_view field, std::string& dst) -> base::Error {
    if (raw == "null") return {};
    if (raw.empty() || raw.front() != '"') return typeError(base::json::KindName(raw), field, "string");
    auto s = base::json::Unquote(raw);
    if (!s) return s.error();
    dst = std::move(*s);
    return {};
  };
  for (const auto& m : *members) {
    base::Error err;
    if (base::EqualFold(m.key, "v7code")) {
      if (m.value == "null") continue;
      if (base::json::KindName(m.value) != "number") {
        err = typeError(base::json::KindName(m.value), "v7code", "int64");
      } else if (auto v = base::ParseInt(m.value, 64)) {
        out.V7Code = *v;
      } else {
        err = typeError(base::Sprintf("number %s", m.value), "v7code", "int64");
      }
    } else if (base::EqualFold(m.key, "result")) {
      err = readString(m.value, "result", out.Result);
    } else if (base::EqualFold(m.key, "msg")) {
      err = readString(m.value, "msg", out.Msg);
    } else if (base::EqualFold(m.key, "hint")) {
      err = readString(m.value, "hint", out.Hint);
    } else if (base::EqualFold(m.key, "detail")) {
      out.Detail = std::string(m.value);
    }
    if (err) return std::unexpected(err);
  }
  return out;
}

std::string Error::Message() const {
  return firstNonBlank({data_.Hint, data_.Msg, data_.Result}, "backend API error");
}

std::string ErrorMessage(const Error* e) { return e ? e->Message() : "backend API error"; }

base::Result<base::Error> NewError(int http_status, int64_t v7code, std::string_view result,
                                   std::string_view msg, std::string_view hint, std::string_view detail) {
  if (v7code == 0 || base::TrimSpace(result).empty() || base::TrimSpace(msg).empty() ||
      (!detail.empty() && base::json::Valid(detail))) {
    return std::unexpected(base::New("invalid backend API V3 error envelope"));
  }
  BusinessErrorData data{v7code, std::string(result), std::string(msg), std::string(hint),
                         std::string(detail)};
  return base::Error(std::make_shared<const Error>(http_status, std::move(data)));
}

std::string HTTPStatusError::Text() const { return base::Sprintf("backend API HTTP error %d", http_status_); }

base::Error NewHTTPStatusError(int http_status) {
  return base::Error(std::make_shared<const HTTPStatusError>(http_status));
}

const base::Error ErrResponseTooLarge = base::New("API response too large");

base::Error EmptyResponseError(int http_status, std::string_view body) {
  if (http_status < 300 || http_status > 599) return {};
  if (!base::TrimSpace(body).empty()) return {};
  return NewHTTPStatusError(http_status);
}

std::string HTTPStatusResult(int http_status) {
  switch (http_status) {
    case 401:
      return "UserUnauthorized";
    case 403:
      return "PermissionDenied";
    case 429:
      return "RateLimiter";
  }
  if (http_status >= 500 && http_status <= 599) return "InternalError";
  return "Unavailable";
}

base::Result<std::string> ReadLimitedResponseBody(base::Reader& body, int64_t limit) {
  // One byte past the limit is enough to tell an oversized body from one that fits.
  const uint64_t want = limit < 0 ? 0 : static_cast<uint64_t>(limit) + 1;
  std::string out;
  char buf[32 * 1024];
  while (out.size() < want) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.size()));
    auto n = body.Read(std::span<char>(buf, room));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
  if (limit >= 0 && out.size() <= static_cast<uint64_t>(limit)) return out;
  return std::unexpected(base::Errorf("%w (limit %d bytes)", ErrResponseTooLarge, limit));
}

std::string ResponseSummary(std::string_view body) {
  std::string_view prefix = body.substr(0, std::min(body.size(), ResponseSummaryLimit));
  // Keep the longest valid UTF-8 prefix: an invalid byte ends the summary before it.
  size_t valid = 0;
  while (valid < prefix.size()) {
    auto d = base::utf8::DecodeRune(prefix.substr(valid));
    if (d.rune == base::utf8::RuneError && d.size <= 1) break;
    valid += d.size;
  }
  std::string redacted = diagnosticlog::SafeText(prefix.substr(0, valid));
  if (redacted.size() > ResponseSummaryLimit) {
    std::string out(base::utf8::CutAtBoundary(redacted, ResponseSummaryLimit));
    out += kTruncatedMark;
    return out;
  }
  if (body.size() > ResponseSummaryLimit) redacted += kTruncatedMark;
  return redacted;
}

}  // namespace quillo::internal::backendapi
