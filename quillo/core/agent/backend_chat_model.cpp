#include "quillo/core/agent/backend_chat_model.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/json.h"
#include "base/json_record.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "quillo/core/agent/network_errors.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/internal/entry_point/entry_point.h"
#include "quillo/internal/outbound/outbound.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/tool_texts.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/httpclient/core/shared_body.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"

namespace quillo::core::agent {

namespace http = ::rer_over::pkg::httpclient::core;
namespace tracing = ::rer_over::ollmagent::tracing;
namespace aigateway = ::rer_over::ollmagent::llm::aigateway;
namespace logs = ::rer_over::pkg::logs;

struct BackendChatModel::settings {
  BackendChatLimits limits;
  const base::Clock* clock = &base::RealClock();
};

// dumpCleaner runs the dumper's clean-ups in the background; its tasks are joined when the last
// model or stream holding it goes. A clean-up runs to its end whatever became of the request that
// scheduled it: the group is made at the first one, under that request's values without its
// cancellation.
struct BackendChatModel::dumpCleaner {
  std::mutex mu;
  std::optional<base::TaskGroup> tasks;
  void Schedule(const base::Context& ctx, const std::shared_ptr<BackendRequestDumper>& dumper) {
    if (!dumper || !dumper->Cleaner()) return;
    std::shared_ptr<BackendRequestDumpCleaner> cleaner(dumper, dumper->Cleaner());
    std::lock_guard g(mu);
    if (!tasks) tasks.emplace(base::WithoutCancel(ctx));
    (void)tasks->Go([cleaner] {
      if (auto err = cleaner->Cleanup()) logs::WithError(err)->Warn("clean LLM request debug dumps failed");
    });
  }
};

namespace {

constexpr size_t maxBackendErrorBody = 4096;

// ---- the process-wide client

struct backendChatHTTPClientState {
  std::shared_mutex lock;
  httpclient::HTTPClientPtr client;
  bool installed = false;

  httpclient::HTTPClientPtr get() {
    std::shared_lock g(lock);
    return client;
  }
  base::Error set(httpclient::HTTPClientPtr c) {
    if (!c) return base::New("backend chat HTTP client must not be nil");
    std::unique_lock g(lock);
    if (installed) {
      if (c == client) return {};
      return base::New("backend chat HTTP client already set to a different client");
    }
    client = std::move(c);
    installed = true;
    return {};
  }
};

backendChatHTTPClientState& chatClientState() {
  static backendChatHTTPClientState s{.client = NewBackendChatClient()};
  return s;
}

// ---- time limits

// cancelOnCloseBody runs the cancel function once when the body is closed.
class cancelOnCloseBody final : public base::ReadCloser {
 public:
  cancelOnCloseBody(std::unique_ptr<base::ReadCloser> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~cancelOnCloseBody() override { (void)Close(); }  // a body dropped unclosed ends its request too
  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Error Close() override {
    base::Error err;
    std::call_once(once_, [&] {
      err = inner_->Close();
      cancel_();
    });
    return err;
  }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  base::CancelFunc cancel_;
  std::once_flag once_;
};

// responseHeaderTimeoutTransport bounds the wait for the response headers. The base transport
// runs on the caller's task under a derived context; the timer cancels that context, which ends
// the exchange at once, so nothing outlives the call.
class responseHeaderTimeoutTransport final : public http::Transport {
 public:
  responseHeaderTimeoutTransport(http::TransportPtr base, std::shared_ptr<const BackendChatModel::settings> s)
      : base_(std::move(base)), s_(std::move(s)) {}
  base::Result<http::Response> RoundTrip(http::Request& req) override {
    const base::Duration limit = s_->limits.ResponseHeader;
    if (limit <= base::Duration::zero()) return base_->RoundTrip(req);
    auto [ctx, cancel] = base::WithCancel(req.Ctx);
    http::Request clone = req;
    clone.Ctx = ctx;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    base::Timer timer = s_->clock->AfterFunc(limit, [fired, cancel] {
      fired->store(true);
      cancel();
    });
    auto resp = base_->RoundTrip(clone);
    timer.Stop();
    if (fired->load()) {
      cancel();
      if (resp && resp->Body) (void)resp->Body->Close();  // a late answer nobody reads
      return std::unexpected(base::Errorf("%w after %s: %w", errBackendChatResponseHeaderTimeout,
                                          base::FormatDuration(limit), base::DeadlineExceeded));
    }
    if (!resp) {
      cancel();
      return resp;
    }
    if (resp->Body) {
      resp->Body = std::make_unique<cancelOnCloseBody>(std::move(resp->Body), cancel);
    } else {
      cancel();
    }
    return resp;
  }

