// The client of the cloud documents' document engine: a JSON-over-HTTP API under a configured base
// endpoint whose paths begin with "/v7/". Every reply carries OrbHeader; its code maps onto the coded
// error of the backend clients. Files (metadata, upload, download address, download, rename, delete,
// department paths), content (synchronous, or an asynchronous parse task polled every second),
// drives, collections and comments, and export (multipart forms, export jobs polled every second).
//
//   orb::ORBClient c(cfg.ORB, {.CredentialHosts = {driveHost}});
//   auto meta = c.GetFileMeta(ctx, *cred, fileID);   // Result<std::optional<OrbFileInfoMeta>>
//
// Ids from outside are put into paths as one escaped segment each; "." and ".." are refused.
// The package's two HTTP clients take the process transport once (SetTransport).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_record.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/httputil/httputil.h"

namespace rer_over::qvoclients::orb {

constexpr std::string_view JSONRecordPackage(const void*) { return "orb"; }

using configcenter::configs::OrbConfig;
using credentials::Credential;

// ErrMaxResponseBytes: a bounded call with a limit of 0 or less; nothing is sent.
extern const base::Error ErrMaxResponseBytes;

// OrbHeader is the header of every engine reply; More is the "more" object as encoded JSON.
struct OrbHeader {
  int64_t Code = 0;
  std::string Msg;
  std::string More;
  // Status: none for codes 0 and 20000000, else the coded error of the engine code.
  std::optional<errors::Error> Status() const;
};

struct OrbSimpleUser {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kRecordName = "OrbSimpleUser";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
  }
};

struct OrbPermission {
  bool Comment = false, Copy = false, CopyContent = false, Delete = false, Download = false, Move = false,
       NewEmpty = false, PermCtl = false, Print = false, Rename = false, Share = false, Update = false,
       Upload = false;
  static constexpr std::string_view kRecordName = "OrbPermission";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("comment", s.Comment);
    v("copy", s.Copy);
    v("copy_content", s.CopyContent);
    v("delete", s.Delete);
    v("download", s.Download);
    v("move", s.Move);
    v("new_empty", s.NewEmpty);
    v("perm_ctl", s.PermCtl);
    v("print", s.Print);
    v("rename", s.Rename);
    v("share", s.Share);
    v("update", s.Update);
    v("upload", s.Upload);
  }
};

struct OrbFileInfoMeta {
  std::string ID;
  std::string Name;
  std::string ParentID;
  std::string Type;
  int64_t Size = 0;
  std::string LinkURL;
  std::optional<OrbSimpleUser> CreatedBy;
  std::optional<OrbSimpleUser> ModifiedBy;
  int64_t Ctime = 0;
  int64_t Mtime = 0;
  std::string LinkID;
  std::optional<OrbPermission> Permission;
  std::string DriveID;
  int64_t Version = 0;
  std::string UniqueID;
  static constexpr std::string_view kRecordName = "OrbFileInfoMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("parent_id", s.ParentID);
    v("type", s.Type);
    v("size", s.Size);
    v("link_url", s.LinkURL);
    v("created_by", s.CreatedBy);
    v("modified_by", s.ModifiedBy);
    v("ctime", s.Ctime);
    v("mtime", s.Mtime);
    v("link_id", s.LinkID);
    v("permission", s.Permission);
    v("drive_id", s.DriveID);
    v("version", s.Version);
    v("unique_id", s.UniqueID);
  }
};

struct OrbFileHash {
  std::string Sum;
  std::string Type;
  static constexpr std::string_view kRecordName = "OrbFileHash";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sum", s.Sum);
    v("type", s.Type);
  }
};

struct OrbStoreRequest {
  std::string Method;
  std::string URL;
  static constexpr std::string_view kRecordName = "OrbStoreRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("method", s.Method);
    v("url", s.URL);
  }
};

