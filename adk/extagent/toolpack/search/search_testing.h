// What the web tools' tests share: a session host that searches and fetches from scripts and
// records what it was asked, the same with an academic and macro searcher, a channel's components
// as lines, and argument maps from JSON text. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/search/search.h"
#include "base/strings.h"
#include "rer-over/pkg/metrics/api/recording.h"

namespace adk::extagent::toolpack::search::stest {

inline agents::ToolArguments Args(std::string_view json) {
  auto a = agents::ToolArguments::Decode(json);
  EXPECT_TRUE(a) << json;
  return a ? *a : agents::ToolArguments();
}

inline std::string TextOf(const agents::ToolOutput& out) {
  EXPECT_FALSE(out.Err) << out.Err.Text();
  return out.Content ? out.Content->Text() : "";
}

inline desktop::Reference Hit(int64_t query, std::string title, std::string url, std::string sourceType = "") {
  desktop::Reference r;
  r.QueryIndex = query;
  r.Title = std::move(title);
  r.Url = std::move(url);
  r.SourceType = std::move(sourceType);
  r.TimeDesc = "2024-05-01";
  r.Summary = "about " + r.Title;
  return r;
}

// FakeHost: ids "id-1", "id-2", ...; web searches answer Hits (or SearchErr); fetches answer
// Pages. Every request is kept.
class FakeHost : public desktop::ContextManager, public desktop::URLFetcherWithBrief {
 public:
  FakeHost() { OfferCapabilities({.Manager = this, .Retriers = this, .FetcherWithBrief = this}); }
  desktop::URLFetcherWithBrief* WithBrief() override { return this; }
  std::vector<desktop::Reference> Hits;
  base::Error SearchErr;
  desktop::URLContents Pages;
  std::optional<desktop::HostUser> User;

  std::vector<desktop::WebSearchReq> Searches() const {
    std::lock_guard g(mu_);
    return searches_;
  }
  struct Fetch {
    std::string Brief;
    std::vector<std::string> URLs;
  };
  std::vector<Fetch> Fetches() const {
    std::lock_guard g(mu_);
    return fetches_;
  }

  base::Result<std::vector<desktop::Reference>> WebSearch(const base::Context&, const desktop::WebSearchReq& req) override {
    std::lock_guard g(mu_);
    searches_.push_back(req);
    if (SearchErr) return std::unexpected(SearchErr);
    return Hits;
  }
  desktop::URLContents URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) override {
    return URLFetchWithBrief(ctx, "", urls);
  }
  desktop::URLContents URLFetchWithBrief(const base::Context&, const std::string& brief,
                                         const std::vector<std::string>& urls) override {
    std::lock_guard g(mu_);
    fetches_.push_back({brief, urls});
    return Pages;
  }
  std::optional<desktop::HostUser> CurrentUser() override { return User; }
  std::string ID() override { return "id-" + std::to_string(++ids_); }
  std::string ClientType() override { return "local"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& name) override { return name; }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return "agent"; }
  std::string SessionID() override { return "s1"; }
  std::string SourceType() override { return ""; }

 private:
  mutable std::mutex mu_;
  std::vector<desktop::WebSearchReq> searches_;
  std::vector<Fetch> fetches_;
  std::atomic<int> ids_{0};
};

// SearcherHost also searches papers and indicators: each query's answer by its text.
class SearcherHost : public FakeHost, public desktop::AcademicMacroSearcher {
 public:
  SearcherHost() { OfferCapabilities({.Manager = this, .Retriers = this, .FetcherWithBrief = this, .AcademicMacro = this}); }
  bool Academic = true, Macro = true;
  std::map<std::string, desktop::SourcedSearchResult> Answers;
  base::Error Err;

  struct Asked {
    std::string Query;
    std::optional<AcademicArgs> Academic;
    std::optional<MacroArgs> Macro;
  };
  std::vector<Asked> AskedFor() const {
    std::lock_guard g(mu2_);
    return asked_;
  }

  bool HasAcademicSources() override { return Academic; }
  bool HasMacroSources() override { return Macro; }
  base::Result<desktop::SourcedSearchResult> SearchAcademic(const base::Context&, const std::string& query,
                                                            const AcademicArgs* args) override {
    record({query, args ? std::optional<AcademicArgs>(*args) : std::nullopt, std::nullopt});
    return answer(query);
  }
  base::Result<desktop::SourcedSearchResult> SearchMacro(const base::Context&, const std::string& query,
                                                         const MacroArgs* args) override {
    record({query, std::nullopt, args ? std::optional<MacroArgs>(*args) : std::nullopt});
    return answer(query);
  }

 private:
  void record(Asked a) {
    std::lock_guard g(mu2_);
    asked_.push_back(std::move(a));
  }
  base::Result<desktop::SourcedSearchResult> answer(const std::string& query) {
    if (Err) return std::unexpected(Err);
    auto it = Answers.find(query);
    return it == Answers.end() ? desktop::SourcedSearchResult{} : it->second;
  }
  mutable std::mutex mu2_;
  std::vector<Asked> asked_;
};

// RecordedMetrics are the kit's metrics over a recording backend of their own.
struct RecordedMetrics {
  rer_over::pkg::metrics::api::internal::Registry Registry;
  std::shared_ptr<rer_over::pkg::metrics::api::RecordingFactory> Backend =
      std::make_shared<rer_over::pkg::metrics::api::RecordingFactory>();
  agentmetrics::Metrics Handles = [this] {
    EXPECT_FALSE(Registry.SetBackend(Backend));
    return agentmetrics::internal::Register(Registry);
  }();
  // Take: the values recorded since the last Take; a latency without its figure, which varies.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (auto line : Backend->Take()) {
      if (line.starts_with("latency ")) {
        auto parts = base::Split(line, " ");
        if (parts.size() == 4) line = parts[0] + " " + parts[1] + " " + parts[3];
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

// Lines are the channel's component events with their payloads (cards::testing::Described).
inline std::vector<std::string> Lines(const extagent::testing::EventChannel& ch) {
  return cards::testing::Described(ch);
}

}  // namespace adk::extagent::toolpack::search::stest
