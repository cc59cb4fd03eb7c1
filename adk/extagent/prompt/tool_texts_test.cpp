// Every renderer of the file, connector, image, web, sharing, widget, member, memory, insight,
// skill and timer texts renders (a misspelt block would render "" without a word), and the texts
// for the user's interface never carry the error details of their model-facing twins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "adk/extagent/hostops/files.h"
#include "adk/extagent/prompt/file_texts.h"
#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/prompt/web_texts.h"
#include "base/strings.h"

namespace adk::extagent::prompt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct toolTextCase {
  std::string name;
  std::function<std::string()> render;
};

// toolTextBlocks names the blocks that the tools render through a per-file renderer, with data
// that sets every key the block reads.
std::vector<toolTextCase> toolTextBlocks() {
  std::vector<toolTextCase> out;
  auto add = [&](std::string file, std::function<std::string(std::string_view, const Value&)> render,
                 std::vector<std::string> blocks, Value::Map data) {
    for (auto& b : blocks)
      out.push_back({file + ":" + b, [render, b, data] { return render(b, Value(data)); }});
  };
  add("memory", memoryTmpl,
      {"get_memory_description", "get_memory_not_found", "get_memory_failed", "write_memory_description",
       "write_memory_version_not_loaded", "write_memory_conflict", "write_memory_failed",
       "edit_memory_description", "edit_memory_not_found", "edit_memory_get_failed",
       "edit_memory_old_not_found", "edit_memory_multiple_matches", "edit_memory_conflict",
       "edit_memory_set_failed"},
      {{"kind", "profile"}});
  add("wiki_memory", wikiMemoryTmpl,
      {"wiki_memory_action_arg",
       "wiki_memory_path_arg",
       "wiki_memory_new_content_arg",
       "wiki_memory_old_text_arg",
       "wiki_memory_query_arg",
       "wiki_memory_brief_arg",
       "wiki_memory_invalid_action",
       "wiki_memory_missing_action",
       "wiki_memory_parse_args_failed",
       "wiki_memory_add_missing_path",
       "wiki_memory_add_missing_content",
       "wiki_memory_add_conflict",
       "wiki_memory_add_success",
       "wiki_memory_read_missing_path",
       "wiki_memory_read_not_found",
       "wiki_memory_read_has_sources",
       "wiki_memory_patch_missing_path",
       "wiki_memory_patch_missing_old_content",
       "wiki_memory_patch_not_found",
       "wiki_memory_patch_old_content_not_found",
       "wiki_memory_patch_ambiguous",
       "wiki_memory_patch_success",
       "wiki_memory_remove_missing_path",
       "wiki_memory_remove_not_found",
       "wiki_memory_remove_success",
       "wiki_memory_search_missing_query",
       "wiki_memory_search_hint",
       "wiki_memory_search_empty",
       "wiki_memory_content_size_warning",
       "wiki_memory_core_body_too_large",
       "wiki_memory_core_body_too_large_redirect",
       "wiki_memory_core_redirect",
       "wiki_memory_content_still_over_limit",
       "wiki_memory_frontmatter_invalid",
       "wiki_memory_invalid_path",
       "wiki_memory_invalid_path_suffix"},
      {{"action", "move"}, {"path", "wiki/a"}, {"count", 9000}, {"limit", 8000}, {"softLimit", 4000}});
  add("project_insight", projectInsightTmpl,
      {"project_insight_description", "project_insight_action_arg", "project_insight_brief_arg",
       "project_insight_content_arg", "project_insight_missing_action", "project_insight_invalid_action",
       "project_insight_missing_content", "project_insight_missing_project",
       "project_insight_store_unavailable", "project_insight_read_success", "project_insight_update_success"},
      {{"action", "delete"}, {"content", "要点"}});
  add("group_chat", [](std::string_view b, const Value& d) { return groupChatTmpl(b, d); },
      {"members_description", "members_action_arg"}, {});
  return out;
}

