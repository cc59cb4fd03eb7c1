// The session's services an agent's tools use, each over the agent-runtime API, the local object
// storage or the stores, and the model-call retrier.
#include <chrono>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "adk/runtime/desktop/glue.h"
#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/agent/context_manager.h"
#include "quillo/core/cache/cache.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/qvoclients/publicapi/agent_runtime.h"

namespace quillo::core::agent {

namespace {

using oj = nlohmann::ordered_json;
namespace common = ::adk::extagent::common;

constexpr std::string_view runtimeBase = "/api/public/v1/agent-runtime";

std::string runtimePath(std::string_view rest) { return std::string(runtimeBase) + std::string(rest); }

// The runtime API's answers. A member of the wrong kind makes an answer invalid. The records the
// public API's client declares serve here too; a search answer is read more leniently than the
// client reads it (a null reference is skipped, the results may sit under data).
namespace publicapi = rer_over::qvoclients::publicapi;

struct rtSearchGroup {
  std::string Query;
  std::vector<std::optional<publicapi::SearchReference>> References;
  std::vector<publicapi::ImageSearchImage> Images;
  static constexpr std::string_view kRecordName = "rtSearchGroup";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("query", s.Query);
    v("references", s.References);
    v("images", s.Images);
  }
};
struct rtSearchData {
  std::vector<rtSearchGroup> Results;
  static constexpr std::string_view kRecordName = "rtSearchData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("results", s.Results);
  }
};
struct rtSearchAnswer {
  std::vector<rtSearchGroup> Results;
  std::optional<rtSearchData> Data;
  static constexpr std::string_view kRecordName = "rtSearchAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("results", s.Results);
    v("data", s.Data);
  }
};
// rtSourcedAnswer lists its items under the key the route names: papers or data.
struct rtSourcedAnswer {
  std::string Source;
  std::vector<nlohmann::json> Papers;
  std::vector<nlohmann::json> Data;
  static constexpr std::string_view kRecordName = "rtSourcedAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source);
    v("papers", s.Papers);
    v("data", s.Data);
  }
};
// rtTextAnswer is an answer of one text: a vision answer or a transcript.
struct rtTextAnswer {
  std::string Answer, Text;
  static constexpr std::string_view kRecordName = "rtTextAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("answer", s.Answer);
    v("text", s.Text);
  }
};
struct rtUploadAnswer {
  std::map<std::string, std::string> Keys, URLs;
  static constexpr std::string_view kRecordName = "rtUploadAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("keys", s.Keys);
    v("urls", s.URLs);
  }
};
struct rtGenerateAnswer {
  std::optional<common::ImageEditImage> Image;
  static constexpr std::string_view kRecordName = "rtGenerateAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("image", s.Image);
  }
};
struct rtEditTask {
  std::string TaskID, Status, Operation, Source;
  std::vector<common::ImageEditImage> Images;
  static constexpr std::string_view kRecordName = "rtEditTask";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("task_id", s.TaskID);
    v("status", s.Status);
    v("operation", s.Operation);
    v("source", s.Source);
    v("images", s.Images);
  }
};

// dataSourceFlags is what the runtime API says of the account's data sources.
struct dataSourceFlags {
  bool Academic = false;
  bool Macro = false;
  static constexpr std::string_view kRecordName = "dataSourceFlags";
  static constexpr std::string_view kRecordPackage = "agent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("academic", s.Academic);
    v("macro", s.Macro);
  }
};

// rtDecoded is an answer's data read as T: nothing when the data is no JSON at all (or the
// literal null), the record otherwise; a member of the wrong kind, or a value that is no object,
// is an invalid answer (the error).
bool notJSON(std::string_view data) { return static_cast<bool>(base::json::Valid(data)); }

