// How view_image's images reach a model: a vision service's description (the host's vision
// question, a provider of the tool's own, or the built-in chain of models tried in order), or
// parts of the tool result for a multimodal main model, as the host's short links when it uploads
// them (every link checked to be one of the system's own), else as data URIs tagged with their
// storage keys.
#include <algorithm>
#include <set>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/deployenv/deployenv.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace visionLogs = ::rer_over::pkg::logs;
namespace configs = ::rer_over::configcenter::configs;

constexpr std::string_view kShortLinkPrefix = "/api/smartdesk/v1/short_link/";

// quilloVision is the built-in vision provider: one streamed call of the named model.
class quilloVision final : public VisionProvider {
 public:
  explicit quilloVision(const ViewImageTool* tool) : tool_(tool) {}
  base::Result<std::string> Describe(const base::Context& ctx, const VisionQuery& q) override {
    return internal::callSingleVisionModel(*tool_, ctx, q.Model, q.Images, q.Question);
  }

 private:
  const ViewImageTool* tool_;
};

ImageIndexMap indexed(const std::vector<std::string>& images) {
  ImageIndexMap m;
  for (size_t i = 0; i < images.size(); ++i) m[std::to_string(i)] = images[i];
  return m;
}

// shortLinks uploads the images for short links and checks every link; the message of a failure
// is the model's. what names the upload in the log lines.
std::expected<std::vector<std::string>, std::string> shortLinks(const ViewImageTool& t, const base::Context& ctx,
                                                                const std::vector<std::string>& images,
                                                                std::string_view uploadFailed,
                                                                std::string_view notShortLink) {
  auto log = visionLogs::WithContext(ctx);
  auto urls = t.ShortLinkUploader->UploadImages(ctx, indexed(images));
  if (!urls) {
    log->WithError(urls.error())->Errorf(uploadFailed, images.size());
    return std::unexpected(prompt::ViewImageDeliveryFailedResp(urls.error().Text()));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < images.size(); ++i) {
    auto it = urls->find(std::to_string(i));
    std::string url = it == urls->end() ? std::string() : std::string(base::TrimSpace(it->second));
    if (!internal::isDeliveredImageURL(t, url)) {
      log->Errorf(notShortLink, i);
      return std::unexpected(
          prompt::ViewImageDeliveryFailedResp(base::Sprintf("第 %d 张图片的上传地址不是本系统短链", i + 1)));
    }
    out.push_back(std::move(url));
  }
  return out;
}

// matchesTrustedOrigin: without configured origins every origin is trusted.
bool matchesTrustedOrigin(const ViewImageTool& t, const base::URL& u) {
  if (t.ShortLinkOrigins.empty()) return true;
  const std::string origin = base::ToLower(u.scheme) + "://" + u.host;
  for (const auto& o : t.ShortLinkOrigins) {
    if (base::EqualFold(origin, base::TrimRight(base::TrimSpace(o), "/"))) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> ViewImageTool::QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                                     const parsedArgs& args) const {
  return internal::queryVisionModel(*this, ctx, images, args.Question, args.Language);
}

namespace internal {

std::vector<std::string> orderedVisionModels(const std::vector<configs::ModelTraffic>& entries) {
  struct entry {
    std::string Name;
    int64_t Ratio;
  };
  std::vector<entry> kept;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string name(base::TrimSpace(e.Model));
    if (name.empty() || !seen.insert(name).second) continue;
    kept.push_back({std::move(name), e.Ratio});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) { return a.Ratio > b.Ratio; });
  std::vector<std::string> out;
  for (auto& e : kept) out.push_back(std::move(e.Name));
  return out;
}

