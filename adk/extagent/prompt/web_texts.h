// Texts of the web tools `web` (tools/web.tmpl) with its older forms `search` (tools/search.tmpl)
// and `url_fetch` (tools/url_fetch.tmpl), `image_search` (tools/imagesearch.tmpl) and
// `view_image` (tools/view_image.tmpl), and of the conversation tools `share_file`
// (tools/share_file.tmpl), `render_widget` (tools/render_widget.tmpl) and `members`
// (tools/group_chat.tmpl). Each renderer parses its file and renders one block; a failure gives "".
// A renderer ending in UserResp gives the short text shown to the user, without the error details
// of its model-facing twin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adk/extagent/prompt/value.h"

namespace adk::extagent::prompt {

// ---- web

// WebToolDescWithCapabilities: the academic and macro search categories and sections come with
// their flags; without hasBrief the model is told not to pass `brief`.
std::string WebToolDescWithCapabilities(bool hasAcademic, bool hasMacro, bool hasBrief);
std::string WebActionArgDesc();
std::string WebBriefArgDesc();
std::string WebOpenArgDesc();
std::string WebInvalidActionResp(std::string_view action);
std::string SearchTypeArgDesc();
std::string SearchQueriesArgDesc();
std::string SearchTimeArgDesc();
std::string SearchAcademicArgsDesc();
std::string SearchMacroArgsDesc();

// ---- search

std::string SearchToolDesc();
std::string SearchNoQueriesResp();
std::string SearchNoResultsResp();
// SearchSuccessResp lists refs (maps with "Title", "SiteName", "SourceType", "Url", "TimeDesc",
// "Summary") in a <search_results> element; a <search_meta> element follows only when both counts
// are non-zero.
std::string SearchSuccessResp(const Value::List& refs, int64_t searchCount, int64_t searchMaxCount);
std::string SearchParseArgsFailedResp(std::string_view error);
// SearchSystemReminderResp is a <system_reminder> element; with neither flag it holds one empty line.
std::string SearchSystemReminderResp(bool realtime, bool pastDay);

// ---- url_fetch: pieces of the result text the tool assembles

std::string UrlFetchResultHeader(int64_t index);  // "--- Result 3 ---"
std::string UrlFetchStatusFailed();               // "Status: Failed"
std::string UrlFetchErrorPrefix(std::string_view error);
std::string UrlFetchNoURLsProvided();
std::string UrlFetchSuggestionProvideURL();
std::string UrlFetchIssueWithSuggestion(std::string_view issue, std::string_view suggestion);

// ---- image_search

std::string ImageSearchToolDesc();
std::string ImageSearchBriefArgDesc();
std::string ImageSearchQueriesArgDesc();
std::string ImageSearchImageCountArgDesc();
std::string ImageSearchImageSizeArgDesc();
std::string ImageSearchImageRatioArgDesc();
std::string ImageSearchNoQueriesResp();
std::string ImageSearchNoResultsResp();
// ImageSearchSuccessResp lists refs (maps with "Title", "Path", "Width", "Height", "BlurDes",
// "Watermark"); a width or height that is empty or zero, and a watermark other than "0" or "1",
// leave their line out.
std::string ImageSearchSuccessResp(const Value::List& refs);
std::string ImageSearchParseArgsFailedResp(std::string_view error);

// ---- view_image

// ViewImageCrop is a region of the source image: its top-left corner and its size.
struct ViewImageCrop {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

// ViewImageSourceInfo describes one delivered image: the source, an optional crop and what was
// delivered.
struct ViewImageSourceInfo {
  std::string Path;
  int64_t OriginalWidth = 0;
  int64_t OriginalHeight = 0;
  int64_t OriginalSize = 0;  // bytes
  std::optional<ViewImageCrop> Crop;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Size = 0;  // bytes
  std::string Mime;
  bool FirstFrame = false;        // only the first frame of an animated image
  bool OrientationFixed = false;  // the sizes are after orientation correction
};

std::string ViewImageToolDesc(int64_t maxImages, bool supportMultimodal);
std::string ViewImageQuestionArgDesc(bool supportMultimodal);
std::string ViewImagePathsArgDesc(int64_t maxImages);
std::string ViewImageCropArgDesc();
std::string ViewImageBriefArgDesc();
std::string ViewImageHistoryImagesReminder(int64_t historyCount, int64_t keepRecentImages,
                                           std::string_view placeholder);
// ViewImageSourceNote: the source, original and delivered sizes of an image, and whether it was
// scaled (the delivered size differs from the crop's, or the original's without a crop).
std::string ViewImageSourceNote(const ViewImageSourceInfo& info);
std::string ViewImageVisionSystemPrompt();
std::string ViewImageQuestionRequiredResp();
std::string ViewImagePathRequiredResp();
std::string ViewImagePathRequiredUserResp();
std::string ViewImageContentEmptyResp(std::string_view path);
std::string ViewImageRawUnsupportedResp(std::string_view path);
std::string ViewImageParseArgsFailedResp(std::string_view error);
std::string ViewImageVisionFailedResp(std::string_view error);
std::string ViewImageVisionFailedUserResp();
std::string ViewImageTooManyImagesResp(int64_t count, int64_t max);
std::string ViewImageTooManyImagesUserResp(int64_t count, int64_t max);
std::string ViewImageAllLoadFailedResp(std::string_view errors);
std::string ViewImageAllLoadFailedUserResp();
std::string ViewImageCancelledResp(std::string_view reason);
std::string ViewImageCancelledUserResp();
std::string ViewImageCropInvalidResp(std::string_view reason);
std::string ViewImageCropOutOfBoundsResp(std::string_view reason);
std::string ViewImageDeliveryFailedResp(std::string_view error);
std::string ViewImageDeliveryFailedUserResp();

// ---- share_file: the first description is for IM channels, the second for cloud documents

std::string ShareFileToolDesc();
std::string ShareFileCloudDocToolDesc();
std::string ShareFilePathsArgDesc();
std::string ShareFileMessageArgDesc();
std::string ShareFileParseArgsFailedResp(std::string_view error);
std::string ShareFileMissingPathsResp();
std::string ShareFileSuccessResp(int64_t total);
std::string ShareFilePartialSuccessResp(int64_t total, int64_t success, int64_t failed);
std::string ShareFileAllFailedResp(int64_t total);
std::string ShareFileCloudDocUnavailableResp();
std::string ShareFileCloudDocSuccessResp(int64_t total);
std::string ShareFileCloudDocPartialResp(int64_t total, int64_t success, int64_t failed);
std::string ShareFileCloudDocAllFailedResp(int64_t total);

// ---- render_widget

std::string RenderWidgetToolDesc();
std::string RenderWidgetCodeArgDesc();
std::string RenderWidgetNameArgDesc();
std::string RenderWidgetEmptyNameResp();
std::string RenderWidgetEmptyCodeResp();
std::string RenderWidgetParseArgsFailedResp(std::string_view error);
std::string RenderWidgetSuccessResp();
std::string RenderWidgetFailedUserResp();

// ---- members

// groupChatTmpl renders any block of tools/group_chat.tmpl with the caller's data; the tool uses
// "members_description" and "members_action_arg".
std::string groupChatTmpl(std::string_view block, const Value& data = {});

}  // namespace adk::extagent::prompt
