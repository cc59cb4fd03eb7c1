#include "adk/extagent/prompt/question_texts.h"

#include "adk/extagent/prompt/template.h"

namespace adk::extagent::prompt {

namespace {

using questionMap = Value::Map;

std::string renderAskText(std::string_view block, const Value& data = {}) {
  return ShippedTemplate("tools/ask_user_question.tmpl").RenderWithDefine(block, data);
}

std::string renderPlanText(std::string_view block, const Value& data = {}) {
  return ShippedTemplate("tools/create_plan.tmpl").RenderWithDefine(block, data);
}

}  // namespace

std::string AskUserQuestionToolDesc() { return renderAskText("description"); }
std::string AskUserQuestionQuestionsArgDesc(int64_t min, int64_t max) {
  return renderAskText("questions_arg", questionMap{{"Min", min}, {"Max", max}});
}
std::string AskUserQuestionQuestionArgDesc() { return renderAskText("question_arg"); }
std::string AskUserQuestionHeaderArgDesc() { return renderAskText("header_arg"); }
std::string AskUserQuestionOptionsArgDesc() { return renderAskText("options_arg"); }
std::string AskUserQuestionMultiSelectArgDesc() { return renderAskText("multi_select_arg"); }
std::string AskUserQuestionOptionLabelPropDesc() { return renderAskText("option_label_prop"); }
std::string AskUserQuestionOptionDescriptionPropDesc() { return renderAskText("option_description_prop"); }
std::string AskUserQuestionParseArgsFailedResp(std::string_view error) {
  return renderAskText("parse_args_failed", questionMap{{"Error", error}});
}
std::string AskUserQuestionInvalidQuestionsCountResp(int64_t min, int64_t max) {
  return renderAskText("invalid_questions_count", questionMap{{"Min", min}, {"Max", max}});
}
std::string AskUserQuestionMissingQuestionResp(int64_t index) {
  return renderAskText("missing_question", questionMap{{"Index", index}});
}
std::string AskUserQuestionMissingHeaderResp() { return renderAskText("missing_header"); }
std::string AskUserQuestionInvalidOptionsCountResp(int64_t questionIndex, int64_t min, int64_t max) {
  return renderAskText("invalid_options_count",
                       questionMap{{"QIndex", questionIndex}, {"Min", min}, {"Max", max}});
}
std::string AskUserQuestionOptionMissingFieldResp(int64_t questionIndex, int64_t optionIndex,
                                                  std::string_view field) {
  return renderAskText("option_missing_field",
                       questionMap{{"QIndex", questionIndex}, {"Index", optionIndex}, {"Field", field}});
}
std::string AskUserQuestionResp() { return renderAskText("response"); }

std::string CreatePlanToolDesc() { return renderPlanText("description"); }
std::string CreatePlanActionArgDesc() { return renderPlanText("action_arg"); }
std::string CreatePlanNameArgDesc() { return renderPlanText("name_arg"); }
std::string CreatePlanOverviewArgDesc() { return renderPlanText("overview_arg"); }
std::string CreatePlanPlanArgDesc() { return renderPlanText("plan_arg"); }
std::string CreatePlanTodosArgDesc() { return renderPlanText("todos_arg"); }
std::string CreatePlanTodoIDArgDesc() { return renderPlanText("todo_id_arg"); }
std::string CreatePlanTodoContentArgDesc() { return renderPlanText("todo_content_arg"); }
std::string CreatePlanEditsArgDesc() { return renderPlanText("edits_arg"); }
std::string CreatePlanEditFindArgDesc() { return renderPlanText("edit_find_arg"); }
std::string CreatePlanEditReplaceArgDesc() { return renderPlanText("edit_replace_arg"); }
std::string CreatePlanEditAllArgDesc() { return renderPlanText("edit_all_arg"); }
std::string CreatePlanMissingNameResp() { return renderPlanText("missing_name"); }
std::string CreatePlanMissingOverviewResp() { return renderPlanText("missing_overview"); }
std::string CreatePlanMissingPlanResp() { return renderPlanText("missing_plan"); }
std::string CreatePlanMissingNameForEditResp() { return renderPlanText("missing_name_for_edit"); }
std::string CreatePlanInvalidTodosResp(std::string_view error) {
  return renderPlanText("invalid_todos", questionMap{{"Error", error}});
}
std::string CreatePlanInvalidActionResp(std::string_view action) {
  return renderPlanText("invalid_action", questionMap{{"Action", action}});
}
std::string CreatePlanEditEmptyResp() { return renderPlanText("edit_empty"); }
std::string CreatePlanWriteFileFailedResp(std::string_view error) {
  return renderPlanText("write_file_failed", questionMap{{"Error", error}});
}
std::string CreatePlanReadFileFailedResp(std::string_view error) {
  return renderPlanText("read_file_failed", questionMap{{"Error", error}});
}
std::string CreatePlanParseArgsFailedResp(std::string_view error) {
  return renderPlanText("parse_args_failed", questionMap{{"Error", error}});
}
std::string CreatePlanEditNotFoundResp(std::string_view path, const std::vector<std::string>& notFound) {
  Value::List list(notFound.begin(), notFound.end());
  return renderPlanText("edit_not_found", questionMap{{"Path", path}, {"NotFound", std::move(list)}});
}
std::string CreatePlanResp() { return renderPlanText("response"); }

}  // namespace adk::extagent::prompt
