// The host's file and code operations as the tools see them, in their least form: the records the
// host answers with and the small interfaces that routines of this package take. The adapter that
// serves them over host operations (and its JSON forms) fills this in; until then tests provide
// their own implementations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::common {

// BaseResult starts every result record: Err is the host's failure text, empty on success.
struct BaseResult {
  std::string Err;
  const std::string& Error() const { return Err; }
};

// SandboxBashResult is the host's answer to a shell command.
struct SandboxBashResult : BaseResult {
  int64_t ExitCode = 0;
  std::string Output;
  std::string Cwd;
  int64_t PersistedFileLines = 0;
  std::string PersistedFilePath;
  int64_t PersistedFileSize = 0;
  int64_t BackgroundPID = 0;
  bool SleepLimitExceeded = false;
};

struct ReadFileParams {
  std::string Path;
  std::optional<int64_t> StartLine;
  std::optional<int64_t> LineLimit;
  bool Raw = false;
};

struct ReadFileResult : BaseResult {
  std::string Path;
  std::string Content;
  int64_t Size = 0;
  bool IsTruncated = false;
  int64_t TotalChars = 0;
  int64_t TotalLines = 0;
  bool Raw = false;
};

struct WriteFileParams {
  std::string Path;
  std::string Content;
  std::string Mode;
};

struct WriteFileResult : BaseResult {
  std::string Path;
  int64_t TotalChars = 0;
  int64_t TotalLines = 0;
};

struct EditOperation {
  std::string Find;
  std::string Replace;
  bool All = false;
};

struct EditDetail {
  int64_t Index = 0;
  std::string Status;
  int64_t Count = 0;
  std::string Summary;
};

struct EditFileResult : BaseResult {
  std::string Path;
  int64_t ChangesMade = 0;
  int64_t LineDelta = 0;
  int64_t CharDelta = 0;
  int64_t LineCount = 0;
  int64_t CharCount = 0;
  std::vector<EditDetail> EditDetails;
};

struct ListDirParams {
  std::string Path;
  std::string Pattern;
  std::string SortBy;
  std::string SortOrder;
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  base::Time ModTime;
  bool IsDirectory = false;
};

struct ListDirResult : BaseResult {
  std::vector<FileInfo> Files;
};

struct DownloadFileParams {
  std::string URL;
  std::string Path;
};

struct DownloadFileResult : BaseResult {
  std::string Path;
  int64_t Size = 0;
};

// ComponentData is a component a Python run asked to show; Payload is raw JSON.
struct ComponentData {
  std::string Type;
  std::string Payload;
};

struct JupyterResult : BaseResult {
  std::string Output;
  std::string SessionState;
  std::string OutputFile;
  int64_t OutputCharCount = 0;
  int64_t OutputLineCount = 0;
  std::vector<std::string> Images;
  std::vector<ComponentData> Components;
};

// PptxTemplateFS is what fetching presentation templates writes through. A failure of the
// operation protocol is the error; a failure of the work is the record's Err.
class PptxTemplateFS {
 public:
  virtual ~PptxTemplateFS() = default;
  virtual base::Result<DownloadFileResult> DownloadFile(const base::Context& ctx,
                                                        const DownloadFileParams& p) = 0;
  virtual base::Result<WriteFileResult> WriteFile(const base::Context& ctx, const WriteFileParams& p) = 0;
};

// VirtualOSFileSystem is the file subset of the host's operations; image loading reads through it.
class VirtualOSFileSystem {
 public:
  virtual ~VirtualOSFileSystem() = default;
  virtual base::Result<DownloadFileResult> DownloadFile(const base::Context& ctx,
                                                        const DownloadFileParams& p) = 0;
  virtual base::Result<EditFileResult> EditFile(const base::Context& ctx, const std::string& path,
                                                const std::vector<EditOperation>& ops) = 0;
  virtual base::Result<ListDirResult> ListDir(const base::Context& ctx, const ListDirParams& p) = 0;
  virtual base::Result<ReadFileResult> ReadFile(const base::Context& ctx, const ReadFileParams& p) = 0;
  virtual base::Result<WriteFileResult> WriteFile(const base::Context& ctx, const WriteFileParams& p) = 0;
};

// PptxTemplateExtractor is offered by a template file system that can also run Python (full
// access); fetching a template with extraction looks for it.
class PptxTemplateExtractor {
 public:
  virtual ~PptxTemplateExtractor() = default;
  virtual base::Result<JupyterResult> ExecPython(const base::Context& ctx, const std::string& code,
                                                 const std::string& brief) = 0;
};

}  // namespace adk::extagent::common
