// Texts of the workspace tools `file` (tools/file.tmpl), `connector_exec` and `connector_manage`
// (tools/connector_exec.tmpl, tools/connector_manage.tmpl) and `generate_image`
// (tools/generate_image.tmpl). Each renderer parses its file and renders one block; a failure
// gives "". A renderer ending in UserResp gives the short status text for the user's interface,
// never the error details of its model-facing twin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/prompt/value.h"

namespace adk::extagent::common {
struct EditFileResult;  // adk/extagent/hostops/files.h
}

namespace adk::extagent::prompt {

// formatNotFoundList numbers the texts an edit did not find, one line each: two spaces, "[N]", a
// space and the text in double quotes, cut to its first 50 characters and "..." when longer. The
// lines are joined by line feeds; an empty list gives "".
std::string formatNotFoundList(const std::vector<std::string>& texts);

// ---- file

std::string FileToolDesc();
std::string FileBriefArgDesc();
std::string FileActionArgDesc();
std::string FilePathArgDesc();
std::string FileContentArgDesc();
std::string FileEditsArgDesc();
std::string FileEditFindArgDesc();
std::string FileEditReplaceArgDesc();
std::string FileEditAllArgDesc();
std::string FileStartLineArgDesc();
std::string FileEndLineArgDesc();

std::string FileParseArgsFailedResp(std::string_view error);
std::string FileMissingActionResp();
std::string FileUnknownActionResp(std::string_view action);
std::string FilePathRequiredResp();
// FileWriteLengthLimitMissingPathResp: the model's output was cut and the call lacked its path;
// action "append" asks for appends only, any other action for a write and then appends.
std::string FileWriteLengthLimitMissingPathResp(std::string_view action);
std::string FileContentRequiredResp(std::string_view action);
std::string FileEditsRequiredResp();
std::string FileEditItemFindRequiredResp(int64_t index);
std::string FileInvalidLineRangeResp(int64_t startLine, int64_t endLine);
// FileUnsupportedExtResp takes the skill to read from hints[0] and the tool to use from hints[1]
// (missing ones count as empty); the skill wins, and with neither the text names the extension.
std::string FileUnsupportedExtResp(std::string_view ext, const std::vector<std::string>& hints);

// path is passed to the read texts but not printed.
std::string FileReadSuccessResp(std::string_view path, std::string_view content, int64_t contentLength,
                                int64_t totalLines);
struct FileReadTruncatedParams {
  std::string Path;
  std::string Content;
  int64_t ReadChars = 0;
  int64_t TotalChars = 0;
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  int64_t TotalLines = 0;
  // NextStartLine past TotalLines leaves out the instruction to continue reading.
  int64_t NextStartLine = 0;
};
std::string FileReadSuccessTruncatedResp(const FileReadTruncatedParams& p);
std::string FileReadFailedResp(std::string_view path, std::string_view error);

// The write texts use the append wording for action "append" and the write wording otherwise.
std::string FileWriteSuccessResp(std::string_view path, std::string_view action, int64_t totalChars);
// FileWriteIncompleteResp: the write was cut by the model's output limit; it suggests reading the
// last 20 lines (from line lineCount-19, or 1 for 20 lines or fewer) before appending the rest.
std::string FileWriteIncompleteResp(std::string_view path, std::string_view action, int64_t totalChars,
                                    int64_t lineCount);
std::string FileWriteFailedResp(std::string_view path, std::string_view action, std::string_view error);

std::string ExecutionFileEditSuccessResp(std::string_view path, const common::EditFileResult& result);
std::string ExecutionFileEditPartialResp(std::string_view path, const std::vector<std::string>& notFound,
                                         const common::EditFileResult& result);
std::string FileEditFailedResp(std::string_view path, std::string_view error);
std::string FileEditNotFoundResp(std::string_view path, const std::vector<std::string>& notFound);
std::string FileOperationFailedUserResp();

// ---- connector_exec

std::string ConnectorExecToolDesc();
std::string ConnectorExecBriefArgDesc();
std::string ConnectorExecActionArgDesc();
std::string ConnectorExecIDArgDesc();
std::string ConnectorExecToolArgDesc();
std::string ConnectorExecArgumentsArgDesc();
std::string ConnectorExecParseArgsFailedResp(std::string_view error);
std::string ConnectorExecMissingActionResp();
std::string ConnectorExecMissingIDResp();
std::string ConnectorExecInvalidActionResp(std::string_view action);
std::string ConnectorExecCallMissingToolResp();
std::string ConnectorExecOperationFailedResp(std::string_view error);

// ---- connector_manage

std::string ConnectorManageToolDesc();
std::string ConnectorManageBriefArgDesc();
std::string ConnectorManageActionArgDesc();
std::string ConnectorManageIDArgDesc();
std::string ConnectorManageNameArgDesc();
std::string ConnectorManageDescriptionArgDesc();
std::string ConnectorManageModeArgDesc();
std::string ConnectorManageCommandArgDesc();
std::string ConnectorManageEndpointArgDesc();
std::string ConnectorManageHeadersArgDesc();
std::string ConnectorManageParseArgsFailedResp(std::string_view error);
std::string ConnectorManageMissingActionResp();
std::string ConnectorManageInvalidActionResp(std::string_view action);
std::string ConnectorManageAddMissingModeResp();
std::string ConnectorManageAddMissingNameResp();
std::string ConnectorManageStdioMissingCommandResp();
std::string ConnectorManageHTTPMissingEndpointResp();
std::string ConnectorManageUnsupportedModeResp(std::string_view mode);
std::string ConnectorManageActionMissingIDResp(std::string_view action);
std::string ConnectorManageOperationFailedResp(std::string_view error);

// ---- generate_image

std::string GenImageToolDesc();
std::string GenImagePromptArgDesc();
std::string GenImageBriefArgDesc();
std::string GenImageAspectRatioArgDesc();
std::string GenImageInputImagesArgDesc(int64_t maxInputImages);
std::string GenImageInputTypeArgDesc();
std::string GenImageInputURLArgDesc();
std::string GenImageInputPathArgDesc();
std::string GenImageInputWeightArgDesc();
// GenImageQuotaLimitDesc is the <quota> section added to the description.
std::string GenImageQuotaLimitDesc(int64_t limit);
std::string GenImageParseArgsFailedResp(std::string_view error);
std::string GenImageNoPromptResp();
std::string GenImageUnsupportedRatioResp(std::string_view ratio);
std::string GenImageInputImagesExceedLimitResp(int64_t count, int64_t max);
std::string GenImageInputImagesInvalidResp();
std::string GenImageGenerateFailedResp(std::string_view error);
std::string GenImageGenerateFailedUserResp();
std::string GenImageNoImagesResp();
std::string GenImageNoImagesUserResp();
std::string GenImageQuotaExceededResp(int64_t limit);
std::string GenImageQuotaExceededUserResp();
// GenImageSuccessResp lists the images, each a map with "URL", "Width" and "Height".
std::string GenImageSuccessResp(const Value::List& images);

}  // namespace adk::extagent::prompt
