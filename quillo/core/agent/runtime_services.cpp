// The host services the context manager offers an agent's tools over the agent-runtime API, local
// object storage, the stores and the model-call retrier.
#include <chrono>
#include <nlohmann/json.hpp>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/agent/context_manager.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::agent {

namespace {

using sjson = nlohmann::json;
using oj = nlohmann::ordered_json;
namespace common = ::adk::extagent::common;

constexpr std::string_view runtimeBase = "/api/public/v1/agent-runtime";

std::string runtimePath(std::string_view rest) { return std::string(runtimeBase) + std::string(rest); }

// fieldOf reads an optional member; a wrong type throws, which the caller turns into an invalid
// answer.
template <class T>
void fieldOf(const sjson& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

// decodeData parses the data of an answer; nullopt when it does not decode.
std::optional<sjson> decodeData(const std::string& data) {
  auto doc = base::json::Parse(data);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// ---- search

base::Result<std::vector<Reference>> LocalContextManager::WebSearch(const base::Context& ctx,
                                                                    const WebSearchReq& req) {
  if (runtimeAPIBaseURL_.empty()) return std::vector<Reference>{};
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
          callRuntimeAPI(ctx, "POST", runtimePath("/search/web"), base::json::Marshal(body), &data, true))
    return std::unexpected(base::Errorf("web search: %w", err));
  std::vector<Reference> out;
  try {
    auto doc = decodeData(data);
    if (!doc || !doc->is_object()) throw std::runtime_error("invalid");
    sjson groups = sjson::array();
    fieldOf(*doc, "results", groups);
    if (groups.empty()) {
      if (auto d = doc->find("data"); d != doc->end() && d->is_object()) fieldOf(*d, "results", groups);
    }
    int index = 0;
    for (const auto& g : groups) {
      std::string query;
      fieldOf(g, "query", query);
      sjson refs = sjson::array();
      fieldOf(g, "references", refs);
      for (const auto& r : refs) {
        if (r.is_null()) continue;
        Reference ref;
        fieldOf(r, "title", ref.Title);
        fieldOf(r, "url", ref.URL);
        fieldOf(r, "time_desc", ref.TimeDesc);
        fieldOf(r, "favicon", ref.Favicon);
        fieldOf(r, "summary", ref.Summary);
        fieldOf(r, "reference_type", ref.ReferenceType);
        fieldOf(r, "site_name", ref.SiteName);
        fieldOf(r, "source_type", ref.SourceType);
        ref.Query = query;
        ref.QueryIndex = index;
        out.push_back(std::move(ref));
      }
      ++index;
    }
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("web search: %w", ErrInvalidRuntimeAPIResponse));
  }
  return out;
}

base::Result<SourcedSearchResult> LocalContextManager::sourcedSearch(const base::Context& ctx,
                                                                     std::string_view route,
                                                                     std::string_view what, std::string body,
                                                                     const char* itemsKey) {
  if (runtimeAPIBaseURL_.empty()) return std::unexpected(ErrRuntimeAPIBaseURLNotConfigured);
  std::string data;
  if (auto err = callRuntimeAPI(ctx, "POST", runtimePath(route), std::move(body), &data, true))
    return std::unexpected(base::Errorf("%s: %w", what, err));
  SourcedSearchResult out;
  try {
    auto doc = decodeData(data);
    if (!doc) throw std::runtime_error("invalid");
    fieldOf(*doc, "source", out.Source);
    sjson items = sjson::array();
    fieldOf(*doc, itemsKey, items);
    for (const auto& it : items) out.Items.push_back(base::json::Marshal(it));
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("%s: %w", what, ErrInvalidRuntimeAPIResponse));
  }
  return out;
}