struct OrbFileRequestUploadResponse {
  std::string UploadID;
  std::optional<OrbStoreRequest> StoreRequest;
  static constexpr std::string_view kRecordName = "OrbFileRequestUploadResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("upload_id", s.UploadID);
    v("store_request", s.StoreRequest);
  }
};

struct OrbFileUploadBase {
  std::string DriveID;
  std::string ParentID;
};

struct OrbRequestUploadArgs : OrbFileUploadBase {
  int64_t Size = 0;
  std::string FileID;
  base::record::JSONList<OrbFileHash> Hashes;
  bool Internal = false;
  std::string Method;
  std::string Name;
  std::string OnNameConflict;
  base::record::JSONList<std::string> ParentPath;
  std::string UploadScene;
  static constexpr std::string_view kRecordName = "OrbRequestUploadArgs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("size", s.Size);
    v("file_id", s.FileID);
    v("hashes", s.Hashes);
    v("internal", s.Internal);
    v("method", s.Method);
    v("name", s.Name);
    v("on_name_conflict", s.OnNameConflict);
    v("parent_path", s.ParentPath);
    v("upload_scene", s.UploadScene);
  }
};

struct OrbCommitUploadArgs : OrbFileUploadBase {
  std::string UploadID;
  static constexpr std::string_view kRecordName = "OrbCommitUploadArgs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("upload_id", s.UploadID);
  }
};

struct OrbDownloadFileResponse {
  std::string Expiration;
  base::record::JSONList<OrbFileHash> Hashes;
  std::string URL;
  static constexpr std::string_view kRecordName = "OrbDownloadFileResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("expiration", s.Expiration);
    v("hashes", s.Hashes);
    v("url", s.URL);
  }
};

struct OrbRenameArgs {
  std::string DriveID;
  std::string FileID;
  std::string DstName;
  static constexpr std::string_view kRecordName = "OrbRenameArgs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dst_name", s.DstName);
  }
};

// ReadSeeker is an upload stream: read to its end, then rewound to its start.
class ReadSeeker : public base::Reader {
 public:
  virtual base::Error SeekStart() = 0;
};
using ReadSeekerPtr = std::shared_ptr<ReadSeeker>;