 private:
  http::TransportPtr base_;
  std::shared_ptr<const BackendChatModel::settings> s_;
};

// idleTimeoutReadCloser fails a read that waits longer than the limit for data. The read runs on
// the caller's task; the timer cancels the request context, which ends a blocked read at once.
class idleTimeoutReadCloser final : public base::ReadCloser {
 public:
  idleTimeoutReadCloser(std::unique_ptr<base::ReadCloser> inner, base::Duration limit, base::CancelFunc cancel,
                        const base::Clock* clock)
      : inner_(std::move(inner)), limit_(limit), cancel_(std::move(cancel)), clock_(clock) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (fired_->load()) return std::unexpected(timeoutError());
    if (limit_ <= base::Duration::zero()) return inner_->Read(buf);
    base::Timer timer = clock_->AfterFunc(limit_, [fired = fired_, cancel = cancel_] {
      fired->store(true);
      cancel();
    });
    auto r = inner_->Read(buf);
    timer.Stop();
    if (fired_->load()) return std::unexpected(timeoutError());
    return r;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  base::Error timeoutError() const {
    return base::Errorf("%w after %s: %w", errBackendChatIdleReadTimeout, base::FormatDuration(limit_),
                        base::DeadlineExceeded);
  }
  std::unique_ptr<base::ReadCloser> inner_;
  base::Duration limit_;
  base::CancelFunc cancel_;
  const base::Clock* clock_;
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

// timedBackendChatStream ends the request at the stream's first error (its end included) or Close.
// It also keeps alive what the inner streams point to (the metrics tracer).
class timedBackendChatStream final : public llm::ChatStream {
 public:
  timedBackendChatStream(llm::ChatStreamPtr inner, base::CancelFunc cancel, std::shared_ptr<const void> keep)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), keep_(std::move(keep)) {}
  // A stream dropped unclosed ends its request too, so its context and timers go with it.
  ~timedBackendChatStream() override { std::call_once(once_, cancel_); }
  llm::Piece Delta() override {
    auto p = inner_->Delta();
    if (p.Err) std::call_once(once_, cancel_);
    return p;
  }
  base::Error Close() override {
    std::call_once(once_, cancel_);
    return inner_->Close();
  }

 private:
  llm::ChatStreamPtr inner_;
  base::CancelFunc cancel_;
  std::shared_ptr<const void> keep_;
  std::once_flag once_;
};

// cleanupChatStream schedules a dump clean-up once the stream ends or is closed.
class cleanupChatStream final : public llm::ChatStream {
 public:
  cleanupChatStream(const base::Context& ctx, llm::ChatStreamPtr inner,
                    std::shared_ptr<BackendRequestDumper> dumper,
                    std::shared_ptr<BackendChatModel::dumpCleaner> cleaner)
      : ctx_(ctx), inner_(std::move(inner)), dumper_(std::move(dumper)), cleaner_(std::move(cleaner)) {}
  llm::Piece Delta() override {
    auto p = inner_->Delta();
    if (p.Err) schedule();
    return p;
  }
  base::Error Close() override {
    auto err = inner_->Close();
    schedule();
    return err;
  }

