// Images named by reference: the single and batch argument forms, the classification of one
// reference (storage key, web URL, path, local file URL), and the road through the host's
// resolver, four references at a time, to image parts or vision inputs.
#include <nlohmann/json.hpp>
#include <set>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace rlogs = ::rer_over::pkg::logs;

constexpr std::string_view kInvalidRequest = "view_image failed: [INVALID_REQUEST] ";
constexpr int kResolveAtOnce = 4;

const base::Error& errEmptyReference() {
  static const base::Error e = base::New("empty image reference");
  return e;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool badFileURL(const base::URL& u) {
  return !u.opaque.empty() || u.user || !u.raw_query.empty() || u.force_query || !u.fragment.empty() ||
         !u.raw_fragment.empty() || !(u.host.empty() || base::EqualFold(u.host, "localhost")) || u.path.empty() ||
         u.path[0] != '/' || u.path.find('\0') != std::string::npos;
}

// memberValue is a member's value, read back from its encoding.
std::optional<nlohmann::ordered_json> memberValue(const agents::ToolArguments& args, std::string_view key) {
  auto raw = args.JSON(key);
  if (!raw) return std::nullopt;
  auto v = base::json::ParseOrdered(*raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

base::Result<ImageReference> ParseImageReference(std::string_view ref, std::string_view osType) {
  const std::string trimmed(base::TrimSpace(ref));
  if (trimmed.empty()) return std::unexpected(errEmptyReference());
  ImageReference out{.Value = trimmed, .Original = trimmed};
  if (base::ToLower(trimmed).starts_with("file:")) {
    auto u = base::ParseURL(trimmed);
    if (!u || badFileURL(*u)) return std::unexpected(base::New("invalid image file URL; use a local absolute file:// URL"));
    out.Kind = ImageReferencePath;
    out.Value = u->path;
    if (osType == "windows" && out.Value.size() >= 4 && out.Value[2] == ':' && out.Value[3] == '/')
      out.Value.erase(0, 1);
    return out;
  }
  for (std::string_view lead : {"/", "\\", "./", ".\\", "../", "..\\"}) {
    if (trimmed.starts_with(lead)) {
      out.Kind = ImageReferencePath;
      return out;
    }
  }
  if (trimmed.size() > 2 && isASCIILetter(trimmed[0]) && trimmed[1] == ':' && (trimmed[2] == '/' || trimmed[2] == '\\')) {
    out.Kind = ImageReferencePath;
    return out;
  }
  auto u = base::ParseURL(trimmed);
  if (!u || u->scheme.empty()) {
    out.Kind = ImageReferenceKey;
    return out;
  }
  const std::string scheme = base::ToLower(u->scheme);
  if ((scheme == "http" || scheme == "https") && !u->host.empty() && !u->user) {
    out.Kind = ImageReferenceURL;
    return out;
  }
  return std::unexpected(base::New("unsupported image reference"));
}

namespace internal {

std::pair<parsedArgs, std::string> parseReferenceArguments(const agents::ToolArguments& args) {
  auto rec = cards::DecodeArguments<ReferenceViewImageArguments>(args);
  if (!rec) return {parsedArgs{}, prompt::ViewImageParseArgsFailedResp(rec.error().Text())};
  rec->RelativeKey = std::string(base::TrimSpace(rec->RelativeKey));
  rec->ImageURL = std::string(base::TrimSpace(rec->ImageURL));
  if (rec->RelativeKey.empty() && rec->ImageURL.empty()) return {parsedArgs{}, prompt::ViewImagePathRequiredResp()};
  parsedArgs out{.Question = std::string(base::TrimSpace(rec->Prompt)), .Language = std::string(base::TrimSpace(rec->Language))};
  for (const auto* ref : {&rec->RelativeKey, &rec->ImageURL})
    if (!ref->empty()) out.Refs.push_back(*ref);
  out.Payload = cards::Payload(*rec);
  return {std::move(out), ""};
}

std::pair<parsedArgs, std::string> parseBatchReferenceArguments(const agents::ToolArguments& args) {
  auto refuse = [](std::string_view text) { return std::pair{parsedArgs{}, std::string(kInvalidRequest) + std::string(text)}; };
  for (std::string_view key : {"relative_key", "image_url", "paths", "path"})
    if (args.Has(key)) return refuse("use relative_keys or image_urls arrays");
  for (std::string_view key : {"prompt", "language"}) {
    auto v = memberValue(args, key);
    if (v && !v->is_null() && !v->is_string()) return refuse(std::string(key) + " must be a string");
  }
  for (std::string_view key : {"relative_keys", "image_urls"}) {
    auto v = memberValue(args, key);
    if (!v || !v->is_array()) continue;
    for (const auto& e : *v)
      if (!e.is_string()) return refuse(std::string(key) + " must contain only strings");
  }
  auto text = args.MarshalJSON();
  if (!text) return refuse("invalid arguments");
  auto rec = base::record::Decode<BatchReferenceViewImageArguments>(*text);
  if (!rec) return refuse("invalid argument types");
  std::vector<std::string> refs;
  std::set<std::string> seen;
  for (const auto* list : {&rec->RelativeKeys, &rec->ImageURLs}) {
    for (const auto& r : *list) {
      std::string t(base::TrimSpace(r));
      if (t.empty() || !seen.insert(t).second) continue;
      refs.push_back(std::move(t));
    }
  }
  if (refs.empty()) return refuse("relative_keys or image_urls is required");
  if (int64_t(refs.size()) > RefMaxImages) return refuse(base::Sprintf("at most %d images", RefMaxImages));
  return {parsedArgs{.Payload = cards::Payload(*rec),
                     .Refs = std::move(refs),
                     .Question = std::string(base::TrimSpace(rec->Prompt)),
                     .Language = std::string(base::TrimSpace(rec->Language))},
          ""};
}

bool hasViewImage(const std::vector<llm::ContentPtr>& parts) {
  auto blank = [](const std::string& s) { return base::TrimSpace(s).empty(); };
  for (const auto& p : parts) {
    if (auto* img = std::get_if<llm::ImageContent>(p.get()); img && !blank(img->URL)) return true;
    if (auto* img = std::get_if<llm::ImageDetailContent>(p.get()); img && !blank(img->URL)) return true;
    if (auto* img = std::get_if<llm::ImageRefContent>(p.get()); img && (!img->Key.empty() || !blank(img->URL)))
      return true;
  }
  return false;
}

agents::ToolOutput handleResolvedReferences(const ViewImageTool& t, const base::Context& ctx, agents::Channel& ch,
                                            v3::Component& comp, const parsedArgs& args) {
  auto log = rlogs::WithContext(ctx);
  const std::vector<std::string>& refs = args.Refs;
  auto fail = [&](base::Error err) -> agents::ToolOutput {
    ch.Send(comp.End(cards::Payload(ViewImageEndPayload{.Err = err.Text(), .Paths = refs})));
    return {nullptr, std::move(err)};
  };
  const ViewImageRoute route(t.SupportMultimodal ? ViewImageRouteMainModel : ViewImageRouteVisionService);
  const bool plain = !t.BatchRefs && !t.RemoteRefs;
  std::vector<std::optional<ResolvedViewImage>> results(refs.size());
  std::vector<base::Error> errors(refs.size());
  {
    base::BoundedTaskGroup group(ctx, kResolveAtOnce);
    for (size_t i = 0; i < refs.size(); ++i) {
      group.Go([&, i](const base::Context& c) -> base::Error {
        // The group's context ends only with the call's: no task fails the group.
        if (auto err = ctx.Err()) {
          errors[i] = err;
          return {};
        }
        auto ref = ParseImageReference(refs[i], "darwin");
        if (!ref) {
          errors[i] = ref.error();
          return {};
        }
        ref->Index = int64_t(i + 1);
        ref->Count = int64_t(refs.size());
        if (plain) ref->Kind = ImageReferencePath;
        auto got = t.ReferenceResolver->ResolveImage(c, *ref, route);
        if (got) {
          results[i] = std::move(*got);
        } else {
          errors[i] = got.error();
        }
        return {};
      });
    }
    (void)group.Wait();  // the tasks report through their slots, never through the group
  }
  if (auto err = ctx.Err()) return fail(err);

  std::vector<llm::ContentPtr> parts;
  std::vector<std::string> inputs, lines;
  std::vector<base::Error> wrapped;
  for (size_t i = 0; i < refs.size(); ++i) {
    const int64_t k = int64_t(i + 1);
    base::Error err = errors[i];
    if (!err && !results[i]) err = base::New("empty image result");
    if (!err && t.SupportMultimodal) {
      if (hasViewImage(results[i]->Content)) {
        parts.push_back(llm::MakeContent<llm::TextContent>(base::Sprintf("Image %d:", k)));
        parts.insert(parts.end(), results[i]->Content.begin(), results[i]->Content.end());
      } else {
        err = base::New("no model-visible image");
      }
    } else if (!err) {
      if (!base::TrimSpace(results[i]->VisionInput).empty()) {
        inputs.push_back(results[i]->VisionInput);
      } else {
        err = base::New("empty vision input");
      }
    }
    if (err) {
      lines.push_back(base::Sprintf("image %d: %s", k, err.Text()));
      wrapped.push_back(base::Errorf("image %d: %w", k, err));
    }
  }
  if (wrapped.size() == refs.size()) return fail(base::Join(wrapped));

  const std::string warning =
      lines.empty() ? std::string() : "[Warning: some images failed to load: " + base::Join(lines, "; ") + "]";
  log->Infof("view_image: multimodal=%t input_count=%d failed_count=%d", t.SupportMultimodal, refs.size(), lines.size());
  if (t.SupportMultimodal) {
    if (!warning.empty()) parts.push_back(llm::MakeContent<llm::TextContent>(warning));
    ch.Send(comp.End(cards::Payload(ViewImageEndPayload{.Paths = refs, .Output = warning})));
    return {llm::MakeContent<llm::MultimodalContent>(std::move(parts)), {}};
  }
  auto answer = queryVisionModel(t, ctx, inputs, args.Question, args.Language);
  if (!answer) return fail(answer.error());
  std::string text = *answer;
  if (!warning.empty()) text += "\n\n" + warning;
  ch.Send(comp.End(cards::Payload(ViewImageEndPayload{.Paths = refs, .Output = text})));
  return cards::Text(std::move(text));
}

}  // namespace internal

}  // namespace adk::extagent::toolpack::media
