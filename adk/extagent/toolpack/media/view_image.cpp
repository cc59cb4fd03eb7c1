// The view_image tool: its three signatures, the plain form's arguments, one call from its
// component start to its end on every road (loading, the native and the fallback route), and the
// post step that counts the images the main model has been shown.
#include "adk/extagent/toolpack/media/view_image.h"

#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "adk/extagent/common/os_path.h"
#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace viewLogs = ::rer_over::pkg::logs;
using oj = nlohmann::ordered_json;

constexpr std::string_view kBatchDescription =
    "Inspect up to 9 images supplied as relative_keys or image_urls in one call. Call only when image content is not "
    "already visible. HTTP(S) URLs, explicit local paths, and local file:// URLs are supported by the host resolver. "
    "Bare references are storage keys. Returns images to a supported multimodal model, otherwise a vision-service "
    "description.";

cards::Schema itemsOf(std::string type) {
  auto m = cards::Map();
  m["type"] = std::move(type);
  return m;
}

llm::ObjectProperty prop(std::string type, std::string description, bool required = false) {
  return llm::ObjectProperty{.Type = std::move(type), .Description = std::move(description), .Required = required};
}

llm::ObjectProperty arrayProp(std::string items, std::string description, bool required = false) {
  auto p = prop("array", std::move(description), required);
  p.Items = itemsOf(std::move(items));
  return p;
}

std::string warningLine(const std::vector<std::string>& failures) {
  return "[Warning: some images failed to load: " + base::Join(failures, "; ") + "]";
}

bool isImagePart(const llm::ContentPtr& c) {
  return std::get_if<llm::ImageContent>(c.get()) || std::get_if<llm::ImageRefContent>(c.get()) ||
         std::get_if<llm::ImageDetailContent>(c.get());
}

// The call in progress: its context, its channel and its component, which ends exactly once.
struct viewCall {
  const ViewImageTool& t;
  const base::Context& ctx;
  agents::Channel& ch;
  v3::Component& comp;
  const parsedArgs& args;
  viewLogs::LoggerPtr log;

  void end(std::string err, std::vector<std::string> paths, std::string output = "") {
    ch.Send(comp.End(cards::Payload(ViewImageEndPayload{.Err = std::move(err), .Paths = std::move(paths), .Output = std::move(output)})));
  }
  // failText ends the component with the user's text and answers the model's.
  agents::ToolOutput failText(std::string userText, std::string modelText) {
    end(std::move(userText), args.Refs);
    return cards::Text(std::move(modelText));
  }
  // cancelled is the answer once the context is done, or nothing.
  std::optional<agents::ToolOutput> cancelled() {
    auto err = ctx.Err();
    if (!err) return std::nullopt;
    return failText(prompt::ViewImageCancelledUserResp(), prompt::ViewImageCancelledResp(err.Text()));
  }

  agents::ToolOutput serve();
  agents::ToolOutput native(const internal::splitImages& loaded);
  agents::ToolOutput fallback(const internal::splitImages& loaded);
};

agents::ToolOutput viewCall::serve() {
  if (args.Refs.empty()) {
    end(prompt::ViewImagePathRequiredUserResp(), {});
    return cards::Text(prompt::ViewImagePathRequiredResp());
  }
  const int64_t limit = (t.BatchRefs || t.RemoteRefs) ? RefMaxImages : PlainMaxImages;
  const int64_t count = int64_t(args.Refs.size());
  if (count > limit) {
    return failText(prompt::ViewImageTooManyImagesUserResp(count, limit), prompt::ViewImageTooManyImagesResp(count, limit));
  }
  if (t.ReferenceResolver) return internal::handleResolvedReferences(t, ctx, ch, comp, args);

  auto [rect, cropMsg] = internal::prepareCrop(args.Refs, args.Crop);
  if (!cropMsg.empty()) return failText(cropMsg, cropMsg);

  internal::splitImages loaded;
  if (auto got = internal::loadWithCrop(t, ctx, args.Refs, rect)) {
    loaded = internal::splitLoaded(*got);
  } else {
    log->WithError(got.error())->Error("load images failed");
    loaded.Failures = {got.error().Text()};
  }
  if (loaded.Images.empty()) {
    return failText(prompt::ViewImageAllLoadFailedUserResp(), prompt::ViewImageAllLoadFailedResp(base::Join(loaded.Failures, "; ")));
  }
  if (auto c = cancelled()) return std::move(*c);
  const std::string route = t.SupportMultimodal ? "native" : "fallback";
  log->WithFields({"route", route, "image_count", int64_t(loaded.Images.size())})->Info("view_image route selected");
  return t.SupportMultimodal ? native(loaded) : fallback(loaded);
}