 private:
  void schedule() {
    std::call_once(once_, [&] { cleaner_->Schedule(ctx_, dumper_); });
  }
  base::Context ctx_;  // the request's
  llm::ChatStreamPtr inner_;
  std::shared_ptr<BackendRequestDumper> dumper_;
  std::shared_ptr<BackendChatModel::dumpCleaner> cleaner_;
  std::once_flag once_;
};

// ---- the request body

bool isHTTPURL(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

struct backendContentPart {
  std::string Type;
  std::string Content;
  bool HasImageURL = false;
  std::string URL;
  std::string Detail;
  std::string Key;
};

backendContentPart backendTextPart(std::string text) { return {.Type = "text", .Content = std::move(text)}; }
backendContentPart backendLostImagePart() { return backendTextPart(std::string(LostImagePlaceholder)); }
backendContentPart backendImageURLPart(std::string url, std::string detail) {
  return {.Type = "image_url", .HasImageURL = true, .URL = std::move(url), .Detail = std::move(detail)};
}

backendContentPart backendImagePart(const llm::ImageContent& c) {
  if (isHTTPURL(c.URL)) return backendImageURLPart(c.URL, "auto");
  return backendLostImagePart();
}

backendContentPart backendImageDetailPart(const llm::ImageDetailContent& c) {
  if (c.URL.starts_with("data:")) return {.Type = "image", .Content = c.URL};
  if (!c.Detail.empty()) return backendImageURLPart(c.URL, c.Detail);
  return {.Type = "image_url", .Content = c.URL};
}

backendContentPart imageRefPart(const std::string& url, const std::string& key) {
  if (key.starts_with("parley-asset:")) return isHTTPURL(url) ? backendImageURLPart(url, "auto") : backendLostImagePart();
  if (!key.empty()) return {.Type = "image", .Key = key};
  return backendLostImagePart();
}

// backendImageLikePart is the part of an image content, none for another kind.
std::optional<backendContentPart> backendImageLikePart(const llm::MessageContent& c) {
  if (const auto* img = std::get_if<llm::ImageContent>(&c)) return backendImagePart(*img);
  if (const auto* det = std::get_if<llm::ImageDetailContent>(&c)) return backendImageDetailPart(*det);
  if (const auto* ref = std::get_if<llm::ImageRefContent>(&c)) return imageRefPart(ref->URL, ref->Key);
  return std::nullopt;
}

void writeBackendPart(base::json::Writer& w, const backendContentPart& p) {
  w.BeginObject().Key("type").String(p.Type);
  if (!p.Content.empty()) w.Key("content").String(p.Content);
  if (p.HasImageURL) {
    w.Key("image_url").BeginObject().Key("url").String(p.URL);
    if (!p.Detail.empty()) w.Key("detail").String(p.Detail);
    w.EndObject();
  }
  if (!p.Key.empty()) w.Key("key").String(p.Key);
  w.EndObject();
}

// writeBackendContent writes the "content" member of a message; nothing for no content.
void writeBackendContent(base::json::Writer& w, const llm::ContentPtr& content) {
  if (!content) return;
  w.Key("content");
  if (const auto* text = std::get_if<llm::TextContent>(content.get())) {
    w.String(text->Value);
    return;
  }
  if (auto part = backendImageLikePart(*content)) {
    w.BeginArray();
    writeBackendPart(w, *part);
    w.EndArray();
    return;
  }
  if (const auto* multi = std::get_if<llm::MultimodalContent>(content.get())) {
    w.BeginArray();
    for (const auto& item : multi->Parts) {
      if (!item) continue;
      if (const auto* text = std::get_if<llm::TextContent>(item.get())) {
        if (!text->Value.empty()) writeBackendPart(w, backendTextPart(text->Value));
      } else if (auto part = backendImageLikePart(*item)) {
        writeBackendPart(w, *part);
      } else if (const auto* doc = std::get_if<llm::DocumentContent>(item.get())) {
        if (!doc->Content.empty()) writeBackendPart(w, backendTextPart(doc->Content));  // its source is not sent
      } else if (std::string t = item->Text(); !t.empty()) {
        writeBackendPart(w, backendTextPart(std::move(t)));
      }
    }
    w.EndArray();
    return;
  }
  w.String(content->Text());
}

std::string_view backendRole(llm::Role r) {
  switch (r) {
    case llm::Role::User:
      return "user";
    case llm::Role::Assistant:
      return "assistant";
    case llm::Role::Tool:
      return "tool";
    default:
      return "unknown";
  }
}

base::Error writeBackendArguments(base::json::Writer& w, const llm::ArgumentMap& args) {
  w.BeginObject();
  for (const auto& [k, v] : args) {
    if (auto err = base::record::CheckDocument(*v)) return err;
    w.Key(k).Value(*v);
  }
  w.EndObject();
  return {};
}

void writeBackendTextList(base::json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeBackendMessage(base::json::Writer& w, const llm::Message& m) {
  w.BeginObject().Key("role").String(backendRole(m.Role));
  std::string name = m.Name;
  if (m.Role == llm::Role::Tool && name.empty()) name = "tool";
  if (!name.empty()) w.Key("name").String(name);
  writeBackendContent(w, m.Content);
  if (!m.ReasoningContent.empty()) w.Key("reasoning_content").String(m.ReasoningContent);
  if (!m.ToolCalls.empty()) {
    w.Key("tool_calls");
    llm::WriteToolCalls(w, m.ToolCalls);  // in place: encoded once, not encoded then scanned again
  }
  if (!m.ToolCallID.empty()) w.Key("tool_call_id").String(m.ToolCallID);
  w.EndObject();
}

// keptMessages keeps, for the process, the encoded messages of the last request bodies, one run
// per conversation: every request of a session sends its whole history again, in the same order,
// and the history's messages carry the same content objects from request to request (the history
// compile keeps the settled part's messages), so a body writes the messages it shares with the
// last one of its conversation as one piece and encodes only the rest. A kept message holds its
// content weakly and the other members its encoding reads, which must all be equal for it to
// stand for a message; a message without content ends what is kept of a run. The runs used least
// lately go past a few conversations, or past the bound of what they hold.
class keptMessages {
 public:
  // Append appends the messages (but the system ones) as the elements of a "messages" array;
  // after is about how much the caller writes after them.
  void Append(std::string& out, const std::vector<llm::Message>& messages, size_t after) {
    // The messages sent are all but the system ones; sent counts them.
    const auto isSent = [](const llm::Message& m) { return m.Role != llm::Role::System; };
    auto next = [&](size_t i) {
      while (i < messages.size() && !isSent(messages[i])) ++i;
      return i;
    };
    const size_t first = next(0);
    std::lock_guard g(mu_);
    keptRun* run = nullptr;
    if (first < messages.size())
      for (auto& r : runs_)
        if (!r.entries.empty() && same(r.entries.front(), messages[first])) run = &r;
    // k messages sent are those of the run's first k entries; at is the message after them.
    size_t k = 0, at = first;
    if (run) {
      // One pass over the history, as tight as it can be: most messages match, and most have no
      // member beside their role and content.
      const entry* kept = run->entries.data();
      const size_t entries = run->entries.size();
      while (k < entries && at < messages.size() && same(kept[k], messages[at])) {
        ++k;
        ++at;
        while (at < messages.size() && !isSent(messages[at])) ++at;
      }
      // Made to size once: the shared part, the rest (about as long as its share of the last
      // body), and what the body writes after the messages.
      const size_t shared = k ? run->entries[k - 1].end : 0;
      size_t rest = 0;
      for (size_t i = at; i < messages.size(); ++i) rest += isSent(messages[i]);
      out.reserve(out.size() + run->joined.size() + rest * 256 + after);
      out.append(run->joined, 0, shared);
      // What follows the shared part is this conversation's now.
      run->entries.resize(k);
      run->joined.resize(shared);
    } else if (first < messages.size() && messages[first].Content) {
      if (runs_.size() >= kRuns) runs_.erase(std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
                                   return a.used < b.used;
                                 }));
      base::KeptScope keptScope;  // what is kept of a run (not the body) lies in the kept heap
      runs_.emplace_back();
      run = &runs_.back();
    }
    if (run) run->used = ++uses_;
    bool keeping = run != nullptr;
    // The encodings kept of this body go after the run's in one append, made to size: the run's
    // grows by a few messages a request, and doubling would leave up to half of a long
    // conversation's unused for as long as it is kept.
    std::string fresh;
    const size_t base = run ? run->joined.size() : 0;
    for (size_t i = at, n = k; i < messages.size(); i = next(i + 1), ++n) {
      const llm::Message& m = messages[i];
      if (n) out += ',';
      base::json::Writer w;
      writeBackendMessage(w, m);
      out += w.str();
      keeping = keeping && m.Content && base + fresh.size() + w.str().size() < UINT32_MAX;
      if (!keeping) continue;
      if (n) fresh += ',';
      fresh += w.str();
      base::KeptScope keptScope;
      run->entries.push_back(entryOf(m, base + fresh.size()));
    }
    if (run && !fresh.empty()) {
      base::KeptScope keptScope;
      if (const size_t need = base + fresh.size(); run->joined.capacity() < need) {
        std::string grown;
        grown.reserve(need + need / 8);
        grown += run->joined;
        run->joined.swap(grown);
      }
      run->joined += fresh;
    }
    size_t bytes = 0;
    for (const auto& r : runs_) bytes += r.joined.size();
    while (runs_.size() > 1 && bytes > kMaxBytes) {
      auto oldest = std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) { return a.used < b.used; });
      bytes -= oldest->joined.size();
      runs_.erase(oldest);
    }
  }