template <class T>
base::Result<std::optional<T>> rtDecoded(const std::string& data) {
  if (notJSON(data) || base::json::KindName(data) == "null") return std::optional<T>();
  auto got = base::record::Decode<T>(data);
  if (!got) return std::unexpected(ErrInvalidRuntimeAPIResponse);
  return std::optional<T>(std::move(*got));
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// ---- search

base::Result<std::vector<Reference>> SessionWebSearch::WebSearch(const base::Context& ctx, const WebSearchReq& req) {
  if (api_.RuntimeAPIBaseURL().empty()) return std::vector<Reference>{};
  std::vector<std::string> queries = req.Queries;
  if (queries.empty() && !req.Query.empty()) queries = {req.Query};
  oj body = oj::object();
  body["queries"] = queries;
  body["time_range"] = req.TimeRange;
  body["max_results"] = 0;
  if (!req.Strategy.empty()) body["strategy"] = req.Strategy;
  if (!req.SearchType.empty()) body["search_type"] = req.SearchType;
  std::string data;
  if (auto err =
          api_.Call(ctx, "POST", runtimePath("/search/web"), base::json::Marshal(body), &data, true))
    return std::unexpected(base::Errorf("web search: %w", err));
  auto answer = rtDecoded<rtSearchAnswer>(data);
  if (!answer || !*answer) return std::unexpected(base::Errorf("web search: %w", ErrInvalidRuntimeAPIResponse));
  std::vector<rtSearchGroup>& groups = (*answer)->Results;
  if (groups.empty() && (*answer)->Data) groups = std::move((*answer)->Data->Results);
  std::vector<Reference> out;
  int index = 0;
  for (const auto& g : groups) {
    for (const auto& r : g.References) {
      if (!r) continue;
      out.push_back(Reference{.Query = g.Query,
                              .QueryIndex = index,
                              .Title = r->Title,
                              .Url = r->URL,
                              .TimeDesc = r->TimeDesc,
                              .Summary = r->Summary,
                              .Favicon = r->Favicon,
                              .ReferenceType = r->ReferenceType,
                              .SiteName = r->SiteName,
                              .SourceType = r->SourceType});
    }
    ++index;
  }
  return out;
}

base::Result<SourcedSearchResult> SessionSourcedSearch::sourcedSearch(const base::Context& ctx,
                                                                     std::string_view route,
                                                                     std::string_view what, std::string body,
                                                                     const char* itemsKey) {
  if (api_.RuntimeAPIBaseURL().empty()) return std::unexpected(ErrRuntimeAPIBaseURLNotConfigured);
  std::string data;
  if (auto err = api_.Call(ctx, "POST", runtimePath(route), std::move(body), &data, true))
    return std::unexpected(base::Errorf("%s: %w", what, err));
  auto answer = rtDecoded<rtSourcedAnswer>(data);
  if (!answer || (!*answer && notJSON(data)))
    return std::unexpected(base::Errorf("%s: %w", what, ErrInvalidRuntimeAPIResponse));
  SourcedSearchResult out;
  if (*answer) {
    out.Source = (*answer)->Source;
    const auto& items = std::string_view(itemsKey) == "papers" ? (*answer)->Papers : (*answer)->Data;
    for (const auto& it : items) out.Items.push_back(base::json::Marshal(it));
  }
  return out;
}

base::Result<SourcedSearchResult> SessionSourcedSearch::SearchAcademic(const base::Context& ctx,
                                                                     const std::string& query,
                                                                     const AcademicSearchArgs* args) {
  oj body = oj::object();
  body["query"] = query;
  if (args) {
    oj a = oj::object();
    if (args->MaxResults) a["max_results"] = args->MaxResults;
    if (!args->SortBy.empty()) a["sort_by"] = args->SortBy;
    if (args->YearStart) a["year_start"] = args->YearStart;
    if (args->YearEnd) a["year_end"] = args->YearEnd;
    body["academic_args"] = std::move(a);
  }
  return sourcedSearch(ctx, "/search/academic", "academic search", base::json::Marshal(body), "papers");
}

base::Result<SourcedSearchResult> SessionSourcedSearch::SearchMacro(const base::Context& ctx,
                                                                  const std::string& query,
                                                                  const MacroSearchArgs* args) {
  oj body = oj::object();
  body["query"] = query;
  if (args) {
    oj a = oj::object();
    if (!args->Country.empty()) a["country"] = args->Country;
    if (!args->Indicator.empty()) a["indicator"] = args->Indicator;
    if (!args->DateRange.empty()) a["date_range"] = args->DateRange;
    if (!args->Language.empty()) a["language"] = args->Language;
    body["macro_args"] = std::move(a);
  }
  return sourcedSearch(ctx, "/search/macro", "macro search", base::json::Marshal(body), "data");
}

base::Result<ImageSearchResult> SessionWebSearch::ImageSearch(const base::Context& ctx,
                                                                 const ImageSearchReq& req) {
  if (api_.RuntimeAPIBaseURL().empty()) return ImageSearchResult{};
  oj filter = oj::object();
  filter["count"] = req.Filter.Count;
  if (!req.Filter.Size.empty()) filter["size"] = req.Filter.Size;
  if (!req.Filter.Ratio.empty()) filter["ratio"] = req.Filter.Ratio;
  oj body = oj::object();
  body["queries"] = std::vector<std::string>{req.Query};
  body["filter"] = std::move(filter);
  std::string data;
  if (auto err =
          api_.Call(ctx, "POST", runtimePath("/search/image"), base::json::Marshal(body), &data, true))
    return std::unexpected(base::Errorf("image search: %w", err));
  auto answer = rtDecoded<rtSearchAnswer>(data);
  if (!answer || (!*answer && notJSON(data)))
    return std::unexpected(base::Errorf("image search: %w", ErrInvalidRuntimeAPIResponse));
  ImageSearchResult out;
  if (!*answer || (*answer)->Results.empty()) return out;
  for (const auto& im : (*answer)->Results[0].Images) {
    llm::ImageSearchImage i;
    i.ImageURL = im.ImageURL;
    i.URL = im.URL;
    i.Title = im.Title;
    i.SiteName = im.SiteName;
    i.PublishTime = im.PublishTime;
    i.Width = im.Width;
    i.Height = im.Height;
    i.Watermark = im.Watermark;
    i.BlurDes = im.BlurDesc;
    out.Images.push_back(std::move(i));
  }
  return out;
}

namespace {

// dataSourceLifetime keeps a successful answer for the manager's life: the flags do not change
// while a session lives.
constexpr base::Duration dataSourceLifetime = std::chrono::hours(24 * 365 * 50);

}  // namespace

struct SessionSourcedSearch::dataSourceMemo {
  explicit dataSourceMemo(cache::MemoCache<dataSourceFlags>::LoadFunc load)
      : memo(cache::NewLocalCache(1), std::move(load), dataSourceLifetime) {}
  cache::MemoCache<dataSourceFlags> memo;
};

std::shared_ptr<SessionSourcedSearch::dataSourceMemo> SessionSourcedSearch::newDataSourceMemo(SessionSourcedSearch& m) {
  // A failed answer is not kept: the next question asks again. The account's flags, asked when
  // the account was bound, are taken as they stand, or waited for while that question is under way.
  return std::make_shared<dataSourceMemo>(
      [&m](const base::Context& ctx, const std::string&) -> base::Result<dataSourceFlags> {
        if (m.accountDataSources_) {
          auto known = m.accountDataSources_->Get(ctx);
          if (!known) return std::unexpected(known.error());
          m.dataSourcesTold_ = true;
          return dataSourceFlags{.Academic = known->Academic, .Macro = known->Macro};
        }
        std::string data;
        if (auto err = m.api_.Call(ctx, "GET", runtimePath("/search/data-sources"), std::nullopt, &data, true))
          return std::unexpected(err);
        auto sources = rtDecoded<dataSourceFlags>(data);
        if (!sources || (!*sources && notJSON(data))) return std::unexpected(ErrInvalidRuntimeAPIResponse);
        const dataSourceFlags flags = sources->value_or(dataSourceFlags{});
        m.dataSourcesTold_ = true;
        return flags;
      });
}

SessionSourcedSearch::SessionSourcedSearch(RuntimeAPIClient& api, const LocalSessionContext& session,
                                           base::Context lifetime)
    : api_(api), session_(session), lifetime_(std::move(lifetime)) {}

void SessionSourcedSearch::SetRunID(const std::string& runID) {
  std::lock_guard g(runMu_);
  currentRunID_ = runID;
}

std::string SessionSourcedSearch::currentRunID() const {
  std::lock_guard g(runMu_);
  return currentRunID_;
}

bool SessionSourcedSearch::dataSource(bool macro) {
  if (api_.RuntimeAPIBaseURL().empty()) return false;
  // The signatures that ask on every run take a kept answer as it is.
  std::shared_ptr<dataSourceMemo> memo;
  {
    std::lock_guard g(flagsMu_);
    if (answered_) return macro ? answered_->Macro : answered_->Academic;
    if (!dataSources_) dataSources_ = newDataSourceMemo(*this);
    memo = dataSources_;
  }
  // A tool's signature reads the flags and has no context to give: the manager's lifetime bounds
  // the question.
  auto md = adk::sandbox::runmeta::WithMetadata(
      lifetime_, {.SessionID = session_.SessionID(), .RunID = currentRunID()});
  auto [ctx, cancel] = base::WithTimeout(md, std::chrono::seconds(3));
  auto flags = memo->memo.Get(ctx, "data-sources");
  cancel();
  if (!flags) return false;
  {
    // The answer stands from now on: the memo goes (a question still in it holds its own share).
    std::lock_guard g(flagsMu_);
    answered_ = knownFlags{.Academic = flags->Academic, .Macro = flags->Macro};
    dataSources_.reset();
  }
  return macro ? flags->Macro : flags->Academic;
}

bool SessionSourcedSearch::DataSourcesKnown() const {
  if (api_.RuntimeAPIBaseURL().empty() || dataSourcesTold_) return true;
  return accountDataSources_ && accountDataSources_->Known();
}

void SessionSourcedSearch::ReadDataSources() { (void)dataSource(false); }
bool SessionSourcedSearch::HasAcademicSources() { return dataSource(false); }
bool SessionSourcedSearch::HasMacroSources() { return dataSource(true); }

// ---- vision, speech and images

base::Result<std::string> SessionVision::QueryVision(const base::Context& ctx,
                                                           const std::vector<std::string>& images,
                                                           const std::string& question,
                                                           const std::string& systemPrompt,
                                                           const std::string& model) {
  if (api_.RuntimeAPIBaseURL().empty())
    return std::unexpected(base::Errorf("vision query: %w", ErrRuntimeAPIBaseURLNotConfigured));
  const auto start = std::chrono::steady_clock::now();
  oj body = oj::object();
  body["images"] = images;
  body["question"] = question;
  body["system_prompt"] = systemPrompt;
  body["model"] = model;
  std::string data;
  if (auto err =
          api_.Call(ctx, "POST", runtimePath("/vision/query"), base::json::Marshal(body), &data)) {
    rer_over::pkg::logs::WithContext(ctx)->WithError(err)->Warnf(
        "[runtime_api] vision query failed, model=%s, image_count=%d, duration_ms=%d", model, images.size(),
        msSince(start));
    return std::unexpected(base::Errorf("vision query: %w", err));
  }
  auto decoded = rtDecoded<rtTextAnswer>(data);
  if (!decoded) return std::unexpected(base::Errorf("vision query: %w", ErrInvalidRuntimeAPIResponse));
  const std::string answer = *decoded ? (*decoded)->Answer : std::string();
  if (base::TrimSpace(answer).empty()) {
    rer_over::pkg::logs::WithContext(ctx)->Warnf(
        "[runtime_api] vision query returned an empty answer, model=%s, image_count=%d, duration_ms=%d",
        model, images.size(), msSince(start));
    return std::unexpected(base::New("vision query: empty answer"));
  }
  return answer;
}

base::Result<std::string> SessionVision::TranscribeAudio(const base::Context& ctx,
                                                               const std::string& audio,
                                                               const std::string& format,
                                                               const std::string& sha1) {
  if (api_.RuntimeAPIBaseURL().empty())
    return std::unexpected(base::Errorf("audio transcription: %w", ErrRuntimeAPIBaseURLNotConfigured));
  const auto start = std::chrono::steady_clock::now();
  oj body = oj::object();
  body["audio"] = audio;
  body["format"] = format;
  if (!sha1.empty()) body["sha1"] = sha1;
  body["use_flash"] = true;
  std::string data;
  if (auto err =
          api_.Call(ctx, "POST", runtimePath("/asr/transcribe"), base::json::Marshal(body), &data)) {
    rer_over::pkg::logs::WithContext(ctx)->WithError(err)->Warnf(
        "[runtime_api] audio transcription failed, format=%s, duration_ms=%d", format, msSince(start));
    return std::unexpected(base::Errorf("audio transcription: %w", err));
  }
  auto decoded = rtDecoded<rtTextAnswer>(data);
  if (!decoded) return std::unexpected(base::Errorf("audio transcription: %w", ErrInvalidRuntimeAPIResponse));
  const std::string text = *decoded ? (*decoded)->Text : std::string();
  if (base::TrimSpace(text).empty()) {
    rer_over::pkg::logs::WithContext(ctx)->Warnf(
        "[runtime_api] audio transcription returned an empty transcript, format=%s, duration_ms=%d", format,
        msSince(start));
    return std::unexpected(base::New("audio transcription: empty transcript"));
  }
  return text;
}

base::Result<std::map<std::string, std::string>> SessionImageUploads::uploadImages(
    const base::Context& ctx, const std::map<std::string, std::string>& images, bool shortLink) {
  if (api_.RuntimeAPIBaseURL().empty())
    return std::unexpected(base::Errorf("image upload: %w", ErrRuntimeAPIBaseURLNotConfigured));
  if (images.empty()) return std::unexpected(base::New("image upload: no images"));
  const auto start = std::chrono::steady_clock::now();
  oj body = oj::object();
  body["images"] = images;
  if (shortLink) body["short_link"] = true;
  std::string data;
  if (auto err =
          api_.Call(ctx, "POST", runtimePath("/image/upload"), base::json::Marshal(body), &data, true)) {
    rer_over::pkg::logs::WithContext(ctx)->WithError(err)->Warnf(
        "[runtime_api] image upload failed, short_link=%v, count=%d, duration_ms=%d", shortLink,
        images.size(), msSince(start));
    return std::unexpected(base::Errorf("image upload: %w", err));
  }
  auto decoded = rtDecoded<rtUploadAnswer>(data);
  if (!decoded) return std::unexpected(base::Errorf("image upload: %w", ErrInvalidRuntimeAPIResponse));
  std::map<std::string, std::string> keys, urls;
  if (*decoded) {
    keys = std::move((*decoded)->Keys);
    urls = std::move((*decoded)->URLs);
  }
  if (!shortLink) {
    for (const auto& [name, key] : keys)
      if (base::TrimSpace(key).empty())
        return std::unexpected(base::Errorf("image upload: empty key for image %q", name));
    return keys;
  }
  if (urls.size() != images.size())
    return std::unexpected(
        base::Errorf("image upload: short link returned %d of %d images", urls.size(), images.size()));
  for (const auto& [name, url] : urls)
    if (base::TrimSpace(url).empty())
      return std::unexpected(base::Errorf("image upload: empty url for image %q", name));
  return urls;
}

base::Result<std::map<std::string, std::string>> SessionImageUploads::UploadImageKeys(
    const base::Context& ctx, const std::map<std::string, std::string>& images) {
  return uploadImages(ctx, images, false);
}
base::Result<std::map<std::string, std::string>> SessionImageUploads::UploadImages(
    const base::Context& ctx, const std::map<std::string, std::string>& images) {
  return uploadImages(ctx, images, true);
}

base::Result<SessionImageGeneration::GeneratedImage> SessionImageGeneration::GenerateImage(
    const base::Context& ctx, const std::string& prompt, const std::string& plan,
    const std::string& aspectRatio, const std::vector<std::string>& inputImages) {
  if (api_.RuntimeAPIBaseURL().empty())
    return std::unexpected(base::Errorf("image generation: %w", ErrRuntimeAPIBaseURLNotConfigured));
  oj body = oj::object();
  body["prompt"] = prompt;
  if (!plan.empty()) body["plan"] = plan;
  if (!aspectRatio.empty()) body["aspect_ratio"] = aspectRatio;
  if (!inputImages.empty()) body["input_images"] = inputImages;
  if (!session_.SessionID().empty()) body["session_id"] = session_.SessionID();
  std::string data;
  if (auto err =
          api_.Call(ctx, "POST", runtimePath("/image/generate"), base::json::Marshal(body), &data, true))
    return std::unexpected(base::Errorf("image generation: %w", err));
  auto decoded = base::json::KindName(data) == "object" ? rtDecoded<rtGenerateAnswer>(data)
                                                          : base::Result<std::optional<rtGenerateAnswer>>();
  if (!decoded) return std::unexpected(base::Errorf("image generation: %w", ErrInvalidRuntimeAPIResponse));
  GeneratedImage out;
  if (*decoded && (*decoded)->Image) {
    out.URL = (*decoded)->Image->URL;
    out.Width = (*decoded)->Image->Width;
    out.Height = (*decoded)->Image->Height;
  }
  if (base::TrimSpace(out.URL).empty())
    return std::unexpected(base::New("image generation: empty image URL"));
  return out;
}

base::Result<std::optional<common::ImageEditDelivery>> SessionImageEdits::ResolveImageEditTask(
    const base::Context& ctx, const std::string& taskID) {
  std::string id(base::TrimSpace(taskID));
  if (id.empty()) return std::unexpected(base::New("resolve image edit task: task id is required"));
  std::string data;
  if (auto err = api_.Call(ctx, "GET", runtimePath("/image/edit/tasks/" + base::PathEscape(id)),
                                std::nullopt, &data, true))
    return std::unexpected(base::Errorf("resolve image edit task: %w", err));
  auto decoded = rtDecoded<rtEditTask>(data);
  if (!decoded || (!*decoded && notJSON(data)))
    return std::unexpected(base::Errorf("resolve image edit task: %w", ErrInvalidRuntimeAPIResponse));
  common::ImageEditDelivery d;
  std::string status;
  if (*decoded) {
    const rtEditTask& t = **decoded;
    d.TaskID = t.TaskID;
    status = t.Status;
    d.Operation = t.Operation;
    d.Source = t.Source;
    d.Images = t.Images;
  }
  if (status != "succeeded")
    return std::unexpected(base::Errorf("%w: status %q", common::ErrImageEditTaskNotDeliverable, status));
  if (d.Images.empty()) return std::unexpected(common::ErrImageEditTaskNoImages);
  return std::optional(std::move(d));
}

// ---- page fetching

std::vector<URLContent> SessionPageFetcher::Fetch(const base::Context& ctx, const std::string& brief,
                                                 const std::vector<std::string>& urls) {
  if (urls.empty()) return {};
  auto notFetched = [&] {
    std::vector<URLContent> out;
    for (const auto& u : urls) out.push_back({.URL = u});
    return out;
  };
  if (api_.RuntimeAPIBaseURL().empty()) return notFetched();
  publicapi::URLFetchRequest req{.URLs = {urls.begin(), urls.end()}, .Brief = brief};
  auto body = base::record::Marshal(req);
  std::string data;
  if (!body || api_.Call(ctx, "POST", runtimePath("/fetch/urls"), std::move(*body), &data, true))
    return notFetched();
  auto decoded = rtDecoded<publicapi::URLFetchResponse>(data);
  if (!decoded || !*decoded) return notFetched();
  std::vector<URLContent> out;
  for (const auto& r : (*decoded)->Results) {
    out.push_back(URLContent{
        .URL = r.URL, .Title = r.Title, .Content = r.Content, .ContentLength = r.ContentLength, .Success = r.Success});
  }
  return out;
}

adk::runtime::desktop::URLContents SessionPageFetcher::URLFetchWithBrief(const base::Context& ctx,
                                                                          const std::string& brief,
                                                                          const std::vector<std::string>& urls) {
  adk::runtime::desktop::URLContents out;
  for (auto& c : Fetch(ctx, brief, urls)) out.push_back(std::make_shared<URLContent>(std::move(c)));
  return out;
}

// ---- presentation templates

base::Result<std::string> SessionTemplates::templatesSummary(
    const base::Context& ctx, std::string path, const std::vector<std::string>& excludedFields) {
  if (!excludedFields.empty())
    path += "?exclude_fields=" + base::QueryEscape(base::Join(excludedFields, ","));
  std::string data;
  if (auto err = api_.Call(ctx, "GET", path, std::nullopt, &data, true))
    return std::unexpected(base::Errorf("list PPT templates: %w", err));
  auto decoded = rtDecoded<publicapi::PPTTemplateListResponse>(data);
  if (!decoded || (!*decoded && notJSON(data)))
    return std::unexpected(base::Errorf("list PPT templates: %w", ErrInvalidRuntimeAPIResponse));
  // Every member of every template written, in this order, whatever the service left out.
  publicapi::PPTTemplateListResponse out = decoded->value_or(publicapi::PPTTemplateListResponse{});
  auto encoded = base::record::Marshal(out);
  if (!encoded) return std::unexpected(base::Errorf("list PPT templates: %w", encoded.error()));
  return std::move(*encoded);
}

base::Result<std::string> SessionTemplates::GetTemplatesSummaryJSON(
    const base::Context& ctx, const std::vector<std::string>& excludedFields) {
  return templatesSummary(ctx, runtimePath("/ppt/templates"), excludedFields);
}
base::Result<std::string> SessionTemplates::GetRecommendedTemplatesSummaryJSON(
    const base::Context& ctx, const std::vector<std::string>& excludedFields) {
  return templatesSummary(ctx, runtimePath("/ppt/templates/recommended"), excludedFields);
}

base::Result<PPTTemplateInfo> SessionTemplates::GetTemplateById(const base::Context& ctx,
                                                                   const std::string& templateID) {
  std::string data;
  if (auto err = api_.Call(ctx, "GET", runtimePath("/ppt/templates/" + base::PathEscape(templateID)),
                                std::nullopt, &data, true))
    return std::unexpected(base::Errorf("get PPT template: %w", err));
  auto decoded = rtDecoded<publicapi::PPTTemplateDetailResponse>(data);
  if (!decoded || (!*decoded && notJSON(data)))
    return std::unexpected(base::Errorf("get PPT template: %w", ErrInvalidRuntimeAPIResponse));
  if (!*decoded || !(*decoded)->Template) return std::unexpected(base::New("get PPT template: empty template"));
  return std::move(*(*decoded)->Template);
}

base::Result<std::optional<common::PptxTemplateAssets>> SessionTemplates::GetPptxTemplateAssets(
    const base::Context& ctx, const std::string& source, const std::string& themeID) {
  std::string data;
  if (auto err = api_.Call(ctx, "GET",
                                runtimePath("/ppt/pptx_templates/" + base::PathEscape(source) + "/" +
                                            base::PathEscape(themeID) + "/assets"),
                                std::nullopt, &data, true))
    return std::unexpected(base::Errorf("get pptx template assets: %w", err));
  auto decoded = rtDecoded<common::PptxTemplateAssets>(data);
  if (!decoded || (!*decoded && notJSON(data)))
    return std::unexpected(base::Errorf("get pptx template assets: %w", ErrInvalidRuntimeAPIResponse));
  return std::optional(decoded->value_or(common::PptxTemplateAssets{}));
}

// ---- local object storage

std::string SessionStorage::GetObjectKey(const std::string& fileName) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string name = fileName;
  for (char& c : name)
    if (c == '/') c = '_';
  return base::Sprintf("local_%d_%s", ns, name);
}

