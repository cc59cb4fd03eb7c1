// The built-in image backend: the daily quota held for the call and given back when no image
// comes, the reference images, and the two roads: the host's image generation, or an image model
// chosen by plan and model traffic whose images are downloaded, marked and stored as documents.
#include <algorithm>
#include <array>

#include "adk/extagent/images/image_load.h"
#include "adk/extagent/images/image_mark.h"
#include "adk/extagent/toolpack/media/generate_image.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/io.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/uuid.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/modeltraffic/modeltraffic.h"
#include "rer-over/ollmagent/imagegen/imagegen.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/imageutil/sniff.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace logs = ::rer_over::pkg::logs;
namespace configs = ::rer_over::configcenter::configs;
namespace httpclient = ::rer_over::pkg::httpclient;
namespace errs = ::adk::sandbox::errs;

constexpr std::string_view kImageScene = "QuilloPerch";
// kImageStrategy is the scene's strategy of every plan; a plan's own is kImageStrategy + "_" + key.
constexpr std::string_view kImageStrategy = "GenerateImg";
constexpr std::string_view kShortIDAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr int kModelBatchLimit = 4;

Failure callFailure(std::string_view stage, std::string message) {
  return {.Index = -1, .Stage = std::string(stage), .Message = std::move(message)};
}

// firstModel is the model of a candidate list's first entry, empty when there is none.
std::string firstModel(const std::vector<configs::ModelTraffic>& list) {
  return list.empty() ? std::string() : list.front().Model;
}

// modelArguments are the free-form arguments each image model is sent.
llm::ArgumentMap modelArguments(std::string_view model) {
  if (model == "qwen-image-3.0-pro" || model == "qwen-image-2.1-turbo")
    return {{"seed", int64_t(0)}, {"prompt_extend", true}, {"enable_thinking", false}};
  return {{"watermark", false}, {"seed", int64_t(-1)}};
}

bool isPNG(std::string_view data) { return data.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }

// downloadImage fetches a generated image into memory; the extension is sniffed from its bytes.
struct downloadedImage {
  std::string Data;
  std::string Ext;
};
base::Result<downloadedImage> desktopMediaDownloadImage(const base::Context& ctx, const std::string& url) {
  auto fail = [&](const base::Error& err) -> base::Result<downloadedImage> {
    logs::WithContext(ctx)->Errorf("[downloadImage] Download failed, url=%s, err=%v", url, err);
    return std::unexpected(err);
  };
  auto req = httpclient::NewRequest(ctx, "GET", url);
  if (!req) return fail(req.error());
  base::StringWriter body;
  if (auto got = httpclient::Download(std::move(*req), body); !got) return fail(got.error());
  return downloadedImage{.Data = body.str(), .Ext = internal::detectImageExt(body.str())};
}

}  // namespace

namespace internal {

std::string shortUUID() {
  // The UUID's 128 bits as a number, written least significant digit first, padded to 22 digits.
  std::string hex;
  for (char c : base::NewV4())
    if (c != '-') hex.push_back(c);
  unsigned __int128 n = 0;
  for (char c : hex) n = n * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
  std::string out;
  const unsigned base = unsigned(kShortIDAlphabet.size());
  while (n > 0) {
    out.push_back(kShortIDAlphabet[size_t(n % base)]);
    n /= base;
  }
  while (out.size() < 22) out.push_back(kShortIDAlphabet[0]);
  return out;
}

std::string detectImageExt(std::string_view data) {
  const std::string type = rer_over::pkg::imageutil::DetectContentType(data);
  if (type == "image/jpeg") return "jpg";
  if (type == "image/webp") return "webp";
  return "png";
}

}  // namespace internal

namespace {
struct ccImageDocument {
  std::string Original;
  std::string Watermarked;
  static constexpr std::string_view kRecordName = "ccImageDocument";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("original", s.Original);
    v("watermarked", s.Watermarked);
  }
};
}  // namespace

void CCImageContentRecord::AppendJSON(nlohmann::json& out) const {
  const ccImageDocument doc{.Original = rer_over::pkg::encrypt::StdEncode(content_.Original),
                            .Watermarked = rer_over::pkg::encrypt::StdEncode(content_.Watermarked)};
  common::internal::RecordDocument(base::record::Marshal(doc).value(), out);
}

// ---- model choice

