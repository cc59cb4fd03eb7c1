// The agent-runtime records of the public API: web and image search, page fetching and the
// presentation templates. Requests name every key on every call (an absent list is null); answers
// ignore keys they do not name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "rer-over/qvoclients/publicapi/message_item.h"

namespace rer_over::qvoclients::publicapi {

struct WebSearchRequest {
  base::record::JSONList<std::string> Queries;
  std::string TimeRange;
  int64_t MaxResults = 0;

  static constexpr std::string_view kRecordName = "WebSearchRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("queries", s.Queries);
    v("time_range", s.TimeRange);
    v("max_results", s.MaxResults);
  }
};

struct SearchReference {
  std::string Title, URL, TimeDesc, Summary, Favicon, ReferenceType, SiteName, SourceType;

  static constexpr std::string_view kRecordName = "SearchReference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("url", s.URL);
    v("time_desc", s.TimeDesc);
    v("summary", s.Summary);
    v("favicon", s.Favicon);
    v("reference_type", s.ReferenceType);
    v("site_name", s.SiteName);
    v("source_type", s.SourceType);
  }
};

struct WebSearchResult {
  std::string Query;
  std::vector<SearchReference> References;

  static constexpr std::string_view kRecordName = "WebSearchResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("query", s.Query);
    v("references", s.References);
  }
};

struct WebSearchResponse {
  std::vector<WebSearchResult> Results;

  static constexpr std::string_view kRecordName = "WebSearchResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("results", s.Results);
  }
};

// ImageSearchFilter: every key is sent, zeros included.
struct ImageSearchFilter {
  int64_t Count = 0, MinWidth = 0, MinHeight = 0, MaxWidth = 0, MaxHeight = 0;
  base::record::JSONList<std::string> Shapes;

  static constexpr std::string_view kRecordName = "ImageSearchFilter";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("count", s.Count);
    v("min_width", s.MinWidth);
    v("min_height", s.MinHeight);
    v("max_width", s.MaxWidth);
    v("max_height", s.MaxHeight);
    v("shapes", s.Shapes);
  }
};

struct ImageSearchRequest {
  base::record::JSONList<std::string> Queries;
  ImageSearchFilter Filter;

  static constexpr std::string_view kRecordName = "ImageSearchRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("queries", s.Queries);
    v("filter", s.Filter);
  }
};

struct ImageSearchImage {
  std::string ImageURL, URL, Title, SiteName, PublishTime;
  int64_t Width = 0, Height = 0;
  std::string Watermark, BlurDesc;

  static constexpr std::string_view kRecordName = "ImageSearchImage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("image_url", s.ImageURL);
    v("url", s.URL);
    v("title", s.Title);
    v("site_name", s.SiteName);
    v("publish_time", s.PublishTime);
    v("width", s.Width);
    v("height", s.Height);
    v("watermark", s.Watermark);
    v("blur_desc", s.BlurDesc);
  }
};

struct ImageSearchResult {
  std::string Query;
  std::vector<ImageSearchImage> Images;

  static constexpr std::string_view kRecordName = "ImageSearchResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("query", s.Query);
    v("images", s.Images);
  }
};

struct ImageSearchResponse {
  std::vector<ImageSearchResult> Results;

  static constexpr std::string_view kRecordName = "ImageSearchResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("results", s.Results);
  }
};

// URLFetchRequest asks the agent runtime to fetch pages: "urls", and "brief" when not empty.
struct URLFetchRequest {
  base::record::JSONList<std::string> URLs;
  std::string Brief;

  static constexpr std::string_view kRecordName = "URLFetchRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("urls", s.URLs);
    v("brief", s.Brief, base::record::OmitEmpty);
  }
};

struct URLFetchResult {
  std::string URL;
  std::string Title;
  std::string Content;
  int64_t ContentLength = 0;
  bool Success = false;

  static constexpr std::string_view kRecordName = "URLFetchResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("title", s.Title);
    v("content", s.Content);
    v("content_length", s.ContentLength);
    v("success", s.Success);
  }
};

struct URLFetchResponse {
  std::vector<URLFetchResult> Results;

  static constexpr std::string_view kRecordName = "URLFetchResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("results", s.Results);
  }
};

// PPTTemplateListOptions only shape the query: "exclude_fields" joined with "," when not empty.
struct PPTTemplateListOptions {
  std::vector<std::string> ExcludeFields;
};

struct PPTTemplatePage {
  std::string PageID, File, Name, EnglishName, Description, HTML, ScreenshotURL, ThumbnailURL;

  static constexpr std::string_view kRecordName = "PPTTemplatePage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("page_id", s.PageID);
    v("file", s.File);
    v("name", s.Name);
    v("english_name", s.EnglishName);
    v("description", s.Description);
    v("html", s.HTML);
    v("screenshot_url", s.ScreenshotURL);
    v("thumbnail_url", s.ThumbnailURL);
  }
};

struct PPTTemplate {
  std::string TemplateID, Tag, Description;
  std::vector<PPTTemplatePage> Pages;

  static constexpr std::string_view kRecordName = "PPTTemplate";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("template_id", s.TemplateID);
    v("tag", s.Tag);
    v("description", s.Description);
    v("pages", s.Pages);
  }
};

struct PPTTemplateListResponse {
  std::vector<PPTTemplate> Templates;

  static constexpr std::string_view kRecordName = "PPTTemplateListResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("templates", s.Templates);
  }
};

// PPTTemplateDetailResponse: the template may be null.
struct PPTTemplateDetailResponse {
  std::optional<PPTTemplate> Template;

  static constexpr std::string_view kRecordName = "PPTTemplateDetailResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("template", s.Template);
  }
};

}  // namespace rer_over::qvoclients::publicapi