 private:
  static constexpr size_t kRuns = 8, kMaxBytes = size_t(64) << 20;
  // members are the texts and calls of a message the encoding reads beside its role and content;
  // most messages have none of them. The texts share the message's bytes.
  struct members {
    llm::RareText name;
    llm::RareText reasoning;
    llm::RareText toolCallID;
    std::vector<llm::ToolCall> toolCalls;
  };
  struct entry {
    std::weak_ptr<const llm::MessageContent> content;
    const void* at = nullptr;             // the content's address
    std::unique_ptr<const members> rest;  // null: the message had none of them
    uint32_t end = 0;  // of the run's joined encodings, after this message's (a run ends before 4 GB)
    llm::Role role = llm::Role::User;
  };
  struct keptRun {
    std::vector<entry> entries;
    std::string joined;  // the entries' encodings, a comma between two
    uint64_t used = 0;
  };

  [[gnu::always_inline]] static bool noMembers(const llm::Message& m) {
    return m.Name.empty() && m.ReasoningContent.empty() && m.ToolCallID.empty() && m.ToolCalls.empty();
  }
  static entry entryOf(const llm::Message& m, size_t end) {
    entry e{
        .content = m.Content, .at = m.Content.get(), .rest = nullptr, .end = uint32_t(end), .role = m.Role};
    if (!noMembers(m))
      e.rest = std::make_unique<const members>(
          members{.name = m.Name, .reasoning = m.ReasoningContent, .toolCallID = m.ToolCallID, .toolCalls = m.ToolCalls});
    return e;
  }