base::Result<SourcedSearchResult> LocalContextManager::SearchAcademic(
    const base::Context& ctx, const std::string& query, const std::optional<AcademicSearchArgs>& args) {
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

base::Result<SourcedSearchResult> LocalContextManager::SearchMacro(
    const base::Context& ctx, const std::string& query, const std::optional<MacroSearchArgs>& args) {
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

base::Result<ImageSearchResult> LocalContextManager::ImageSearch(const base::Context& ctx,
                                                                 const ImageSearchReq& req) {
  if (runtimeAPIBaseURL_.empty()) return ImageSearchResult{};
  oj filter = oj::object();
  filter["count"] = req.Filter.Count;
  if (!req.Filter.Size.empty()) filter["size"] = req.Filter.Size;
  if (!req.Filter.Ratio.empty()) filter["ratio"] = req.Filter.Ratio;
  oj body = oj::object();
  body["queries"] = std::vector<std::string>{req.Query};
  body["filter"] = std::move(filter);
  std::string data;
  if (auto err =
          callRuntimeAPI(ctx, "POST", runtimePath("/search/image"), base::json::Marshal(body), &data, true))
    return std::unexpected(base::Errorf("image search: %w", err));
  ImageSearchResult out;
  try {
    auto doc = decodeData(data);
    if (!doc) throw std::runtime_error("invalid");
    sjson groups = sjson::array();
    fieldOf(*doc, "results", groups);
    if (groups.empty()) return out;
    sjson images = sjson::array();
    fieldOf(groups[0], "images", images);
    for (const auto& im : images) {
      llm::ImageSearchImage i;
      fieldOf(im, "image_url", i.ImageURL);
      fieldOf(im, "url", i.URL);
      fieldOf(im, "title", i.Title);
      fieldOf(im, "site_name", i.SiteName);
      fieldOf(im, "publish_time", i.PublishTime);
      fieldOf(im, "width", i.Width);
      fieldOf(im, "height", i.Height);
      fieldOf(im, "watermark", i.Watermark);
      fieldOf(im, "blur_desc", i.BlurDes);
      out.Images.push_back(std::move(i));
    }
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("image search: %w", ErrInvalidRuntimeAPIResponse));
  }
  return out;
}

bool LocalContextManager::dataSource(bool macro) {
  // Held across the request: concurrent first questions wait for one answer.
  std::lock_guard g(dataSourceMu_);
  if (dataSourceLoaded_) return macro ? hasMacro_ : hasAcademic_;
  if (runtimeAPIBaseURL_.empty()) {
    dataSourceLoaded_ = true;
    hasAcademic_ = hasMacro_ = false;
    return false;
  }
  auto md = adk::sandbox::runmeta::WithMetadata(
      base::Context::Background(), {.SessionID = session_->SessionID(), .RunID = currentRunIDValue()});
  auto [ctx, cancel] = base::WithTimeout(md, std::chrono::seconds(3));
  std::string data;
  base::Error err =
      callRuntimeAPI(ctx, "GET", runtimePath("/search/data-sources"), std::nullopt, &data, true);
  cancel();
  if (err) return false;
  bool academic = false, macroFlag = false;
  try {
    auto doc = decodeData(data);
    if (!doc) return false;
    fieldOf(*doc, "academic", academic);
    fieldOf(*doc, "macro", macroFlag);
  } catch (const std::exception&) {
    return false;
  }
  hasAcademic_ = academic;
  hasMacro_ = macroFlag;
  dataSourceLoaded_ = true;
  return macro ? hasMacro_ : hasAcademic_;
}

bool LocalContextManager::HasAcademicSources() { return dataSource(false); }
bool LocalContextManager::HasMacroSources() { return dataSource(true); }

// ---- vision, speech and images

base::Result<std::string> LocalContextManager::QueryVision(const base::Context& ctx,
                                                           const std::vector<std::string>& images,
                                                           const std::string& question,
                                                           const std::string& systemPrompt,
                                                           const std::string& model) {
  if (runtimeAPIBaseURL_.empty())
    return std::unexpected(base::Errorf("vision query: %w", ErrRuntimeAPIBaseURLNotConfigured));
  const auto start = std::chrono::steady_clock::now();
  oj body = oj::object();
  body["images"] = images;
  body["question"] = question;
  body["system_prompt"] = systemPrompt;
  body["model"] = model;
  std::string data;
  if (auto err =
          callRuntimeAPI(ctx, "POST", runtimePath("/vision/query"), base::json::Marshal(body), &data)) {
    rer_over::pkg::logs::WithContext(ctx)->WithError(err)->Warnf(
        "[runtime_api] vision query failed, model=%s, image_count=%d, duration_ms=%d", model, images.size(),
        msSince(start));
    return std::unexpected(base::Errorf("vision query: %w", err));
  }
  std::string answer;
  try {
    if (auto doc = decodeData(data)) fieldOf(*doc, "answer", answer);
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("vision query: %w", ErrInvalidRuntimeAPIResponse));
  }
  if (base::TrimSpace(answer).empty()) {
    rer_over::pkg::logs::WithContext(ctx)->Warnf(
        "[runtime_api] vision query returned an empty answer, model=%s, image_count=%d, duration_ms=%d",
        model, images.size(), msSince(start));
    return std::unexpected(base::New("vision query: empty answer"));
  }
  return answer;
}

