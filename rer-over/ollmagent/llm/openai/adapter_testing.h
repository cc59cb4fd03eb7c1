// What the tests of the user-endpoint adapters share: a metrics tracer that records the live-stream
// gauge and the call metrics, a span collector installed as the process-wide tracer, a sender over a
// plain client (loopback allowed), and an event-stream server on 127.0.0.1 that can pause between
// events. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rer-over/ollmagent/llm/openai/chat.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/httpclient/dumper/dumper.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/gate.h"

namespace rer_over::ollmagent::llm::adaptertesting {

// RecordingTracer keeps the live-stream gauge per label set and the call metrics.
class RecordingTracer final : public llm::NoopTracer {
 public:
  struct Duration {
    std::string FinishReason;
    std::string Err;
  };
  void CollectLiveSSRIncrement(std::string_view model, std::string_view category, std::string_view product,
                               std::string_view intention) const override {
    std::lock_guard g(mu_);
    ++gauges_[key(model, category, product, intention)];
  }
  void CollectLiveSSRDecrement(std::string_view model, std::string_view category, std::string_view product,
                               std::string_view intention) const override {
    std::lock_guard g(mu_);
    --gauges_[key(model, category, product, intention)];
  }
  void CollectLLMTokenUsed(int64_t count, std::string_view, std::string_view provider, std::string_view,
                           std::string_view, std::string_view kind, std::string_view, std::string_view,
                           std::string_view, std::string_view) const override {
    std::lock_guard g(mu_);
    tokens_[std::string(provider) + "/" + std::string(kind)] += count;
  }
  void CollectLLMRequestCount(std::string_view, std::string_view, std::string_view, std::string_view,
                              std::string_view, std::string_view, std::string_view,
                              std::string_view) const override {
    std::lock_guard g(mu_);
    ++requests_;
  }
  void CollectAIGatewayDuration(std::string_view, std::string_view, std::string_view, std::string_view,
                                double, std::string_view, std::string_view finishReason,
                                const base::Error& err, std::string_view) const override {
    std::lock_guard g(mu_);
    durations_.push_back({std::string(finishReason), err ? err.Text() : std::string()});
  }
  void CollectTTFB(std::string_view, std::string_view, std::string_view, std::string_view, double,
                   std::string_view, std::string_view) const override {
    std::lock_guard g(mu_);
    ++ttfb_;
  }

  // Gauges: every label set ("model|category|product|intention") the gauge moved under.
  std::map<std::string, int> Gauges() const {
    std::lock_guard g(mu_);
    return gauges_;
  }
  // GaugesAtZero: every label set is back where it started.
  bool GaugesAtZero() const {
    std::lock_guard g(mu_);
    for (const auto& [k, n] : gauges_) {
      if (n != 0) return false;
    }
    return true;
  }
  int64_t Tokens(const std::string& providerKind) const {
    std::lock_guard g(mu_);
    auto it = tokens_.find(providerKind);
    return it == tokens_.end() ? 0 : it->second;
  }
  int Requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  int TTFB() const {
    std::lock_guard g(mu_);
    return ttfb_;
  }
  std::vector<Duration> Durations() const {
    std::lock_guard g(mu_);
    return durations_;
  }

 private:
  static std::string key(std::string_view m, std::string_view c, std::string_view p, std::string_view i) {
    return std::string(m) + "|" + std::string(c) + "|" + std::string(p) + "|" + std::string(i);
  }
  mutable std::mutex mu_;
  mutable std::map<std::string, int> gauges_;
  mutable std::map<std::string, int64_t> tokens_;
  mutable int requests_ = 0;
  mutable int ttfb_ = 0;
  mutable std::vector<Duration> durations_;
};

// SpanRecorder is the process-wide tracer while it lives: it keeps every ended span.
class SpanRecorder {
 public:
  SpanRecorder() : before_(tracing::GlobalTracer()) { tracing::SetGlobalTracer(tracing::NewTracer(sink_)); }
  ~SpanRecorder() { tracing::SetGlobalTracer(before_); }
  SpanRecorder(const SpanRecorder&) = delete;
  SpanRecorder& operator=(const SpanRecorder&) = delete;