base::Result<std::string> SessionStorage::storagePath(const std::string& key) const {
  if (storageDir_.empty()) return std::unexpected(base::New("storage directory not configured"));
  // A key is a name inside the storage directory: absolute keys and keys that climb out of it are
  // refused, so a caller-chosen key can never place a file elsewhere.
  const std::string dir = base::fs::Clean(storageDir_);
  const std::string joined = base::fs::Join({dir, key});
  if (key.empty() || base::fs::IsAbs(key) || joined == dir ||
      !joined.starts_with(dir == "/" ? dir : dir + "/"))
    return std::unexpected(base::Errorf("storage key %q leads outside the storage directory", key));
  return joined;
}

base::Error SessionStorage::UploadObject(const base::Context&, const std::string& key,
                                              std::string_view bytes) {
  auto path = storagePath(key);
  if (!path) return path.error();
  if (auto err = base::fs::MkdirAll(base::fs::Dir(*path), 0755))
    return base::Errorf("create storage dir: %w", err);
  return base::fs::WriteFile(*path, bytes, 0644);
}

base::Result<std::string> SessionStorage::GetDownloadUrl(const base::Context&, const std::string& key) {
  auto path = storagePath(key);
  if (!path) return std::unexpected(path.error());
  auto abs = base::fs::Abs(*path);
  if (!abs) return std::unexpected(abs.error());
  return "file://" + *abs;
}