// StringReadSeeker reads a string it owns.
class StringReadSeeker final : public ReadSeeker {
 public:
  explicit StringReadSeeker(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error SeekStart() override {
    pos_ = 0;
    return {};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// FileReadSeeker reads a file; it is closed with the reader.
class FileReadSeeker final : public ReadSeeker {
 public:
  static base::Result<std::shared_ptr<FileReadSeeker>> Open(const std::string& path);
  ~FileReadSeeker() override;
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error SeekStart() override;

 private:
  explicit FileReadSeeker(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct OrbUploadFileArgs {
  std::string FileID;  // the file to overwrite; empty for a new file
  std::string DriveID;
  std::string ParentID;
  std::string Name;
  ReadSeekerPtr Content;  // at its start
  base::record::JSONList<std::string> ParentPath;
  std::string OnNameConflict;
};

struct OrbDownloadURLArgs {
  std::string DriveID;
  std::string FileID;
  bool WithHash = false;
  bool Internal = false;
};

// Content.

struct OrbGetFileContentArgs {
  std::string DriveID;
  std::string FileID;
  std::string OfficeType;  // metric prefix and histogram label; not sent
  std::string Format;      // "plain", "markdown", "qdc"
  std::vector<std::string> IncludeElements;
  bool DisablePdfDetection = false;
  bool EnableUploadMedias = false;
  std::string PageRange;
  int64_t TaskDuration = 0;
  std::string RevisionShowMode;
  std::string Mode;
  std::string TaskID;
  bool UseSyncMode = false;
  bool FastMode = false;
  // ToURLValues is the content query.
  credentials::QueryValues ToURLValues() const;
};

struct OrbFileContentFileInfo {
  int64_t TotalPageNum = 0;
  static constexpr std::string_view kRecordName = "OrbFileContentFileInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total_page_num", s.TotalPageNum);
  }
};

struct OrbFileContent {
  std::string DstFormat;
  std::string SrcFormat;
  std::string Plain;
  std::string Markdown;
  std::string HTML;
  int64_t TotalPageNum = 0;
  std::string SrcFormatDetail;
  std::string Doc;  // raw JSON
  std::string TaskStatus;
  std::string TaskID;
  OrbFileContentFileInfo FileInfo;
  static constexpr std::string_view kRecordName = "OrbFileContent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dst_format", s.DstFormat);
    v("src_format", s.SrcFormat);
    v("plain", s.Plain);
    v("markdown", s.Markdown);
    v("html", s.HTML);
    v("total_page_num", s.TotalPageNum);
    v("src_format_detail", s.SrcFormatDetail);
    v("doc", s.Doc, base::record::Raw | base::record::OmitEmpty);
    v("task_status", s.TaskStatus);
    v("task_id", s.TaskID);
    v("file_info", s.FileInfo);
  }
  // DecodeToHTML decodes HTML from Base64 when format is "html".
  base::Error DecodeToHTML(std::string_view format);
};

struct OrbListDrivesArgs {
  std::string AlloteeType;
  int PageSize = 0;
  std::string PageToken;
  std::string AlloteeID;
  std::vector<std::string> Sources;
  credentials::QueryValues ToURLValues() const;
};

struct OrbDrive {
  std::string AlloteeID, AlloteeType, CompanyID;
  int64_t Ctime = 0;
  std::string Description, ID;
  int64_t Mtime = 0;
  std::string Name, Source, Status;
  static constexpr std::string_view kRecordName = "OrbDrive";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("allotee_id", s.AlloteeID);
    v("allotee_type", s.AlloteeType);
    v("company_id", s.CompanyID);
    v("ctime", s.Ctime);
    v("description", s.Description);
    v("id", s.ID);
    v("mtime", s.Mtime);
    v("name", s.Name);
    v("source", s.Source);
    v("status", s.Status);
  }
};

struct ListDrivesResponse {
  std::vector<std::optional<OrbDrive>> Items;
  std::string NextPageToken;
  static constexpr std::string_view kRecordName = "ListDrivesResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("items", s.Items);
    v("next_page_token", s.NextPageToken);
  }
};

struct OrbFileSrc {
  std::string Type;
  static constexpr std::string_view kRecordName = "OrbFileSrc";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
  }
};

struct OrbFileDetail {
  std::string ID, LinkID, Name, LinkURL;
  std::optional<OrbSimpleUser> CreatedBy, ModifiedBy;
  int64_t Version = 0;
  bool Shared = false;
  int64_t Size = 0, Ctime = 0, Mtime = 0;
  std::string DriveID;
  static constexpr std::string_view kRecordName = "OrbFileDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("link_id", s.LinkID);
    v("name", s.Name);
    v("link_url", s.LinkURL);
    v("created_by", s.CreatedBy);
    v("modified_by", s.ModifiedBy);
    v("version", s.Version);
    v("shared", s.Shared);
    v("size", s.Size);
    v("ctime", s.Ctime);
    v("mtime", s.Mtime);
    v("drive_id", s.DriveID);
  }
};

struct OrbListItem {
  int64_t Ctime = 0, Mtime = 0;
  std::optional<OrbFileSrc> FileSrc;
  std::optional<OrbFileDetail> File;
  static constexpr std::string_view kRecordName = "OrbListItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ctime", s.Ctime);
    v("mtime", s.Mtime);
    v("file_src", s.FileSrc);
    v("file", s.File);
  }
};

struct OrbListItemsResponse {
  std::vector<std::optional<OrbListItem>> Items;
  std::string NextPageToken;
  static constexpr std::string_view kRecordName = "OrbListItemsResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("items", s.Items);
    v("next_page_token", s.NextPageToken);
  }
};