  // same: e is of m's very content and of members equal to m's. The content is that of the same
  // owner at the same address: the entry's weak reference keeps the owner's control block from
  // being reused, so a live content of that owner is the very one the entry was made of.
  [[gnu::always_inline]] static bool same(const entry& e, const llm::Message& m) {
    if (e.at != m.Content.get() || e.role != m.Role) return false;
    if (e.content.owner_before(m.Content) || m.Content.owner_before(e.content)) return false;
    if (!e.rest) return noMembers(m);
    return e.rest->name == m.Name && e.rest->reasoning == m.ReasoningContent && e.rest->toolCallID == m.ToolCallID &&
           e.rest->toolCalls == m.ToolCalls;
  }

  std::mutex mu_;
  std::vector<keptRun> runs_;
  uint64_t uses_ = 0;
};

keptMessages& keptBodyMessages() {
  static auto* kept = new keptMessages();
  return *kept;
}

}  // namespace

// ---- construction

httpclient::HTTPClientPtr NewBackendChatClient(httpclient::TransportPtr base) {
  return quillo::internal::cloudhttp::NewBackendChatClient(std::move(base));
}

base::Error SetBackendChatHTTPClient(httpclient::HTTPClientPtr client) { return chatClientState().set(std::move(client)); }

BackendChatModel::BackendChatModel(std::string endpoint, std::string token, std::string model)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      model_(base::TrimSpace(model).empty() ? std::string(DefaultBackendModel) : std::move(model)),
      tracer_(std::make_shared<llm::NoopTracer>()),
      telemetry_(telemetry::OrNoop(nullptr)),
      settings_(std::make_shared<settings>()),
      cleaner_(std::make_shared<dumpCleaner>()) {
  auto base = chatClientState().get();
  if (!base) base = httpclient::NewClient();
  auto client = std::make_shared<httpclient::HTTPClient>(*base);
  http::TransportPtr inner = client->Transport ? client->Transport : httpclient::NewPlatformTransport({});
  client->Transport = std::make_shared<responseHeaderTimeoutTransport>(std::move(inner), settings_);
  client->Timeout = base::Duration::zero();
  httpClient_ = std::move(client);
}

BackendChatModel::~BackendChatModel() = default;

std::shared_ptr<BackendChatModel> NewBackendChatModel(std::string endpoint, std::string token, std::string model) {
  return std::make_shared<BackendChatModel>(std::move(endpoint), std::move(token), std::move(model));
}

