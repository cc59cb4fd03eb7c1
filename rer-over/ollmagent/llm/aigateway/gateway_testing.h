// Test helpers of the gateway package: a local fake gateway, a metrics sink and a span collector
// that record their calls, and image bytes of each format. Test code only.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/httpclient/test_server.h"

namespace rer_over::ollmagent::llm::aigateway::testing {

// RecordingGateway is a local fake gateway: it answers every POST and GET with the status, content
// type and body a test sets, and keeps the last request's headers, body, method and path and the
// number of requests.
class RecordingGateway {
 public:
  RecordingGateway() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      lastHeaders.clear();
      for (const auto& [k, v] : req.headers) lastHeaders[k] = v;
      lastBody = req.body;
      lastPath = req.path;
      lastTarget = req.target;
      lastMethod = req.method;
      ++posts;
      res.status = status;
      for (const auto& [k, v] : extraHeaders) res.set_header(k, v);
      res.set_content(body, contentType);
    };
    server.srv().Post(".*", handle);
    server.srv().Get(".*", handle);
    server.Start();
  }
  std::string header(const std::string& name) {
    std::lock_guard l(mu);
    auto it = lastHeaders.find(name);
    return it == lastHeaders.end() ? "<absent>" : it->second;
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::string LastBody() {
    std::lock_guard l(mu);
    return lastBody;
  }
  std::string LastPath() {
    std::lock_guard l(mu);
    return lastPath;
  }
  // LastTarget is the last request's path with its query, as sent.
  std::string LastTarget() {
    std::lock_guard l(mu);
    return lastTarget;
  }
  std::string LastMethod() {
    std::lock_guard l(mu);
    return lastMethod;
  }
  int Posts() {
    std::lock_guard l(mu);
    return posts;
  }

  pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  int status = 200;
  std::string contentType = "text/event-stream";
  std::string body = "data: {}\n\n";
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  std::map<std::string, std::string, std::less<>> lastHeaders;
  std::string lastBody;
  std::string lastPath;
  std::string lastTarget;
  std::string lastMethod;
  int posts = 0;  // requests of any method
};

// RecordingMetricsSink keeps one line per metric call: the operation and the labels that matter here.
class RecordingMetricsSink final : public llm::Tracer {
 public:
  void CollectAIGatewayDuration(std::string_view model, std::string_view provider, std::string_view,
                                std::string_view, double, std::string_view, std::string_view finishReason,
                                const base::Error& err, std::string_view api) const override {
    add("duration " + std::string(model) + " " + std::string(provider) + " " + std::string(finishReason) +
        " " + (err ? err.Text() : "ok") + " " + std::string(api));
  }
  void CollectAIGatewayErrorMapping(std::string_view, std::string_view provider, std::string_view,
                                    std::string_view, const base::Error& err) const override {
    add("errormapping " + std::string(provider) + " " + (err ? err.Text() : "ok"));
  }
  void CollectLLMRequestCount(std::string_view, std::string_view provider, std::string_view, std::string_view,
                              std::string_view, std::string_view agent, std::string_view api,
                              std::string_view plan) const override {
    add("requests " + std::string(provider) + " " + std::string(agent) + " " + std::string(api) + " " +
        std::string(plan));
  }
  void CollectLLMTokenUsed(int64_t count, std::string_view, std::string_view, std::string_view,
                           std::string_view, std::string_view kind, std::string_view, std::string_view,
                           std::string_view, std::string_view) const override {
    add("tokens " + std::string(kind) + " " + std::to_string(count));
  }
  void CollectLiveSSRDecrement(std::string_view model, std::string_view category, std::string_view,
                               std::string_view) const override {
    add("live- " + std::string(model) + " " + std::string(category));
  }
  void CollectLiveSSRIncrement(std::string_view model, std::string_view category, std::string_view,
                               std::string_view) const override {
    add("live+ " + std::string(model) + " " + std::string(category));
  }
  void CollectMCPToolsDuration(std::string_view, std::string_view, std::string_view, const base::Error&,
                               double) const override {}
  void CollectSSEInterval(std::string_view, std::string_view, std::string_view, std::string_view, double,
                          std::string_view, std::string_view) const override {
    add("interval");
  }
  void CollectTPOT(std::string_view, std::string_view, std::string_view, std::string_view, double,
                   std::string_view, std::string_view) const override {}
  void CollectTTFB(std::string_view, std::string_view provider, std::string_view, std::string_view, double,
                   std::string_view, std::string_view) const override {
    add("ttfb " + std::string(provider));
  }
  void CollectToolArgsRepair(std::string_view, std::string_view) const override {}

  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  void add(std::string line) const {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

// RecordingSpans installs a process-wide span tracer for its lifetime and keeps every ended span.
class RecordingSpans final {
 public:
  RecordingSpans() : before_(tracing::GlobalTracer()) { tracing::SetGlobalTracer(tracing::NewTracer(sink_)); }
  ~RecordingSpans() { tracing::SetGlobalTracer(before_); }
  RecordingSpans(const RecordingSpans&) = delete;
  RecordingSpans& operator=(const RecordingSpans&) = delete;

  std::vector<tracing::SpanData> Spans() const {
    std::lock_guard l(sink_->mu);
    return sink_->spans;
  }

 private:
  struct sink final : tracing::Collector {
    mutable std::mutex mu;
    std::vector<tracing::SpanData> spans;
    base::Error Collect(const base::Context&, const tracing::SpanData& s) override {
      std::lock_guard l(mu);
      spans.push_back(s);
      return {};
    }
    base::Error Shutdown(const base::Context&) override { return {}; }
  };
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
  tracing::TracerPtr before_;
};

// Entry is a catalogue entry made of its fields.
inline llm::ModelConfig Entry(llm::ModelConfigFields f) { return llm::ModelConfig(std::move(f)); }

// The leading bytes of each image format, enough for content sniffing.
inline std::string PNGBytes() {
  return std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16) + "png-body";
}
inline std::string JPEGBytes() { return std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10) + "jpeg-body"; }
inline std::string GIFBytes() { return "GIF89a" + std::string("\x01\x00\x01\x00", 4); }
inline std::string WebPBytes() { return std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16) + "webp-body"; }
inline std::string BMPBytes() { return std::string("BM\x36\x00\x00\x00\x00\x00", 8); }

// HTTPDate writes t in the IMF-fixdate form of HTTP headers.
inline std::string HTTPDate(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace rer_over::ollmagent::llm::aigateway::testing