struct OrbContentComment {
  int64_t Ctime = 0;
  std::optional<OrbSimpleUser> CreatedBy;
  static constexpr std::string_view kRecordName = "OrbContentComment";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ctime", s.Ctime);
    v("created_by", s.CreatedBy);
  }
};

struct OrbContentCommentsResult {
  std::vector<std::optional<OrbContentComment>> Comments;
  std::string NextPageToken;
  static constexpr std::string_view kRecordName = "OrbContentCommentsResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("comments", s.Comments);
    v("next_page_token", s.NextPageToken);
  }
};

// GetAccessTokenFunc returns an access token for the caller.
using GetAccessTokenFunc = std::function<base::Result<std::string>(const base::Context&)>;

// Export.

struct OrbExportFileContentArgs {
  std::string DriveID, FileID, OfficeType, FileName;
  std::shared_ptr<base::Reader> FileContent;  // optional
  std::string Format;
  std::vector<std::string> IncludeElements;
  std::string RevisionShowMode;
};

struct OrbOpenArgs {
  std::string Password;
  bool EnableHTMLFormatTable = false;
  static constexpr std::string_view kRecordName = "OrbOpenArgs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("password", s.Password, base::record::OmitEmpty);
    v("enable_html_format_table", s.EnableHTMLFormatTable, base::record::OmitEmpty);
  }
};

struct OrbWorkbookRange {
  int64_t SheetFrom = 0, SheetTo = 0, RowFrom = 0, RowTo = 0, ColFrom = 0, ColTo = 0;
  static constexpr std::string_view kRecordName = "OrbWorkbookRange";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sheetFrom", s.SheetFrom, base::record::OmitEmpty);
    v("sheetTo", s.SheetTo, base::record::OmitEmpty);
    v("rowFrom", s.RowFrom, base::record::OmitEmpty);
    v("rowTo", s.RowTo, base::record::OmitEmpty);
    v("colFrom", s.ColFrom, base::record::OmitEmpty);
    v("colTo", s.ColTo, base::record::OmitEmpty);
  }
};

struct OrbConvertOptions {
  std::string PageRange;
  bool EnableUploadMedias = false;
  std::string OcrOption;
  std::string RevisionShowMode;
  std::string PdfEngine;
  bool EnableCoreExportMd = false, GetComment = false, AutoFigureDpi = false;
  std::optional<OrbWorkbookRange> WorkbookRange;
  std::string OfdEngineType;
  int64_t FigureDpi = 0;
  bool IgnoreRunProp = false, IgnoreCellWidth = false, IgnoreCellHeight = false, IgnoreStyleRef = false,
       IgnoreDisplayText = false;
  static constexpr std::string_view kRecordName = "OrbConvertOptions";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    constexpr auto o = base::record::OmitEmpty;
    v("page_range", s.PageRange, o);
    v("enable_upload_medias", s.EnableUploadMedias, o);
    v("ocr_option", s.OcrOption, o);
    v("revision_show_mode", s.RevisionShowMode, o);
    v("pdf_engine", s.PdfEngine, o);
    v("enable_core_export_md", s.EnableCoreExportMd, o);
    v("get_comment", s.GetComment, o);
    v("auto_figure_dpi", s.AutoFigureDpi, o);
    v("workbook_range", s.WorkbookRange, o);
    v("ofd_engine_type", s.OfdEngineType, o);
    v("figure_dpi", s.FigureDpi, o);
    v("ignore_run_prop", s.IgnoreRunProp, o);
    v("ignore_cell_width", s.IgnoreCellWidth, o);
    v("ignore_cell_height", s.IgnoreCellHeight, o);
    v("ignore_style_ref", s.IgnoreStyleRef, o);
    v("ignore_display_text", s.IgnoreDisplayText, o);
  }
};

struct OrbVshowConvertOptions {
  bool DisablePlaceholderContent = false;
  static constexpr std::string_view kRecordName = "OrbVshowConvertOptions";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("disable_placeholder_content", s.DisablePlaceholderContent, base::record::OmitEmpty);
  }
};