// ---- stores

base::Error SessionWiki::AddPage(const base::Context& ctx, const std::string& path,
                                         const std::string& document) {
  auto store = this->store();
  if (!store) return base::New("wiki store not configured");
  return store->AddPage(ctx, path, document);
}
base::Result<common::PageContent> SessionWiki::ReadPage(const base::Context& ctx,
                                                                const std::string& path,
                                                                const std::vector<bool>& flags) {
  auto store = this->store();
  if (!store) return std::unexpected(base::New("wiki store not configured"));
  return store->ReadPage(ctx, path, flags);
}
base::Error SessionWiki::PatchPage(const base::Context& ctx, const std::string& path,
                                           const std::string& oldText, const std::string& newText,
                                           const std::vector<bool>& flags) {
  auto store = this->store();
  if (!store) return base::New("wiki store not configured");
  return store->PatchPage(ctx, path, oldText, newText, flags);
}
base::Result<common::PageContent> SessionWiki::RemovePage(const base::Context& ctx,
                                                                  const std::string& path) {
  auto store = this->store();
  if (!store) return std::unexpected(base::New("wiki store not configured"));
  return store->RemovePage(ctx, path);
}
base::Result<std::vector<common::PageMeta>> SessionWiki::SearchPages(const base::Context& ctx,
                                                                             const std::string& query,
                                                                             int64_t limit) {
  auto store = this->store();
  if (!store) return std::vector<common::PageMeta>{};
  return store->SearchPages(ctx, query, limit);
}
base::Result<common::PageListing> SessionWiki::ListPages(const base::Context& ctx) {
  auto store = this->store();
  if (!store) return common::PageListing{};
  return store->ListPages(ctx);
}
base::Result<common::ProjectInsight> SessionInsights::ReadProjectInsight(const base::Context& ctx,
                                                                             const std::string& projectID) {
  if (!store_) return std::unexpected(ErrProjectInsightStoreUnavailable);
  return store_->ReadProjectInsight(ctx, projectID);
}
base::Result<common::ProjectInsight> SessionInsights::UpdateProjectInsight(const base::Context& ctx,
                                                                               const std::string& projectID,
                                                                               const std::string& content) {
  if (!store_) return std::unexpected(ErrProjectInsightStoreUnavailable);
  return store_->UpdateProjectInsight(ctx, projectID, content);
}