base::Result<std::string> LocalContextManager::TranscribeAudio(const base::Context& ctx,
                                                               const std::string& audio,
                                                               const std::string& format,
                                                               const std::string& sha1) {
  if (runtimeAPIBaseURL_.empty())
    return std::unexpected(base::Errorf("audio transcription: %w", ErrRuntimeAPIBaseURLNotConfigured));
  const auto start = std::chrono::steady_clock::now();
  oj body = oj::object();
  body["audio"] = audio;
  body["format"] = format;
  if (!sha1.empty()) body["sha1"] = sha1;
  body["use_flash"] = true;
  std::string data;
  if (auto err =
          callRuntimeAPI(ctx, "POST", runtimePath("/asr/transcribe"), base::json::Marshal(body), &data)) {
    rer_over::pkg::logs::WithContext(ctx)->WithError(err)->Warnf(
        "[runtime_api] audio transcription failed, format=%s, duration_ms=%d", format, msSince(start));
    return std::unexpected(base::Errorf("audio transcription: %w", err));
  }
  std::string text;
  try {
    if (auto doc = decodeData(data)) fieldOf(*doc, "text", text);
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("audio transcription: %w", ErrInvalidRuntimeAPIResponse));
  }
  if (base::TrimSpace(text).empty()) {
    rer_over::pkg::logs::WithContext(ctx)->Warnf(
        "[runtime_api] audio transcription returned an empty transcript, format=%s, duration_ms=%d", format,
        msSince(start));
    return std::unexpected(base::New("audio transcription: empty transcript"));
  }
  return text;
}

base::Result<std::map<std::string, std::string>> LocalContextManager::uploadImages(
    const base::Context& ctx, const std::map<std::string, std::string>& images, bool shortLink) {
  if (runtimeAPIBaseURL_.empty())
    return std::unexpected(base::Errorf("image upload: %w", ErrRuntimeAPIBaseURLNotConfigured));
  if (images.empty()) return std::unexpected(base::New("image upload: no images"));
  const auto start = std::chrono::steady_clock::now();
  oj body = oj::object();
  body["images"] = images;
  if (shortLink) body["short_link"] = true;
  std::string data;
  if (auto err =
          callRuntimeAPI(ctx, "POST", runtimePath("/image/upload"), base::json::Marshal(body), &data, true)) {
    rer_over::pkg::logs::WithContext(ctx)->WithError(err)->Warnf(
        "[runtime_api] image upload failed, short_link=%v, count=%d, duration_ms=%d", shortLink,
        images.size(), msSince(start));
    return std::unexpected(base::Errorf("image upload: %w", err));
  }
  std::map<std::string, std::string> keys, urls;
  try {
    if (auto doc = decodeData(data)) {
      fieldOf(*doc, "keys", keys);
      fieldOf(*doc, "urls", urls);
    }
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("image upload: %w", ErrInvalidRuntimeAPIResponse));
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

base::Result<std::map<std::string, std::string>> LocalContextManager::UploadImageKeys(
    const base::Context& ctx, const std::map<std::string, std::string>& images) {
  return uploadImages(ctx, images, false);
}
base::Result<std::map<std::string, std::string>> LocalContextManager::UploadImages(
    const base::Context& ctx, const std::map<std::string, std::string>& images) {
  return uploadImages(ctx, images, true);
}

base::Result<LocalContextManager::GeneratedImage> LocalContextManager::GenerateImage(
    const base::Context& ctx, const std::string& prompt, const std::string& plan,
    const std::string& aspectRatio, const std::vector<std::string>& inputImages) {
  if (runtimeAPIBaseURL_.empty())
    return std::unexpected(base::Errorf("image generation: %w", ErrRuntimeAPIBaseURLNotConfigured));
  oj body = oj::object();
  body["prompt"] = prompt;
  if (!plan.empty()) body["plan"] = plan;
  if (!aspectRatio.empty()) body["aspect_ratio"] = aspectRatio;
  if (!inputImages.empty()) body["input_images"] = inputImages;
  if (!session_->SessionID().empty()) body["session_id"] = session_->SessionID();
  std::string data;
  if (auto err =
          callRuntimeAPI(ctx, "POST", runtimePath("/image/generate"), base::json::Marshal(body), &data, true))
    return std::unexpected(base::Errorf("image generation: %w", err));
  GeneratedImage out;
  try {
    if (auto doc = decodeData(data); doc && doc->is_object()) {
      if (auto img = doc->find("image"); img != doc->end()) {
        fieldOf(*img, "url", out.URL);
        fieldOf(*img, "width", out.Width);
        fieldOf(*img, "height", out.Height);
      }
    }
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("image generation: %w", ErrInvalidRuntimeAPIResponse));
  }
  if (base::TrimSpace(out.URL).empty())
    return std::unexpected(base::New("image generation: empty image URL"));
  return out;
}