void BackendChatModel::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  telemetry_ = telemetry::OrNoop(std::move(recorder));
}
void BackendChatModel::SetCredentialProvider(TokenProvider provider) { credentialProvider_ = std::move(provider); }
void BackendChatModel::SetClientType(std::string_view clientType) { clientType_ = std::string(base::TrimSpace(clientType)); }
void BackendChatModel::SetXCCRegion(std::string region) { xccRegion_ = std::move(region); }
void BackendChatModel::SetTracer(std::shared_ptr<const llm::Tracer> tracer) {
  if (tracer) tracer_ = std::move(tracer);
}
void BackendChatModel::SetRequestDumper(std::shared_ptr<BackendRequestDumper> dumper) { requestDumper_ = std::move(dumper); }
void BackendChatModel::SetMaxTokens(int64_t maxNewTokens, int64_t maxContextTokens) {
  if (maxNewTokens > 0) maxNewTokens_ = maxNewTokens;
  if (maxContextTokens > 0) maxContextTokens_ = maxContextTokens;
}
void BackendChatModel::SetSupportMultimodal(bool support) { supportMultimodal_ = support; }
void BackendChatModel::SetLimits(BackendChatLimits limits) { settings_->limits = limits; }
void BackendChatModel::SetClock(const base::Clock& clock) { settings_->clock = &clock; }

llm::ToolCallsProcessorPtr BackendChatModel::GetToolCallsProcessor() const { return llm::IndexBasedToolCallsProcessor(); }

// ---- the body

namespace {

// requestParts is a body in the three parts it is sent in: the tools' text between the others is
// the one text of every request that offers the same declarations, held once for all of them.
struct requestParts {
  std::shared_ptr<const std::string> head;   // to the tools' array, its bracket included
  std::shared_ptr<const std::string> tools;  // null: no tools
  std::shared_ptr<const std::string> tail;   // null: the head is the whole body

  std::vector<std::shared_ptr<const std::string>> all() const { return {head, tools, tail}; }
  std::string joined() const {
    std::string out;
    out.reserve(head->size() + (tools ? tools->size() : 0) + (tail ? tail->size() : 0));
    for (const auto& p : all())
      if (p) out += *p;
    return out;
  }
};

base::Result<requestParts> buildRequestParts(const std::string& model, int64_t maxNewTokens,
                                             const std::vector<llm::Message>& messages,
                                             const llm::Parameters& params) {
  std::vector<std::string> contexts;
  for (const auto& m : messages) {
    if (m.Role != llm::Role::System) continue;
    if (std::string text = m.Text(); !text.empty()) contexts.push_back(std::move(text));
  }

  base::json::Writer w;
  w.BeginObject();
  w.Key("stream").Bool(true);
  w.Key("model").String(model);
  if (params.Agent == "session_memory_phase1" || params.Agent == "session_memory_phase2")
    w.Key("memory_phase").String(params.Agent);
  if (!contexts.empty()) w.Key("context").String(base::Join(contexts, "\n"));
  // The messages go into the body once it is written, between the brackets of their array, as the
  // tools do.
  w.Key("messages").BeginArray();
  const size_t messagesAt = w.str().size();
  w.EndArray();

  w.Key("base_llm_arguments").BeginObject();
  if (params.TopP != 0) w.Key("top_p").Double(params.TopP);
  if (params.TopK != 0) w.Key("top_k").Int(params.TopK);
  const int64_t maxTokens = params.MaxTokens > 0 ? params.MaxTokens : maxNewTokens;
  if (maxTokens != 0) w.Key("max_tokens").Int(maxTokens);
  if (params.Temperature != 0) w.Key("temperature").Double(params.Temperature);
  if (!params.Stop.empty()) {
    w.Key("stop");
    writeBackendTextList(w, params.Stop);
  }
  w.EndObject();

  // The tools' text goes into the body once it is written, between the brackets of their array: it
  // is the one text of every request that offers the same declarations (a hit is a comparison per
  // tool), and it is the encoder's own compact output, which the writer would only scan again.
  std::shared_ptr<const std::string> encodedTools;
  size_t toolsAt = 0;
  if (!params.Tools.empty()) {
    if (!params.ToolChoice.empty()) w.Key("tool_choice").String(params.ToolChoice);
    auto encoded = llm::EncodedTools(params.Tools);
    if (!encoded) return std::unexpected(encoded.error());
    encodedTools = std::move(*encoded);
    w.Key("tools").BeginArray();
    toolsAt = w.str().size();
    w.EndArray();
  }

  w.Key("sec_text").BeginObject();
  if (!params.From.empty()) w.Key("from").String(params.From);
  if (!params.Scene.empty()) w.Key("scene").String(params.Scene);
  if (!params.ExtraText.empty()) {
    w.Key("extra_text");
    writeBackendTextList(w, params.ExtraText);
  }
  if (params.AnswerFlag != 0) w.Key("answer_flag").Int(params.AnswerFlag);
  w.EndObject();

  llm::ArgumentMap args = params.LLMArguments;  // the caller's map stays as it is
  if (!params.ReasoningEffort.empty() && !args.contains("reasoning_effort"))
    args.emplace("reasoning_effort", params.ReasoningEffort);
  if (!args.empty()) {
    w.Key("llm_arguments");
    if (auto err = writeBackendArguments(w, args)) return std::unexpected(err);
  }
  if (!params.ReasoningEffort.empty()) w.Key("reasoning_effort").String(params.ReasoningEffort);
  w.EndObject();
  const std::string frame = w.Take();
  // The head ends where the tools go, or is the whole body.
  const size_t headEnd = encodedTools ? toolsAt : frame.size();
  std::string head;
  head.append(frame, 0, messagesAt);
  keptBodyMessages().Append(head, messages, headEnd - messagesAt);
  head.reserve(head.size() + (headEnd - messagesAt));
  head.append(frame, messagesAt, headEnd - messagesAt);
  requestParts out{.head = std::make_shared<const std::string>(std::move(head))};
  if (encodedTools) {
    out.tools = std::move(encodedTools);
    out.tail = std::make_shared<const std::string>(frame.substr(toolsAt));
  }
  return out;
}

}  // namespace

