#include "adk/extagent/prompt/file_texts.h"

#include "adk/extagent/hostops/files.h"

#include "adk/extagent/prompt/template.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace adk::extagent::prompt {

namespace {

using fileMap = Value::Map;

constexpr std::string_view kFileFile = "tools/file.tmpl";
constexpr std::string_view kConnectorExecFile = "tools/connector_exec.tmpl";
constexpr std::string_view kConnectorManageFile = "tools/connector_manage.tmpl";
constexpr std::string_view kGenImageFile = "tools/generate_image.tmpl";

// A listed text is cut to this many characters.
constexpr size_t kNotFoundTextChars = 50;

std::string renderFileText(std::string_view block, const Value& data = {}) {
  return ShippedTemplate(kFileFile).RenderWithDefine(block, data);
}
std::string renderConnectorExec(std::string_view block, const Value& data = {}) {
  return ShippedTemplate(kConnectorExecFile).RenderWithDefine(block, data);
}
std::string renderConnectorManage(std::string_view block, const Value& data = {}) {
  return ShippedTemplate(kConnectorManageFile).RenderWithDefine(block, data);
}
std::string renderGenImage(std::string_view block, const Value& data = {}) {
  return ShippedTemplate(kGenImageFile).RenderWithDefine(block, data);
}

// cutChars gives the first n characters of s and "..." when s has more.
std::string cutChars(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); i++) at += base::utf8::DecodeRune(s.substr(at)).size;
  if (at >= s.size()) return std::string(s);
  return std::string(s.substr(0, at)) + "...";
}

fileMap editCounts(std::string_view path, const common::EditFileResult& r) {
  return {{"path", path},
          {"changes_made", r.ChangesMade},
          {"line_delta", r.LineDelta},
          {"line_count", r.LineCount}};
}

}  // namespace

std::string formatNotFoundList(const std::vector<std::string>& texts) {
  std::vector<std::string> lines;
  lines.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); i++)
    lines.push_back("  [" + std::to_string(i + 1) + "] \"" + cutChars(texts[i], kNotFoundTextChars) + "\"");
  return base::Join(lines, "\n");
}

// ---- file

std::string FileToolDesc() { return renderFileText("description"); }
std::string FileBriefArgDesc() { return renderFileText("brief_arg"); }
std::string FileActionArgDesc() { return renderFileText("action_arg"); }
std::string FilePathArgDesc() { return renderFileText("path_arg"); }
std::string FileContentArgDesc() { return renderFileText("content_arg"); }
std::string FileEditsArgDesc() { return renderFileText("edits_arg"); }
std::string FileEditFindArgDesc() { return renderFileText("edit_find_arg"); }
std::string FileEditReplaceArgDesc() { return renderFileText("edit_replace_arg"); }
std::string FileEditAllArgDesc() { return renderFileText("edit_all_arg"); }
std::string FileStartLineArgDesc() { return renderFileText("start_line_arg"); }
std::string FileEndLineArgDesc() { return renderFileText("end_line_arg"); }

std::string FileParseArgsFailedResp(std::string_view error) {
  return renderFileText("parse_args_failed", fileMap{{"error", error}});
}
std::string FileMissingActionResp() { return renderFileText("missing_action"); }
std::string FileUnknownActionResp(std::string_view action) {
  return renderFileText("unknown_action", fileMap{{"action", action}});
}
std::string FilePathRequiredResp() { return renderFileText("path_required"); }
std::string FileWriteLengthLimitMissingPathResp(std::string_view action) {
  return renderFileText("write_length_limit_missing_path", fileMap{{"action", action}});
}
std::string FileContentRequiredResp(std::string_view action) {
  return renderFileText("content_required", fileMap{{"action", action}});
}
std::string FileEditsRequiredResp() { return renderFileText("edits_required"); }
std::string FileEditItemFindRequiredResp(int64_t index) {
  return renderFileText("edit_item_find_required", fileMap{{"index", index}});
}
std::string FileInvalidLineRangeResp(int64_t startLine, int64_t endLine) {
  return renderFileText("invalid_line_range", fileMap{{"start_line", startLine}, {"end_line", endLine}});
}
std::string FileUnsupportedExtResp(std::string_view ext, const std::vector<std::string>& hints) {
  return renderFileText("unsupported_extension",
                        fileMap{{"ext", ext},
                                {"skill", hints.size() > 0 ? hints[0] : std::string()},
                                {"tool", hints.size() > 1 ? hints[1] : std::string()}});
}

