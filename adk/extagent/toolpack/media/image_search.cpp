// The image search: arguments cleaned, the call counted against the cap, up to three searches at
// once, candidates picked per query with no picture twice, and downloads in batches of at most
// five, a failed one replaced by the query's next candidate in the next batch.
#include "adk/extagent/toolpack/media/image_search.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/url.h"
#include "base/uuid.h"
#include "rer-over/imagesearch/imagesearch.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace logs = ::rer_over::pkg::logs;
namespace v3 = ::rer_over::ollmagent::agui::v3;
using SearchImage = ::rer_over::ollmagent::llm::ImageSearchImage;

constexpr int64_t kMaxQueries = 3;
constexpr int64_t kMaxImagesPerQuery = 5;
constexpr int kSearchSlots = 3;
constexpr int kDownloadSlots = 5;
constexpr base::Duration kDownloadTimeout = std::chrono::seconds(10);

const std::vector<std::string>& shapeValues() {
  static const std::vector<std::string> v = {"横长方形", "竖长方形", "方形"};
  return v;
}

bool oneOf(const std::vector<std::string>& values, std::string_view s) {
  return std::find(values.begin(), values.end(), s) != values.end();
}

int64_t millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// lastElement is the path's last element, by either separator.
std::string_view lastElement(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// webAddress: only http and https addresses are handed to the host's download.
bool webAddress(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return false;
  const std::string scheme = base::ToLower(u->scheme);
  return (scheme == "http" || scheme == "https") && !u->host.empty();
}

std::string filterText(const desktop::ImageSearchFilter& f) {
  return base::Sprintf("{Count:%d Size:%s Ratio:%s MinWidth:%d MinHeight:%d MaxWidth:%d MaxHeight:%d Shapes:[%s]}",
                       f.Count, f.Size, f.Ratio, f.MinWidth, f.MinHeight, f.MaxWidth, f.MaxHeight,
                       base::Join(f.Shapes, " "));
}

struct searchResult {
  std::string query;
  std::vector<SearchImage> imgs;
  base::Error err;
};

struct downloadItem {
  SearchImage img;
  std::string path;
};

struct downloadTask {
  size_t queryIndex = 0;
  downloadItem candidate;
  std::optional<downloadItem> result;
};

}  // namespace

std::shared_ptr<ImageSearchContext> ImageSearchContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return common::ManagerOf(m);
}

namespace internal {

bool isImageFile(std::string_view path) {
  static const std::set<std::string, std::less<>> exts = {".jpg", ".jpeg", ".png", ".webp",
                                                          ".gif", ".bmp",  ".ico", ".tiff"};
  const std::string_view name = lastElement(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return exts.contains(base::ToLower(name.substr(dot)));
}

prompt::Value imageSearchRefMap(const SearchImage& img, const std::string& path) {
  return prompt::Value::Map{
      {"Title", img.Title.empty() ? std::string(lastElement(path)) : img.Title},
      {"Path", path},
      {"Width", img.Width},
      {"Height", img.Height},
      {"Watermark", img.Watermark},
      {"BlurDes", img.BlurDes},
  };
}

std::string imageSearchLimitText(int64_t max) {
  return "图片搜索次数已达当前轮次上限（" + std::to_string(max) + " 次），请基于已有搜索结果进行整理和回答";
}

}  // namespace internal

llm::Function ImageSearchTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::ImageSearchBriefArgDesc()});
    auto items = cards::Map();
    items["type"] = "string";
    props->Set("queries", llm::ObjectProperty{.Type = "array",
                                              .Description = prompt::ImageSearchQueriesArgDesc(),
                                              .Items = items});
    props->Set("image_count",
               llm::ObjectProperty{.Type = "integer", .Description = prompt::ImageSearchImageCountArgDesc()});
    props->Set("image_size", llm::ObjectProperty{.Type = "string",
                                                 .Description = prompt::ImageSearchImageSizeArgDesc(),
                                                 .Enum = rer_over::imagesearch::SizeValues()});
    props->Set("image_ratio", llm::ObjectProperty{.Type = "string",
                                                  .Description = prompt::ImageSearchImageRatioArgDesc(),
                                                  .Enum = rer_over::imagesearch::RatioValues()});
    llm::Function f;
    f.Name = "image_search";
    f.Description = prompt::ImageSearchToolDesc();
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"brief", "queries"};
    return f;
  });
}

