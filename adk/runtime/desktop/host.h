// What an agent reaches of the host that runs it: the session (identity, history, documents, a
// scripting sandbox, templates, host operations), the context manager (that session plus model
// configuration, gateway parameters, object storage, web and image search, URL fetching and the
// model-call retrier), and the smaller capabilities a host may offer beside it (wiki pages,
// project insight, academic and macro search, presentation-template assets, fetching with a
// brief, image-edit delivery, the image services, the templates and the object storage the
// session and the context manager answer with). The records that cross these interfaces are
// declared here once, with their JSON keys.
//
// What a host offers beside its session is named once, in its HostCapabilities record, when the
// host is built; a caller reads the member and falls back when it is empty:
//
//   if (auto* pages = host.Capabilities().Wiki) ... else fall back
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/runtime/desktop/event_list.h"
#include "adk/runtime/desktop/identifier.h"
#include "adk/runtime/desktop/operation.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/publicapi/agent_runtime.h"

// Capabilities whose records belong to the tools' packages.
namespace adk::extagent::common {
class SandboxStatusProvider;
}  // namespace adk::extagent::common
namespace adk::extagent::toolpack::media {
class MainModelImagePreparer;
}  // namespace adk::extagent::toolpack::media

namespace adk::runtime::desktop {

constexpr std::string_view JSONRecordPackage(const void*) { return "desktop"; }

// ---- text kinds

// AgentName names the agent a model configuration is asked for; SceneName its scene.
using AgentName = std::string;
using SceneName = std::string;
inline constexpr std::string_view AgentNameQuilloPerch = "QuilloPerch";
inline constexpr std::string_view SceneGeneral = "General";
inline constexpr std::string_view SceneSessionMemoryPhase1 = "SessionMemoryPhase1";
inline constexpr std::string_view SceneSessionMemoryPhase2 = "SessionMemoryPhase2";
inline constexpr std::string_view SceneIMContextCompact = "IMContextCompact";
inline constexpr std::string_view SceneProjectInsight = "ProjectInsight";
inline constexpr std::string_view SceneWikiCompile = "WikiCompile";

// ReferenceType "search" marks a web search hit.
using ReferenceType = std::string;
inline constexpr std::string_view ReferenceTypeSearch = "search";

// Kinds whose values the host and the tools that use them agree on.
using DocumentOrigin = std::string;
using ContentFormat = std::string;
using ContentType = std::string;
using ChunkType = std::string;
using SearchStrategy = std::string;


// ---- records

struct DocumentContent {
  ContentType Type;
  std::string Data;
  std::string ID;
};

// ScriptChunk is one piece of a sandbox script's output; Value is any JSON value, kept encoded.
struct ScriptChunk {
  ChunkType Type;
  std::string Value;
  base::Error Error;  // never serialised

  static constexpr std::string_view kRecordName = "ScriptChunk";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event", s.Type);
    v("data", s.Value, base::record::AnyValue);
  }
};

struct SheetInfo {
  int32_t Id = 0;
  std::string Type;
  int32_t Zoom = 0;
  std::string Ac, Sel, Lt, PaneLt, Rb;

  static constexpr std::string_view kRecordName = "SheetInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("id", s.Id, OmitEmpty);
    v("type", s.Type, OmitEmpty);
    v("zoom", s.Zoom, OmitEmpty);
    v("ac", s.Ac, OmitEmpty);
    v("sel", s.Sel, OmitEmpty);
    v("lt", s.Lt, OmitEmpty);
    v("paneLt", s.PaneLt, OmitEmpty);
    v("rb", s.Rb, OmitEmpty);
  }
};

struct EnvInfo {
  std::vector<SheetInfo> Sheets;
  int32_t ActiveSheetId = 0;
  bool EnableProtectEyes = false;
  bool DisplayFullScreen = false;
  bool EnableContextInfo = false;

  static constexpr std::string_view kRecordName = "EnvInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("sheets", s.Sheets, OmitEmpty);
    v("active_sheetId", s.ActiveSheetId, OmitEmpty);
    v("enableProtectEyes", s.EnableProtectEyes, OmitEmpty);
    v("displayFullScreen", s.DisplayFullScreen, OmitEmpty);
    v("enable_context_info", s.EnableContextInfo, OmitEmpty);
  }
};