agents::ToolOutput viewCall::native(const internal::splitImages& loaded) {
  MainModelImagePreparer* preparer = nullptr;
  if (t.VisionQuerier) {
    preparer = t.VisionQuerier->ImagePreparer();
  } else if (t.LegacyVisionQuerier) {
    preparer = t.LegacyVisionQuerier->ImagePreparer();
  }
  std::vector<llm::ContentPtr> parts;
  if (preparer) {
    auto prepared = preparer->PrepareViewImages(ctx, loaded.Images);
    if (!prepared) return failText(prepared.error().Text(), prompt::ViewImageVisionFailedResp(prepared.error().Text()));
    if (auto c = cancelled()) return std::move(*c);
    if (prepared->empty()) return failText(prompt::ViewImageDeliveryFailedUserResp(), prompt::ViewImageDeliveryFailedUserResp());
    size_t n = 0;
    for (auto& part : *prepared) {
      if (isImagePart(part)) {
        if (n < loaded.Notes.size() && !loaded.Notes[n].empty())
          parts.push_back(llm::MakeContent<llm::TextContent>(loaded.Notes[n]));
        ++n;
      }
      parts.push_back(std::move(part));
    }
  } else {
    auto delivered = internal::deliverImages(t, ctx, loaded.Images, loaded.Notes);
    if (!delivered) return failText(prompt::ViewImageDeliveryFailedUserResp(), delivered.error());
    if (auto c = cancelled()) return std::move(*c);
    parts = std::move(*delivered);
  }
  std::string warning;
  if (!loaded.Failures.empty()) {
    warning = warningLine(loaded.Failures);
    parts.push_back(llm::MakeContent<llm::TextContent>(warning));
  }
  end("", args.Refs, warning);
  return {llm::MakeContent<llm::MultimodalContent>(std::move(parts)), {}};
}

agents::ToolOutput viewCall::fallback(const internal::splitImages& loaded) {
  std::vector<std::string> images = loaded.Images;
  if (internal::visionNeedsShortLink(t)) {
    auto urls = internal::deliverShortLinkURLs(t, ctx, images);
    if (!urls) return failText(prompt::ViewImageDeliveryFailedUserResp(), urls.error());
    images = std::move(*urls);
  }
  auto answer = internal::queryVisionModel(t, ctx, images, internal::buildVisionPayload(args.Question, loaded.Notes),
                                           args.Language);
  if (!answer) {
    log->WithError(answer.error())->Error("调用视觉模型失败");
    return failText(prompt::ViewImageVisionFailedUserResp(), prompt::ViewImageVisionFailedResp(answer.error().Text()));
  }
  if (auto c = cancelled()) return std::move(*c);
  std::string text = internal::buildVisionPayload(*answer, loaded.Notes);
  if (!loaded.Failures.empty()) text += "\n\n" + warningLine(loaded.Failures);
  end("", args.Refs, text);
  return cards::Text(std::move(text));
}

// historyReminder adds the images to the agent's count and, near the limit, reminds the model.
std::string historyReminder(common::SharedState* state, int64_t images) {
  if (!state || !state->TrackMultimodalHistoryImages || images <= 0) return "";
  const int64_t total = state->MultimodalHistoryImageCount.fetch_add(images) + images;
  if (total + 5 <= 20) return "";
  return "<system_reminder>\n" +
         prompt::ViewImageHistoryImagesReminder(total, 10, "Old tool result content cleared") +
         "\n</system_reminder>";
}

}  // namespace