// ---- the model-call retrier

rer_over::ollmagent::agents::BackoffRetryConfig SessionRetryConfig() {
  return {
      .MaxRetries = 5,
      .RetryDelay = std::chrono::seconds(1),
      .MaxRetryDelay = std::chrono::seconds(120),
      .RetryableCodes = std::vector<std::string>{"*"},
      .NonRetryableCodes =
          std::vector<std::string>{"InvalidArgument", "InvalidParameter", "InvalidParameters", "BadRequest",
                                   "InvalidRequestParameter.*", "ModelParamsError", "ToolInvalidArgument",
                                   "InvalidModel", "AuditError.*", "AuditHandlerError", "AuditConfigInvalid",
                                   "AuditFailed", "OutputInvalid"},
      .RespectServerDelay = true,
      .CodeDelays = std::nullopt,
      .JitterFactor = 0,
  };
}

std::shared_ptr<adk::extagent::retry::BackoffChannelRetrier> NewSessionRetrier(
    std::shared_ptr<const LocalSessionContext> session) {
  // Every retry notice gets a fresh message id of the session.
  return adk::runtime::desktop::NewBackoffChannelRetrier([session] { return session ? session->ID() : std::string(); },
                                                         SessionRetryConfig());
}

}  // namespace quillo::core::agent