std::string GenerateImageTool::PlanKey() const {
  auto key = rer_over::ollmagent::imagegen::NormalizePlanKey(Plan);
  return key ? *key : std::string();
}

std::string GenerateImageTool::ResolveImageModel(const base::Context& ctx) const {
  auto log = logs::WithContext(ctx);
  log->Infof("[generate_image/latest] imageModel called, plan=%q", Plan);
  auto fallback = [&] {
    log->Infof("[generate_image] using fallback image model: %s", FallbackImageModel);
    return std::string(FallbackImageModel);
  };
  std::shared_ptr<const configs::LLMConfig> cfg;
  if (LLMConfig) {
    cfg = LLMConfig();
  } else if (auto src = rer_over::configcenter::Default()) {
    cfg = src->GetLLMConfig();
  }
  if (!cfg) return fallback();
  const auto& scenes = cfg->ModelTraffic.Scenes;
  auto scene = scenes.find(std::string(kImageScene));
  if (scene == scenes.end()) return fallback();

  std::string userID, corpID;
  if (CtxMgr) {
    if (auto user = CtxMgr->CurrentUser()) {
      userID = user->ID;
      corpID = user->CorpID;
    }
  }
  const std::string key = PlanKey();
  if (!key.empty()) {
    const std::string strategy = std::string(kImageStrategy) + "_" + key;
    if (auto it = scene->second.find(strategy); it != scene->second.end()) {
      const auto models = rer_over::modeltraffic::GetModels(cfg->ModelTraffic, userID, corpID, kImageScene, strategy);
      if (!models.Image.empty()) {
        log->Infof("[generate_image] using plan image model (plan=%s): %s", key, models.Image);
        return models.Image;
      }
      if (std::string legacy = firstModel(it->second.NoThink); !legacy.empty()) {
        log->Infof("[generate_image] using legacy plan image model (plan=%s): %s", key, legacy);
        return legacy;
      }
    }
  }
  if (auto it = scene->second.find(std::string(kImageStrategy)); it != scene->second.end()) {
    if (std::string model = firstModel(it->second.NoThink); !model.empty()) {
      log->Infof("[generate_image] using image model from etcd: %s", model);
      return model;
    }
  }
  return fallback();
}

// ---- the provider road

base::Result<std::vector<ImageResult>> GenerateImageTool::GenerateWithProvider(
    const base::Context& ctx, const LoadedInputImages* refs, const GenerateImageToolArguments& args) const {
  if (!ImageGenerator) return std::unexpected(base::New("image generation provider is not configured"));
  auto got = ImageGenerator->GenerateImage(ctx, args.Prompt, PlanKey(), args.AspectRatio,
                                           refs ? refs->Images : std::vector<std::string>{});
  if (!got) return std::unexpected(got.error());
  if (got->URL.empty()) return std::unexpected(base::New("image generation provider returned an empty URL"));
  return std::vector<ImageResult>{{.URL = got->URL,
                                   .Width = got->Width > 0 ? got->Width : args.Width,
                                   .Height = got->Height > 0 ? got->Height : args.Height}};
}

// ---- the model road