llm::Function ViewImageTool::Signature() const {
  auto key = std::tuple{Description, DescriptionExtra, BatchRefs, RemoteRefs, SupportMultimodal};
  // The shipped texts with the tool's settings.
  return agents::KeptSignature(key, [key] {
    auto props = std::make_shared<llm::PropertyMap>();
    llm::Function f;
    f.Name = "view_image";
    auto [description, extra, batchRefs, remoteRefs, multimodal] = key;
    std::string desc = description;
    if (batchRefs) {
      props->Set("relative_keys",
                 arrayProp("string",
                           "仅填写已明确提供的、对应目标图片的对象存储 asset key，必须原样复制，不得根据文件路径、URL "
                           "或示例自行构造或猜测。禁止填写本地文件路径、以 ./ 或 ../ 开头的路径、file:// URL 或 HTTP(S) "
                           "URL。未提供目标图片的 asset key 时，使用 image_urls。本字段与 image_urls 合计最多 9 张图片。"));
      props->Set("image_urls",
                 arrayProp("string",
                           "尚无对象存储 asset key 的图片填写在此字段。支持工作区相对路径（必须以 ./ 或 ../ 开头，例如 "
                           "./pages/preview/slide.png、../x.png）、本地绝对路径、file:// URL 和 HTTP(S) URL。相对路径以宿主沙箱"
                           "工作区为基准，不随之前 bash 命令的执行目录变化；本地文件优先原样使用上游工具返回的完整绝对路径。"));
      props->Set("prompt", prop("string", "可选，针对本批全部图片提出的问题。"));
      props->Set("language", prop("string", "可选，指定回答使用的语言。"));
      if (desc.empty()) desc = std::string(kBatchDescription);
    } else if (remoteRefs) {
      for (const char* name : {"relative_key", "image_url", "prompt", "language"}) props->Set(name, prop("string", ""));
    } else {
      props->Set("question", prop("string", prompt::ViewImageQuestionArgDesc(multimodal), !multimodal));
      props->Set("paths", arrayProp("string", prompt::ViewImagePathsArgDesc(PlainMaxImages), true));
      props->Set("brief", prop("string", prompt::ViewImageBriefArgDesc(), true));
      props->Set("crop", arrayProp("integer", prompt::ViewImageCropArgDesc()));
      f.Parameters.Required = multimodal ? std::vector<std::string>{"brief", "paths"}
                                         : std::vector<std::string>{"brief", "paths", "question"};
    }
    if (desc.empty()) desc = prompt::ViewImageToolDesc(PlainMaxImages, multimodal);
    if (const std::string_view more = base::TrimSpace(extra); !more.empty()) {
      desc += "\n\n";
      desc += more;
    }
    f.Description = std::move(desc);
    f.Parameters.Properties = props;
    return f;
  });
}

std::string ViewImageTool::ComponentID(const base::Context& ctx) const {
  std::string id = CtxMgr ? CtxMgr->ID() : std::string();
  if (id.empty()) id = runctx::NextID(ctx);
  if (id.empty()) id = base::NewV4();
  return id;
}

std::string ViewImageTool::ParentID(const base::Context& ctx) const {
  if (State && !State->CurrentParentID.empty()) return State->CurrentParentID;
  return runctx::ParentID(ctx);
}

agents::ToolOutput ViewImageTool::Call(agents::Channel& ch, const agents::ToolArguments& arguments) {
  const base::Context sinkCtx = ch.Context();
  agents::ToolOutput out;
  {
    base::Context ctx = sinkCtx;
    base::CancelFunc release;
    if (Timeout > base::Duration::zero()) std::tie(ctx, release) = base::WithTimeout(sinkCtx, Timeout);
    auto log = viewLogs::WithContext(ctx);
    auto [args, refusal] = internal::parseArguments(*this, arguments);
    if (!refusal.empty()) {
      log->Warnf("argument marshal failed: %s", refusal);
      out = cards::Text(std::move(refusal));
    } else {
      v3::Component comp(ComponentID(ctx), ParentID(ctx), "c_view_image");
      ch.Send(comp.Start(args.Payload));
      out = viewCall{.t = *this, .ctx = ctx, .ch = ch, .comp = comp, .args = args, .log = log}.serve();
    }
    if (release) release();
  }

  // The post step, with the deadline released.
  if (!out.Err) {
    if (auto* mm = std::get_if<llm::MultimodalContent>(out.Content.get())) {
      int64_t images = 0;
      for (const auto& p : mm->Parts) images += isImagePart(p) ? 1 : 0;
      if (std::string reminder = historyReminder(State, images); !reminder.empty()) {
        auto parts = mm->Parts;
        parts.push_back(llm::MakeContent<llm::TextContent>(std::move(reminder)));
        out.Content = llm::MakeContent<llm::MultimodalContent>(std::move(parts));
      }
    }
  }
  if (out.Err && ReferenceResolver && !sinkCtx.Err() && !base::Is(out.Err, base::Canceled)) {
    viewLogs::WithContext(sinkCtx)->WithError(out.Err)->Error("view_image resolver/vision failed");
    return cards::Text(Presentation.Error ? Presentation.Error(out.Err) : prompt::ViewImageVisionFailedResp(out.Err.Text()));
  }
  if (out.Err && Presentation.Error) {
    std::string text = Presentation.Error(out.Err);
    base::Error presented(std::make_shared<viewImagePresentedError>(text, out.Err));
    return {llm::MakeContent<llm::TextContent>(std::move(text)), std::move(presented)};
  }
  if (!out.Err && Presentation.Text) {
    if (auto* text = std::get_if<llm::TextContent>(out.Content.get()))
      out.Content = llm::MakeContent<llm::TextContent>(Presentation.Text(text->Value));
  }
  return out;
}