std::vector<toolTextCase> everyToolText() {
  const common::EditFileResult edit = [] {
    common::EditFileResult r;
    r.ChangesMade = 2;
    r.LineDelta = 1;
    r.LineCount = 10;
    return r;
  }();
  const Value::List images = {Value::Map{{"URL", "https://img/1.png"}, {"Width", 2048}, {"Height", 1800}}};
  const Value::List refs = {
      Value::Map{{"Title", "t"}, {"Url", "https://a"}, {"TimeDesc", "今天"}, {"Summary", "s"}}};
  const Value::List imageRefs = {Value::Map{{"Title", "猫"}, {"Path", "/ws/cat.jpg"}, {"Watermark", "0"}}};
  std::vector<toolTextCase> out = {
      // file
      {"FileToolDesc", FileToolDesc},
      {"FileBriefArgDesc", FileBriefArgDesc},
      {"FileActionArgDesc", FileActionArgDesc},
      {"FilePathArgDesc", FilePathArgDesc},
      {"FileContentArgDesc", FileContentArgDesc},
      {"FileEditsArgDesc", FileEditsArgDesc},
      {"FileEditFindArgDesc", FileEditFindArgDesc},
      {"FileEditReplaceArgDesc", FileEditReplaceArgDesc},
      {"FileEditAllArgDesc", FileEditAllArgDesc},
      {"FileStartLineArgDesc", FileStartLineArgDesc},
      {"FileEndLineArgDesc", FileEndLineArgDesc},
      {"FileParseArgsFailedResp", [] { return FileParseArgsFailedResp("e"); }},
      {"FileMissingActionResp", FileMissingActionResp},
      {"FileUnknownActionResp", [] { return FileUnknownActionResp("move"); }},
      {"FilePathRequiredResp", FilePathRequiredResp},
      {"FileWriteLengthLimitMissingPathResp(append)",
       [] { return FileWriteLengthLimitMissingPathResp("append"); }},
      {"FileWriteLengthLimitMissingPathResp(write)",
       [] { return FileWriteLengthLimitMissingPathResp("write"); }},
      {"FileContentRequiredResp", [] { return FileContentRequiredResp("write"); }},
      {"FileEditsRequiredResp", FileEditsRequiredResp},
      {"FileEditItemFindRequiredResp", [] { return FileEditItemFindRequiredResp(2); }},
      {"FileInvalidLineRangeResp", [] { return FileInvalidLineRangeResp(9, 3); }},
      {"FileUnsupportedExtResp(skill)", [] { return FileUnsupportedExtResp(".docx", {"docx"}); }},
      {"FileUnsupportedExtResp(tool)",
       [] {
         return FileUnsupportedExtResp(".png", {"", "view_image"});
       }},
      {"FileUnsupportedExtResp", [] { return FileUnsupportedExtResp(".bin", {}); }},
      {"FileReadSuccessResp", [] { return FileReadSuccessResp("/a", "x", 1, 1); }},
      {"FileReadSuccessTruncatedResp",
       [] {
         return FileReadSuccessTruncatedResp(
             {.Content = "x", .StartLine = 1, .EndLine = 2, .TotalLines = 9, .NextStartLine = 3});
       }},
      {"FileReadFailedResp", [] { return FileReadFailedResp("/a", "e"); }},
      {"FileWriteSuccessResp", [] { return FileWriteSuccessResp("/a", "write", 3); }},
      {"FileWriteIncompleteResp", [] { return FileWriteIncompleteResp("/a", "write", 3, 30); }},
      {"FileWriteFailedResp", [] { return FileWriteFailedResp("/a", "append", "e"); }},
      {"ExecutionFileEditSuccessResp", [edit] { return ExecutionFileEditSuccessResp("/a", edit); }},
      {"ExecutionFileEditPartialResp", [edit] { return ExecutionFileEditPartialResp("/a", {"x"}, edit); }},
      {"FileEditFailedResp", [] { return FileEditFailedResp("/a", "e"); }},
      {"FileEditNotFoundResp", [] { return FileEditNotFoundResp("/a", {"x"}); }},
      {"FileOperationFailedUserResp", FileOperationFailedUserResp},
      // connector_exec
      {"ConnectorExecToolDesc", ConnectorExecToolDesc},
      {"ConnectorExecBriefArgDesc", ConnectorExecBriefArgDesc},
      {"ConnectorExecActionArgDesc", ConnectorExecActionArgDesc},
      {"ConnectorExecIDArgDesc", ConnectorExecIDArgDesc},
      {"ConnectorExecToolArgDesc", ConnectorExecToolArgDesc},
      {"ConnectorExecArgumentsArgDesc", ConnectorExecArgumentsArgDesc},
      {"ConnectorExecParseArgsFailedResp", [] { return ConnectorExecParseArgsFailedResp("e"); }},
      {"ConnectorExecMissingActionResp", ConnectorExecMissingActionResp},
      {"ConnectorExecMissingIDResp", ConnectorExecMissingIDResp},
      {"ConnectorExecInvalidActionResp", [] { return ConnectorExecInvalidActionResp("run"); }},
      {"ConnectorExecCallMissingToolResp", ConnectorExecCallMissingToolResp},
      {"ConnectorExecOperationFailedResp", [] { return ConnectorExecOperationFailedResp("e"); }},
      // connector_manage
      {"ConnectorManageToolDesc", ConnectorManageToolDesc},
      {"ConnectorManageBriefArgDesc", ConnectorManageBriefArgDesc},
      {"ConnectorManageActionArgDesc", ConnectorManageActionArgDesc},
      {"ConnectorManageIDArgDesc", ConnectorManageIDArgDesc},
      {"ConnectorManageNameArgDesc", ConnectorManageNameArgDesc},
      {"ConnectorManageDescriptionArgDesc", ConnectorManageDescriptionArgDesc},
      {"ConnectorManageModeArgDesc", ConnectorManageModeArgDesc},
      {"ConnectorManageCommandArgDesc", ConnectorManageCommandArgDesc},
      {"ConnectorManageEndpointArgDesc", ConnectorManageEndpointArgDesc},
      {"ConnectorManageHeadersArgDesc", ConnectorManageHeadersArgDesc},
      {"ConnectorManageParseArgsFailedResp", [] { return ConnectorManageParseArgsFailedResp("e"); }},
      {"ConnectorManageMissingActionResp", ConnectorManageMissingActionResp},
      {"ConnectorManageInvalidActionResp", [] { return ConnectorManageInvalidActionResp("run"); }},
      {"ConnectorManageAddMissingModeResp", ConnectorManageAddMissingModeResp},
      {"ConnectorManageAddMissingNameResp", ConnectorManageAddMissingNameResp},
      {"ConnectorManageStdioMissingCommandResp", ConnectorManageStdioMissingCommandResp},
      {"ConnectorManageHTTPMissingEndpointResp", ConnectorManageHTTPMissingEndpointResp},
      {"ConnectorManageUnsupportedModeResp", [] { return ConnectorManageUnsupportedModeResp("sse"); }},
      {"ConnectorManageActionMissingIDResp", [] { return ConnectorManageActionMissingIDResp("remove"); }},
      {"ConnectorManageOperationFailedResp", [] { return ConnectorManageOperationFailedResp("e"); }},
      // generate_image
      {"GenImageToolDesc", GenImageToolDesc},
      {"GenImagePromptArgDesc", GenImagePromptArgDesc},
      {"GenImageBriefArgDesc", GenImageBriefArgDesc},
      {"GenImageAspectRatioArgDesc", GenImageAspectRatioArgDesc},
      {"GenImageInputImagesArgDesc", [] { return GenImageInputImagesArgDesc(4); }},
      {"GenImageInputTypeArgDesc", GenImageInputTypeArgDesc},
      {"GenImageInputURLArgDesc", GenImageInputURLArgDesc},
      {"GenImageInputPathArgDesc", GenImageInputPathArgDesc},
      {"GenImageInputWeightArgDesc", GenImageInputWeightArgDesc},
      {"GenImageQuotaLimitDesc", [] { return GenImageQuotaLimitDesc(20); }},
      {"GenImageParseArgsFailedResp", [] { return GenImageParseArgsFailedResp("e"); }},
      {"GenImageNoPromptResp", GenImageNoPromptResp},
      {"GenImageUnsupportedRatioResp", [] { return GenImageUnsupportedRatioResp("5:1"); }},
      {"GenImageInputImagesExceedLimitResp", [] { return GenImageInputImagesExceedLimitResp(6, 4); }},
      {"GenImageInputImagesInvalidResp", GenImageInputImagesInvalidResp},
      {"GenImageGenerateFailedResp", [] { return GenImageGenerateFailedResp("e"); }},
      {"GenImageGenerateFailedUserResp", GenImageGenerateFailedUserResp},
      {"GenImageNoImagesResp", GenImageNoImagesResp},
      {"GenImageNoImagesUserResp", GenImageNoImagesUserResp},
      {"GenImageQuotaExceededResp", [] { return GenImageQuotaExceededResp(20); }},
      {"GenImageQuotaExceededUserResp", GenImageQuotaExceededUserResp},
      {"GenImageSuccessResp", [images] { return GenImageSuccessResp(images); }},
      // web, search, url_fetch
      {"WebToolDescWithCapabilities", [] { return WebToolDescWithCapabilities(true, true, true); }},
      {"WebToolDescWithCapabilities(none)", [] { return WebToolDescWithCapabilities(false, false, false); }},
      {"WebActionArgDesc", WebActionArgDesc},
      {"WebBriefArgDesc", WebBriefArgDesc},
      {"WebOpenArgDesc", WebOpenArgDesc},
      {"WebInvalidActionResp", [] { return WebInvalidActionResp("crawl"); }},
      {"SearchTypeArgDesc", SearchTypeArgDesc},
      {"SearchQueriesArgDesc", SearchQueriesArgDesc},
      {"SearchTimeArgDesc", SearchTimeArgDesc},
      {"SearchAcademicArgsDesc", SearchAcademicArgsDesc},
      {"SearchMacroArgsDesc", SearchMacroArgsDesc},
      {"SearchToolDesc", SearchToolDesc},
      {"SearchNoQueriesResp", SearchNoQueriesResp},
      {"SearchNoResultsResp", SearchNoResultsResp},
      {"SearchSuccessResp", [refs] { return SearchSuccessResp(refs, 1, 5); }},
      {"SearchParseArgsFailedResp", [] { return SearchParseArgsFailedResp("e"); }},
      {"SearchSystemReminderResp", [] { return SearchSystemReminderResp(true, true); }},
      {"UrlFetchResultHeader", [] { return UrlFetchResultHeader(1); }},
      {"UrlFetchStatusFailed", UrlFetchStatusFailed},
      {"UrlFetchErrorPrefix", [] { return UrlFetchErrorPrefix("e"); }},
      {"UrlFetchNoURLsProvided", UrlFetchNoURLsProvided},
      {"UrlFetchSuggestionProvideURL", UrlFetchSuggestionProvideURL},
      {"UrlFetchIssueWithSuggestion", [] { return UrlFetchIssueWithSuggestion("i", "s"); }},
      // image_search
      {"ImageSearchToolDesc", ImageSearchToolDesc},
      {"ImageSearchBriefArgDesc", ImageSearchBriefArgDesc},
      {"ImageSearchQueriesArgDesc", ImageSearchQueriesArgDesc},
      {"ImageSearchImageCountArgDesc", ImageSearchImageCountArgDesc},
      {"ImageSearchImageSizeArgDesc", ImageSearchImageSizeArgDesc},
      {"ImageSearchImageRatioArgDesc", ImageSearchImageRatioArgDesc},
      {"ImageSearchNoQueriesResp", ImageSearchNoQueriesResp},
      {"ImageSearchNoResultsResp", ImageSearchNoResultsResp},
      {"ImageSearchSuccessResp", [imageRefs] { return ImageSearchSuccessResp(imageRefs); }},
      {"ImageSearchParseArgsFailedResp", [] { return ImageSearchParseArgsFailedResp("e"); }},
      // view_image
      {"ViewImageToolDesc", [] { return ViewImageToolDesc(5, true); }},
      {"ViewImageToolDesc(vision model)", [] { return ViewImageToolDesc(5, false); }},
      {"ViewImageQuestionArgDesc", [] { return ViewImageQuestionArgDesc(true); }},
      {"ViewImageQuestionArgDesc(vision model)", [] { return ViewImageQuestionArgDesc(false); }},
      {"ViewImagePathsArgDesc", [] { return ViewImagePathsArgDesc(5); }},
      {"ViewImageCropArgDesc", ViewImageCropArgDesc},
      {"ViewImageBriefArgDesc", ViewImageBriefArgDesc},
      {"ViewImageHistoryImagesReminder",
       [] { return ViewImageHistoryImagesReminder(18, 10, "[图片已清除]"); }},
      {"ViewImageSourceNote", [] { return ViewImageSourceNote({.Path = "/a.png", .Mime = "image/png"}); }},
      {"ViewImageVisionSystemPrompt", ViewImageVisionSystemPrompt},
      {"ViewImageQuestionRequiredResp", ViewImageQuestionRequiredResp},
      {"ViewImagePathRequiredResp", ViewImagePathRequiredResp},
      {"ViewImagePathRequiredUserResp", ViewImagePathRequiredUserResp},
      {"ViewImageContentEmptyResp", [] { return ViewImageContentEmptyResp("/a.png"); }},
      {"ViewImageRawUnsupportedResp", [] { return ViewImageRawUnsupportedResp("/a.png"); }},
      {"ViewImageParseArgsFailedResp", [] { return ViewImageParseArgsFailedResp("e"); }},
      {"ViewImageVisionFailedResp", [] { return ViewImageVisionFailedResp("e"); }},
      {"ViewImageVisionFailedUserResp", ViewImageVisionFailedUserResp},
      {"ViewImageTooManyImagesResp", [] { return ViewImageTooManyImagesResp(7, 5); }},
      {"ViewImageTooManyImagesUserResp", [] { return ViewImageTooManyImagesUserResp(7, 5); }},
      {"ViewImageAllLoadFailedResp", [] { return ViewImageAllLoadFailedResp("e"); }},
      {"ViewImageAllLoadFailedUserResp", ViewImageAllLoadFailedUserResp},
      {"ViewImageCancelledResp", [] { return ViewImageCancelledResp("r"); }},
      {"ViewImageCancelledUserResp", ViewImageCancelledUserResp},
      {"ViewImageCropInvalidResp", [] { return ViewImageCropInvalidResp("r"); }},
      {"ViewImageCropOutOfBoundsResp", [] { return ViewImageCropOutOfBoundsResp("r"); }},
      {"ViewImageDeliveryFailedResp", [] { return ViewImageDeliveryFailedResp("e"); }},
      {"ViewImageDeliveryFailedUserResp", ViewImageDeliveryFailedUserResp},
      // share_file
      {"ShareFileToolDesc", ShareFileToolDesc},
      {"ShareFileCloudDocToolDesc", ShareFileCloudDocToolDesc},
      {"ShareFilePathsArgDesc", ShareFilePathsArgDesc},
      {"ShareFileMessageArgDesc", ShareFileMessageArgDesc},
      {"ShareFileParseArgsFailedResp", [] { return ShareFileParseArgsFailedResp("e"); }},
      {"ShareFileMissingPathsResp", ShareFileMissingPathsResp},
      {"ShareFileSuccessResp", [] { return ShareFileSuccessResp(3); }},
      {"ShareFilePartialSuccessResp", [] { return ShareFilePartialSuccessResp(3, 2, 1); }},
      {"ShareFileAllFailedResp", [] { return ShareFileAllFailedResp(3); }},
      {"ShareFileCloudDocUnavailableResp", ShareFileCloudDocUnavailableResp},
      {"ShareFileCloudDocSuccessResp", [] { return ShareFileCloudDocSuccessResp(3); }},
      {"ShareFileCloudDocPartialResp", [] { return ShareFileCloudDocPartialResp(3, 2, 1); }},
      {"ShareFileCloudDocAllFailedResp", [] { return ShareFileCloudDocAllFailedResp(3); }},
      // render_widget
      {"RenderWidgetToolDesc", RenderWidgetToolDesc},
      {"RenderWidgetCodeArgDesc", RenderWidgetCodeArgDesc},
      {"RenderWidgetNameArgDesc", RenderWidgetNameArgDesc},
      {"RenderWidgetEmptyNameResp", RenderWidgetEmptyNameResp},
      {"RenderWidgetEmptyCodeResp", RenderWidgetEmptyCodeResp},
      {"RenderWidgetParseArgsFailedResp", [] { return RenderWidgetParseArgsFailedResp("e"); }},
      {"RenderWidgetSuccessResp", RenderWidgetSuccessResp},
      {"RenderWidgetFailedUserResp", RenderWidgetFailedUserResp},
      // memory
      {"WriteMemorySuccessResp", [] { return WriteMemorySuccessResp("profile", 1536); }},
      {"EditMemorySuccessResp", [] { return EditMemorySuccessResp("profile", 1536); }},
      {"WriteMemoryContentTooLargeResp", [] { return WriteMemoryContentTooLargeResp(20480); }},
      {"EditMemoryContentTooLargeResp", [] { return EditMemoryContentTooLargeResp(20480, "旧内容"); }},
      {"WikiMemoryToolDesc", [] { return WikiMemoryToolDesc(); }},
      {"WikiMemoryAddFailedResp", [] { return WikiMemoryAddFailedResp("e"); }},
      {"WikiMemoryReadFailedResp", [] { return WikiMemoryReadFailedResp("e"); }},
      {"WikiMemoryPatchFailedResp", [] { return WikiMemoryPatchFailedResp("e"); }},
      {"WikiMemoryRemoveFailedResp", [] { return WikiMemoryRemoveFailedResp("e"); }},
      {"WikiMemorySearchFailedResp", [] { return WikiMemorySearchFailedResp("e"); }},
      {"WikiMemoryContentTooLargeResp",
       [] { return WikiMemoryContentTooLargeResp("wiki/a", 9000, 4000, 8000); }},
      {"WikiMemoryInvalidPathPrefixResp", [] { return WikiMemoryInvalidPathPrefixResp("x/a", {"wiki/"}); }},
      {"ProjectInsightReadFailedResp", [] { return ProjectInsightReadFailedResp("e"); }},
      {"ProjectInsightUpdateFailedResp", [] { return ProjectInsightUpdateFailedResp("e"); }},
      {"ProjectInsightRetryExceededResp", [] { return ProjectInsightRetryExceededResp("update", 3, "e"); }},
      // skill
      {"ManageSkillsToolDescWithRisk", [] { return ManageSkillsToolDescWithRisk(true); }},
      {"ManageSkillsToolDescWithRisk(no review)", [] { return ManageSkillsToolDescWithRisk(false); }},
      {"ManageSkillsActionArgDescWithRisk", [] { return ManageSkillsActionArgDescWithRisk(false); }},
      {"ManageSkillsNamesArgDesc", ManageSkillsNamesArgDesc},
      {"ManageSkillsPathArgDesc", ManageSkillsPathArgDesc},
      {"ManageSkillsAckRiskArgDesc", ManageSkillsAckRiskArgDesc},
      {"ManageSkillsContentRiskResp", [] { return ManageSkillsContentRiskResp("可疑的网络请求"); }},
      // timer_task
      {"TimerTaskToolDesc", TimerTaskToolDesc},
      {"TimerTaskActionArgDesc", TimerTaskActionArgDesc},
      {"TimerTaskTaskIDArgDesc", TimerTaskTaskIDArgDesc},
      {"TimerTaskTitleArgDesc", TimerTaskTitleArgDesc},
      {"TimerTaskScheduleArgDesc", TimerTaskScheduleArgDesc},
      {"TimerTaskEnabledArgDesc", TimerTaskEnabledArgDesc},
      {"TimerTaskPromptArgDesc", TimerTaskPromptArgDesc},
      {"TimerTaskParseArgsFailedResp", [] { return TimerTaskParseArgsFailedResp("e"); }},
      {"TimerTaskMissingActionResp", TimerTaskMissingActionResp},
      {"TimerTaskInvalidActionResp", [] { return TimerTaskInvalidActionResp("pause"); }},
      {"TimerTaskMissingTitleResp", TimerTaskMissingTitleResp},
      {"TimerTaskMissingScheduleResp", TimerTaskMissingScheduleResp},
      {"TimerTaskMissingPromptResp", TimerTaskMissingPromptResp},
      {"TimerTaskMissingTaskIDResp", TimerTaskMissingTaskIDResp},
      {"TimerTaskUpdateNoFieldResp", TimerTaskUpdateNoFieldResp},
      {"TimerTaskAddSuccessResp", [] { return TimerTaskAddSuccessResp("日报", "t1", true, ""); }},
      {"TimerTaskAddFailedResp", [] { return TimerTaskAddFailedResp("e"); }},
      {"TimerTaskListFailedResp", [] { return TimerTaskListFailedResp("e"); }},
      {"TimerTaskUpdateSuccessResp", [] { return TimerTaskUpdateSuccessResp("t1", false, "h"); }},
      {"TimerTaskUpdateFailedResp", [] { return TimerTaskUpdateFailedResp("e"); }},
      {"TimerTaskDeleteSuccessResp", [] { return TimerTaskDeleteSuccessResp("t1"); }},
      {"TimerTaskDeleteFailedResp", [] { return TimerTaskDeleteFailedResp("e"); }},
  };
  for (auto& b : toolTextBlocks()) out.push_back(std::move(b));
  return out;
}