std::string FileReadSuccessResp(std::string_view path, std::string_view content, int64_t contentLength,
                                int64_t totalLines) {
  return renderFileText("read_success", fileMap{{"path", path},
                                                {"content", content},
                                                {"content_length", contentLength},
                                                {"total_lines", totalLines}});
}
std::string FileReadSuccessTruncatedResp(const FileReadTruncatedParams& p) {
  return renderFileText("read_success_truncated", fileMap{{"path", p.Path},
                                                          {"content", p.Content},
                                                          {"read_chars", p.ReadChars},
                                                          {"total_chars", p.TotalChars},
                                                          {"start_line", p.StartLine},
                                                          {"end_line", p.EndLine},
                                                          {"total_lines", p.TotalLines},
                                                          {"next_start_line", p.NextStartLine}});
}
std::string FileReadFailedResp(std::string_view path, std::string_view error) {
  return renderFileText("read_failed", fileMap{{"path", path}, {"error", error}});
}

std::string FileWriteSuccessResp(std::string_view path, std::string_view action, int64_t totalChars) {
  return renderFileText("write_success",
                        fileMap{{"path", path}, {"action", action}, {"total_chars", totalChars}});
}
std::string FileWriteIncompleteResp(std::string_view path, std::string_view action, int64_t totalChars,
                                    int64_t lineCount) {
  // The suggested read covers the last 20 lines.
  int64_t startLine = lineCount > 20 ? lineCount - 19 : 1;
  return renderFileText(
      "write_incomplete",
      fileMap{{"path", path}, {"action", action}, {"total_chars", totalChars}, {"start_line", startLine}});
}
std::string FileWriteFailedResp(std::string_view path, std::string_view action, std::string_view error) {
  return renderFileText("write_failed", fileMap{{"path", path}, {"action", action}, {"error", error}});
}

std::string ExecutionFileEditSuccessResp(std::string_view path, const common::EditFileResult& result) {
  return renderFileText("edit_success", editCounts(path, result));
}
std::string ExecutionFileEditPartialResp(std::string_view path, const std::vector<std::string>& notFound,
                                         const common::EditFileResult& result) {
  fileMap data = editCounts(path, result);
  data["not_found_count"] = int64_t(notFound.size());
  data["not_found_list"] = formatNotFoundList(notFound);
  return renderFileText("edit_partial", std::move(data));
}
std::string FileEditFailedResp(std::string_view path, std::string_view error) {
  return renderFileText("edit_failed", fileMap{{"path", path}, {"error", error}});
}
std::string FileEditNotFoundResp(std::string_view path, const std::vector<std::string>& notFound) {
  return renderFileText("edit_not_found", fileMap{{"path", path},
                                                  {"not_found_count", int64_t(notFound.size())},
                                                  {"not_found_list", formatNotFoundList(notFound)}});
}
std::string FileOperationFailedUserResp() { return renderFileText("operation_failed_user"); }

// ---- connector_exec

std::string ConnectorExecToolDesc() { return renderConnectorExec("description"); }
std::string ConnectorExecBriefArgDesc() { return renderConnectorExec("brief_arg"); }
std::string ConnectorExecActionArgDesc() { return renderConnectorExec("action_arg"); }
std::string ConnectorExecIDArgDesc() { return renderConnectorExec("id_arg"); }
std::string ConnectorExecToolArgDesc() { return renderConnectorExec("tool_arg"); }
std::string ConnectorExecArgumentsArgDesc() { return renderConnectorExec("arguments_arg"); }
std::string ConnectorExecParseArgsFailedResp(std::string_view error) {
  return renderConnectorExec("parse_args_failed", fileMap{{"error", error}});
}
std::string ConnectorExecMissingActionResp() { return renderConnectorExec("missing_action"); }
std::string ConnectorExecMissingIDResp() { return renderConnectorExec("missing_id"); }
std::string ConnectorExecInvalidActionResp(std::string_view action) {
  return renderConnectorExec("invalid_action", fileMap{{"action", action}});
}
std::string ConnectorExecCallMissingToolResp() { return renderConnectorExec("call_missing_tool"); }
std::string ConnectorExecOperationFailedResp(std::string_view error) {
  return renderConnectorExec("operation_failed", fileMap{{"error", error}});
}

// ---- connector_manage

