// The files family of host operations (family.h says what a family is): a file read (or a line
// window of it), written, edited, a folder listed, a URL downloaded to a file, a path looked at;
// their records, and the family's executor. A tool that runs file operations includes this header
// and no other family's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/operation_records.h"
#include "base/clock.h"

namespace adk::extagent::common {

// ---- the records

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

  static constexpr std::string_view kRecordName = "ReadFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("content", s.Content);
    v("size", s.Size);
    v("is_truncated", s.IsTruncated);
    v("total_chars", s.TotalChars);
    v("total_lines", s.TotalLines);
    v("raw", s.Raw);
  }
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

  static constexpr std::string_view kRecordName = "WriteFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("total_chars", s.TotalChars);
    v("total_lines", s.TotalLines);
  }
};

struct EditOperation {
  std::string Find;
  std::string Replace;
  bool All = false;
};

// EditFileParams are the edits of one file, applied in order.
struct EditFileParams {
  std::string Path;
  std::vector<EditOperation> Edits;
};

struct EditDetail {
  int64_t Index = 0;
  std::string Status;
  int64_t Count = 0;
  std::string Summary;

  static constexpr std::string_view kRecordName = "EditDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("status", s.Status);
    v("count", s.Count);
    v("summary", s.Summary);
  }
};

struct EditFileResult : BaseResult {
  std::string Path;
  int64_t ChangesMade = 0;
  int64_t LineDelta = 0;
  int64_t CharDelta = 0;
  int64_t LineCount = 0;
  int64_t CharCount = 0;
  std::vector<EditDetail> EditDetails;

  static constexpr std::string_view kRecordName = "EditFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("changes_made", s.ChangesMade);
    v("line_delta", s.LineDelta);
    v("char_delta", s.CharDelta);
    v("line_count", s.LineCount);
    v("char_count", s.CharCount);
    v("edit_details", s.EditDetails);
  }
};

struct ListDirParams {
  std::string Path;
  std::string Pattern;
  std::string SortBy;
  std::string SortOrder;

  static constexpr std::string_view kRecordName = "ListDirParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("pattern", s.Pattern, OmitEmpty);
    v("sort_by", s.SortBy, OmitEmpty);
    v("sort_order", s.SortOrder, OmitEmpty);
  }
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  base::Time ModTime;
  bool IsDirectory = false;

  static constexpr std::string_view kRecordName = "FileInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("size", s.Size);
    v("mod_time", s.ModTime);
    v("is_directory", s.IsDirectory);
  }
};

struct ListDirResult : BaseResult {
  std::vector<FileInfo> Files;

  static constexpr std::string_view kRecordName = "ListDirResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("files", s.Files);
  }
};

struct DownloadFileParams {
  std::string URL;
  std::string Path;
};

struct DownloadFileResult : BaseResult {
  std::string Path;
  int64_t Size = 0;

  static constexpr std::string_view kRecordName = "DownloadFileResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("size", s.Size);
  }
};

// StatParams name the workspace path to look at.
struct StatParams {
  std::string Path;
};

// StatResult is what a path is: whether it exists and, when it does, its size, kind and the time
// of its last change as the host writes it. HostPath, when the host gives it, is the host's own
// path of what the session's sandbox sees at Path (its own /tmp, a link through it); empty: Path
// itself, or a host that does not tell.
struct StatResult : BaseResult {
  std::string Path;
  bool Exists = false;
  int64_t Size = 0;
  bool IsDir = false;
  std::string ModTime;
  std::string HostPath;

  static constexpr std::string_view kRecordName = "StatResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("exists", s.Exists);
    v("size", s.Size);
    v("is_dir", s.IsDir);
    v("mod_time", s.ModTime);
    v("host_path", s.HostPath, base::record::OmitEmpty);
  }
};

// ShareCopyParams name the file to hand the user (share_file).
struct ShareCopyParams {
  std::string Path;

  static constexpr std::string_view kRecordName = "ShareCopyParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
  }
};

// ShareCopyResult is where the host put a copy of what Path leads to, as the session's sandbox
// opened it (judged as opened, its links followed as the sandbox follows them): in a folder of the
// session's own that no confined command may write, so that what the client is handed is what was
// judged, never a name a confined command could swap.
struct ShareCopyResult : BaseResult {
  std::string Path;
  std::string Copy;
  int64_t Size = 0;

  static constexpr std::string_view kRecordName = "ShareCopyResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("path", s.Path);
    v("copy", s.Copy);
    v("size", s.Size);
  }
};

// ---- the operations

struct ReadFileOp : HostOperation<ReadFileParams, ReadFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_read_file";
};
struct WriteFileOp : HostOperation<WriteFileParams, WriteFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_write_file";
};
struct EditFileOp : HostOperation<EditFileParams, EditFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_edit_file";
};
struct ListDirOp : HostOperation<ListDirParams, ListDirResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_list_dir";
};
struct DownloadFileOp : HostOperation<DownloadFileParams, DownloadFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_download_file";
};
struct StatOp : HostOperation<StatParams, StatResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_stat";
};
struct ShareCopyOp : HostOperation<ShareCopyParams, ShareCopyResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_share_copy";
};

// QUILLO_FILE_OPERATIONS(X) names every operation of the family, X(Op) for each: the family's list
// is made from it, and so is what a host declares of each (host_operations.h).
#define QUILLO_FILE_OPERATIONS(X) \
  X(ReadFileOp) X(WriteFileOp) X(EditFileOp) X(ListDirOp) X(DownloadFileOp) X(StatOp) X(ShareCopyOp)
using FileOperations = QUILLO_OPERATION_LIST(QUILLO_FILE_OPERATIONS);

class FileExecutor : public Executor<FileOperations> {};

}  // namespace adk::extagent::common