base::Result<std::vector<ImageResult>> GenerateImageTool::generateWithModel(const base::Context& ctx,
                                                                            const LoadedInputImages* refs,
                                                                            const GenerateImageToolArguments& args) const {
  auto log = logs::WithContext(ctx);
  const std::string model = args.ImageModel.empty() ? ResolveImageModel(ctx) : args.ImageModel;
  std::optional<common::HostUser> user = CtxMgr ? CtxMgr->CurrentUser() : std::nullopt;
  if (!user) return std::unexpected(base::New("image generation: no signed-in user for the image model"));
  const llm::GatewayParameters gw = CtxMgr->GetGatewayParams(ctx, "ai_image", args.Prompt, "");

  std::vector<std::string> images;
  if (refs) {
    for (const auto& text : refs->Images) {
      auto bytes = rer_over::pkg::encrypt::StdDecode(text);
      if (!bytes) {
        log->Errorf("decode input image failed: %s", text);
        continue;
      }
      images.push_back(std::move(*bytes));
    }
  }
  llm::ImageParameters p;
  p.UserID = user->ID;
  p.CompanyID = user->CorpID;
  p.ProductName = gw.ProductName;
  p.IntentionCode = gw.IntentionCode;
  p.From = gw.From;
  p.Scene = gw.Scene;
  p.ExtraText = gw.ExtraText;
  p.Width = int(args.Width);
  p.Height = int(args.Height);
  p.Ratio = args.AspectRatio;
  p.Prompt = args.Prompt;
  const bool imageToImage = !images.empty();
  p.Images = std::move(images);
  p.LLMArguments = modelArguments(model);

  auto imageModel = rer_over::ollmagent::modelkit::ImageModel(model);
  const base::Context traced = rer_over::ollmagent::tracing::InjectAttributes(ctx, "tool.name", "perch_generate_image_call");

  // One request, run as a batch: each task keeps the first image of its answer in its own slot.
  constexpr int tasks = 1;
  std::vector<std::shared_ptr<const llm::Image>> slots(tasks);
  base::Error batchErr;
  {
    base::BoundedTaskGroup group(traced, std::min(tasks, kModelBatchLimit));
    for (int i = 0; i < tasks; ++i) {
      group.Go([&, i](const base::Context& c) -> base::Error {
        auto got = imageToImage ? imageModel->Image2Image(c, p) : imageModel->Text2Image(c, p);
        if (!got) return got.error();
        if (!got->empty()) slots[i] = got->front();
        return {};
      });
    }
    batchErr = group.Wait();
  }
  if (batchErr) return std::unexpected(batchErr);

  std::vector<ImageResult> out;
  for (const auto& img : slots) {
    if (!img || img->URL.empty()) continue;
    auto url = uploadToDocument(ctx, img->URL);
    if (!url) {
      log->WithError(url.error())->Warnf("uploadToDocument failed, skipping this image, url=%s", img->URL);
      continue;
    }
    out.push_back({.URL = std::move(*url), .Width = args.Width, .Height = args.Height});
  }
  return out;
}

base::Result<std::string> GenerateImageTool::uploadToDocument(const base::Context& ctx, const std::string& rawURL) const {
  auto log = logs::WithContext(ctx);
  auto image = desktopMediaDownloadImage(ctx, rawURL);
  if (!image) {
    log->Errorf("[uploadToDocument] downloadImage failed, rawURL=%s, err=%v", rawURL, image.error());
    return std::unexpected(image.error());
  }
  if (!CtxMgr) return std::unexpected(base::New("image generation: no host to store the image"));
  const std::string nameExt = isPNG(image->Data) ? "png" : "jpg";
  const std::string name = base::Sprintf("generated_%s.%s", internal::shortUUID(), nameExt);
  auto doc = CtxMgr->CreateDocument(ctx, name, "generated");
  if (!doc) {
    log->Errorf("[uploadToDocument] CreateDocument failed, name=%s, err=%v", name, doc.error());
    return std::unexpected(doc.error());
  }
  const std::string docID = (*doc)->UniqueID();
  const int64_t size = int64_t(image->Data.size());
  auto watermarked = common::AddWaterMarkAndImplicitMarkWithOptions(image->Data, docID, true);
  if (!watermarked) {
    log->Errorf("[uploadToDocument] AddWaterMarkAndImplicitMark failed, docID=%s, imgSize=%d, imgExt=%s, err=%v",
                docID, size, image->Ext, watermarked.error());
    return std::unexpected(watermarked.error());
  }
  auto original = common::AddImplicitMarkBytesWithOptions(image->Data, docID, true);
  if (!original) {
    log->Errorf("[uploadToDocument] AddImplicitMarkBytes(original) failed, docID=%s, imgSize=%d, imgExt=%s, err=%v",
                docID, size, image->Ext, original.error());
    return std::unexpected(original.error());
  }
  if (original->Ext != nameExt) {
    log->Warnf("[uploadToDocument] implicit mark output ext mismatch, docID=%s, nameExt=%s, outExt=%s", docID, nameExt,
               original->Ext);
  }
  if (watermarked->Ext != original->Ext) {
    log->Errorf("[uploadToDocument] watermarked/original output ext mismatch, docID=%s, wmExt=%s, outExt=%s", docID,
                watermarked->Ext, original->Ext);
    return std::unexpected(
        base::Errorf("watermarked image output ext %q mismatch with original %q", watermarked->Ext, original->Ext));
  }
  auto content = std::make_shared<const CCImageContentRecord>(
      desktop::CCImageContent{.Original = std::move(original->Data), .Watermarked = std::move(watermarked->Data)});
  if (auto err = (*doc)->WriteAny(ctx, desktop::OpValue(content))) {
    log->Errorf("[uploadToDocument] WriteAny failed, docID=%s, err=%v", docID, err);
    return std::unexpected(err);
  }
  auto contents = (*doc)->Read(ctx, "image_url", -1);
  if (!contents) {
    log->Errorf("[uploadToDocument] Read failed, docID=%s, err=%v", docID, contents.error());
    return std::unexpected(contents.error());
  }
  if (!contents->empty() && !contents->front().Data.empty()) return contents->front().Data;
  log->Errorf("[uploadToDocument] empty image URL, docID=%s, contentsLen=%d", docID, int64_t(contents->size()));
  return std::unexpected(errs::New(errs::Code::OperationFailed, "document returned empty image URL"));
}