ParsedImageSearchArguments ImageSearchTool::ParseArguments(const agents::ToolArguments& raw) {
  ParsedImageSearchArguments out;
  auto failed = [&](std::string reason) {
    out.Message = prompt::ImageSearchParseArgsFailedResp(reason);
    return out;
  };
  auto decoded = cards::DecodeArguments<ImageSearchToolArguments>(raw);
  if (!decoded) return failed(decoded.error().Text());
  out.Args = std::move(*decoded);
  ImageSearchToolArguments& a = out.Args;

  std::vector<std::string> queries;
  for (const auto& q : a.Queries) {
    std::string t(base::TrimSpace(q));
    if (t.empty()) continue;
    queries.push_back(std::move(t));
    if (int64_t(queries.size()) == kMaxQueries) break;
  }
  a.Queries = std::move(queries);
  if (a.Queries.empty()) {
    out.Message = prompt::ImageSearchNoQueriesResp();
    return out;
  }
  if (a.ImageCount > kMaxImagesPerQuery) a.ImageCount = kMaxImagesPerQuery;

  a.ImageSize = std::string(base::TrimSpace(a.ImageSize));
  if (!a.ImageSize.empty() && !rer_over::imagesearch::Size{a.ImageSize}.Valid())
    return failed("image_size 仅支持：" + base::Join(rer_over::imagesearch::SizeValues(), "、"));
  a.ImageRatio = std::string(base::TrimSpace(a.ImageRatio));
  if (!a.ImageRatio.empty() && !rer_over::imagesearch::Ratio{a.ImageRatio}.Valid())
    return failed("image_ratio 仅支持：" + base::Join(rer_over::imagesearch::RatioValues(), "、"));

  std::vector<std::string> shapes;
  for (const auto& s : a.ImageShapes) {
    std::string t(base::TrimSpace(s));
    if (t.empty()) continue;
    if (!oneOf(shapeValues(), t)) return failed("image_shapes 仅支持：" + base::Join(shapeValues(), "、"));
    shapes.push_back(std::move(t));
  }
  a.ImageShapes = std::move(shapes);
  return out;
}

base::Result<desktop::ImageSearchResult> ImageSearchTool::searchImages(const base::Context& ctx,
                                                                       const desktop::ImageSearchReq& req) const {
  if (SearchFunc) return SearchFunc(ctx, req);
  if (!CtxMgr) return std::unexpected(base::New("image search is unavailable: no host context"));
  return CtxMgr->ImageSearch(ctx, req);
}

base::Result<common::DownloadFileResult> ImageSearchTool::downloadImage(const base::Context& ctx,
                                                                        const std::string& url,
                                                                        const std::string& path) const {
  const common::DownloadFileParams p{.URL = url, .Path = path};
  if (DownloadFunc) return DownloadFunc(ctx, p);
  if (!Files) return std::unexpected(base::New("image download is unavailable: no host context"));
  return common::Run<common::DownloadFileOp>(*Files, ctx, p);
}