base::Result<std::string> BackendChatModel::buildRequest(const std::vector<llm::Message>& messages,
                                                         const llm::Parameters& params) const {
  auto parts = buildRequestParts(model_, maxNewTokens_, messages, params);
  if (!parts) return std::unexpected(parts.error());
  return parts->joined();
}

// ---- one call

base::Error internal::backendHTTPError(httpclient::Response& resp, const base::Clock& clock) {
  const int status = resp.StatusCode;
  if (!resp.Body) {
    if (auto err = quillo::internal::backendapi::EmptyResponseError(status, "")) return err;
    return base::New("invalid backend chat completion response");
  }
  std::string body;
  base::Error readErr;
  char buf[1024];
  while (body.size() < maxBackendErrorBody) {
    auto n = resp.Body->Read(std::span<char>(buf, std::min(sizeof buf, maxBackendErrorBody - body.size())));
    if (!n) {
      // The cloud client ends an empty error body with its own error: the body is empty all the
      // same, and the answer below says so.
      if (!base::Is(n.error(), base::ErrEOF) && !base::As<quillo::internal::backendapi::HTTPStatusError>(n.error()))
        readErr = n.error();
      break;
    }
    body.append(buf, *n);
  }
  (void)resp.Body->Close();  // the error is the answer; a close failure adds nothing
  if (readErr) return base::Errorf("read backend chat completion response: %w", readErr);
  if (auto err = quillo::internal::backendapi::EmptyResponseError(status, body)) return err;
  llm::Error e;
  const base::Error decodeErr = e.DecodeJSON(body);
  e.HTTPCode = status;
  if (decodeErr || (e.Code.empty() && e.Message.empty()))
    return base::Errorf("backend chat completion API error %d: %s", status, base::TrimSpace(body));
  if (e.RetryAfterMs == 0) aigateway::SetRetryAfterFromHeader(&e, resp.Headers, clock);
  return llm::NewError(std::move(e));
}