std::vector<std::string> visionModels(const ViewImageTool& t) {
  if (!t.VisionModels.empty()) return t.VisionModels;
  if (rer_over::pkg::deployenv::Local() == rer_over::pkg::deployenv::Private) return {std::string(PrivateVisionModel)};
  if (!t.VisionQuerier && !t.LegacyVisionQuerier) {
    if (auto src = rer_over::configcenter::Default()) {
      if (auto cfg = src->GetLLMConfig()) {
        const auto& scenes = cfg->ModelTraffic.Scenes;
        if (auto scene = scenes.find("QuilloPerch"); scene != scenes.end()) {
          if (auto s = scene->second.find("NonMultimodalImage"); s != scene->second.end()) {
            auto names = orderedVisionModels(s->second.NoThink);
            if (!names.empty()) return names;
          }
        }
      }
    }
  }
  return std::vector<std::string>(std::begin(DefaultVisionModels), std::end(DefaultVisionModels));
}

std::string buildVisionPayload(const std::string& text, const std::vector<std::string>& notes) {
  std::vector<std::string> blocks;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (!notes[i].empty()) blocks.push_back(base::Sprintf("[图 %d] %s", i + 1, notes[i]));
  }
  if (blocks.empty()) return text;
  return base::Join(blocks, "\n\n") + "\n\n" + text;
}

base::Result<std::string> queryVisionModel(const ViewImageTool& t, const base::Context& ctx,
                                           const std::vector<std::string>& images, const std::string& question,
                                           const std::string& language) {
  const std::string system = prompt::ViewImageVisionSystemPrompt();
  if (t.VisionQuerier) {
    return t.VisionQuerier->QueryVision(ctx, images, question, system, std::string(DefaultVisionModels[0]));
  }
  if (t.LegacyVisionQuerier) {
    if (t.LegacyVisionQuerier->OwnsVisionRetries()) {
      return t.LegacyVisionQuerier->Describe(
          ctx, {.Images = images, .Question = question, .System = system, .Language = language});
    }
  }
  quilloVision builtin(&t);
  VisionProvider& provider = t.LegacyVisionQuerier ? *t.LegacyVisionQuerier : static_cast<VisionProvider&>(builtin);
  auto log = visionLogs::WithContext(ctx);
  std::vector<std::string> failed;
  for (const auto& model : visionModels(t)) {
    auto answer = provider.Describe(
        ctx, {.Images = images, .Question = question, .Model = model, .System = system, .Language = language});
    if (answer) {
      if (!failed.empty())
        log->Infof("view_image: succeeded with fallback model %s after %d failed attempt(s)", model, failed.size());
      return answer;
    }
    log->Warnf("view_image: model %s failed: %v", model, answer.error());
    failed.push_back(base::Sprintf("%s: %s", model, answer.error().Text()));
  }
  return std::unexpected(base::New("all vision models failed — " + base::Join(failed, "; ")));
}

base::Result<std::string> callSingleVisionModel(const ViewImageTool& t, const base::Context& ctx,
                                                const std::string& model, const std::vector<std::string>& images,
                                                const std::string& question) {
  std::optional<common::HostUser> user = t.CtxMgr ? t.CtxMgr->CurrentUser() : std::nullopt;
  if (!user) return std::unexpected(base::New("vision model call: no signed-in user"));
  const llm::GatewayParameters gateway = t.CtxMgr->GetGatewayParams(ctx, "ai_vision", question, "");

  llm::Message system{.Role = llm::Role::System, .Content = llm::MakeContent<llm::TextContent>(
                                                     prompt::ViewImageVisionSystemPrompt())};
  llm::Message userMsg{.Role = llm::Role::User};
  if (images.empty()) {
    userMsg.Content = llm::MakeContent<llm::TextContent>(question);
  } else {
    std::vector<llm::ContentPtr> parts{llm::MakeContent<llm::TextContent>(question)};
    for (const auto& img : images) parts.push_back(llm::MakeContent<llm::ImageContent>(img));
    userMsg.Content = llm::MakeContent<llm::MultimodalContent>(std::move(parts));
  }

  llm::Parameters p;
  p.UserID = user->ID;
  p.ProductName = gateway.ProductName;
  p.IntentionCode = gateway.IntentionCode;
  p.From = gateway.From;
  p.Scene = gateway.Scene;
  p.ExtraText = gateway.ExtraText;
  p.CompanyID = user->CorpID;
  p.Agent = "quillo_perch";
  p.MaxTokens = 16384;
  p.Temperature = 0.5;

  auto stream = rer_over::ollmagent::modelkit::ChatModel(model)->Generate(ctx, {system, userMsg}, p);
  struct closer {
    llm::ChatStream* s;
    const base::Context& ctx;
    ~closer() {
      if (auto err = s->Close())
        visionLogs::WithContext(ctx)->WithError(err)->Error("stream.Close() failed in callSingleVisionModel");
    }
  } close{stream.get(), ctx};
  std::string text;
  base::Error end;
  for (;;) {
    llm::Piece piece = stream->Delta();
    if (piece.Err) {
      end = piece.Err;
      break;
    }
    if (piece.Message.Content) text += piece.Message.Content->Text();
  }
  // A stream ends normally with its finish error (any reason), or the end of its input.
  if (!llm::IsFinishError(end) && end != base::ErrEOF) return std::unexpected(end);
  if (text.empty()) return std::unexpected(base::Errorf("model %s returned empty response", model));
  return text;
}