ImageSearchOutcome ImageSearchTool::parallelImageSearch(const base::Context& ctx,
                                                        const ImageSearchToolArguments& args) const {
  const auto started = std::chrono::steady_clock::now();
  const int64_t count = args.ImageCount >= 1 && args.ImageCount <= kMaxImagesPerQuery ? args.ImageCount
                                                                                        : kMaxImagesPerQuery;
  const desktop::ImageSearchFilter filter{.Count = count,
                                          .Size = args.ImageSize,
                                          .Ratio = args.ImageRatio,
                                          .MinWidth = args.ImageMinWidth,
                                          .MinHeight = args.ImageMinHeight,
                                          .MaxWidth = args.ImageMaxWidth,
                                          .MaxHeight = args.ImageMaxHeight,
                                          .Shapes = args.ImageShapes};
  auto log = logs::WithContext(ctx);
  log->Debugf("[image_search] queries: %v, filter: %s", args.Queries, filterText(filter));

  // The searches, at most three at once; each writes its own position.
  const size_t n = args.Queries.size();
  std::vector<searchResult> searched(n);
  {
    std::mutex mu;
    base::BoundedTaskGroup group(ctx, kSearchSlots);
    for (size_t i = 0; i < n; ++i) {
      group.Go([&, i](const base::Context& c) -> base::Error {
        auto got = searchImages(c, {.Query = args.Queries[i], .Filter = filter});
        std::lock_guard g(mu);
        searched[i].query = args.Queries[i];
        if (got) {
          searched[i].imgs = std::move(got->Images);
        } else {
          searched[i].err = got.error();
        }
        return {};
      });
    }
    (void)group.Wait();  // the tasks report no errors
  }
  const int64_t searchMillis = millisSince(started);

  // The candidates, query by query, no picture twice in one call.
  const std::string runID = base::NewV4().substr(0, 8);
  std::vector<std::vector<downloadItem>> candidates(n);
  std::set<std::string> taken;
  int64_t candidateCount = 0;
  for (size_t q = 0; q < n; ++q) {
    if (searched[q].err) {
      log->Warnf("[image_search] query %q failed: %v", searched[q].query, searched[q].err);
      continue;
    }
    for (size_t i = 0; i < searched[q].imgs.size(); ++i) {
      const SearchImage& img = searched[q].imgs[i];
      if (img.ImageURL.empty() || !taken.insert(img.ImageURL).second) continue;
      candidates[q].push_back(
          {.img = img, .path = "search/" + base::Sprintf("images_%s_%d_%d", runID, int64_t(q + 1), int64_t(i + 1))});
      ++candidateCount;
    }
  }

  // The downloads, in batches: each query asks for what it still lacks, candidates in order.
  const auto downloadStarted = std::chrono::steady_clock::now();
  std::vector<std::vector<downloadItem>> downloads(n);
  std::vector<size_t> next(n, 0);
  while (!ctx.Err()) {
    std::vector<downloadTask> tasks;
    for (int64_t k = 0; k < count; ++k) {
      for (size_t q = 0; q < n; ++q) {
        if (k < count - int64_t(downloads[q].size()) && next[q] < candidates[q].size())
          tasks.push_back({.queryIndex = q, .candidate = candidates[q][next[q]++]});
      }
    }
    if (tasks.empty()) break;
    {
      base::BoundedTaskGroup group(ctx, kDownloadSlots);
      for (auto& task : tasks) {
        group.Go([&](const base::Context& c) -> base::Error {
          if (c.Err()) return {};
          const auto t0 = std::chrono::steady_clock::now();
          const std::string& url = task.candidate.img.ImageURL;
          const int64_t queryNumber = int64_t(task.queryIndex + 1);
          if (!webAddress(url)) {
            log->WithError(base::New("only http and https addresses are downloaded"))
                ->Warnf("[image_search] image download failed: query_index=%d duration_ms=%d url=%s", queryNumber,
                        millisSince(t0), url);
            return {};
          }
          auto [dc, cancel] = base::WithTimeout(c, kDownloadTimeout);
          auto got = downloadImage(dc, url, task.candidate.path);
          cancel();
          const int64_t ms = millisSince(t0);
          if (!got) {
            log->WithError(got.error())
                ->Warnf("[image_search] image download failed: query_index=%d duration_ms=%d url=%s", queryNumber, ms,
                        url);
          } else if (got->Err.empty() && !got->Path.empty()) {
            if (internal::isImageFile(got->Path)) {
              log->Infof("[image_search] image download completed: query_index=%d duration_ms=%d path=%s", queryNumber,
                         ms, got->Path);
              task.result = downloadItem{.img = task.candidate.img, .path = got->Path};
            } else {
              log->Warnf("[image_search] image download is not an image: query_index=%d duration_ms=%d url=%s path=%s",
                         queryNumber, ms, url, got->Path);
            }
          } else {
            log->Warnf("[image_search] image download failed: query_index=%d duration_ms=%d url=%s err=%s", queryNumber,
                       ms, url, got->Err);
          }
          return {};
        });
      }
      (void)group.Wait();  // the tasks report no errors
    }
    for (auto& task : tasks) {
      if (task.result) downloads[task.queryIndex].push_back(std::move(*task.result));
    }
  }
  const int64_t downloadMillis = millisSince(downloadStarted);

  ImageSearchOutcome out{.Queries = int64_t(n)};
  for (const auto& perQuery : downloads) {
    for (const auto& d : perQuery) {
      out.Refs.push_back(internal::imageSearchRefMap(d.img, d.path));
      desktop::Reference hit;
      hit.Title = d.img.Title;
      hit.Url = d.img.URL;
      hit.TimeDesc = d.img.PublishTime;
      hit.SiteName = d.img.SiteName;
      hit.ReferenceType = std::string(desktop::ReferenceTypeSearch);
      out.Hits.push_back(std::move(hit));
    }
  }
  log->Infof(
      "[image_search] completed: queries=%d candidates=%d downloaded=%d search_duration_ms=%d "
      "download_duration_ms=%d total_duration_ms=%d",
      int64_t(n), candidateCount, int64_t(out.Refs.size()), searchMillis, downloadMillis, millisSince(started));
  return out;
}

agents::ToolOutput ImageSearchTool::Call(agents::Channel& ch, const agents::ToolArguments& raw) {
  auto parsed = ParseArguments(raw);
  if (!parsed.Message.empty()) return cards::Text(std::move(parsed.Message));
  ++imageSearchCount_;
  if (ImageSearchMaxCount > 0 && imageSearchCount_ > ImageSearchMaxCount)
    return cards::Text(internal::imageSearchLimitText(ImageSearchMaxCount));

  const base::Context ctx = ch.Context();
  std::string id = CtxMgr ? CtxMgr->ID() : runctx::NextID(ctx);
  if (id.empty()) id = base::NewV4();
  v3::Component comp(std::move(id), cards::ParentOf(ctx, State), "c_imagesearch");
  ch.Send(comp.Start(cards::Payload(ImageSearchStartPayload{.Brief = parsed.Args.Brief, .Queries = parsed.Args.Queries})));

  ImageSearchOutcome got = parallelImageSearch(ctx, parsed.Args);
  ImageSearchEndPayload end{.TotalQueries = got.Queries, .CompletedQueries = got.Queries};
  if (got.Refs.empty()) {
    end.Err = prompt::ImageSearchNoResultsResp();
    ch.Send(comp.End(cards::Payload(end)));
    return cards::Text(std::move(end.Err));
  }
  for (auto& h : got.Hits) {
    if (!h.Url.empty()) end.Hits.push_back(std::move(h));
  }
  ch.Send(comp.End(cards::Payload(end)));
  return cards::Text(prompt::ImageSearchSuccessResp(got.Refs));
}

}  // namespace adk::extagent::toolpack::media