llm::ChatStreamPtr BackendChatModel::Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                              const llm::Parameters& params) {
  if (base::TrimSpace(endpoint_).empty())
    return llm::NewErrorMessageStream(base::New("backend chat completion endpoint is required"));
  auto reqCtx = quillo::internal::outbound::EnsureRequestID(ctx);
  if (!reqCtx) return llm::NewErrorMessageStream(reqCtx.error());
  auto built = buildRequestParts(model_, maxNewTokens_, messages, params);
  if (!built) return llm::NewErrorMessageStream(built.error());
  // The body in its parts, which the request shares; the signing and the dump, which read it
  // whole, join it only when they are done.
  const requestParts& body = *built;
  std::optional<std::string> whole;
  auto wholeBody = [&]() -> const std::string& {
    if (!whole) whole = body.joined();
    return *whole;
  };

  const base::Clock& clock = *settings_->clock;
  const base::Time start = clock.Now();
  auto [spanCtx, span] =
      tracing::GlobalTracer()->StartSpan(*reqCtx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
                                         {tracing::WithAttributes("llm.model", model_, "llm.provider",
                                                                  std::string(BackendVendor))});
  auto si = tracing::NewStreamInterceptor(span, start, &clock);
  auto [callCtx, cancel] = base::WithTimeout(spanCtx, settings_->limits.Request, clock);
  auto record = [&](int status, const base::Error& err) {
    telemetry::RecordOutbound(telemetry_.get(), "llm", "chat_completions", "POST", clock.Now() - start, status, err);
  };
  auto fail = [&](int status, base::Error err) {
    cancel();
    cleaner_->Schedule(ctx, requestDumper_);
    si->OnError(err);
    record(status, err);
    return llm::NewErrorMessageStream(std::move(err));
  };

  auto req = http::NewSharedBodyRequest(callCtx, "POST", endpoint_, body.all());
  if (!req) {
    auto err = base::Errorf("create backend chat completion request: %w", req.error());
    cancel();
    si->OnError(err);
    record(0, err);
    return llm::NewErrorMessageStream(std::move(err));
  }
  if (const std::string region(base::TrimSpace(xccRegion_)); !region.empty()) {
    auto q = rer_over::pkg::masking::ParseQuery(req->URL.raw_query).value_or(rer_over::pkg::masking::Query{});
    q["x_cc_region"] = {region};
    req->URL.raw_query = rer_over::pkg::masking::EncodeQuery(q);
  }

  auto& h = req->Headers;
  h.Set("Content-Type", "application/json");
  h.Set("Accept", "text/event-stream");
  quillo::internal::outbound::ApplyHeaders(*reqCtx, h);
  if (quillo::internal::entry_point::IsValid(clientType_)) {
    h.Set("X-Client-Type", clientType_);
  } else {
    const std::string_view def = quillo::internal::entry_point::DefaultClientType;
    logs::WithContext(*reqCtx)->Infof("backend chat model %q client type=%q; using default %q", model_, clientType_, def);
    h.Set("X-Client-Type", std::string(def));
  }
  if (!params.AgentType.empty()) h.Set("X-Cc-Agent-Type", params.AgentType);
  if (!params.ProductName.empty()) h.Set("AI-Gateway-Product-Name", params.ProductName);
  if (!params.IntentionCode.empty()) h.Set("AI-Gateway-Intention-Code", params.IntentionCode);
  if (!params.Language.empty()) h.Set("X-Client-Lang", params.Language);
  if (!token_.empty()) h.Set("Authorization", "Bearer " + token_);
  if (credentialProvider_) {
    if (auto tok = credentialProvider_()) tok->AttachToRequest(*req);
  }
  // Sign does nothing for a path that is not signed.
  if (quillo::internal::outbound::SignedPath(req->URL.path))
    if (auto err = quillo::internal::outbound::Sign(*req, wholeBody())) return fail(0, std::move(err));

  if (requestDumper_) {
    if (auto err = requestDumper_->Dump(*reqCtx, *req, model_, wholeBody()))
      logs::WithContext(*reqCtx)->WithError(err)->Warn("write LLM request debug dump failed");
  }
  whole.reset();

  auto resp = httpClient_->Do(std::move(*req));
  if (!resp) return fail(0, normalizeBackendModelNetworkError(resp.error()));
  if (resp->StatusCode != 200 || !base::Contains(resp->Headers.Get("Content-Type"), "text/event-stream")) {
    const int status = resp->StatusCode;
    return fail(status, internal::backendHTTPError(*resp, clock));
  }

  resp->Body = std::make_unique<idleTimeoutReadCloser>(std::move(resp->Body), settings_->limits.Idle, cancel, &clock);
  auto reader = aigateway::NewReader({.Response = &*resp,
                                      .Ctx = callCtx,
                                      .Model = model_,
                                      .ProductName = params.ProductName,
                                      .IntentionCode = params.IntentionCode,
                                      .ResourceType = params.GetResourceType(),
                                      .Start = start,
                                      .Tracer = tracer_.get(),
                                      .SceneAgent = params.Agent,
                                      .ScenePlan = params.Plan,
                                      .Clock = &clock});
  llm::ChatStreamPtr stream = aigateway::NewStream(std::move(reader));
  stream = tracing::NewTracingStream(ctx, std::move(stream), si, llm::IndexBasedToolCallsProcessor());
  if (requestDumper_)
    stream = std::make_unique<cleanupChatStream>(ctx, std::move(stream), requestDumper_, cleaner_);
  stream = std::make_unique<timedBackendChatStream>(std::move(stream), cancel, tracer_);
  stream = normalizeBackendModelNetworkStream(std::move(stream));
  record(200, {});
  return stream;
}

}  // namespace quillo::core::agent