base::Result<common::ImageEditDelivery> LocalContextManager::ResolveImageEditTask(const base::Context& ctx,
                                                                                  const std::string& taskID) {
  std::string id(base::TrimSpace(taskID));
  if (id.empty()) return std::unexpected(base::New("resolve image edit task: task id is required"));
  std::string data;
  if (auto err = callRuntimeAPI(ctx, "GET", runtimePath("/image/edit/tasks/" + base::PathEscape(id)),
                                std::nullopt, &data, true))
    return std::unexpected(base::Errorf("resolve image edit task: %w", err));
  common::ImageEditDelivery d;
  std::string status;
  try {
    auto doc = decodeData(data);
    if (!doc) throw std::runtime_error("invalid");
    fieldOf(*doc, "task_id", d.TaskID);
    fieldOf(*doc, "status", status);
    fieldOf(*doc, "operation", d.Operation);
    fieldOf(*doc, "source", d.Source);
    sjson images = sjson::array();
    fieldOf(*doc, "images", images);
    for (const auto& im : images) {
      common::ImageEditImage i;
      fieldOf(im, "url", i.URL);
      fieldOf(im, "width", i.Width);
      fieldOf(im, "height", i.Height);
      fieldOf(im, "format", i.Format);
      fieldOf(im, "has_alpha", i.HasAlpha);
      d.Images.push_back(std::move(i));
    }
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("resolve image edit task: %w", ErrInvalidRuntimeAPIResponse));
  }
  if (status != "succeeded")
    return std::unexpected(base::Errorf("%w: status %q", common::ErrImageEditTaskNotDeliverable, status));
  if (d.Images.empty()) return std::unexpected(common::ErrImageEditTaskNoImages);
  return d;
}

// ---- page fetching

std::vector<URLContent> LocalContextManager::URLFetchWithBrief(const base::Context& ctx,
                                                               const std::string& brief,
                                                               const std::vector<std::string>& urls) {
  if (urls.empty()) return {};
  auto notFetched = [&] {
    std::vector<URLContent> out;
    for (const auto& u : urls) out.push_back({.URL = u});
    return out;
  };
  if (runtimeAPIBaseURL_.empty()) return notFetched();
  oj body = oj::object();
  body["urls"] = urls;
  if (!brief.empty()) body["brief"] = brief;
  std::string data;
  if (callRuntimeAPI(ctx, "POST", runtimePath("/fetch/urls"), base::json::Marshal(body), &data, true))
    return notFetched();
  std::vector<URLContent> out;
  try {
    auto doc = decodeData(data);
    if (!doc) return notFetched();
    sjson results = sjson::array();
    fieldOf(*doc, "results", results);
    for (const auto& r : results) {
      URLContent c;
      fieldOf(r, "url", c.URL);
      fieldOf(r, "title", c.Title);
      fieldOf(r, "content", c.Content);
      fieldOf(r, "content_length", c.ContentLength);
      fieldOf(r, "success", c.Success);
      out.push_back(std::move(c));
    }
  } catch (const std::exception&) {
    return notFetched();
  }
  return out;
}

// ---- presentation templates