  std::vector<tracing::SpanData> Ended() const { return sink_->Spans(); }

 private:
  class sink final : public tracing::Collector {
   public:
    base::Error Collect(const base::Context&, const tracing::SpanData& span) override {
      std::lock_guard g(mu_);
      spans_.push_back(span);
      return {};
    }
    base::Error Shutdown(const base::Context&) override { return {}; }
    std::vector<tracing::SpanData> Spans() const {
      std::lock_guard g(mu_);
      return spans_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<tracing::SpanData> spans_;
  };
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
  tracing::TracerPtr before_;
};

// PlainSender sends through a client that reaches loopback, with the request dumper as the
// shipped user-endpoint client has it.
inline openai::Options PlainSender(const base::Clock* clock = nullptr) {
  auto client = pkg::httpclient::NewClient({.TransportWrapper = [](pkg::httpclient::TransportPtr t) {
    return pkg::httpclient::dumper::NewDumpRoundTripper(std::move(t), {});
  }});
  return openai::Options{.Do = [client](pkg::httpclient::Request req) { return client->Do(std::move(req)); },
                         .Clock = clock};
}

// EventServer answers one path with a script of events. An answer may pause before an event
// until the test opens the gate.
class EventServer {
 public:
  struct Answer {
    int Status = 200;
    std::string ContentType = "text/event-stream";
    std::vector<std::string> Events;  // each written as it is (with its blank line)
    int PauseBefore = -1;             // index of the event that waits for Resume
    std::map<std::string, std::string> Headers;
  };
  struct Seen {
    std::string Path;
    std::string Body;
    std::map<std::string, std::string> Headers;  // lower-case names
  };

  explicit EventServer(std::string path) : path_(std::move(path)) {
    server_.srv().Post(".*",
                       [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.Start();
  }
  ~EventServer() {
    resume_.Open();
    server_.Stop();
  }

  // Push queues the answer of a later request; with none queued, the last one served answers again.
  void Push(Answer a) {
    std::lock_guard g(mu_);
    answers_.push_back(std::move(a));
  }
  void Resume() { resume_.Open(); }
  std::string URL(const std::string& path = "") const { return server_.URL(path); }
  std::vector<Seen> Requests() const {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      std::lock_guard g(mu_);
      Seen s{.Path = req.path, .Body = req.body, .Headers = {}};
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        s.Headers[lower] = v;
      }
      seen_.push_back(std::move(s));
      if (req.path != path_) {
        res.status = 404;
        return;
      }
      if (!answers_.empty()) {
        last_ = std::move(answers_.front());
        answers_.erase(answers_.begin());
      } else if (!last_) {
        res.status = 500;
        return;
      }
      a = *last_;
    }
    res.status = a.Status;
    for (const auto& [k, v] : a.Headers) res.set_header(k, v);
    if (a.ContentType != "text/event-stream") {
      std::string body;
      for (const auto& e : a.Events) body += e;
      res.set_content(body, a.ContentType);
      return;
    }
    res.set_chunked_content_provider(a.ContentType,
                                     [this, a, at = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                                       if (at == a.Events.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (int(at) == a.PauseBefore && !resume_.Wait()) return false;
                                       const std::string& e = a.Events[at++];
                                       return sink.write(e.data(), e.size());
                                     });
  }

  std::string path_;
  pkg::httpclient::testing::LocalServer server_;
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  std::optional<Answer> last_;  // served last: it answers again while nothing is queued
  std::vector<Seen> seen_;
  testsupport::Gate resume_;
};

// Data is one event of data.
inline std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

}  // namespace rer_over::ollmagent::llm::adaptertesting
