// FileOps: the host side of one session's file operations. Paths are resolved against the
// session's workspace folder (absolute paths and paths that climb out with ".." are used as
// given: which paths a tool may touch is decided before the call, by the tool and the sandbox).
// The detailed forms report every failure in the result's Err and are what the session's
// operator calls; the simple forms return error values.
//
//   exec::FileOps files("/home/u/work");
//   files.SetSkillRoots({skillsDir, userSkillsDir});
//   auto r = files.ReadFileDetailed(ctx, "notes.md", 10, 20);    // lines 10 to 29
//   auto w = files.WriteFileDetailed("out/a.txt", "hello\n", "write");
//
// A write ("write" mode) and an edit replace the file through a synced temporary file in the same
// folder that is renamed over it, keeping the file's permissions; through a symbolic link the
// file the link names is replaced, when the session's sandbox could write it itself
// (SetAccessMap). An interrupted replacement leaves the old file whole. With the session's confined
// helper (SetConfined), every operation the user did not approve to act on the host
// (accessmap::HostViewScope) opens, makes, renames and stats through it, in the sandbox's own view
// and with its rights: what the kernel refuses a confined command is refused here too, in the
// kernel's words ("Write not allowed: %s: read-only file system"), and the access map's verdict
// only narrows that. Appends go to the end of
// the file in place. Text reads stream the file, up to MaxTextReadBytes: a window of a large file
// costs about the window. Every operation opens its file (or a write its folder) first, with no
// link followed from then on, and judges what it opened: reads take regular files only ("Not a
// regular file: %s", so no /proc file, device or fifo), and refuse the files the host keeps from
// tools (SetProtectedFiles) and what the sandbox may not see ("Read not allowed: %s"); writes,
// appends and edits refuse those too, and the read-only parts of the writable roots ("Write not
// allowed: %s").
//
// Set-up happens before the record is shared; afterwards it is only read, so operations may run
// from several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "adk/sandbox/shell/output_text.h"
#include "adk/sandbox/telemetry/telemetry.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace rer_over::pkg::httpclient {
class HTTPClient;
}
namespace adk::sandbox::confined {
class Helper;
}

namespace adk::sandbox::exec {

// ReadFileResult is a read's outcome; Content is a line window of text, a data URI of an image
// or audio file, or base64 of the raw bytes (Raw).
struct ReadFileResult {
  std::string Err;
  std::string Path;
  std::string Content;
  bool IsTruncated = false;
  int64_t TotalChars = 0;
  int64_t TotalLines = 0;
  bool Raw = false;
};

struct WriteFileResult {
  std::string Err;
  std::string Path;
  int64_t TotalChars = 0;  // bytes of the whole file afterwards
  int64_t TotalLines = 0;  // newline-separated pieces of the whole file
};

// Edit replaces the first occurrence of Find (every one with All).
struct Edit {
  std::string Find;
  std::string Replace;
  bool All = false;
};

// EditDetail is the outcome of one edit: Status "replaced" or "not_found".
struct EditDetail {
  int64_t Index = 0;  // from 1
  std::string Status;
  int64_t Count = 0;
  std::string Summary;
};

struct EditFileResult {
  std::string Err;
  std::string Path;
  int64_t ChangesMade = 0;
  int64_t LineDelta = 0;
  int64_t CharDelta = 0;  // in bytes
  int64_t LineCount = 0;
  int64_t CharCount = 0;  // in bytes
  std::vector<EditDetail> EditDetails;
};

struct ListDirOptions {
  std::string Pattern;    // a glob when it holds * or ?, else a regular expression found anywhere
  std::string SortBy;     // "size", "time", else by name
  std::string SortOrder;  // "desc" reverses
};

struct DirEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  base::Time ModTime{};  // UTC
};

struct StatFileResult {
  std::string Err;
  bool Exists = false;
  std::string Path;
  int64_t Size = 0;
  bool IsDir = false;
  std::string ModTime;  // RFC 3339 in UTC, whole seconds: 2026-03-01T08:15:00Z
  // HostPath is the host's path of what the sandbox sees at Path, with no link on it when it was
  // looked at (empty: Path itself): where the session's own /tmp, or a link through it, makes the
  // two differ.
  std::string HostPath;
};

