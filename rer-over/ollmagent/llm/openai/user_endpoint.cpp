#include "rer-over/ollmagent/llm/openai/user_endpoint.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "base/forwarding_io.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "rer-over/ollmagent/httpclient/httpclient.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace rer_over::ollmagent::llm::userendpoint {

namespace {

// errorObject is the type and code of the "error" member of an error body; empty when it has none.
struct errorObject {
  std::string type, code;
};

std::string jsonText(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw == "null") return {};
  if (raw.starts_with('"')) return base::json::Unquote(raw).value_or(std::string());
  return std::string(raw);
}

errorObject errorObjectOf(std::string_view body) {
  errorObject out;
  auto members = base::json::Members(base::TrimSpace(body));
  if (!members) return out;
  for (const auto& m : *members) {
    if (!base::EqualFold(m.key, "error")) continue;
    auto inner = base::json::Members(m.value);
    if (!inner) continue;
    for (const auto& f : *inner) {
      if (base::EqualFold(f.key, "type")) out.type = jsonText(f.value);
      if (base::EqualFold(f.key, "code")) out.code = jsonText(f.value);
    }
  }
  return out;
}

// plainText is the text of markup: tags, comments, scripts and styles out, the common entities in.
std::string plainText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto startsWithFold = [&s](size_t at, std::string_view w) {
    return s.size() - at >= w.size() && base::EqualFold(s.substr(at, w.size()), w);
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '<') {
      // The content of a script or a style is no text of the page.
      for (std::string_view block : {"script", "style"}) {
        if (!startsWithFold(i + 1, block)) continue;
        const std::string close = "</" + std::string(block);
        size_t end = i + 1;
        while (end < s.size() && !startsWithFold(end, close)) ++end;
        i = end;
        break;
      }
      const size_t gt = s.find('>', i);
      if (gt == std::string_view::npos) break;
      i = gt + 1;
      out += ' ';
      continue;
    }
    if (c == '&') {
      static constexpr std::pair<std::string_view, std::string_view> entities[] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
      bool replaced = false;
      for (const auto& [name, text] : entities) {
        if (!startsWithFold(i, name)) continue;
        out += text;
        i += name.size();
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// headRecorder keeps the first bytes of the body it passes through.
class headRecorder final : public base::ForwardingReadCloser {
 public:
  headRecorder(std::unique_ptr<base::ReadCloser> body, std::shared_ptr<std::string> head)
      : ForwardingReadCloser(std::move(body)), head_(std::move(head)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && head_->size() < HeadBytes) head_->append(buf.data(), std::min(*n, HeadBytes - head_->size()));
    return n;
  }

 private:
  std::shared_ptr<std::string> head_;
};

const base::ContextKey<std::shared_ptr<StreamActivity>> streamActivityKey("llm.userendpoint.stream_activity");

// activityReader tells its activity of every read that brought bytes.
class activityReader final : public base::ForwardingReadCloser {
 public:
  activityReader(std::unique_ptr<base::ReadCloser> body, std::shared_ptr<StreamActivity> activity)
      : ForwardingReadCloser(std::move(body)), activity_(std::move(activity)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n && *n > 0) activity_->Note();
    return n;
  }

 private:
  std::shared_ptr<StreamActivity> activity_;
};

base::Error finalModelError(std::string_view code, std::string message) {
  llm::Error e;
  e.Code = std::string(code);
  e.Message = std::move(message);
  return NewFinalError(std::move(e));
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  return base::ToLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
}

bool IsEventStream(std::string_view contentType) { return MediaType(contentType) == "text/event-stream"; }

