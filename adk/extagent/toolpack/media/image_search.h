// image_search: real pictures from the web for the model. The model gives up to three variants of
// one visual subject; each is searched through the host, up to a number of new candidates a
// variant are downloaded into the workspace folder "search", and the model gets the files with
// their metadata, to show the user as file links. One "c_imagesearch" component a call ends with
// the pages the pictures came from.
//
//   auto t = std::make_shared<media::ImageSearchTool>();
//   t->CtxMgr = media::ImageSearchContextOf(execCtx);
//   t->Files = common::FamilyOf<common::FileExecutor>(execCtx);
//   t->State = &state;  t->ImageSearchMaxCount = 10;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/prompt/value.h"
#include "adk/runtime/desktop/host.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::media {

namespace agents = ::rer_over::ollmagent::agents;
namespace desktop = ::adk::runtime::desktop;
namespace llm = ::rer_over::ollmagent::llm;

// ImageSearchContext is what the image search reaches of its host beside its files: a view of the
// host's context manager, which implements it.
using desktop::ImageSearchContext;

// ImageSearchContextOf is the adapter's context manager as the image search's view, sharing the
// adapter's ownership (null for null).
std::shared_ptr<ImageSearchContext> ImageSearchContextOf(std::shared_ptr<common::ExecutionContextManager> m);

struct ImageSearchToolArguments {
  std::string Brief;
  std::vector<std::string> Queries;
  int64_t ImageCount = 0;
  std::string ImageSize;
  std::string ImageRatio;
  int64_t ImageMinWidth = 0, ImageMinHeight = 0, ImageMaxWidth = 0, ImageMaxHeight = 0;
  std::vector<std::string> ImageShapes;

  static constexpr std::string_view kRecordName = "ImageSearchToolArguments";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("brief", s.Brief);
    v("queries", s.Queries);
    v("image_count", s.ImageCount);
    v("image_size", s.ImageSize);
    v("image_ratio", s.ImageRatio);
    v("image_min_width", s.ImageMinWidth, OmitEmpty);
    v("image_min_height", s.ImageMinHeight, OmitEmpty);
    v("image_max_width", s.ImageMaxWidth, OmitEmpty);
    v("image_max_height", s.ImageMaxHeight, OmitEmpty);
    v("image_shapes", s.ImageShapes, OmitEmpty);
  }
};

struct ImageSearchStartPayload {
  std::string Brief;
  std::vector<std::string> Queries;

  static constexpr std::string_view kRecordName = "ImageSearchStartPayload";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief, base::record::OmitEmpty);
    v("queries", s.Queries);
  }
};

// ImageSearchEndPayload: hits is written even when empty.
struct ImageSearchEndPayload {
  std::string Err;
  int64_t TotalQueries = 0;
  int64_t CompletedQueries = 0;
  std::vector<desktop::Reference> Hits;

  static constexpr std::string_view kRecordName = "ImageSearchEndPayload";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err, base::record::OmitEmpty);
    v("total_queries", s.TotalQueries);
    v("completed_queries", s.CompletedQueries);
    v("hits", s.Hits);
  }
};

using ImageSearchFunc =
    std::function<base::Result<desktop::ImageSearchResult>(const base::Context&, const desktop::ImageSearchReq&)>;
using ImageDownloadFunc =
    std::function<base::Result<common::DownloadFileResult>(const base::Context&, const common::DownloadFileParams&)>;

// ImageSearchOutcome is what the searches and downloads gave: one reference map (for the model)
// and one hit (for the client) per downloaded picture, and the number of queries searched.
struct ImageSearchOutcome {
  prompt::Value::List Refs;
  std::vector<desktop::Reference> Hits;
  int64_t Queries = 0;
};

// ParsedImageSearchArguments: the cleaned arguments, or the text the model gets instead.
struct ParsedImageSearchArguments {
  ImageSearchToolArguments Args;
  std::string Message;
};

class ImageSearchTool final : public agents::Tool {
 public:
  std::shared_ptr<ImageSearchContext> CtxMgr;
  // Files downloads the pictures into the workspace.
  std::shared_ptr<common::FileExecutor> Files;
  // SearchFunc and DownloadFunc replace the host's search and download.
  ImageSearchFunc SearchFunc;
  ImageDownloadFunc DownloadFunc;
  common::SharedState* State = nullptr;
  // ImageSearchMaxCount: the most calls of this tool; 0 or less is no cap.
  int64_t ImageSearchMaxCount = 0;

  llm::Function Signature() const override;
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;

  // ParseArguments cleans the arguments; Message is empty when they are usable.
  static ParsedImageSearchArguments ParseArguments(const agents::ToolArguments& args);
  ImageSearchOutcome parallelImageSearch(const base::Context& ctx, const ImageSearchToolArguments& args) const;

 private:
  base::Result<desktop::ImageSearchResult> searchImages(const base::Context& ctx,
                                                        const desktop::ImageSearchReq& req) const;
  base::Result<common::DownloadFileResult> downloadImage(const base::Context& ctx, const std::string& url,
                                                         const std::string& path) const;

  int64_t imageSearchCount_ = 0;
};

namespace internal {
// isImageFile: the extension of the path's last element is one of the picture extensions.
bool isImageFile(std::string_view path);
// imageSearchRefMap is the model's entry for one downloaded picture.
prompt::Value imageSearchRefMap(const rer_over::ollmagent::llm::ImageSearchImage& img, const std::string& path);
// imageSearchLimitText is the answer to a call beyond the cap.
std::string imageSearchLimitText(int64_t max);
}  // namespace internal

}  // namespace adk::extagent::toolpack::media