struct DownloadFileResult {
  std::string Err;
  std::string Path;
  int64_t Size = 0;
};

// ShareCopyResult is where a share put its copy (Copy) of the file Path leads to.
struct ShareCopyResult {
  std::string Err;
  std::string Path;
  std::string Copy;
  int64_t Size = 0;
};

// The read limits.
inline constexpr int64_t TextCharLimit = 20000;        // code points of a text window
inline constexpr int64_t SkillTextCharLimit = 50000;   // inside a skill root
inline constexpr int64_t ImageReencodeThreshold = 5 << 20;
inline constexpr int64_t MaxAudioBytes = 50 << 20;
inline constexpr int64_t MaxRawBytes = 40 << 20;       // also the largest image read
inline constexpr int64_t DefaultMaxFileSize = 10 << 20;
// MaxTextReadBytes bounds what a text read reads of a file (its totals count that much); a line
// keeps its first MaxLineBytes.
inline constexpr int64_t MaxTextReadBytes = 64 << 20;
inline constexpr int64_t MaxLineBytes = 1 << 20;

namespace internal {
// statFailure words why what a path names could not be looked at: "File not found: <given>",
// "Read not allowed: <given>" where the sandbox may not look, else the failure's own words.
std::string statFailure(const base::Error& err, const std::string& given);
// ListedEntry is a folder's entry as listed, before a listing's filter and order; Info is empty
// where the entry could not be looked at.
struct ListedEntry {
  std::string Name;
  std::optional<base::fs::FileInfo> Info;
};
// ReplaceStep fails a step of a file replacement in tests: it gets the step's name ("create",
// "write", "sync", "chmod", "close", "rename") and returns an errno value to fail it with, or 0.
using ReplaceStep = std::function<int(std::string_view step)>;
}  // namespace internal

class FileOps {
 public:
  explicit FileOps(std::string baseDir);