// ContextInfo is the document context a sandbox is opened with.
struct ContextInfo {
  std::string SheetName;
  std::string Range;
  std::optional<EnvInfo> Env;
  std::map<std::string, std::string> Argv;

  static constexpr std::string_view kRecordName = "ContextInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("sheet_name", s.SheetName, OmitEmpty);
    v("range", s.Range, OmitEmpty);
    v("env_info", s.Env, OmitEmpty);
    v("argv", s.Argv, OmitEmpty);
  }
};

// PageMeta is one wiki memory page in a listing or a search.
struct PageMeta {
  int64_t Updated = 0;
  std::string Path;
  std::string Title;
  std::string Summary;
  double Score = 0;
  std::string Snippet;

  static constexpr std::string_view kRecordName = "PageMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("updated", s.Updated, OmitEmpty);
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary);
    v("score", s.Score, OmitEmpty);
    v("snippet", s.Snippet, OmitEmpty);
  }
};

struct PageContent {
  bool Cached = false;
  std::string Content;
  int64_t Updated = 0;  // Unix seconds

  static constexpr std::string_view kRecordName = "PageContent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cached", s.Cached, base::record::OmitEmpty);
    v("content", s.Content);
    v("updated", s.Updated);
  }
};

struct ProjectInsight {
  std::string ProjectID;
  std::string InsightContent;
  std::map<std::string, int64_t> SessionRounds;
  int64_t LastRunAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static constexpr std::string_view kRecordName = "ProjectInsight";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("project_id", s.ProjectID);
    v("insight_content", s.InsightContent);
    v("session_rounds", s.SessionRounds, OmitEmpty);
    v("last_run_at", s.LastRunAt, OmitEmpty);
    v("created_at", s.CreatedAt, OmitEmpty);
    v("updated_at", s.UpdatedAt, OmitEmpty);
  }
};

struct AcademicSearchArgs {
  int64_t MaxResults = 0;
  std::string SortBy;
  int64_t YearStart = 0;
  int64_t YearEnd = 0;

  static constexpr std::string_view kRecordName = "AcademicSearchArgs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("max_results", s.MaxResults, OmitEmpty);
    v("sort_by", s.SortBy, OmitEmpty);
    v("year_start", s.YearStart, OmitEmpty);
    v("year_end", s.YearEnd, OmitEmpty);
  }
};

struct MacroSearchArgs {
  std::string Country;
  std::string Indicator;
  std::string DateRange;
  std::string Language;

  static constexpr std::string_view kRecordName = "MacroSearchArgs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("country", s.Country, OmitEmpty);
    v("indicator", s.Indicator, OmitEmpty);
    v("date_range", s.DateRange, OmitEmpty);
    v("language", s.Language, OmitEmpty);
  }
};

// SourcedSearchResult is an academic or macro search answer: the source that answered and its
// items, each a JSON object kept as text.
struct SourcedSearchResult {
  std::string Source;
  std::vector<std::string> Items;
};

// WebSearchReq: TimeRange is "", "one_day", "one_week", "one_month" or "one_year".
struct WebSearchReq {
  std::vector<std::string> Queries;
  std::string Query;
  std::string TimeRange;
  SearchStrategy Strategy;
  std::string SearchType;
};

// Reference is one web search hit; Query and QueryIndex say which query found it and are never
// written out.
struct Reference {
  std::string Query;
  int64_t QueryIndex = 0;
  std::string Title;
  std::string Url;
  std::string TimeDesc;
  std::string Summary;
  std::string Favicon;
  std::string ReferenceType;  // a ReferenceType
  std::string SiteName;
  std::string SourceType;

  static constexpr std::string_view kRecordName = "Reference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("title", s.Title);
    v("url", s.Url);
    v("time_desc", s.TimeDesc);
    v("summary", s.Summary, OmitEmpty);
    v("favicon", s.Favicon);
    v("reference_type", s.ReferenceType, OmitEmpty);
    v("site_name", s.SiteName, OmitEmpty);
    v("source_type", s.SourceType, OmitEmpty);
  }
};

// ImageSearchFilter: what the image search service is asked to keep. Count, Size and Ratio are
// sent; the bounds and shapes are applied locally.
struct ImageSearchFilter {
  int64_t Count = 0;
  std::string Size;
  std::string Ratio;
  int64_t MinWidth = 0, MinHeight = 0, MaxWidth = 0, MaxHeight = 0;
  std::vector<std::string> Shapes;
};

