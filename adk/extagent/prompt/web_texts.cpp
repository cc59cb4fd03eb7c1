#include "adk/extagent/prompt/web_texts.h"

#include <map>
#include <mutex>
#include <utility>

#include "adk/extagent/prompt/template.h"

namespace adk::extagent::prompt {

namespace {

using webMap = Value::Map;

std::string renderWebFile(std::string_view file, std::string_view block, const Value& data) {
  return ShippedTemplate(file).RenderWithDefine(block, data);
}
std::string renderWeb(std::string_view block, const Value& data = {}) {
  return renderWebFile("tools/web.tmpl", block, data);
}
std::string renderSearch(std::string_view block, const Value& data = {}) {
  return renderWebFile("tools/search.tmpl", block, data);
}
std::string renderURLFetch(std::string_view block, const Value& data = {}) {
  return renderWebFile("tools/url_fetch.tmpl", block, data);
}
std::string renderImageSearch(std::string_view block, const Value& data = {}) {
  return renderWebFile("tools/imagesearch.tmpl", block, data);
}
std::string renderViewImage(std::string_view block, const Value& data = {}) {
  return renderWebFile("tools/view_image.tmpl", block, data);
}
std::string renderShareFile(std::string_view block, const Value& data = {}) {
  return renderWebFile("tools/share_file.tmpl", block, data);
}
std::string renderWidgetText(std::string_view block, const Value& data = {}) {
  return renderWebFile("tools/render_widget.tmpl", block, data);
}

webMap shareCounts(int64_t total, int64_t success, int64_t failed) {
  return {{"Total", total}, {"Success", success}, {"Failed", failed}};
}

}  // namespace

// ---- web

std::string WebToolDescWithCapabilities(bool hasAcademic, bool hasMacro, bool hasBrief) {
  return renderWeb("description",
                   webMap{{"hasAcademic", hasAcademic}, {"hasMacro", hasMacro}, {"hasBrief", hasBrief}});
}
std::string WebActionArgDesc() { return renderWeb("action_arg"); }
std::string WebBriefArgDesc() { return renderWeb("brief_arg"); }
std::string WebOpenArgDesc() { return renderWeb("open_arg"); }
std::string WebInvalidActionResp(std::string_view action) {
  return renderWeb("invalid_action", webMap{{"Action", action}});
}
std::string SearchTypeArgDesc() { return renderWeb("type_arg"); }
std::string SearchQueriesArgDesc() { return renderWeb("queries_arg"); }
std::string SearchTimeArgDesc() { return renderWeb("time_arg"); }
std::string SearchAcademicArgsDesc() { return renderWeb("academic_args_arg"); }
std::string SearchMacroArgsDesc() { return renderWeb("macro_args_arg"); }

// ---- search

std::string SearchToolDesc() { return renderSearch("description"); }
std::string SearchNoQueriesResp() { return renderSearch("no_queries"); }
std::string SearchNoResultsResp() { return renderSearch("no_results"); }
std::string SearchSuccessResp(const Value::List& refs, int64_t searchCount, int64_t searchMaxCount) {
  return renderSearch(
      "success", webMap{{"refs", refs}, {"searchCount", searchCount}, {"searchMaxCount", searchMaxCount}});
}
std::string SearchParseArgsFailedResp(std::string_view error) {
  return renderSearch("parse_args_failed", webMap{{"error", error}});
}
std::string SearchSystemReminderResp(bool realtime, bool pastDay) {
  return renderSearch("system_reminder", webMap{{"realtime", realtime}, {"past_day", pastDay}});
}

// ---- url_fetch

std::string UrlFetchResultHeader(int64_t index) {
  return renderURLFetch("result_header", webMap{{"Index", index}});
}
std::string UrlFetchStatusFailed() { return renderURLFetch("status_failed"); }
std::string UrlFetchErrorPrefix(std::string_view error) {
  return renderURLFetch("error_prefix", webMap{{"Error", error}});
}
std::string UrlFetchNoURLsProvided() { return renderURLFetch("no_urls_provided"); }
std::string UrlFetchSuggestionProvideURL() { return renderURLFetch("suggestion_provide_url"); }
std::string UrlFetchIssueWithSuggestion(std::string_view issue, std::string_view suggestion) {
  return renderURLFetch("issue_with_suggestion", webMap{{"Issue", issue}, {"Suggestion", suggestion}});
}

// ---- image_search

std::string ImageSearchToolDesc() { return renderImageSearch("description"); }
std::string ImageSearchBriefArgDesc() { return renderImageSearch("brief_arg"); }
std::string ImageSearchQueriesArgDesc() { return renderImageSearch("queries_arg"); }
std::string ImageSearchImageCountArgDesc() { return renderImageSearch("image_count_arg"); }
std::string ImageSearchImageSizeArgDesc() { return renderImageSearch("image_size_arg"); }
std::string ImageSearchImageRatioArgDesc() { return renderImageSearch("image_ratio_arg"); }
std::string ImageSearchNoQueriesResp() { return renderImageSearch("no_queries"); }
std::string ImageSearchNoResultsResp() { return renderImageSearch("no_results"); }
std::string ImageSearchSuccessResp(const Value::List& refs) {
  return renderImageSearch("success", webMap{{"refs", refs}});
}
std::string ImageSearchParseArgsFailedResp(std::string_view error) {
  return renderImageSearch("parse_args_failed", webMap{{"error", error}});
}

// ---- view_image

std::string ViewImageToolDesc(int64_t maxImages, bool supportMultimodal) {
  // Made for every agent, from its two settings alone: each pair is rendered once for the process.
  static std::mutex mu;
  static std::map<std::pair<int64_t, bool>, std::string> kept;
  const std::pair key{maxImages, supportMultimodal};
  {
    std::lock_guard g(mu);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  std::string text = renderViewImage("description",
                                     webMap{{"max_images", maxImages}, {"support_multimodal", supportMultimodal}});
  std::lock_guard g(mu);
  return kept.try_emplace(key, std::move(text)).first->second;
}
std::string ViewImageQuestionArgDesc(bool supportMultimodal) {
  return renderViewImage("question_arg", webMap{{"support_multimodal", supportMultimodal}});
}
std::string ViewImagePathsArgDesc(int64_t maxImages) {
  return renderViewImage("paths_arg", webMap{{"max_images", maxImages}});
}
std::string ViewImageCropArgDesc() { return renderViewImage("crop_arg"); }
std::string ViewImageBriefArgDesc() { return renderViewImage("brief_arg"); }
std::string ViewImageHistoryImagesReminder(int64_t historyCount, int64_t keepRecentImages,
                                           std::string_view placeholder) {
  return renderViewImage("history_images_reminder", webMap{{"history_count", historyCount},
                                                           {"keep_recent_images", keepRecentImages},
                                                           {"placeholder", placeholder}});
}
std::string ViewImageSourceNote(const ViewImageSourceInfo& info) {
  Value crop;
  if (info.Crop)
    crop = webMap{
        {"X", info.Crop->X}, {"Y", info.Crop->Y}, {"Width", info.Crop->Width}, {"Height", info.Crop->Height}};
  return renderViewImage("source_note", webMap{{"Path", info.Path},
                                               {"OriginalWidth", info.OriginalWidth},
                                               {"OriginalHeight", info.OriginalHeight},
                                               {"OriginalSize", info.OriginalSize},
                                               {"Crop", crop},
                                               {"Width", info.Width},
                                               {"Height", info.Height},
                                               {"Size", info.Size},
                                               {"Mime", info.Mime},
                                               {"FirstFrame", info.FirstFrame},
                                               {"OrientationFixed", info.OrientationFixed}});
}
std::string ViewImageVisionSystemPrompt() { return renderViewImage("vision_system_prompt"); }
std::string ViewImageQuestionRequiredResp() { return renderViewImage("question_required"); }
std::string ViewImagePathRequiredResp() { return renderViewImage("path_required"); }
std::string ViewImagePathRequiredUserResp() { return renderViewImage("path_required_user"); }
std::string ViewImageContentEmptyResp(std::string_view path) {
  return renderViewImage("image_content_empty", webMap{{"path", path}});
}
std::string ViewImageRawUnsupportedResp(std::string_view path) {
  return renderViewImage("raw_unsupported", webMap{{"path", path}});
}
std::string ViewImageParseArgsFailedResp(std::string_view error) {
  return renderViewImage("parse_args_failed", webMap{{"error", error}});
}
std::string ViewImageVisionFailedResp(std::string_view error) {
  return renderViewImage("vision_failed", webMap{{"error", error}});
}
std::string ViewImageVisionFailedUserResp() { return renderViewImage("vision_failed_user"); }
std::string ViewImageTooManyImagesResp(int64_t count, int64_t max) {
  return renderViewImage("too_many_images", webMap{{"count", count}, {"max", max}});
}
std::string ViewImageTooManyImagesUserResp(int64_t count, int64_t max) {
  return renderViewImage("too_many_images_user", webMap{{"count", count}, {"max", max}});
}
std::string ViewImageAllLoadFailedResp(std::string_view errors) {
  return renderViewImage("all_load_failed", webMap{{"errors", errors}});
}
std::string ViewImageAllLoadFailedUserResp() { return renderViewImage("all_load_failed_user"); }
std::string ViewImageCancelledResp(std::string_view reason) {
  return renderViewImage("cancelled", webMap{{"reason", reason}});
}
std::string ViewImageCancelledUserResp() { return renderViewImage("cancelled_user"); }
std::string ViewImageCropInvalidResp(std::string_view reason) {
  return renderViewImage("crop_invalid", webMap{{"reason", reason}});
}
std::string ViewImageCropOutOfBoundsResp(std::string_view reason) {
  return renderViewImage("crop_out_of_bounds", webMap{{"reason", reason}});
}
std::string ViewImageDeliveryFailedResp(std::string_view error) {
  return renderViewImage("delivery_failed", webMap{{"error", error}});
}
std::string ViewImageDeliveryFailedUserResp() { return renderViewImage("delivery_failed_user"); }

// ---- share_file

std::string ShareFileToolDesc() { return renderShareFile("description"); }
std::string ShareFileCloudDocToolDesc() { return renderShareFile("cloud_doc_description"); }
std::string ShareFilePathsArgDesc() { return renderShareFile("paths_arg"); }
std::string ShareFileMessageArgDesc() { return renderShareFile("message_arg"); }
std::string ShareFileParseArgsFailedResp(std::string_view error) {
  return renderShareFile("parse_args_failed", webMap{{"Error", error}});
}
std::string ShareFileMissingPathsResp() { return renderShareFile("missing_paths"); }
std::string ShareFileSuccessResp(int64_t total) {
  return renderShareFile("success", webMap{{"Total", total}});
}
std::string ShareFilePartialSuccessResp(int64_t total, int64_t success, int64_t failed) {
  return renderShareFile("partial_success", shareCounts(total, success, failed));
}
std::string ShareFileAllFailedResp(int64_t total) {
  return renderShareFile("all_failed", webMap{{"Total", total}});
}
std::string ShareFileCloudDocUnavailableResp() { return renderShareFile("cloud_doc_unavailable"); }
std::string ShareFileCloudDocSuccessResp(int64_t total) {
  return renderShareFile("cloud_doc_success", webMap{{"Total", total}});
}
std::string ShareFileCloudDocPartialResp(int64_t total, int64_t success, int64_t failed) {
  return renderShareFile("cloud_doc_partial", shareCounts(total, success, failed));
}
std::string ShareFileCloudDocAllFailedResp(int64_t total) {
  return renderShareFile("cloud_doc_all_failed", webMap{{"Total", total}});
}

// ---- render_widget

std::string RenderWidgetToolDesc() { return renderWidgetText("description"); }
std::string RenderWidgetCodeArgDesc() { return renderWidgetText("code_arg"); }
std::string RenderWidgetNameArgDesc() { return renderWidgetText("name_arg"); }
std::string RenderWidgetEmptyNameResp() { return renderWidgetText("empty_name"); }
std::string RenderWidgetEmptyCodeResp() { return renderWidgetText("empty_code"); }
std::string RenderWidgetParseArgsFailedResp(std::string_view error) {
  return renderWidgetText("parse_args_failed", webMap{{"Error", error}});
}
std::string RenderWidgetSuccessResp() { return renderWidgetText("success"); }
std::string RenderWidgetFailedUserResp() { return renderWidgetText("operation_failed_user"); }

// ---- members

std::string groupChatTmpl(std::string_view block, const Value& data) {
  return renderWebFile("tools/group_chat.tmpl", block, data);
}

}  // namespace adk::extagent::prompt