namespace internal {

namespace {

// parseViewImageArguments reads the plain form.
std::pair<parsedArgs, std::string> parseViewImageArguments(const ViewImageTool& t, const agents::ToolArguments& args) {
  auto failed = [](const base::Error& err) { return std::pair{parsedArgs{}, prompt::ViewImageParseArgsFailedResp(err.Text())}; };
  auto text = args.MarshalJSON();
  if (!text) return failed(text.error());
  auto doc = base::json::ParseOrdered(*text);
  if (!doc) return failed(doc.error());
  // A single path stands for paths; paths given as JSON text is decoded.
  if (const oj* path = base::json::FindMember(*doc, "path"); path && path->is_string() && !path->get_ref<const std::string&>().empty()) {
    const oj* paths = base::json::FindMember(*doc, "paths");
    if (!paths || paths->is_null()) (*doc)["paths"] = oj::array({*path});
    doc->erase("path");
  }
  if (oj* paths = base::json::FindMember(*doc, "paths"); paths && paths->is_string()) {
    auto decoded = base::json::ParseOrdered(paths->get_ref<const std::string&>());
    if (!decoded) return failed(decoded.error());
    *paths = std::move(*decoded);
  }
  auto rec = base::record::Decode<ViewImageToolArguments>(base::json::Marshal(*doc));
  if (!rec) return failed(rec.error());
  const oj* crop = base::json::FindMember(*doc, "crop");
  auto [parsedCrop, cropMsg] = parseCropArgument(crop ? *crop : oj(), crop != nullptr);
  if (!cropMsg.empty()) return {parsedArgs{}, cropMsg};
  if (!t.SupportMultimodal && rec->Question.empty()) return {parsedArgs{}, prompt::ViewImageQuestionRequiredResp()};

  const std::string osType = t.State ? t.State->OsType : std::string();
  std::vector<std::string> refs;
  std::set<std::string> seen;
  for (const auto& p : rec->Paths) {
    const std::string_view trimmed = base::TrimSpace(p);
    if (trimmed.empty()) continue;
    std::string converted = common::NormalizeGitBashPath(trimmed, osType);
    if (!seen.insert(base::fs::Clean(converted)).second) continue;
    refs.push_back(std::move(converted));
  }
  if (refs.empty()) return {parsedArgs{}, prompt::ViewImagePathRequiredResp()};
  rec->Paths = refs;
  rec->Crop = parsedCrop.value_or(std::vector<int64_t>{});
  return {parsedArgs{.Payload = cards::Payload(*rec), .Refs = std::move(refs), .Question = rec->Question, .Crop = std::move(parsedCrop)},
          ""};
}

}  // namespace

std::pair<parsedArgs, std::string> parseArguments(const ViewImageTool& t, const agents::ToolArguments& args) {
  if (t.BatchRefs) return parseBatchReferenceArguments(args);
  if (t.RemoteRefs) return parseReferenceArguments(args);
  return parseViewImageArguments(t, args);
}

}  // namespace internal

}  // namespace adk::extagent::toolpack::media
