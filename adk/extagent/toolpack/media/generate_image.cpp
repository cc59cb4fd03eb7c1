// The image generation tool: its schema, the argument check, the container and item components
// around the backend's work, short links, and the built-in rendering of the outcome.
#include "adk/extagent/toolpack/media/generate_image.h"

#include <nlohmann/json.hpp>
#include <tuple>

#include "adk/extagent/common/os_path.h"
#include "adk/extagent/prompt/file_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace logs = ::rer_over::pkg::logs;

constexpr std::string_view kModelUnavailable = "图像模型暂不可用，请稍后重试";
constexpr std::string_view kNoBackend = "image generation is unavailable: no host context and no image backend was configured";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// hexRun is the length of the run of hexadecimal digits at s[i], at most 8.
size_t hexRun(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && n < 8 && isHex(s[i + n])) ++n;
  return n;
}

// fallbackModelSizes are the output sizes of the fallback model, by ratio (none when the
// catalogue lacks it).
std::map<std::string, llm::ImageSize> fallbackModelSizes() {
  auto cfg = rer_over::ollmagent::modelkit::GetModelConfig(FallbackImageModel);
  if (!cfg) return {};
  return cfg->SupportOutputImageSize();
}

bool cancellation(const base::Error& err) { return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded); }

}  // namespace

namespace internal {

std::string stripColorCodes(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size());
  for (size_t i = 0; i < prompt.size();) {
    size_t mark = 0;
    if (prompt[i] == '#') {
      mark = 1;
    } else if (prompt[i] == '0' && i + 1 < prompt.size() && (prompt[i + 1] == 'x' || prompt[i + 1] == 'X')) {
      mark = 2;
    }
    if (mark) {
      const size_t digits = hexRun(prompt, i + mark);
      if (digits >= 3) {
        i += mark + digits;
        continue;
      }
    }
    out.push_back(prompt[i++]);
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace internal

const std::map<std::string, llm::ImageSize>& HostAspectRatios() {
  static const std::map<std::string, llm::ImageSize> table = {
      {"1:1", {2048, 2048}},  {"4:3", {2048, 1536}}, {"3:4", {1536, 2048}}, {"16:9", {2048, 1152}},
      {"9:16", {1152, 2048}}, {"3:2", {2016, 1344}}, {"2:3", {1344, 2016}}, {"21:9", {2016, 864}},
  };
  return table;
}

// ---- signature

llm::Function GenerateImageTool::Signature() const {
  const int64_t dailyLimit = ImageQuota ? ImageQuota->DailyLimit : 0;
  const int64_t maxCount = MaxGenerateCount;
  std::vector<std::string> ratios;
  if (ImageGenerator) {
    for (const auto& [ratio, _] : HostAspectRatios()) ratios.push_back(ratio);
  } else {
    for (const auto& [ratio, _] : fallbackModelSizes()) ratios.push_back(ratio);
  }
  // The shipped texts, with the quota, the count and the ratios offered (the fallback model's are
  // read from the catalogue every time).
  return agents::KeptSignature(std::tuple{dailyLimit, maxCount, ratios}, [dailyLimit, maxCount, ratios] {
    llm::Function f;
    f.Name = "generate_image";
    std::string desc = prompt::GenImageToolDesc();
    if (dailyLimit > 0) desc += "\n\n" + prompt::GenImageQuotaLimitDesc(dailyLimit);
    f.Description = std::move(desc);
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("prompt", llm::ObjectProperty{.Type = "string", .Description = prompt::GenImagePromptArgDesc()});
    props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::GenImageBriefArgDesc()});
    props->Set("aspect_ratio", llm::ObjectProperty{.Type = "string",
                                                   .Description = prompt::GenImageAspectRatioArgDesc(),
                                                   .Enum = ratios});
    if (maxCount > 0) {
      props->Set("n", llm::ObjectProperty{.Type = "integer",
                                          .Description = base::Sprintf("Number of images (1-%d), default %d.",
                                                                       maxCount, int64_t(1))});
    }
    auto itemProps = cards::Map();
    auto type = cards::Prop("string", prompt::GenImageInputTypeArgDesc());
    type["enum"] = std::vector<std::string>{"path", "url"};
    itemProps["type"] = type;
    itemProps["path"] = cards::Prop("string", prompt::GenImageInputPathArgDesc());
    itemProps["url"] = cards::Prop("string", prompt::GenImageInputURLArgDesc());
    itemProps["weight"] = cards::Prop("number", prompt::GenImageInputWeightArgDesc());
    props->Set("input_images", llm::ObjectProperty{.Type = "array",
                                                   .Description = prompt::GenImageInputImagesArgDesc(MaxInputImages),
                                                   .Items = cards::Object(itemProps, {"type"})});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"prompt", "brief"};
    return f;
  });
}

