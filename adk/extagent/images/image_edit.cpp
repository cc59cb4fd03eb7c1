#include "adk/extagent/images/image_edit.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::common {


namespace {

constexpr auto kResolveTimeout = std::chrono::seconds(8);

// normalizeTaskID accepts a decimal uint64 written without leading zeros.
std::optional<std::string> normalizeTaskID(std::string_view raw) {
  const std::string_view id = base::TrimSpace(raw);
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto v = base::ParseUint(id, 64);
  if (!v || std::to_string(*v) != id) return std::nullopt;
  return std::string(id);
}

std::string describeDeliverySkip(const base::Error& err, const std::optional<ImageEditDelivery>& d) {
  if (err) {
    if (base::Is(err, ErrImageEditTaskNotDeliverable)) return "not_deliverable";
    if (base::Is(err, ErrImageEditTaskNoImages)) return "empty_images";
    if (base::Is(err, base::DeadlineExceeded)) return "timeout";
    if (base::Is(err, base::Canceled)) return "canceled";
    return "query_failed";
  }
  if (!d) return "not_deliverable";
  if (!d->Images.empty()) return "unknown";
  return "empty_images";
}

std::string imageEditEndPayload(const ImageEditDelivery& d) {
  base::json::Writer w;
  w.BeginObject().Key("task_id").String(d.TaskID).Key("operation").String(d.Operation);
  if (!d.Source.empty()) w.Key("source").String(d.Source);
  w.Key("images").BeginArray();
  for (const auto& im : d.Images) {
    w.BeginObject()
        .Key("url")
        .String(im.URL)
        .Key("width")
        .Int(im.Width)
        .Key("height")
        .Int(im.Height)
        .Key("format")
        .String(im.Format)
        .Key("has_alpha")
        .Bool(im.HasAlpha)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace

namespace {

// What the image canvas prints when it ends; a member of another kind makes
// it no answer.
struct imageCanvasTask {
  std::optional<std::string> TaskID;
  std::string Status;
  static constexpr std::string_view kRecordName = "imageCanvasTask";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("task_id", s.TaskID);
    v("status", s.Status);
  }
};
struct imageCanvasOutput {
  std::string Schema;
  bool OK = false;
  imageCanvasTask Data;
  static constexpr std::string_view kRecordName = "imageCanvasOutput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("schema", s.Schema);
    v("ok", s.OK);
    v("data", s.Data);
  }
};

}  // namespace

std::vector<std::string> SucceededTaskIDs(std::string_view stdoutText) {
  const std::string_view text = base::TrimSpace(stdoutText);
  if (text.empty()) return {};
  size_t end = 0;
  auto first = base::json::FirstValue(text, &end);
  if (!first || !base::TrimSpace(text.substr(end)).empty()) return {};
  if (base::json::KindName(*first) != "object") return {};
  auto out = base::record::Decode<imageCanvasOutput>(*first);
  if (!out || out->Schema != ImageCanvasSchema || !out->OK || !out->Data.TaskID) return {};
  if (out->Data.Status != "succeeded") return {};
  auto id = normalizeTaskID(*out->Data.TaskID);
  if (!id) return {};
  return {*id};
}

int EmitImageEditResults(const base::Context& ctx, const EmitFunc& emit, const IDFunc& id,
                         const std::string& parentID, ImageEditTaskResolver* resolver, SharedState* state,
                         std::string_view stdoutText, const base::Clock& clock) {
  if (resolver == nullptr || !emit || !id) return 0;
  int count = 0;
  for (const auto& taskID : SucceededTaskIDs(stdoutText)) {
    base::Error err;
    std::optional<ImageEditDelivery> delivery;
    {
      auto [rctx, cancel] = base::WithTimeout(ctx, kResolveTimeout, clock);
      auto got = resolver->ResolveImageEditTask(rctx, taskID);
      cancel();
      if (got) {
        delivery = std::move(*got);
      } else {
        err = got.error();
      }
    }
    if (err || !delivery || delivery->TaskID != taskID || delivery->Images.empty()) {
      rer_over::pkg::logs::Warnf("skip image edit delivery, task_id=%s reason=%s", taskID,
                                 describeDeliverySkip(err, delivery));
      continue;
    }
    if (!TryMarkImageEditEmitted(state, taskID)) continue;  // shown earlier in this agent instance
    base::json::Writer start;
    start.BeginObject().Key("task_id").String(taskID).EndObject();
    rer_over::ollmagent::agui::v3::Component c(id(), parentID, std::string(ImageEditResultComponentType));
    emit(c.Start(rer_over::ollmagent::agui::v3::RawJSON{start.Take()}));
    emit(c.End(rer_over::ollmagent::agui::v3::RawJSON{imageEditEndPayload(*delivery)}));
    ++count;
  }
  return count;
}

}  // namespace adk::extagent::common