std::string ConnectorManageToolDesc() { return renderConnectorManage("description"); }
std::string ConnectorManageBriefArgDesc() { return renderConnectorManage("brief_arg"); }
std::string ConnectorManageActionArgDesc() { return renderConnectorManage("action_arg"); }
std::string ConnectorManageIDArgDesc() { return renderConnectorManage("id_arg"); }
std::string ConnectorManageNameArgDesc() { return renderConnectorManage("name_arg"); }
std::string ConnectorManageDescriptionArgDesc() { return renderConnectorManage("description_arg"); }
std::string ConnectorManageModeArgDesc() { return renderConnectorManage("mode_arg"); }
std::string ConnectorManageCommandArgDesc() { return renderConnectorManage("command_arg"); }
std::string ConnectorManageEndpointArgDesc() { return renderConnectorManage("endpoint_arg"); }
std::string ConnectorManageHeadersArgDesc() { return renderConnectorManage("headers_arg"); }
std::string ConnectorManageParseArgsFailedResp(std::string_view error) {
  return renderConnectorManage("parse_args_failed", fileMap{{"error", error}});
}
std::string ConnectorManageMissingActionResp() { return renderConnectorManage("missing_action"); }
std::string ConnectorManageInvalidActionResp(std::string_view action) {
  return renderConnectorManage("invalid_action", fileMap{{"action", action}});
}
std::string ConnectorManageAddMissingModeResp() { return renderConnectorManage("add_missing_mode"); }
std::string ConnectorManageAddMissingNameResp() { return renderConnectorManage("add_missing_name"); }
std::string ConnectorManageStdioMissingCommandResp() {
  return renderConnectorManage("stdio_missing_command");
}
std::string ConnectorManageHTTPMissingEndpointResp() {
  return renderConnectorManage("http_missing_endpoint");
}
std::string ConnectorManageUnsupportedModeResp(std::string_view mode) {
  return renderConnectorManage("unsupported_mode", fileMap{{"mode", mode}});
}
std::string ConnectorManageActionMissingIDResp(std::string_view action) {
  return renderConnectorManage("action_missing_id", fileMap{{"action", action}});
}
std::string ConnectorManageOperationFailedResp(std::string_view error) {
  return renderConnectorManage("operation_failed", fileMap{{"error", error}});
}

// ---- generate_image

std::string GenImageToolDesc() { return renderGenImage("description"); }
std::string GenImagePromptArgDesc() { return renderGenImage("prompt_arg"); }
std::string GenImageBriefArgDesc() { return renderGenImage("brief_arg"); }
std::string GenImageAspectRatioArgDesc() { return renderGenImage("aspect_ratio_arg"); }
std::string GenImageInputImagesArgDesc(int64_t maxInputImages) {
  return renderGenImage("input_images_arg", fileMap{{"max_input_images", maxInputImages}});
}
std::string GenImageInputTypeArgDesc() { return renderGenImage("input_type_arg"); }
std::string GenImageInputURLArgDesc() { return renderGenImage("input_url_arg"); }
std::string GenImageInputPathArgDesc() { return renderGenImage("input_path_arg"); }
std::string GenImageInputWeightArgDesc() { return renderGenImage("input_weight_arg"); }
std::string GenImageQuotaLimitDesc(int64_t limit) {
  return renderGenImage("quota_limit_desc", fileMap{{"limit", limit}});
}
std::string GenImageParseArgsFailedResp(std::string_view error) {
  return renderGenImage("parse_args_failed", fileMap{{"error", error}});
}
std::string GenImageNoPromptResp() { return renderGenImage("no_prompt"); }
std::string GenImageUnsupportedRatioResp(std::string_view ratio) {
  return renderGenImage("unsupported_ratio", fileMap{{"ratio", ratio}});
}
std::string GenImageInputImagesExceedLimitResp(int64_t count, int64_t max) {
  return renderGenImage("input_images_exceed_limit", fileMap{{"count", count}, {"max", max}});
}
std::string GenImageInputImagesInvalidResp() { return renderGenImage("input_images_invalid"); }
std::string GenImageGenerateFailedResp(std::string_view error) {
  return renderGenImage("generate_failed", fileMap{{"error", error}});
}
std::string GenImageGenerateFailedUserResp() { return renderGenImage("generate_failed_user"); }
std::string GenImageNoImagesResp() { return renderGenImage("no_images"); }
std::string GenImageNoImagesUserResp() { return renderGenImage("no_images_user"); }
std::string GenImageQuotaExceededResp(int64_t limit) {
  return renderGenImage("quota_exceeded", fileMap{{"limit", limit}});
}
std::string GenImageQuotaExceededUserResp() { return renderGenImage("quota_exceeded_user"); }
std::string GenImageSuccessResp(const Value::List& images) {
  return renderGenImage("success", fileMap{{"images", images}});
}

}  // namespace adk::extagent::prompt