Delivered deliverImages(const ViewImageTool& t, const base::Context& ctx, const std::vector<std::string>& images,
                        const std::vector<std::string>& notes) {
  std::vector<llm::ContentPtr> parts;
  if (t.ShortLinkUploader) {
    auto urls = shortLinks(t, ctx, images, "upload final images failed, count=%d",
                           "upload image url is not a valid image short link, index=%d");
    if (!urls) return std::unexpected(urls.error());
    for (size_t i = 0; i < urls->size(); ++i) {
      if (i < notes.size() && !notes[i].empty()) parts.push_back(llm::MakeContent<llm::TextContent>(notes[i]));
      parts.push_back(llm::MakeContent<llm::ImageContent>((*urls)[i]));
    }
    return parts;
  }
  // Without short links: the data URIs, tagged with their storage keys where the host gives them.
  for (const auto& img : images) parts.push_back(llm::MakeContent<llm::ImageContent>(img));
  if (t.ImageUploader) {
    auto keys = t.ImageUploader->UploadImageKeys(ctx, indexed(images));
    if (!keys) {
      visionLogs::WithContext(ctx)->WithError(keys.error())->Warnf(
          "upload image keys failed, fallback to base64-only, count=%d", images.size());
      return parts;
    }
    for (size_t i = 0; i < images.size(); ++i) {
      auto it = keys->find(std::to_string(i));
      if (it != keys->end() && !it->second.empty()) parts[i] = llm::MakeContent<llm::ImageRefContent>(images[i], it->second);
    }
  }
  return parts;
}

bool visionNeedsShortLink(const ViewImageTool& t) {
  if (!t.ShortLinkUploader) return false;
  bool dataURL = false;
  if (t.VisionQuerier) {
    dataURL = t.VisionQuerier->VisionUsesDataURL();
  } else if (t.LegacyVisionQuerier) {
    dataURL = t.LegacyVisionQuerier->VisionUsesDataURL();
  }
  return !dataURL;
}

std::expected<std::vector<std::string>, std::string> deliverShortLinkURLs(const ViewImageTool& t,
                                                                          const base::Context& ctx,
                                                                          const std::vector<std::string>& images) {
  return shortLinks(t, ctx, images, "upload images for vision failed, count=%d",
                    "vision image url is not a valid image short link, index=%d");
}

bool isDeliveredImageURL(const ViewImageTool& t, std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u) return false;
  if (base::ToLower(u->scheme) != "https" || u->host.empty() || u->user || !u->fragment.empty() ||
      !u->raw_fragment.empty() || !u->raw_query.empty())
    return false;
  std::string_view path = u->path;
  if (!path.starts_with(kShortLinkPrefix)) return false;
  const std::string_view key = path.substr(kShortLinkPrefix.size());
  if (key.empty() || key.find_first_of("/\\@?#") != std::string_view::npos) return false;
  return matchesTrustedOrigin(t, *u);
}

}  // namespace internal

}  // namespace adk::extagent::toolpack::media