struct ImageSearchReq {
  std::string Query;
  ImageSearchFilter Filter;
};

struct ImageSearchResult {
  std::vector<rer_over::ollmagent::llm::ImageSearchImage> Images;
  std::string Model;
  std::string Provider;
};

struct CCImageContent {
  std::string Original;     // bytes
  std::string Watermarked;  // bytes
};

// A presentation template is the agent runtime's record, as its client declares it.
using PPTTemplatePage = rer_over::qvoclients::publicapi::PPTTemplatePage;
using PPTTemplateInfo = rer_over::qvoclients::publicapi::PPTTemplate;

struct PptxTemplatePageType {
  std::string Type;
  std::vector<int64_t> Pages;

  static constexpr std::string_view kRecordName = "PptxTemplatePageType";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("pages", s.Pages);
  }
};

struct PptxTemplateAssets {
  std::string ThemeID;
  std::string ThemeName;
  std::string SourceURL;
  std::vector<std::string> ScreenshotURLs;
  std::vector<PptxTemplatePageType> PageTypes;

  static constexpr std::string_view kRecordName = "PptxTemplateAssets";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("theme_id", s.ThemeID);
    v("theme_name", s.ThemeName);
    v("source_url", s.SourceURL);
    v("screenshot_urls", s.ScreenshotURLs);
    v("page_types", s.PageTypes, base::record::OmitEmpty);
  }
};

struct ImageEditImage {
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Format;
  bool HasAlpha = false;

  static constexpr std::string_view kRecordName = "ImageEditImage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("width", s.Width);
    v("height", s.Height);
    v("format", s.Format);
    v("has_alpha", s.HasAlpha);
  }
};

struct ImageEditDelivery {
  std::string TaskID;
  std::string Operation;
  std::string Source;
  std::vector<ImageEditImage> Images;

  static constexpr std::string_view kRecordName = "ImageEditDelivery";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("task_id", s.TaskID);
    v("operation", s.Operation);
    v("source", s.Source, base::record::OmitEmpty);
    v("images", s.Images);
  }
};

struct ExpertProfileInfo {
  std::string ExpertID;
  std::string Name;
  std::string Instructions;
};

// URLContent is one fetched page.
struct URLContent {
  std::string URL;
  std::string Title;
  std::string Content;
  int64_t ContentLength = 0;
  bool Success = false;

  static constexpr std::string_view kRecordName = "URLContent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("title", s.Title);
    v("content", s.Content);
    v("content_length", s.ContentLength);
    v("success", s.Success);
  }
};
using URLContents = std::vector<std::shared_ptr<URLContent>>;

// HostUser is the signed-in user as the host names it; CorpID is the company id, "0" for none.
struct HostUser {
  std::string ID;
  std::string Name;
  std::string CorpID;
};

// HostModelConfig is the host's answer about the model of an agent: its configuration, the
// thinking type and the model tier (the backend model name, or the direct model's name).
struct HostModelConfig {
  rer_over::ollmagent::llm::ModelConfig Config;
  std::string Thinking;
  std::string Tier;
};

// ---- documents and the scripting sandbox

class Document {
 public:
  virtual ~Document() = default;
  virtual std::string Fullname() = 0;
  virtual DocumentOrigin Origin() = 0;
  virtual base::Result<std::vector<DocumentContent>> Read(const base::Context& ctx, const ContentFormat& format,
                                                          int64_t limit) = 0;
  virtual std::string UniqueID() = 0;
  virtual base::Error WriteAny(const base::Context& ctx, const OpValue& content) = 0;
};
using DocumentPtr = std::shared_ptr<Document>;

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<ScriptChunk>> Exec(const base::Context& ctx, const std::string& script) = 0;
  virtual base::Error Open(const base::Context& ctx, const std::string& name, const ContextInfo* info) = 0;
};
using SandboxPtr = std::shared_ptr<Sandbox>;

// ---- the capabilities a host may offer

// URLFetcherWithBrief is offered by hosts that can summarise fetched pages for a brief.
class URLFetcherWithBrief {
 public:
  virtual ~URLFetcherWithBrief() = default;
  virtual URLContents URLFetchWithBrief(const base::Context& ctx, const std::string& brief,
                                        const std::vector<std::string>& urls) = 0;
};