base::Result<std::string> LocalContextManager::templatesSummary(
    const base::Context& ctx, std::string path, const std::vector<std::string>& excludedFields) {
  if (!excludedFields.empty())
    path += "?exclude_fields=" + base::QueryEscape(base::Join(excludedFields, ","));
  std::string data;
  if (auto err = callRuntimeAPI(ctx, "GET", path, std::nullopt, &data, true))
    return std::unexpected(base::Errorf("list PPT templates: %w", err));
  oj out = oj::object();
  out["templates"] = oj::array();
  try {
    auto doc = decodeData(data);
    if (!doc) throw std::runtime_error("invalid");
    sjson templates = sjson::array();
    fieldOf(*doc, "templates", templates);
    for (const auto& t : templates) {
      oj ot = oj::object();
      for (const char* k : {"template_id", "tag", "description"}) {
        std::string v;
        fieldOf(t, k, v);
        ot[k] = v;
      }
      ot["pages"] = oj::array();
      sjson pages = sjson::array();
      fieldOf(t, "pages", pages);
      for (const auto& p : pages) {
        oj op = oj::object();
        for (const char* k : {"page_id", "file", "name", "english_name", "description", "html",
                              "screenshot_url", "thumbnail_url"}) {
          std::string v;
          fieldOf(p, k, v);
          op[k] = v;
        }
        ot["pages"].push_back(std::move(op));
      }
      out["templates"].push_back(std::move(ot));
    }
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("list PPT templates: %w", ErrInvalidRuntimeAPIResponse));
  }
  return base::json::Marshal(out);
}

base::Result<std::string> LocalContextManager::GetTemplatesSummaryJSON(
    const base::Context& ctx, const std::vector<std::string>& excludedFields) {
  return templatesSummary(ctx, runtimePath("/ppt/templates"), excludedFields);
}
base::Result<std::string> LocalContextManager::GetRecommendedTemplatesSummaryJSON(
    const base::Context& ctx, const std::vector<std::string>& excludedFields) {
  return templatesSummary(ctx, runtimePath("/ppt/templates/recommended"), excludedFields);
}

namespace {
PPTTemplateInfo templateOf(const sjson& t) {
  PPTTemplateInfo info;
  fieldOf(t, "template_id", info.TemplateID);
  fieldOf(t, "tag", info.Tag);
  fieldOf(t, "description", info.Description);
  sjson pages = sjson::array();
  fieldOf(t, "pages", pages);
  for (const auto& p : pages) {
    PPTTemplatePage pg;
    fieldOf(p, "page_id", pg.PageID);
    fieldOf(p, "file", pg.File);
    fieldOf(p, "name", pg.Name);
    fieldOf(p, "english_name", pg.EnglishName);
    fieldOf(p, "description", pg.Description);
    fieldOf(p, "html", pg.HTML);
    fieldOf(p, "screenshot_url", pg.ScreenshotURL);
    fieldOf(p, "thumbnail_url", pg.ThumbnailURL);
    info.Pages.push_back(std::move(pg));
  }
  return info;
}
}  // namespace

base::Result<PPTTemplateInfo> LocalContextManager::GetTemplateById(const base::Context& ctx,
                                                                   const std::string& templateID) {
  std::string data;
  if (auto err = callRuntimeAPI(ctx, "GET", runtimePath("/ppt/templates/" + base::PathEscape(templateID)),
                                std::nullopt, &data, true))
    return std::unexpected(base::Errorf("get PPT template: %w", err));
  try {
    auto doc = decodeData(data);
    if (!doc) throw std::runtime_error("invalid");
    auto t = doc->find("template");
    if (t == doc->end() || t->is_null())
      return std::unexpected(base::New("get PPT template: empty template"));
    return templateOf(*t);
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("get PPT template: %w", ErrInvalidRuntimeAPIResponse));
  }
}

base::Result<common::PptxTemplateAssets> LocalContextManager::GetPptxTemplateAssets(
    const base::Context& ctx, const std::string& source, const std::string& themeID) {
  std::string data;
  if (auto err = callRuntimeAPI(ctx, "GET",
                                runtimePath("/ppt/pptx_templates/" + base::PathEscape(source) + "/" +
                                            base::PathEscape(themeID) + "/assets"),
                                std::nullopt, &data, true))
    return std::unexpected(base::Errorf("get pptx template assets: %w", err));
  common::PptxTemplateAssets a;
  try {
    auto doc = decodeData(data);
    if (!doc) throw std::runtime_error("invalid");
    fieldOf(*doc, "theme_id", a.ThemeID);
    fieldOf(*doc, "theme_name", a.ThemeName);
    fieldOf(*doc, "source_url", a.SourceURL);
    fieldOf(*doc, "screenshot_urls", a.ScreenshotURLs);
    sjson types = sjson::array();
    fieldOf(*doc, "page_types", types);
    for (const auto& t : types) {
      common::PptxTemplatePageType pt;
      fieldOf(t, "type", pt.Type);
      fieldOf(t, "pages", pt.Pages);
      a.PageTypes.push_back(std::move(pt));
    }
  } catch (const std::exception&) {
    return std::unexpected(base::Errorf("get pptx template assets: %w", ErrInvalidRuntimeAPIResponse));
  }
  return a;
}

