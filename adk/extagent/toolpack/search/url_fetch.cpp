// The page-fetch tool: up to ten pages in one host fetch, answered as a <fetch_results> block of
// cleaned text, or of extracts along the brief when one is given.
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/runtime/desktop/glue.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::search {

namespace errs = ::adk::sandbox::errs;

namespace {

constexpr size_t kMaxFetchURLs = 10;

struct UrlFetchResultItem {
  std::string URL;
  std::string Title;
  bool Success = false;
  std::string Error;
  static constexpr std::string_view kRecordName = "UrlFetchResultItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("url", s.URL);
    v("title", s.Title, OmitEmpty);
    v("success", s.Success);
    v("error", s.Error, OmitEmpty);
  }
};

struct UrlFetchEndPayload {
  std::string Err;
  int64_t SuccessCount = 0;
  std::vector<UrlFetchResultItem> Results;
  static constexpr std::string_view kRecordName = "UrlFetchEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("err", s.Err, OmitEmpty);
    v("success_count", s.SuccessCount);
    v("results", s.Results, OmitEmpty);
  }
};

struct urlFetchResult {
  std::string URL, Title, Content;
  bool Success = false;
  std::string Error;
};

std::string formatOne(const urlFetchResult& r, const std::string& brief) {
  if (!r.Success) {
    return base::Sprintf("URL: %s\n\n%s\n\n%s", r.URL, prompt::UrlFetchStatusFailed(),
                         prompt::UrlFetchErrorPrefix(r.Error));
  }
  std::vector<std::string> parts = {"URL: " + r.URL};
  if (!r.Title.empty()) parts.push_back("Title: " + r.Title);
  if (!base::TrimSpace(brief).empty()) {
    parts.push_back("\n提取指令: " + brief);
    parts.push_back("\n--- 网页总结 ---\n" + r.Content);
  } else {
    parts.push_back("\n--- 网页正文 ---\n" + r.Content);
  }
  return base::Join(parts, "\n");
}

std::string formatResults(const std::vector<urlFetchResult>& results, const std::string& brief) {
  std::vector<std::string> lines = {"<fetch_results>"};
  for (size_t i = 0; i < results.size(); ++i) {
    lines.push_back(prompt::UrlFetchResultHeader(int64_t(i + 1)));
    lines.push_back(formatOne(results[i], brief));
    lines.push_back("");
  }
  lines.push_back("</fetch_results>");
  return base::Join(lines, "\n");
}

}  // namespace

namespace internal {

std::optional<UrlFetchToolArguments> parseFetchArguments(const agents::ToolArguments& args) {
  using oj = nlohmann::ordered_json;
  auto text = args.MarshalJSON();
  if (!text) return std::nullopt;
  auto doc = base::json::ParseOrdered(*text);
  if (!doc) return std::nullopt;
  if (oj* open = base::json::FindMember(*doc, "open"); open && open->is_string()) {
    oj entry = oj::object();
    entry["ref_id"] = *open;
    *open = oj::array({std::move(entry)});
  }
  auto parsed = base::record::Decode<UrlFetchToolArguments>(base::json::Marshal(*doc));
  if (!parsed) return std::nullopt;
  std::vector<std::string> urls;
  if (!parsed->Open.empty()) {
    for (const auto& o : parsed->Open) {
      if (!base::TrimSpace(o.RefID).empty()) urls.push_back(o.RefID);
    }
  } else {
    urls = parsed->Urls;
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& u : urls) {
    std::string t(base::TrimSpace(u));
    if (t.empty() || !seen.insert(t).second) continue;
    kept.push_back(std::move(t));
    if (kept.size() == kMaxFetchURLs) break;
  }
  if (kept.empty()) return std::nullopt;
  parsed->Urls = std::move(kept);
  return std::move(*parsed);
}

}  // namespace internal

llm::Function UrlFetchTool::Signature() const {
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::WebBriefArgDesc()});
  props->Set("open", llm::ObjectProperty{.Type = "array",
                                         .Description = prompt::WebOpenArgDesc(),
                                         .Required = true,
                                         .Items = internal::openItems()});
  llm::Function f;
  f.Name = "url_fetch";
  f.Description =
      "网页抓取工具（兼容旧版）。传入 `brief` 时按要求提取凝练，不传或留空时返回经过可读性清理的网页正文。新调用请使用 `web` 的 "
      "`action=fetch`。";
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"open"};
  return f;
}

agents::ToolOutput UrlFetchTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const agentmetrics::Metrics& metrics = Metrics ? *Metrics : agentmetrics::Handles();
  auto parsed = internal::parseFetchArguments(args);
  if (!parsed) {
    metrics.CollectToolResult("url_fetch", errs::New(errs::Code::ToolArgumentsInvalid, "tool arguments invalid"));
    return cards::Text(
        prompt::UrlFetchIssueWithSuggestion(prompt::UrlFetchNoURLsProvided(), prompt::UrlFetchSuggestionProvideURL()));
  }
  const base::Context ctx = ch.Context();
  v3::Component comp(CtxMgr ? CtxMgr->ID() : std::string(), cards::ParentOf(ctx, State), "c_urlfetch");
  ch.Send(comp.Start(cards::Payload(*parsed)));

  const desktop::URLContents contents =
      FetchFunc ? FetchFunc(ctx, parsed->Brief, parsed->Urls)
                : (CtxMgr ? desktop::FetchURLs(ctx, *CtxMgr, parsed->Brief, parsed->Urls) : desktop::URLContents{});
  std::map<std::string, const desktop::URLContent*> byURL;
  for (const auto& c : contents) {
    if (c) byURL[c->URL] = c.get();
  }
  std::vector<urlFetchResult> results;
  UrlFetchEndPayload end;
  for (const auto& u : parsed->Urls) {
    urlFetchResult r{.URL = u};
    auto it = byURL.find(u);
    if (it != byURL.end() && it->second->Success && !base::TrimSpace(it->second->Content).empty()) {
      r.Success = true;
      r.Title = it->second->Title;
      r.Content = it->second->Content;
      ++end.SuccessCount;
    } else {
      r.Error = "Failed to fetch content";
    }
    end.Results.push_back({.URL = r.URL, .Title = r.Title, .Success = r.Success, .Error = r.Error});
    results.push_back(std::move(r));
  }
  ch.Send(comp.End(cards::Payload(end)));
  metrics.CollectToolResult("url_fetch", {});
  return cards::Text(formatResults(results, parsed->Brief));
}

}  // namespace adk::extagent::toolpack::search