class URLFetcher {
 public:
  virtual ~URLFetcher() = default;
  virtual URLContents URLFetch(const base::Context& ctx, const std::vector<std::string>& urls) = 0;
  // WithBrief is the fetcher's summarising fetch, or null when it has none.
  virtual URLFetcherWithBrief* WithBrief() { return nullptr; }
};

class RetrierFactory {
 public:
  virtual ~RetrierFactory() = default;
  // NewRetrier is a retrier of model calls, or null for none.
  virtual rer_over::ollmagent::agents::RetrierPtr NewRetrier() = 0;
};

// The stores' sentinel errors, compared by identity.
extern const base::Error ErrWikiPageConflict;        // "wiki page conflict"
extern const base::Error ErrWikiPageNotFound;        // "wiki page not found"
extern const base::Error ErrWikiPatchNotFound;       // "wiki patch: old_text not found in page"
extern const base::Error ErrWikiPatchAmbiguous;      // "wiki patch: old_text matches multiple locations"
extern const base::Error ErrWikiFrontMatterInvalid;  // "wiki page: invalid front matter"
extern const base::Error ErrProjectInsightNotFound;  // "project insight not found"

// PageListing is ListPages' answer: the pages and whether more exist.
struct PageListing {
  std::vector<PageMeta> Pages;
  bool More = false;
};

// CachedPageSearch is a search answer that may come from a local copy: Cached is set when the
// cloud was unavailable and the hits may be outdated.
struct CachedPageSearch {
  std::vector<PageMeta> Pages;
  bool Cached = false;
};

// CachedPageSearcher is offered by a page store that can fall back to a local copy when searching.
class CachedPageSearcher {
 public:
  virtual ~CachedPageSearcher() = default;
  virtual base::Result<CachedPageSearch> SearchPagesWithCache(const base::Context& ctx, const std::string& query,
                                                              int64_t limit) = 0;
};

class WikiPageStore {
 public:
  virtual ~WikiPageStore() = default;
  // CachedSearch is the store's searcher with a local fallback, or null when it has none.
  virtual CachedPageSearcher* CachedSearch() { return nullptr; }
  virtual base::Error AddPage(const base::Context& ctx, const std::string& path, const std::string& content) = 0;
  virtual base::Result<PageListing> ListPages(const base::Context& ctx) = 0;
  virtual base::Error PatchPage(const base::Context& ctx, const std::string& path, const std::string& oldText,
                                const std::string& newText, const std::vector<bool>& flags = {}) = 0;
  virtual base::Result<PageContent> ReadPage(const base::Context& ctx, const std::string& path,
                                             const std::vector<bool>& flags = {}) = 0;
  virtual base::Result<PageContent> RemovePage(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::vector<PageMeta>> SearchPages(const base::Context& ctx, const std::string& query,
                                                          int64_t limit) = 0;
};

class ProjectInsightStore {
 public:
  virtual ~ProjectInsightStore() = default;
  virtual base::Result<ProjectInsight> ReadProjectInsight(const base::Context& ctx, const std::string& projectID) = 0;
  virtual base::Result<ProjectInsight> UpdateProjectInsight(const base::Context& ctx, const std::string& projectID,
                                                            const std::string& content) = 0;
};

class AcademicMacroSearcher {
 public:
  virtual ~AcademicMacroSearcher() = default;
  virtual bool HasAcademicSources() = 0;
  virtual bool HasMacroSources() = 0;
  virtual base::Result<SourcedSearchResult> SearchAcademic(const base::Context& ctx, const std::string& query,
                                                           const AcademicSearchArgs* args) = 0;
  virtual base::Result<SourcedSearchResult> SearchMacro(const base::Context& ctx, const std::string& query,
                                                        const MacroSearchArgs* args) = 0;
};

// PptxTemplateAssetsProvider asks the template service for a template's files; no assets and no
// error is allowed.
class PptxTemplateAssetsProvider {
 public:
  virtual ~PptxTemplateAssetsProvider() = default;
  virtual base::Result<std::optional<PptxTemplateAssets>> GetPptxTemplateAssets(const base::Context& ctx,
                                                                                const std::string& source,
                                                                                const std::string& themeID) = 0;
};

// The two reasons an image-edit task yields nothing, tested by identity (also through wrapping).
extern const base::Error ErrImageEditTaskNotDeliverable;  // "image edit task is not deliverable"
extern const base::Error ErrImageEditTaskNoImages;        // "image edit task has no deliverable images"

// ImageEditTaskResolver looks up a task's deliverable images; no delivery and no error is allowed.
class ImageEditTaskResolver {
 public:
  virtual ~ImageEditTaskResolver() = default;
  virtual base::Result<std::optional<ImageEditDelivery>> ResolveImageEditTask(const base::Context& ctx,
                                                                              const std::string& taskID) = 0;
};

// ImageIndexMap maps an image's position from 0, in decimal ("0", "1", ...), to an image (a data
// URI) or to what the host made of it.
using ImageIndexMap = std::map<std::string, std::string>;

// VisionQueryProvider answers a question about images with a vision model of the host's service.
class VisionQueryProvider {
 public:
  virtual ~VisionQueryProvider() = default;
  virtual base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                                const std::string& question, const std::string& systemPrompt,
                                                const std::string& model) = 0;
  // VisionUsesDataURL: the service takes images as data URIs, so no image short links are made
  // for it.
  virtual bool VisionUsesDataURL() { return false; }
  // ImagePreparer makes the parts that show images to the main model, or is null (the tool makes
  // its own).
  virtual ::adk::extagent::toolpack::media::MainModelImagePreparer* ImagePreparer() { return nullptr; }
};

