#include "adk/extagent/toolpack/askuser/askuser.h"

#include <nlohmann/json.hpp>

#include "adk/extagent/prompt/question_texts.h"
#include "base/json.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/kept_signature.h"

namespace adk::extagent::toolpack::askuser {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace prompt = adk::extagent::prompt;

constexpr int64_t minQuestions = 1, maxQuestions = 5;
constexpr int64_t minOptions = 2, maxOptions = 4;

struct askUserQuestionToolArguments {
  std::string Header;
  std::vector<internal::AskUserQuestionArg> Questions;
  static constexpr std::string_view kRecordName = "AskUserQuestionToolArguments";
  static constexpr std::string_view kRecordPackage = "askuser";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("header", s.Header);
    v("questions", s.Questions);
  }
};

// normalizeQuestionsArgument gives the arguments' JSON with questions given as JSON text replaced
// by the value that text holds; other arguments are written as they came.
base::Result<std::string> normalizeQuestionsArgument(const agents::ToolArguments& args) {
  auto text = args.MarshalJSON();
  if (!text) return std::unexpected(text.error());
  const auto questions = args.String("questions");
  if (!questions) return text;
  if (auto err = base::json::Valid(*questions)) return std::unexpected(err);
  auto members = base::json::Members(*text);
  if (!members) return std::unexpected(members.error());
  base::json::Writer w;
  w.BeginObject();
  for (const auto& m : *members) {
    w.Key(m.key);
    w.RawValue(m.key == "questions" ? std::string_view(*questions) : m.value);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

namespace internal {

ParsedQuestions parseArguments(const agents::ToolArguments& args) {
  ParsedQuestions out;
  auto text = normalizeQuestionsArgument(args);
  if (!text) {
    out.Problem = prompt::AskUserQuestionParseArgsFailedResp(text.error().Text());
    return out;
  }
  auto decoded = base::record::Decode<askUserQuestionToolArguments>(*text);
  if (!decoded) {
    out.Problem = prompt::AskUserQuestionParseArgsFailedResp(decoded.error().Text());
    return out;
  }
  out.Header = std::move(decoded->Header);
  out.Questions = std::move(decoded->Questions);
  if (out.Header.empty()) {
    out.Problem = prompt::AskUserQuestionMissingHeaderResp();
    return out;
  }
  const auto n = int64_t(out.Questions.size());
  if (n < minQuestions || n > maxQuestions) {
    out.Problem = prompt::AskUserQuestionInvalidQuestionsCountResp(minQuestions, maxQuestions);
    return out;
  }
  for (int64_t i = 0; i < n; ++i) {
    const auto& q = out.Questions[size_t(i)];
    if (q.Question.empty()) {
      out.Problem = prompt::AskUserQuestionMissingQuestionResp(i);
      return out;
    }
    const auto k = int64_t(q.Options.size());
    if (k < minOptions || k > maxOptions) {
      out.Problem = prompt::AskUserQuestionInvalidOptionsCountResp(i, minOptions, maxOptions);
      return out;
    }
    for (int64_t j = 0; j < k; ++j) {
      const auto& o = q.Options[size_t(j)];
      if (o.Label.empty()) {
        out.Problem = prompt::AskUserQuestionOptionMissingFieldResp(i, j, "label");
        return out;
      }
      if (o.Description.empty()) {
        out.Problem = prompt::AskUserQuestionOptionMissingFieldResp(i, j, "description");
        return out;
      }
    }
  }
  return out;
}

}  // namespace internal

void EmitAskUserQuestion(agents::Channel& ch, cards::Identifier* ids, const common::SharedState* state,
                         const common::AskUserQuestionPayload& payload) {
  const base::Context ctx = ch.Context();
  const std::string id = cards::CardID(ctx, ids);
  cards::SendComplete(ch, id, cards::ParentOf(ctx, state), "c_ask_user_question", cards::Payload(payload));
}

void EmitStepLimitContinueAsk(agents::Channel& ch, cards::Identifier* ids, const common::SharedState* state) {
  common::AskUserQuestionPayload payload{
      .Header = "当前任务执行较长时间仍未完成",
      .Questions = {{.Question = "可能过于复杂或陷入执行循环，可以拆分为多个简单任务重新开始",
                     .Options = {{.Label = "继续执行", .Description = "继续当前任务，但可能无法达到预期效果或消耗较多积分"},
                                 {.Label = "结束任务", .Description = "停止当前任务，拆分为简单任务后重新开始"}},
                     .MultiSelect = false}}};
  EmitAskUserQuestion(ch, ids, state, payload);
}

llm::Function AskUserQuestionTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "ask_user_question";
    f.Description = prompt::AskUserQuestionToolDesc();
    auto optionProps = cards::Map();
    optionProps["label"] = cards::Prop("string", prompt::AskUserQuestionOptionLabelPropDesc());
    optionProps["description"] = cards::Prop("string", prompt::AskUserQuestionOptionDescriptionPropDesc());
    auto options = cards::Prop("array", prompt::AskUserQuestionOptionsArgDesc());
    options["items"] = cards::Object(optionProps, {"label", "description"});
    auto questionProps = cards::Map();
    questionProps["question"] = cards::Prop("string", prompt::AskUserQuestionQuestionArgDesc());
    questionProps["options"] = options;
    questionProps["multiSelect"] = cards::Prop("boolean", prompt::AskUserQuestionMultiSelectArgDesc());
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("header", llm::ObjectProperty{.Type = "string", .Description = prompt::AskUserQuestionHeaderArgDesc()});
    props->Set("questions",
               llm::ObjectProperty{.Type = "array",
                                   .Description = prompt::AskUserQuestionQuestionsArgDesc(minQuestions, maxQuestions),
                                   .Items = cards::Object(questionProps, {"question", "options", "multiSelect"})});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"header", "questions"};
    return f;
  });
}

agents::ToolOutput AskUserQuestionTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  if (auto err = ctx.Err()) return {nullptr, err};
  auto parsed = internal::parseArguments(args);
  if (!parsed.Problem.empty()) return cards::Text(std::move(parsed.Problem));
  common::AskUserQuestionPayload payload{.Header = std::move(parsed.Header)};
  for (auto& q : parsed.Questions)
    payload.Questions.push_back(
        {.Question = std::move(q.Question), .Options = std::move(q.Options), .MultiSelect = q.MultiSelect});
  EmitAskUserQuestion(ch, CtxMgr.get(), State, payload);
  return {llm::MakeContent<llm::TextContent>(prompt::AskUserQuestionResp()), agents::ErrAgentTurnFinish};
}

}  // namespace adk::extagent::toolpack::askuser