bool IsJSON(std::string_view contentType) {
  const std::string type = MediaType(contentType);
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

std::string NewCallID() {
  std::string hex;
  for (char c : base::NewV4())
    if (c != '-') hex += c;
  return "call_" + hex.substr(0, 24);
}

base::Result<http::Response> Send(const Options& opts, http::Request req) {
  if (opts.Do) return opts.Do(std::move(req));
  return ollmagent::httpclient::DoWithoutPrivate(std::move(req));
}

base::Error SendFailureError(std::string_view code, const base::Error& failure, bool timeoutText) {
  llm::Error e;
  e.Code = std::string(code);
  // The guard refuses the same address and the same redirect every time it is asked.
  if (const auto* addr = base::As<http::AddrError>(failure); addr && addr->Err == "private IP") {
    e.Message = std::string(PrivateEndpointMessage);
    return NewFinalError(std::move(e));
  }
  if (const auto* refused = base::As<pkg::httpclient::Error>(failure); refused && refused->Code.starts_with("redirect ")) {
    e.Message = base::Sprintf(RedirectRefusedMessage, refused->Message);
    return NewFinalError(std::move(e));
  }
  if (const auto* net = base::As<base::NetError>(failure); timeoutText && net && net->Timeout()) {
    e.Message = std::string(TimeoutMessage);
    return NewError(std::move(e));
  }
  return failure;
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  return text;
}

std::string Excerpt(std::string_view body, bool plain) {
  const std::string text = plain ? plainText(body) : std::string(body);
  std::string out;
  for (const std::string& word : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
    if (out.size() > HeadBytes) break;
  }
  if (out.size() <= HeadBytes) return out;
  return std::string(base::utf8::CutAtBoundary(out, HeadBytes)) + "...";
}

base::Error StatusError(std::string_view code, int status, std::string_view contentType, std::string_view body,
                        int64_t retryAfterMs, std::string model) {
  llm::Error e;
  e.Code = std::string(code);
  e.RetryAfterMs = retryAfterMs;
  if (status == 200) {
    // An answer, but not one of the form asked for: the same request gets it again.
    e.Message = base::Sprintf("read answer: want an event stream, got %s", contentType.empty() ? "no content type" : contentType);
    if (const std::string head = Excerpt(body); !head.empty()) e.Message += "; the answer began: " + head;
    return NewFinalError(std::move(e));
  }
  const errorObject obj = errorObjectOf(body);
  if (!base::json::Valid(base::TrimSpace(body))) {
    e.Message = std::string(body);
  } else {
    e.Message = std::string(base::TrimSpace(base::Sprintf("%d %s", status, std::string(http::StatusText(status)))));
    if (const std::string text = Excerpt(body, true); !text.empty()) e.Message += ": " + text;
  }
  return NewRefusalError(std::move(e), EndpointRefusal(status, obj.type, obj.code), std::move(model));
}

base::Error RefusalError(std::string_view code, std::string message, std::string_view type, std::string_view errorCode,
                         std::string model) {
  llm::Error e;
  e.Code = std::string(code);
  e.Message = std::move(message);
  return NewRefusalError(std::move(e), EndpointRefusal(0, type, errorCode), std::move(model));
}

base::Error EmptyAnswerError(std::string_view code, std::string_view head, bool formSeen) {
  std::string message(EmptyAnswerMessage);
  if (!formSeen) {
    if (const std::string text = Excerpt(head); !text.empty()) message += "; the answer began: " + text;
  }
  return finalModelError(code, std::move(message));
}

base::Error UnreadableAnswerError(std::string_view code, const base::Error& failure, std::string_view record) {
  std::string message = "read answer: " + failure.Text();
  if (const std::string text = Excerpt(record); !text.empty()) message += "; the answer began: " + text;
  return finalModelError(code, std::move(message));
}

std::string ClosedPrefix(std::string_view cut) {
  std::string open;         // the containers open at this point, outermost first
  size_t safe = 0;          // cut[0:safe] with safeOpen closed is a whole document
  std::string safeOpen;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < cut.size(); ++i) {
    const char c = cut[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (open.empty() && c != '{') return {};
        open += c;
        safe = i + 1;
        safeOpen = open;
        break;
      case '}':
      case ']':
        if (open.empty()) return {};
        open.pop_back();
        safe = i + 1;
        safeOpen = open;
        if (open.empty()) return std::string(cut.substr(0, safe));
        break;
      case ',':
        safe = i;
        safeOpen = open;
        break;
      default:
        if (open.empty() && c != ' ' && c != '\t' && c != '\n' && c != '\r') return {};
    }
  }
  if (safeOpen.empty() && safe == 0) return {};
  std::string out(cut.substr(0, safe));
  for (auto it = safeOpen.rbegin(); it != safeOpen.rend(); ++it) out += *it == '{' ? '}' : ']';
  return out;
}

base::Error AnswerTooLongError(std::string_view code) {
  return finalModelError(code, base::Sprintf("read answer: answer longer than %d bytes", int64_t(MaxAnswerBytes)));
}

base::Context WithStreamActivity(const base::Context& ctx, std::shared_ptr<StreamActivity> activity) {
  return base::WithValue(ctx, streamActivityKey, std::move(activity));
}

std::unique_ptr<base::ReadCloser> NewActivityReader(const base::Context& ctx, std::unique_ptr<base::ReadCloser> body) {
  const auto* activity = ctx.Value(streamActivityKey);
  if (!body || !activity || !*activity) return body;
  return std::make_unique<activityReader>(std::move(body), *activity);
}

std::unique_ptr<base::ReadCloser> NewHeadRecorder(std::unique_ptr<base::ReadCloser> body,
                                                  std::shared_ptr<std::string> head) {
  return std::make_unique<headRecorder>(std::move(body), std::move(head));
}

}  // namespace rer_over::ollmagent::llm::userendpoint