  // ---- set-up
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> r);  // null: the no-op recorder
  void SetMaxFileSize(int64_t bytes);
  // SetSkillsDir makes the skill roots just dir (none when empty).
  void SetSkillsDir(const std::string& dir);
  // SetSkillRoots makes the skill roots the non-empty values in order (duplicates kept).
  void SetSkillRoots(const std::vector<std::string>& roots);
  // AddSkillRoot appends dir unless it is empty or already listed.
  void AddSkillRoot(const std::string& dir);
  // SetLegacyDecoderProvider gives the decoder that turns text lines of a legacy encoding into
  // UTF-8; none by default.
  void SetLegacyDecoderProvider(std::function<shell::Decoder()> provider);
  // SetProtectedFiles is the policy of the files no read or edit may reach ("Read not allowed: %s");
  // none protects nothing.
  void SetProtectedFiles(std::shared_ptr<const protectedfiles::Policy> policy);
  // SetAccessMap is the session's access map (accessmap.h) every operation judges its file by;
  // none: only the protected files are refused, and links are followed anywhere.
  void SetAccessMap(std::shared_ptr<const accessmap::Map> map);
  // SetConfined is the session's confined file helper; none: every operation acts on the host.
  void SetConfined(std::shared_ptr<confined::Helper> helper);
  // SetUnavailable refuses, with err, every operation that is not served in the host's view: the
  // session's sandbox cannot be made, and nothing judges what it could reach.
  void SetUnavailable(base::Error err);
  // SetShareFolder is the session's own folder that no sandbox sees, where a share puts its copies
  // (made, 0700, with the first); none: nothing is shared.
  void SetShareFolder(std::string dir);
  void SetReplaceStepForTest(internal::ReplaceStep step) { replaceStep_ = std::move(step); }
  // SetHTTPClient names the client downloads go through; without one (or null) it is the shared
  // client that reaches public addresses only (redirects included).
  void SetHTTPClient(std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> c);
  void SetDownloadTimeLimitForTest(base::Duration d) { downloadLimit_ = d; }

  // Close ends the confined helper's process (the session ended); a later operation would start
  // it again.
  base::Error Close() const;

  const std::string& BaseDir() const { return baseDir_; }
  const std::vector<std::string>& SkillRoots() const { return skillRoots_; }
  telemetry::Recorder& Telemetry() const { return *telemetry_; }

  // ---- detailed operations
  // ReadFileDetailed reads a window of a text file (startLine from 1; lineLimit lines), or an
  // image or audio file as a data URI. A read whose context ends stops, between two pieces of
  // 64 KiB, with the context's error.
  ReadFileResult ReadFileDetailed(const base::Context& ctx, const std::string& path, std::optional<int64_t> startLine,
                                  std::optional<int64_t> lineLimit) const;
  // ReadFileRaw reads any regular file of at most 40 MiB as base64; its context as above.
  ReadFileResult ReadFileRaw(const base::Context& ctx, const std::string& path) const;
  // WriteFileDetailed: mode "write" (or empty) replaces, "append" appends. Every operation's
  // context bounds what it asks of the confined helper.
  WriteFileResult WriteFileDetailed(const base::Context& ctx, const std::string& path, const std::string& content,
                                    const std::string& mode) const;
  EditFileResult EditFileDetailed(const base::Context& ctx, const std::string& path,
                                  const std::vector<Edit>& edits) const;
  base::Result<std::vector<DirEntry>> ListDirDetailed(const base::Context& ctx, const std::string& path,
                                                      const ListDirOptions& opts) const;
  StatFileResult StatDetailed(const base::Context& ctx, const std::string& path) const;
  // ShareCopyDetailed copies the file path leads to, opened and judged as a read opens it (so a
  // file the sandbox may not read is refused: "Read not allowed: %s"), into a fresh folder of the
  // share folder, under its own name: what the user is handed is what was judged, whatever becomes
  // of the name later.
  ShareCopyResult ShareCopyDetailed(const base::Context& ctx, const std::string& path) const;
  // DownloadFileDetailedContext fetches url with one GET into the workspace (download.h): path
  // names a file, a folder (ending in "/", or existing) or nothing ("images/generated_<hex>");
  // the extension comes from the content, the Content-Type or the URL; an existing file is never
  // replaced (a name taken gets "_<8 hex digits>" before its extension). At most 120 s, or the
  // caller's nearer deadline. Every call is counted in the outbound-request metrics.
  DownloadFileResult DownloadFileDetailedContext(const base::Context& ctx, const std::string& url,
                                                 const std::string& path) const;

  // ---- simple operations
  base::Result<std::string> ReadFile(const std::string& path) const;
  base::Error WriteFile(const std::string& path, const std::string& content) const;
  base::Error EditFile(const std::string& path, const std::vector<Edit>& edits) const;
  base::Result<std::vector<DirEntry>> ListDir(const std::string& path) const;
  // The download's Err as an error.
  base::Error DownloadFile(const base::Context& ctx, const std::string& url, const std::string& path) const;

  // resolvePath: ResolvePath against the workspace ("." for an empty path); "resolve path: %w".
  base::Result<std::string> resolvePath(const std::string& path) const;
  // contentLengthForPath: the character limit of a text read of the resolved path.
  int64_t contentLengthForPath(const std::string& resolved) const;

 private:
  ReadFileResult readFileDetailed(const base::Context& ctx, const std::string& path, std::optional<int64_t> startLine,
                                  std::optional<int64_t> lineLimit, bool raw) const;
  ReadFileResult readText(const base::Context& ctx, int fd, const std::string& resolved,
                          std::optional<int64_t> startLine, std::optional<int64_t> lineLimit) const;
  // openedFile is a file opened for reading, closed with the record.
  class openedFile {
   public:
    explicit openedFile(int fd) : fd_(fd) {}
    openedFile(openedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    openedFile& operator=(openedFile&&) = delete;
    ~openedFile();
    int get() const { return fd_; }

   private:
    int fd_;
  };
  // confinedRoad is the helper an operation goes through: null where it acts on the host (no
  // helper, or a call served in the host's view).
  confined::Helper* confinedRoad() const;
  // unavailable is the refusal of an operation that would go through the sandbox when it cannot be
  // made (SetUnavailable); empty otherwise.
  base::Error unavailable() const;
  // listFolder lists the names keep keeps of the folder at a resolved path, as the sandbox lists
  // it through the confined helper (its descriptor of the folder read, each entry looked at by the
  // helper): "directory not found: %s", "not a directory: %s", or "Read not allowed: %s" for what
  // it may not list.
  base::Result<std::vector<internal::ListedEntry>> listFolder(
      const base::Context& ctx, const std::string& resolved, const std::string& given,
      const std::function<bool(const std::string&)>& keep) const;
  // statSeen is the status of what the sandbox sees at a resolved path, its links followed.
  base::Result<base::fs::FileInfo> statSeen(const base::Context& ctx, const std::string& resolved) const;
  // openForRead opens a resolved path for reading, non-blocking; a protected file is refused with
  // "Read not allowed: " and the path as given.
  base::Result<openedFile> openForRead(const base::Context& ctx, const std::string& resolved,
                                       const std::string& given) const;
  // seenAt is the host's path of what the sandbox sees at a resolved path (the access map's
  // Resolve: the session's own /tmp where it has one); the path itself without a map or where
  // neither it nor where it leads lies in that view; empty when it cannot be read.
  std::string seenAt(const std::string& resolved) const;
  // readWhole reads a whole file through openForRead.
  base::Result<std::string> readWhole(const base::Context& ctx, const std::string& resolved,
                                      const std::string& given) const;
  shell::Decoder textDecoder() const;
  // writeTarget is the folder a write lands in, open, with the file's name there and, when the
  // file exists, its permissions. Through the confined helper, FolderPath is the folder's path in
  // the sandbox and Helper what makes and renames there.
  struct writeTarget {
    accessmap::OwnedFD Folder;
    std::string Name;
    bool Exists = false;
    mode_t Perm = 0644;
    std::string FolderPath;
    confined::Helper* Helper = nullptr;
  };
  base::Result<writeTarget> openWriteTarget(const base::Context& ctx, const std::string& resolved,
                                            const std::string& given) const;
  base::Result<writeTarget> confinedWriteTarget(const base::Context& ctx, confined::Helper& helper,
                                                const std::string& resolved, const std::string& given) const;
  // openIn opens name in the target's folder with no link followed; renameIn and unlinkIn rename
  // and remove there.
  base::Result<accessmap::OwnedFD> openIn(const base::Context& ctx, const writeTarget& t, const std::string& name,
                                          int flags, mode_t mode) const;
  base::Error renameIn(const base::Context& ctx, const writeTarget& t, const std::string& from,
                       const std::string& to) const;
  void unlinkIn(const base::Context& ctx, const writeTarget& t, const std::string& name) const;
  base::Error replaceFile(const base::Context& ctx, const std::string& path, std::string_view data,
                          const std::string& given) const;
  base::Result<std::string> resolveDownloadTarget(const base::Context& ctx, const std::string& target,
                                                  const std::string& ext) const;

  std::string baseDir_;
  std::vector<std::string> skillRoots_;
  int64_t maxFileSize_ = DefaultMaxFileSize;
  std::shared_ptr<telemetry::Recorder> telemetry_;
  std::function<shell::Decoder()> legacyDecoderProvider_;
  std::shared_ptr<const protectedfiles::Policy> protected_;
  std::shared_ptr<const accessmap::Map> access_;
  std::shared_ptr<confined::Helper> confined_;
  base::Error unavailable_;
  std::string shareDir_;
  internal::ReplaceStep replaceStep_;
  std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> httpClient_;
  base::Duration downloadLimit_ = std::chrono::seconds(120);
};

// The extension classes: the lower-cased text from the last "." of the last element, dot included
// (empty without one).
std::string extensionOf(std::string_view path);
bool isImageExtension(std::string_view ext);
bool isAudioExtension(std::string_view ext);
bool isUnsupportedExtension(std::string_view ext);

// joinLinesWithLimit joins lines with "\n" up to limit code points, newlines included; only a
// first line longer than the limit is cut (to its first limit code points, invalid bytes becoming
// U+FFFD). The flag tells whether anything was left out.
std::pair<std::string, bool> joinLinesWithLimit(const std::vector<std::string>& lines, int64_t limit);

// pcmToWAV wraps 16-bit little-endian mono samples at 16 kHz in a 44-byte RIFF/WAVE header.
std::string pcmToWAV(std::string_view pcm);

}  // namespace adk::sandbox::exec