struct OrbPdfConvertOptions {
  bool FastMode = false;
  static constexpr std::string_view kRecordName = "OrbPdfConvertOptions";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("fast_mode", s.FastMode, base::record::OmitEmpty);
  }
};

struct OrbCacheParam {
  bool ForceCache = false;
  int64_t MatchLevel = 0;
  std::string FileVersion;
  int64_t VersionTolerance = 0, CacheExpire = 0;
  static constexpr std::string_view kRecordName = "OrbCacheParam";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    constexpr auto o = base::record::OmitEmpty;
    v("force_cache", s.ForceCache, o);
    v("match_level", s.MatchLevel, o);
    v("file_version", s.FileVersion, o);
    v("version_tolerance", s.VersionTolerance, o);
    v("cache_expire", s.CacheExpire, o);
  }
};

struct OrbAsyncExportArgs {
  std::string Format, URL, FileName, FileID;
  std::shared_ptr<base::Reader> FormFile;  // optional
  std::string IncludeElements;             // comma-separated
  std::optional<OrbOpenArgs> OpenArgs;
  std::optional<OrbConvertOptions> ConvertOptions;
  std::optional<OrbVshowConvertOptions> VshowConvertOptions;
  std::optional<OrbPdfConvertOptions> PdfConvertOptions;
  bool EnableMultiThreading = false;
  std::string TaskDuration;
  std::vector<std::string> URLs;
  std::optional<OrbCacheParam> CacheParam;
  std::string ReturnMode;
  int64_t URLExpire = 0;
  std::string DriveID;     // not sent
  std::string OfficeType;  // not sent
};

struct OrbAsyncFileResponse {
  std::string TaskID, Result, FileType;
  static constexpr std::string_view kRecordName = "OrbAsyncFileResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("task_id", s.TaskID);
    v("result", s.Result);
    v("file_type", s.FileType);
  }
};

struct OrbAsyncJobQueryResponse {
  std::string JobStatus;  // "processing", "finished", "failed"
  std::optional<OrbFileContent> Data;
};

// ORBOptions: what a client needs beside the engine's configuration.
struct ORBOptions {
  // CredentialHosts are further hosts ("host" or "host:port") that Download may send the caller's
  // credential to; the engine's own host always may.
  std::vector<std::string> CredentialHosts;
  // Clock paces the polls and times them; the real clock when null.
  const base::Clock* Clock = nullptr;
  // HTTPClient replaces both package clients (tests); none: the package clients.
  pkg::httpclient::HTTPClientPtr HTTPClient;
};

class ORBClient {
 public:
  explicit ORBClient(OrbConfig config, ORBOptions opts = {});

  // Files.
  base::Result<std::optional<OrbFileInfoMeta>> GetFileMeta(const base::Context& ctx, const Credential& cred,
                                                           const std::string& fileID) const;
  base::Result<std::optional<OrbFileInfoMeta>> GetFileMetaBounded(const base::Context& ctx,
                                                                  const Credential& cred,
                                                                  const std::string& fileID,
                                                                  int64_t maxResponseBytes) const;
  base::Result<OrbFileInfoMeta> UploadFile(const base::Context& ctx, const Credential& cred,
                                           const OrbUploadFileArgs& args) const;
  base::Result<std::optional<OrbDownloadFileResponse>> DownloadURL(const base::Context& ctx,
                                                                   const Credential& cred,
                                                                   const OrbDownloadURLArgs& args) const;
  // Download returns the body of a 200 answer; any other status is DownloadFile's coded error.
  // cred may be null; it is attached only for the engine's host and the CredentialHosts.
  base::Result<std::string> Download(const base::Context& ctx, const Credential* cred,
                                     const std::string& url) const;
  // DownloadFile returns the body of a 200 answer as a stream the caller closes; any other status
  // is {status, "download_failed", ErrNoForStatus(status)}. Sent through the given client.
  base::Result<std::unique_ptr<base::ReadCloser>> DownloadFile(
      const base::Context& ctx, const Credential* cred, const std::string& url,
      const pkg::httpclient::HTTPClientPtr& via) const;
  base::Result<std::optional<OrbFileInfoMeta>> Rename(const base::Context& ctx, const Credential& cred,
                                                      const OrbRenameArgs& args) const;
  base::Error DeleteFile(const base::Context& ctx, const Credential& cred, const std::string& driveID,
                         const std::string& fileID) const;
  base::Result<std::vector<std::string>> GetUserDeptPaths(const base::Context& ctx, const Credential& cred,
                                                          const std::string& userID) const;