// ---- the backend

base::Result<GenerateImageBatch> quilloImageBackend::Generate(const base::Context& ctx,
                                                              const GenerateImageToolArguments& args) {
  auto log = logs::WithContext(ctx);
  std::optional<std::string> held;  // the user whose quota unit this call holds
  if (t.ImageQuota && t.ImageQuota->Store && t.CtxMgr) {
    if (auto user = t.CtxMgr->CurrentUser()) {
      auto allowed = t.ImageQuota->Store->Consume(ctx, user->ID);
      if (!allowed) {
        log->WithError(allowed.error())->Warn("[generate_image] quota consume failed, allow generation");
      } else if (!*allowed) {
        log->Warnf("[generate_image] daily quota exceeded, user=%s", user->ID);
        return GenerateImageBatch{.Failures = {callFailure(StageQuota, "daily image quota exceeded")}};
      } else {
        held = user->ID;
      }
    }
  }
  auto giveBack = [&] {
    if (held) (void)t.ImageQuota->Store->Release(ctx, *held);  // a failed return changes nothing for the call
  };

  if (t.ImageGenerator) {
    log->Infof("[generate_image] plan_key=%s, prompt=%s, ratio=%s", t.PlanKey(), args.Prompt, args.AspectRatio);
  } else {
    log->Infof("[generate_image] model=%s, prompt=%s, ratio=%s", args.ImageModel, args.Prompt, args.AspectRatio);
  }

  std::optional<LoadedInputImages> refs;
  if (!args.InputImages.empty()) {
    LoadedInputImages loaded;
    const int total = int(args.InputImages.size());
    for (const auto& img : args.InputImages) {
      auto got =
          common::LoadImageBase64WithCount(ctx, img.Type, img.Path, img.URL, total, t.Files.get(), t.WorkDir);
      if (got) {
        loaded.Images.push_back(std::move(got->Data));
      } else {
        loaded.Errors.push_back(base::Sprintf("加载参考图片失败(%s): %v", img.Path + img.URL, got.error()));
      }
    }
    if (!loaded.Errors.empty()) {
      const std::string message = base::Sprintf("参考图加载失败: %v", loaded.Errors);
      log->Warn(message);
      giveBack();
      return GenerateImageBatch{.Failures = {callFailure(StageReference, message)}};
    }
    refs = std::move(loaded);
  }

  const LoadedInputImages* loadedRefs = refs ? &*refs : nullptr;
  base::Result<std::vector<ImageResult>> images =
      t.GenerateImagesFunc ? t.GenerateImagesFunc(ctx, args, loadedRefs)
      : t.ImageGenerator   ? t.GenerateWithProvider(ctx, loadedRefs, args)
                           : t.generateWithModel(ctx, loadedRefs, args);
  if (!images) {
    giveBack();
    log->WithError(images.error())->Error("图像生成失败");
    return GenerateImageBatch{.Failures = {callFailure(StageGenerate, images.error().Text())}};
  }
  if (images->empty()) {
    giveBack();
    log->Error("图像生成失败，没有生成任何图片");
    return GenerateImageBatch{};
  }
  GenerateImageBatch out;
  for (size_t i = 0; i < images->size(); ++i) {
    const ImageResult& img = (*images)[i];
    out.Images.push_back({.Index = int64_t(i),
                          .URL = img.URL,
                          .Path = img.Path,
                          .Width = img.Width,
                          .Height = img.Height,
                          .DownloadError = img.DownloadError});
  }
  return out;
}

}  // namespace adk::extagent::toolpack::media