// ImageKeyUploader stores images in object storage and names the key each was stored under.
class ImageKeyUploader {
 public:
  virtual ~ImageKeyUploader() = default;
  virtual base::Result<ImageIndexMap> UploadImageKeys(const base::Context& ctx, const ImageIndexMap& images) = 0;
};

// ImageUploader uploads images and names the short-link URL of each.
class ImageUploader {
 public:
  virtual ~ImageUploader() = default;
  virtual base::Result<ImageIndexMap> UploadImages(const base::Context& ctx, const ImageIndexMap& images) = 0;
};

// ShortLinkOriginProvider names the origins ("https://host") whose image short links are trusted.
class ShortLinkOriginProvider {
 public:
  virtual ~ShortLinkOriginProvider() = default;
  virtual std::vector<std::string> ShortLinkOrigins() = 0;
};

// GeneratedImage is one image the host made: where it is and its size (0 when not reported).
struct GeneratedImage {
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
};

// ImageGenerationProvider is the host's own image generation: one image for a prompt, a plan key,
// an aspect ratio and reference images (standard base64).
class ImageGenerationProvider {
 public:
  virtual ~ImageGenerationProvider() = default;
  virtual base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, const std::string& prompt,
                                                     const std::string& planKey, const std::string& aspectRatio,
                                                     const std::vector<std::string>& references) = 0;
};

// PPTTemplateCatalog is the host's service of presentation templates: one template by its id,
// and the summaries (JSON text) of all of them and of the recommended ones, without the fields
// named excluded.
class PPTTemplateCatalog {
 public:
  virtual ~PPTTemplateCatalog() = default;
  virtual base::Result<PPTTemplateInfo> GetTemplateById(const base::Context& ctx, const std::string& templateID) = 0;
  virtual base::Result<std::string> GetTemplatesSummaryJSON(const base::Context& ctx,
                                                            const std::vector<std::string>& excluded) = 0;
  virtual base::Result<std::string> GetRecommendedTemplatesSummaryJSON(const base::Context& ctx,
                                                                       const std::vector<std::string>& excluded) = 0;
};

// ObjectStorage keeps the bytes uploaded under a storage key and names the address each key is
// downloaded from.
class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;
  virtual base::Error UploadObject(const base::Context& ctx, const std::string& key, std::string_view bytes) = 0;
  virtual base::Result<std::string> GetDownloadUrl(const base::Context& ctx, const std::string& key) = 0;
};

// WebSearcher searches the web for a request's queries.
class WebSearcher {
 public:
  virtual ~WebSearcher() = default;
  virtual base::Result<std::vector<Reference>> WebSearch(const base::Context& ctx, const WebSearchReq& req) = 0;
};

class ContextManager;

