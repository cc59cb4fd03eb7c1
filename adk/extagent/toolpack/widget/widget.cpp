#include "adk/extagent/toolpack/widget/widget.h"

#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/prompt/web_texts.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/kept_signature.h"

namespace adk::extagent::toolpack::widget {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;

struct renderWidgetToolArguments {
  std::string Name;
  std::string Code;
  static constexpr std::string_view kRecordName = "RenderWidgetToolArguments";
  static constexpr std::string_view kRecordPackage = "widget";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("code", s.Code);
  }
};

void endWidget(agents::Channel& ch, v3::Component& c, const common::RenderWidgetEndPayload& payload) {
  ch.Send(c.End(cards::Payload(payload)));
}

}  // namespace

namespace internal {

ParsedWidget parseArguments(const agents::ToolArguments& args) {
  ParsedWidget out;
  auto decoded = cards::DecodeArguments<renderWidgetToolArguments>(args);
  if (!decoded) {
    out.Problem = prompt::RenderWidgetParseArgsFailedResp(decoded.error().Text());
    return out;
  }
  out.Name = std::move(decoded->Name);
  out.Code = std::move(decoded->Code);
  if (base::TrimSpace(out.Name).empty()) {
    out.Problem = prompt::RenderWidgetEmptyNameResp();
  } else if (base::TrimSpace(out.Code).empty()) {
    out.Problem = prompt::RenderWidgetEmptyCodeResp();
  }
  return out;
}

}  // namespace internal

llm::Function RenderWidgetTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "render_widget";
    f.Description = prompt::RenderWidgetToolDesc();
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("name", llm::ObjectProperty{.Type = "string", .Description = prompt::RenderWidgetNameArgDesc()});
    props->Set("code", llm::ObjectProperty{.Type = "string", .Description = prompt::RenderWidgetCodeArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"name", "code"};
    return f;
  });
}

agents::ToolOutput RenderWidgetTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  common::SharedState scratch;
  common::SharedState* state = State ? State : &scratch;
  // One call closes at most one streamed widget: the oldest, which the preview opened for it.
  auto pending = state->RenderWidgetComps.PopHead();
  const base::Context ctx = ch.Context();
  if (auto err = ctx.Err()) {
    if (pending) endWidget(ch, *pending, {.Err = prompt::RenderWidgetFailedUserResp()});
    return {nullptr, err};
  }
  auto parsed = internal::parseArguments(args);
  if (!parsed.Problem.empty()) {
    if (pending) endWidget(ch, *pending, {.Err = prompt::RenderWidgetFailedUserResp()});
    return cards::Text(std::move(parsed.Problem));
  }
  if (!pending) {
    const std::string id = cards::CardID(ctx, CtxMgr.get());
    const std::string parent = State ? State->CurrentParentID : cards::ParentOf(ctx, nullptr);
    pending = std::make_shared<v3::Component>(id, parent, "c_widget");
    ch.Send(pending->Start(std::monostate{}));
    ch.Send(pending->Content(parsed.Code));
  }
  endWidget(ch, *pending, {.Name = parsed.Name, .Code = parsed.Code});
  return cards::Text(prompt::RenderWidgetSuccessResp());
}

}  // namespace adk::extagent::toolpack::widget