// ---- arguments

ParsedImageArguments GenerateImageTool::DefaultArguments(const base::Context& ctx,
                                                         const agents::ToolArguments& raw) const {
  ParsedImageArguments out;
  auto decoded = cards::DecodeArguments<GenerateImageToolArguments>(raw);
  if (!decoded) {
    out.Refusal = prompt::GenImageParseArgsFailedResp(decoded.error().Text());
    return out;
  }
  out.Args = std::move(*decoded);
  GenerateImageToolArguments& a = out.Args;
  const std::string os = State ? State->OsType : std::string();
  for (auto& img : a.InputImages) img.Path = common::NormalizeGitBashPath(img.Path, os);
  if (a.AspectRatio.empty()) a.AspectRatio = "16:9";

  a.Prompt = internal::stripColorCodes(a.Prompt);
  if (a.Prompt.empty()) {
    out.Refusal = prompt::GenImageNoPromptResp();
    return out;
  }

  if (ImageGenerator) {
    auto it = HostAspectRatios().find(a.AspectRatio);
    if (it == HostAspectRatios().end()) {
      out.Refusal = prompt::GenImageUnsupportedRatioResp(a.AspectRatio);
      return out;
    }
    a.Width = it->second.Width;
    a.Height = it->second.Height;
  } else {
    a.ImageModel = ResolveImageModel(ctx);
    auto cfg = rer_over::ollmagent::modelkit::GetModelConfig(a.ImageModel);
    if (!cfg) {
      out.Refusal = prompt::GenImageGenerateFailedResp(kModelUnavailable);
      return out;
    }
    const auto sizes = cfg->SupportOutputImageSize();
    auto it = sizes.find(a.AspectRatio);
    if (it == sizes.end()) {
      out.Refusal = prompt::GenImageUnsupportedRatioResp(a.AspectRatio);
      return out;
    }
    a.Width = it->second.Width;
    a.Height = it->second.Height;
  }

  if (int64_t(a.InputImages.size()) > MaxInputImages) {
    out.Refusal = prompt::GenImageInputImagesExceedLimitResp(int64_t(a.InputImages.size()), MaxInputImages);
    return out;
  }
  for (auto& img : a.InputImages) {
    if (img.Type.empty()) {
      if (!img.URL.empty()) {
        img.Type = "url";
      } else if (!img.Path.empty()) {
        img.Type = "path";
      }
    }
    if (img.Type.empty() || (img.Type == "path" && img.Path.empty()) || (img.Type == "url" && img.URL.empty())) {
      out.Refusal = prompt::GenImageInputImagesInvalidResp();
      return out;
    }
  }
  return out;
}

// ---- rendering

GenerateImageRender GenerateImageTool::DefaultRenderer(const GenerateImageResult& r) const {
  GenerateImageRender out;
  auto text = [&](std::string s) { out.Content = llm::MakeContent<llm::TextContent>(std::move(s)); };
  auto container = [&](GenerateImageEndPayload p) { out.ContainerPayload = cards::Payload(p); };
  if (!r.Images.empty()) {
    GenerateImageEndPayload end;
    prompt::Value::List entries;
    for (const auto& img : r.Images) {
      ImageResult item{.URL = img.URL,
                       .Path = img.Path,
                       .Width = img.Width,
                       .Height = img.Height,
                       .DownloadError = img.DownloadError};
      out.ItemPayloads.push_back(cards::Payload(item));
      end.Images.push_back(std::move(item));
      entries.push_back(prompt::Value::Map{{"URL", img.URL},
                                           {"Path", img.Path},
                                           {"Width", img.Width},
                                           {"Height", img.Height},
                                           {"DownloadError", img.DownloadError}});
    }
    container(std::move(end));
    text(prompt::GenImageSuccessResp(entries));
    return out;
  }
  if (r.Failures.empty()) {
    container({.Err = prompt::GenImageNoImagesUserResp()});
    text(prompt::GenImageNoImagesResp());
    return out;
  }
  const Failure& first = r.Failures.front();
  if (first.Stage == StageQuota) {
    container({.Err = prompt::GenImageQuotaExceededUserResp()});
    text(prompt::GenImageQuotaExceededResp(ImageQuota ? ImageQuota->DailyLimit : 0));
  } else if (first.Stage == StageArguments) {
    text(first.Message);
  } else {
    container({.Err = prompt::GenImageGenerateFailedUserResp()});
    text(prompt::GenImageGenerateFailedResp(first.Message));
  }
  return out;
}

