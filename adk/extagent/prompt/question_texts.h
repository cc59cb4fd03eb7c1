// Texts of the conversation tools `ask_user_question` (tools/ask_user_question.tmpl) and
// `create_plan` (tools/create_plan.tmpl). Each renderer parses its file and renders one block; a
// failure gives "".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adk::extagent::prompt {

// ---- ask_user_question

std::string AskUserQuestionToolDesc();
std::string AskUserQuestionQuestionsArgDesc(int64_t min, int64_t max);
std::string AskUserQuestionQuestionArgDesc();
std::string AskUserQuestionHeaderArgDesc();
std::string AskUserQuestionOptionsArgDesc();
std::string AskUserQuestionMultiSelectArgDesc();
std::string AskUserQuestionOptionLabelPropDesc();
std::string AskUserQuestionOptionDescriptionPropDesc();
std::string AskUserQuestionParseArgsFailedResp(std::string_view error);
std::string AskUserQuestionInvalidQuestionsCountResp(int64_t min, int64_t max);
std::string AskUserQuestionMissingQuestionResp(int64_t index);
std::string AskUserQuestionMissingHeaderResp();
std::string AskUserQuestionInvalidOptionsCountResp(int64_t questionIndex, int64_t min, int64_t max);
std::string AskUserQuestionOptionMissingFieldResp(int64_t questionIndex, int64_t optionIndex,
                                                  std::string_view field);
std::string AskUserQuestionResp();

// ---- create_plan

std::string CreatePlanToolDesc();
std::string CreatePlanActionArgDesc();
std::string CreatePlanNameArgDesc();
std::string CreatePlanOverviewArgDesc();
std::string CreatePlanPlanArgDesc();
std::string CreatePlanTodosArgDesc();
std::string CreatePlanTodoIDArgDesc();
std::string CreatePlanTodoContentArgDesc();
std::string CreatePlanEditsArgDesc();
std::string CreatePlanEditFindArgDesc();
std::string CreatePlanEditReplaceArgDesc();
std::string CreatePlanEditAllArgDesc();
std::string CreatePlanMissingNameResp();
std::string CreatePlanMissingOverviewResp();
std::string CreatePlanMissingPlanResp();
std::string CreatePlanMissingNameForEditResp();
std::string CreatePlanInvalidTodosResp(std::string_view error);
std::string CreatePlanInvalidActionResp(std::string_view action);
std::string CreatePlanEditEmptyResp();
std::string CreatePlanWriteFileFailedResp(std::string_view error);
std::string CreatePlanReadFileFailedResp(std::string_view error);
std::string CreatePlanParseArgsFailedResp(std::string_view error);
// CreatePlanEditNotFoundResp lists each find text that matched nothing, whole, one per line.
std::string CreatePlanEditNotFoundResp(std::string_view path, const std::vector<std::string>& notFound);
std::string CreatePlanResp();

}  // namespace adk::extagent::prompt