// HostCapabilities is every capability a host may offer beside its session, one typed member
// each: null when the host does not offer it. A host fills its record once, while it is built,
// with pointers to parts it owns; the record is read, never changed, after that. The tools'
// execution-context adapter hands out the host's context manager, and with it this record as the
// host made it. A new capability is a member here.
struct HostCapabilities {
  // Manager is the host's whole context manager.
  ContextManager* Manager = nullptr;
  RetrierFactory* Retriers = nullptr;
  // Web is the web search the host's WebSearch answers with, when it has one of its own.
  WebSearcher* Web = nullptr;
  URLFetcherWithBrief* FetcherWithBrief = nullptr;
  WikiPageStore* Wiki = nullptr;
  ProjectInsightStore* ProjectInsights = nullptr;
  // Sandbox tells whether the host's command sandbox is usable (the tools' execution records).
  ::adk::extagent::common::SandboxStatusProvider* Sandbox = nullptr;
  AcademicMacroSearcher* AcademicMacro = nullptr;
  PptxTemplateAssetsProvider* PptxTemplateAssets = nullptr;
  ImageEditTaskResolver* ImageEditTasks = nullptr;
  // The image services of the agent runtime.
  VisionQueryProvider* Vision = nullptr;
  ImageKeyUploader* ImageKeys = nullptr;
  ImageUploader* ImageLinks = nullptr;
  ShortLinkOriginProvider* ShortLinkOrigins = nullptr;
  ImageGenerationProvider* ImageGeneration = nullptr;
  // Templates and Storage answer the session's template questions and the context manager's
  // uploads and downloads (SessionContext and ContextManager ask them).
  PPTTemplateCatalog* Templates = nullptr;
  ObjectStorage* Storage = nullptr;
};

// ---- the narrow views tools take of the context manager
//
// A tool that needs a few of the context manager's members holds one of these views, which the
// context manager implements itself (ManagerOf hands it out as it is); a tool's tests implement
// the view alone.

// TaskContextManager is the plan tools' view: fresh ids and the session's stored events.
class TaskContextManager : public Identifier {
 public:
  virtual EventList HistoryMessages() = 0;
};

// ImageContext is the image tools' view: fresh ids, the signed-in user, gateway parameters and
// new documents.
class ImageContext {
 public:
  virtual ~ImageContext() = default;
  // ID is a fresh component id on every call.
  virtual std::string ID() = 0;
  virtual std::optional<HostUser> CurrentUser() = 0;
  // GetGatewayParams: the gateway parameters for an intention, the input text and an extra text.
  virtual rer_over::ollmagent::llm::GatewayParameters GetGatewayParams(const base::Context& ctx,
                                                                       const std::string& intention,
                                                                       const std::string& text,
                                                                       const std::string& extra) = 0;
  virtual base::Result<DocumentPtr> CreateDocument(const base::Context& ctx, const std::string& name,
                                                   const DocumentOrigin& origin) = 0;
};

// ImageSearchContext is the image search's view: fresh ids and the host's image search.
class ImageSearchContext {
 public:
  virtual ~ImageSearchContext() = default;
  // ID is a fresh component id on every call.
  virtual std::string ID() = 0;
  virtual base::Result<ImageSearchResult> ImageSearch(const base::Context& ctx, const ImageSearchReq& req) = 0;
};

// ---- the session and the context manager