  // Content. A limit (the Bounded forms) of 0 or less fails with ErrMaxResponseBytes.
  base::Result<std::optional<OrbFileContent>> GetFileContentWithAccessToken(
      const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs& args,
      const GetAccessTokenFunc& getToken) const;
  base::Result<std::optional<OrbFileContent>> GetFileContentWithAccessTokenBounded(
      const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs& args,
      const GetAccessTokenFunc& getToken, int64_t maxResponseBytes) const;
  base::Result<std::optional<OrbFileContent>> GetFileContent(const base::Context& ctx, const Credential& cred,
                                                             const OrbGetFileContentArgs& args) const;
  base::Result<std::optional<OrbFileContent>> GetFileContentBounded(const base::Context& ctx,
                                                                    const Credential& cred,
                                                                    const OrbGetFileContentArgs& args,
                                                                    int64_t maxResponseBytes) const;
  // GetFileContentV2 starts a parse task and polls it every second for up to 300 seconds; it sets
  // Mode, TaskDuration and TaskID of args.
  base::Result<OrbFileContent> GetFileContentV2(const base::Context& ctx, const Credential& cred,
                                                OrbGetFileContentArgs& args) const;
  base::Result<OrbFileContent> GetFileContentV2Bounded(const base::Context& ctx, const Credential& cred,
                                                       OrbGetFileContentArgs& args,
                                                       int64_t maxResponseBytes) const;
  base::Result<std::optional<OrbFileContent>> CreateAsyncFileContent(const base::Context& ctx,
                                                                     const Credential& cred,
                                                                     const OrbGetFileContentArgs& args) const;
  base::Result<std::optional<OrbFileContent>> CreateAsyncFileContentBounded(const base::Context& ctx,
                                                                            const Credential& cred,
                                                                            const OrbGetFileContentArgs& args,
                                                                            int64_t maxResponseBytes) const;
  base::Result<std::optional<OrbFileContent>> GetAsyncFileContent(const base::Context& ctx,
                                                                  const Credential& cred,
                                                                  const OrbGetFileContentArgs& args) const;
  base::Result<std::optional<OrbFileContent>> GetAsyncFileContentBounded(const base::Context& ctx,
                                                                         const Credential& cred,
                                                                         const OrbGetFileContentArgs& args,
                                                                         int64_t maxResponseBytes) const;

  // Drives, collections, comments.
  base::Result<std::optional<ListDrivesResponse>> ListDrives(const base::Context& ctx, const Credential& cred,
                                                             const OrbListDrivesArgs& args) const;
  base::Result<std::optional<OrbListItemsResponse>> ListLatestItems(const base::Context& ctx,
                                                                    const Credential& cred,
                                                                    int pageSize) const;
  base::Result<std::optional<OrbListItemsResponse>> ListStarredItems(const base::Context& ctx,
                                                                     const Credential& cred,
                                                                     int pageSize) const;
  base::Result<std::optional<OrbListItemsResponse>> ListFrequentItems(const base::Context& ctx,
                                                                      const Credential& cred,
                                                                      int pageSize) const;
  base::Result<OrbContentCommentsResult> ListContentComments(const base::Context& ctx, const Credential& cred,
                                                             const std::string& fileID, int pageSize,
                                                             const std::string& pageToken) const;