TEST(ToolTexts, EveryRendererRendersItsBlock) {
  for (const auto& r : everyToolText()) {
    std::string text = r.render();
    EXPECT_FALSE(text.empty()) << r.name;
    EXPECT_THAT(text, Not(HasSubstr("{{"))) << r.name;
    EXPECT_EQ(text, std::string(base::TrimSpace(text))) << r.name;
  }
}

TEST(ToolTexts, UserTextsCarryNoErrorDetails) {
  const std::string detail = "E-DETAIL-4711";
  struct twin {
    const char* name;
    std::string model;
    std::string user;
  };
  const twin twins[] = {
      {"file write", FileWriteFailedResp("/a", "write", detail), FileOperationFailedUserResp()},
      {"file edit", FileEditFailedResp("/a", detail), FileOperationFailedUserResp()},
      {"generate", GenImageGenerateFailedResp(detail), GenImageGenerateFailedUserResp()},
      {"vision", ViewImageVisionFailedResp(detail), ViewImageVisionFailedUserResp()},
      {"all load", ViewImageAllLoadFailedResp(detail), ViewImageAllLoadFailedUserResp()},
      {"cancelled", ViewImageCancelledResp(detail), ViewImageCancelledUserResp()},
      {"delivery", ViewImageDeliveryFailedResp(detail), ViewImageDeliveryFailedUserResp()},
      {"widget", RenderWidgetParseArgsFailedResp(detail), RenderWidgetFailedUserResp()},
  };
  for (const auto& t : twins) {
    EXPECT_THAT(t.model, HasSubstr(detail)) << t.name;
    EXPECT_FALSE(t.user.empty()) << t.name;
    EXPECT_THAT(t.user, Not(HasSubstr(detail))) << t.name;
  }
  EXPECT_THAT(GenImageQuotaExceededResp(37), HasSubstr("37"));
  EXPECT_THAT(GenImageQuotaExceededUserResp(), Not(HasSubstr("37")));
  // The user's form of "too many images" is the model's without its closing full stop.
  EXPECT_EQ(ViewImageTooManyImagesUserResp(7, 5) + "。", ViewImageTooManyImagesResp(7, 5));
}

}  // namespace
}  // namespace adk::extagent::prompt