// ---- local object storage

std::string LocalContextManager::GetObjectKey(const std::string& fileName) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string name = fileName;
  for (char& c : name)
    if (c == '/') c = '_';
  return base::Sprintf("local_%d_%s", ns, name);
}

base::Result<std::string> LocalContextManager::storagePath(const std::string& key) const {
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

base::Error LocalContextManager::UploadObject(const base::Context&, const std::string& key,
                                              std::string_view bytes) {
  auto path = storagePath(key);
  if (!path) return path.error();
  if (auto err = base::fs::MkdirAll(base::fs::Dir(*path), 0755))
    return base::Errorf("create storage dir: %w", err);
  return base::fs::WriteFile(*path, bytes, 0644);
}

base::Result<std::string> LocalContextManager::GetDownloadUrl(const base::Context&, const std::string& key) {
  auto path = storagePath(key);
  if (!path) return std::unexpected(path.error());
  auto abs = base::fs::Abs(*path);
  if (!abs) return std::unexpected(abs.error());
  return "file://" + *abs;
}

base::Error LocalContextManager::GetArtifact(const base::Context&, const std::string&, const std::string&) {
  return base::New("artifact storage is not supported by app-server");
}
base::Error LocalContextManager::DeleteArtifact(const base::Context&, const std::string&,
                                                const std::string&) {
  return base::New("artifact storage is not supported by app-server");
}

// ---- stores

base::Error LocalContextManager::AddPage(const base::Context& ctx, const std::string& path,
                                         const std::string& document) {
  if (!wikiStore_) return base::New("wiki store not configured");
  return wikiStore_->AddPage(ctx, path, document);
}
base::Result<common::PageContent> LocalContextManager::ReadPage(const base::Context& ctx,
                                                                const std::string& path,
                                                                const std::vector<bool>& flags) {
  if (!wikiStore_) return std::unexpected(base::New("wiki store not configured"));
  return wikiStore_->ReadPage(ctx, path, flags);
}
base::Error LocalContextManager::PatchPage(const base::Context& ctx, const std::string& path,
                                           const std::string& oldText, const std::string& newText,
                                           const std::vector<bool>& flags) {
  if (!wikiStore_) return base::New("wiki store not configured");
  return wikiStore_->PatchPage(ctx, path, oldText, newText, flags);
}
base::Result<common::PageContent> LocalContextManager::RemovePage(const base::Context& ctx,
                                                                  const std::string& path) {
  if (!wikiStore_) return std::unexpected(base::New("wiki store not configured"));
  return wikiStore_->RemovePage(ctx, path);
}
base::Result<std::vector<common::PageMeta>> LocalContextManager::SearchPages(const base::Context& ctx,
                                                                             const std::string& query,
                                                                             int64_t limit) {
  if (!wikiStore_) return std::vector<common::PageMeta>{};
  return wikiStore_->SearchPages(ctx, query, limit);
}
base::Result<common::PageListing> LocalContextManager::ListPages(const base::Context& ctx) {
  if (!wikiStore_) return common::PageListing{};
  return wikiStore_->ListPages(ctx);
}
base::Result<common::ProjectInsight> LocalContextManager::ReadProjectInsight(const base::Context& ctx,
                                                                             const std::string& projectID) {
  if (!projectInsightStore_) return std::unexpected(ErrProjectInsightStoreUnavailable);
  return projectInsightStore_->ReadProjectInsight(ctx, projectID);
}
base::Result<common::ProjectInsight> LocalContextManager::UpdateProjectInsight(const base::Context& ctx,
                                                                               const std::string& projectID,
                                                                               const std::string& content) {
  if (!projectInsightStore_) return std::unexpected(ErrProjectInsightStoreUnavailable);
  return projectInsightStore_->UpdateProjectInsight(ctx, projectID, content);
}
std::string LocalContextManager::GetParentID() {
  return parentProvider_ ? parentProvider_->GetParentID() : "";
}

// ---- the model-call retrier

rer_over::ollmagent::agents::BackoffRetryConfig LocalContextManager::RetryConfig() {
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

std::shared_ptr<rer_over::ollmagent::agents::BackoffRetrier> LocalContextManager::NewRetrier() {
  return rer_over::ollmagent::agents::NewBackoffRetrier(RetryConfig());
}

}  // namespace quillo::core::agent