  // Export. ExportFileContent and CreateExportAsyncJob write their defaults into args.
  base::Result<std::optional<OrbFileContent>> ExportFileContent(const base::Context& ctx,
                                                                const Credential& cred,
                                                                OrbExportFileContentArgs& args) const;
  base::Result<std::optional<OrbAsyncFileResponse>> CreateExportAsyncJob(const base::Context& ctx,
                                                                         const Credential& cred,
                                                                         OrbAsyncExportArgs& args) const;
  base::Result<OrbAsyncJobQueryResponse> QueryExportAsyncJob(const base::Context& ctx, const Credential& cred,
                                                             const std::string& taskID,
                                                             const std::string& officeType,
                                                             const std::string& format) const;
  // ExportFileContentAsync creates a job and polls it every second until it ends or ctx does.
  base::Result<std::optional<OrbFileContent>> ExportFileContentAsync(const base::Context& ctx,
                                                                     const Credential& cred,
                                                                     OrbAsyncExportArgs& args) const;

 private:
  friend struct clientAccess;
  base::Result<std::optional<OrbListItemsResponse>> listDriveItems(const base::Context& ctx,
                                                                   const Credential& cred,
                                                                   const std::string& collection,
                                                                   const std::string& metricName,
                                                                   int pageSize) const;
  base::Result<std::optional<OrbFileContent>> contentCall(const base::Context& ctx, const Credential& cred,
                                                          const OrbGetFileContentArgs& args, bool longtask,
                                                          std::string_view label, int64_t limit) const;
  base::Result<OrbFileContent> getFileContentV2(const base::Context& ctx, const Credential& cred,
                                                OrbGetFileContentArgs& args, int64_t limit) const;
  base::Result<std::optional<OrbFileContent>> withAccessToken(const base::Context& ctx,
                                                              const Credential& cred,
                                                              OrbGetFileContentArgs& args,
                                                              const GetAccessTokenFunc& getToken,
                                                              int64_t limit) const;
  base::Result<std::optional<OrbFileInfoMeta>> getFileMeta(const base::Context& ctx, const Credential& cred,
                                                           const std::string& fileID, int64_t limit) const;
  bool credentialHost(const std::string& url) const;
  // pollWait waits for the next tick of a one-second ticker started at start; tick counts them.
  base::Error pollWait(const base::Context& ctx, base::Time start, int64_t& tick) const;
  const base::Clock& clock() const { return clock_ ? *clock_ : base::RealClock(); }

  OrbConfig config_;
  std::vector<std::string> credentialHosts_;
  const base::Clock* clock_;
  httputil::HTTPClient client_;
  httputil::HTTPClient boundedClient_;
};

// SetTransport installs the process transport into both package clients, once: the same transport
// again succeeds, another one fails.
base::Error SetTransport(pkg::httpclient::TransportPtr transport);

// DumpingHTTPClient and TracingHTTPClient are the package clients.
pkg::httpclient::HTTPClientPtr DumpingHTTPClient();
pkg::httpclient::HTTPClientPtr TracingHTTPClient();

namespace internal {
// errInvalidArgument is {400, "InvalidArgument", "InvalidArgument", {msg}}.
base::Error errInvalidArgument(const std::string& msg);
// getOriginByEndpoint is scheme "://" host of the endpoint; an endpoint that does not parse stays.
std::string getOriginByEndpoint(const std::string& endpoint);
// sizeAndMD5 reads the stream to its end, then rewinds it.
base::Result<std::pair<int64_t, std::string>> sizeAndMD5(ReadSeeker& r);
// PathSegment escapes an id as one path segment; "", "." and ".." are refused.
base::Result<std::string> PathSegment(std::string_view id);
// ExportForm is a built multipart form.
struct ExportForm {
  std::string ContentType;
  std::string Body;
};
base::Result<ExportForm> formField(const base::Context& ctx, OrbExportFileContentArgs& args);
base::Result<ExportForm> formField(const base::Context& ctx, OrbAsyncExportArgs& args);
}  // namespace internal

}  // namespace rer_over::qvoclients::orb