GenerateImageRender GenerateImageTool::render(const GenerateImageResult& result) const {
  return RenderResult ? RenderResult(result) : DefaultRenderer(result);
}

// ---- the call

std::string GenerateImageTool::componentID(const base::Context& ctx) const {
  std::string id = CtxMgr ? CtxMgr->ID() : runctx::NextID(ctx);
  if (id.empty()) id = base::NewV4();
  return id;
}

agents::ToolOutput GenerateImageTool::Call(agents::Channel& ch, const agents::ToolArguments& raw) {
  base::Context ctx = ch.Context();
  base::CancelFunc cancel;
  if (Timeout > base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(ctx, Timeout);
  struct cancelOnExit {
    base::CancelFunc& fn;
    ~cancelOnExit() {
      if (fn) fn();
    }
  } release{cancel};

  ParsedImageArguments parsed = ParseArguments ? ParseArguments(ctx, raw) : DefaultArguments(ctx, raw);
  if (!parsed.Refusal.empty()) {
    GenerateImageResult refused{.Status = std::string(StatusFailed), .Err = parsed.Refusal};
    refused.Failures.push_back({.Index = -1, .Stage = std::string(StageArguments), .Message = parsed.Refusal});
    return {render(refused).Content, {}};
  }

  std::string parent = runctx::ParentID(ctx);
  if (parent.empty() && State) parent = State->CurrentParentID;
  v3::Component container(componentID(ctx), parent, "c_image_container");
  ch.Send(container.Start(cards::Payload(parsed.Args)));

  std::shared_ptr<GenerateImageBackend> backend = ImageBackend;
  if (!backend) {
    if (!CtxMgr && !ImageGenerator && !GenerateImagesFunc) {
      logs::WithContext(ctx)->Errorf("[generate_image] %s", kNoBackend);
      GenerateImageResult none{.Status = std::string(StatusFailed), .Err = std::string(kNoBackend)};
      none.Failures.push_back({.Index = -1, .Stage = std::string(StageGenerate), .Message = std::string(kNoBackend)});
      return finish(ctx, ch, container, std::move(none), {});
    }
    backend = std::make_shared<quilloImageBackend>(*this);
  }

  auto batch = backend->Generate(ctx, parsed.Args);
  GenerateImageResult result{.Status = std::string(StatusFailed)};
  base::Error err;
  if (batch) {
    result.Images = std::move(batch->Images);
    result.Failures = std::move(batch->Failures);
    if (!result.Failures.empty()) result.Err = result.Failures.back().Message;
  } else {
    err = batch.error();
    if (result.Err.empty()) result.Err = err.Text();
    if (cancellation(err) || ctx.Err()) result.Status = std::string(StatusCancelled);
  }
  return finish(ctx, ch, container, std::move(result), std::move(err));
}

agents::ToolOutput GenerateImageTool::finish(const base::Context& ctx, agents::Channel& ch,
                                             v3::Component& container, GenerateImageResult result,
                                             base::Error err) const {
  if (ShortLink) {
    ShortLink->apply(ctx, result);
    if (auto ended = ctx.Err()) {
      result.Status = std::string(StatusCancelled);
      err = ended;
    }
  }
  if (result.Status != StatusCancelled) {
    if (result.Images.empty()) {
      result.Status = std::string(StatusFailed);
    } else {
      result.Status = std::string(result.Failures.empty() ? StatusSuccess : StatusPartial);
    }
  }
  GenerateImageRender r = render(result);
  for (size_t i = 0; i < result.Images.size(); ++i) {
    v3::Component item(componentID(ctx), container.ID(), "c_image_item");
    ch.Send(item.Start(std::monostate{}));
    ch.Send(item.End(i < r.ItemPayloads.size() ? r.ItemPayloads[i] : v3::Value{}));
  }
  ch.Send(container.End(r.ContainerPayload.value_or(v3::Value{})));
  return {r.Content, std::move(err)};
}

}  // namespace adk::extagent::toolpack::media