// SessionContext is the session a run belongs to. The operations a host need not serve answer
// that it does not support them; the templates are the capabilities record's Templates when it
// names them.
class SessionContext : public TaskContextManager, public ImageContext {
 public:
  SessionContext() = default;
  // Copies would name the capabilities of the value copied from.
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;
  virtual ~SessionContext() = default;
  // Capabilities is what the host offers beside the session, as it named it when it was built.
  const HostCapabilities& Capabilities() const { return capabilities_; }
  virtual std::string ClientType() = 0;
  // Close releases the session's host resources.
  virtual void Close() = 0;
  base::Result<DocumentPtr> CreateDocument(const base::Context& ctx, const std::string& name,
                                           const DocumentOrigin& origin) override;
  virtual base::Result<SandboxPtr> CreateSandBox(const base::Context& ctx);
  std::optional<HostUser> CurrentUser() override { return std::nullopt; }
  virtual rer_over::qvoclients::credentials::CredentialPtr GetCredential() { return nullptr; }
  virtual base::Result<DocumentPtr> GetDocumentByFullname(const base::Context& ctx, const std::string& fullname);
  virtual base::Result<DocumentPtr> GetDocumentByID(const base::Context& ctx, const std::string& id);
  virtual base::Result<std::string> GetRecommendedTemplatesSummaryJSON(const base::Context& ctx,
                                                                       const std::vector<std::string>& excluded);
  virtual base::Result<PPTTemplateInfo> GetTemplateById(const base::Context& ctx, const std::string& templateID);
  // GetGatewayParams: the parameters for an intention, the input text and an extra text; none by
  // default.
  rer_over::ollmagent::llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& intention,
                                                               const std::string& text,
                                                               const std::string& extra) override {
    (void)ctx, (void)intention, (void)text, (void)extra;
    return {};
  }
  virtual base::Result<std::string> GetTemplatesSummaryJSON(const base::Context& ctx,
                                                            const std::vector<std::string>& excluded);
  // HistoryMessages: the session's stored agent-UI events, oldest first.
  EventList HistoryMessages() override { return {}; }
  // SharedHistoryMessages is HistoryMessages as one list that its readers share, never null (a
  // session's history is long: a run reads it in several places).
  virtual std::shared_ptr<const EventList> SharedHistoryMessages() {
    return std::make_shared<const EventList>(HistoryMessages());
  }
  // ID is a new message identifier on every call, also under concurrent use (every view's ID).
  std::string ID() override = 0;
  virtual std::string Language() = 0;
  virtual base::Result<std::vector<DocumentPtr>> ListDocuments(const base::Context& ctx);
  virtual std::string Mode() = 0;
  virtual base::Result<std::unique_ptr<Operation>> NewOperation(const base::Context& ctx, const OperationType& kind);
  virtual std::string SessionID() = 0;
  virtual std::string SourceType() = 0;

 protected:
  // OfferCapabilities names, while the host is built, all that it offers (the record replaces the
  // one before).
  void OfferCapabilities(const HostCapabilities& offered) { capabilities_ = offered; }

 private:
  HostCapabilities capabilities_;
};

// ContextManager is the whole host surface handed to an agent: the session, and the services
// below. It is shared by the run's agent loop and its concurrent tool calls. Its uploads and
// download addresses are the capabilities record's Storage when it names one.
class ContextManager : public SessionContext, public URLFetcher, public RetrierFactory, public ImageSearchContext {
 public:
  // A context manager is its own Manager and Retriers; a host that offers more names these too.
  ContextManager() { OfferCapabilities({.Manager = this, .Retriers = this}); }
  // ID is the session's, for the image search's view too.
  std::string ID() override = 0;
  virtual base::Error DeleteArtifact(const base::Context& ctx, const std::string& a, const std::string& b);
  virtual base::Result<std::string> GetArtifact(const base::Context& ctx, const std::string& a, const std::string& b);
  virtual base::Result<std::string> GetDownloadUrl(const base::Context& ctx, const std::string& key);
  virtual rer_over::ollmagent::llm::GatewayParameters GetGatewayParameters(const base::Context& ctx,
                                                                           const std::string& scene,
                                                                           const std::string& text,
                                                                           const std::string& extra,
                                                                           const std::string& uiPosition);
  // GetModelConfig: without a model configurer an empty configuration, thinking "disabled".
  virtual base::Result<HostModelConfig> GetModelConfig(const base::Context& ctx, const AgentName& agent,
                                                       const SceneName& scene) {
    (void)ctx, (void)agent, (void)scene;
    return HostModelConfig{.Thinking = "disabled"};
  }
  // GetObjectKey is the storage key for a file name.
  virtual std::string GetObjectKey(const std::string& name) = 0;
  base::Result<ImageSearchResult> ImageSearch(const base::Context& ctx, const ImageSearchReq& req) override;
  // NewCacheController: the prompt-cache controller for a model; the no-op one by default.
  virtual rer_over::ollmagent::agents::CacheControllerPtr NewCacheController(const base::Context& ctx,
                                                                             const std::string& vendor,
                                                                             const std::string& model) {
    (void)ctx, (void)vendor, (void)model;
    return rer_over::ollmagent::agents::NopCacheController();
  }
  // NewRetrier: a retrier of model calls, or null for the agent's own.
  rer_over::ollmagent::agents::RetrierPtr NewRetrier() override { return nullptr; }
  virtual base::Error UploadObject(const base::Context& ctx, const std::string& key, std::string_view bytes);
  virtual base::Result<std::vector<Reference>> WebSearch(const base::Context& ctx, const WebSearchReq& req);
};

// ErrNotSupported is what the operations a host does not serve fail with (wrapped with the
// operation's name: "desktop: WebSearch: not supported by this host").
extern const base::Error ErrNotSupported;

}  // namespace adk::runtime::desktop
