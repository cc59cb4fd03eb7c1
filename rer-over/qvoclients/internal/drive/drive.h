// The client of the cloud drive service: a file's metadata by file id, a file's recent events, and
// a share link resolved into the file's numeric id and group id. Every reply carries ReplyHeader,
// whose result maps onto the coded error of the backend clients.
//
//   drive::DriveClient c = drive::NewDriveClient(cfg.DriveCommon, {.Client = drive::HTTPClient()});
//   auto meta = c.GetMetadata(ctx, *cred, "12345");
//
// Ids from outside are put into paths as one escaped segment each; "." and ".." are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/configcenter/configs/drive.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/httputil/httputil.h"

namespace rer_over::qvoclients::drive {

constexpr std::string_view JSONRecordPackage(const void*) { return "drive"; }

using credentials::Credential;

struct CoreReplyHeader {
  std::string Message;
  int64_t Code = 0;
  std::string Type;
  std::string Extra;
  static constexpr std::string_view kRecordName = "CoreReplyHeader";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
    v("code", s.Code);
    v("type", s.Type);
    v("extra", s.Extra);
  }
};

struct ReplyHeader {
  std::string Result;  // "ok" or empty on success
  std::string Message;
  std::string Reason;
  CoreReplyHeader Core;
  // Status maps the result onto a coded error; none for "ok" and empty.
  std::optional<errors::Error> Status() const;
  template <class S, class V>
  static void HeaderFields(S& s, V& v) {
    v("result", s.Result);
    v("msg", s.Message);
    v("reason", s.Reason);
    v("core", s.Core);
  }
};

struct FileUserInfo {
  int64_t ID = 0;
  std::string Name, Avatar;
  static constexpr std::string_view kRecordName = "FileUserInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("avatar", s.Avatar);
  }
};

struct MetadataFileInfo {
  int64_t FileID = 0, GroupID = 0, ParentID = 0;
  std::string Name;
  int64_t Size = 0;
  std::string Sha1, Type;
  int64_t CreateTime = 0, ModifyTime = 0, Version = 0;
  FileUserInfo Creator, Modifier;
  std::string LinkID, LinkURL;
  static constexpr std::string_view kRecordName = "MetadataFileInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("fileid", s.FileID);
    v("groupid", s.GroupID);
    v("parentid", s.ParentID);
    v("fname", s.Name);
    v("fsize", s.Size);
    v("fsha", s.Sha1);
    v("ftype", s.Type);
    v("ctime", s.CreateTime);
    v("mtime", s.ModifyTime);
    v("fver", s.Version);
    v("creator", s.Creator);
    v("modifier", s.Modifier);
    v("link_id", s.LinkID);
    v("link_url", s.LinkURL);
  }
};

struct MetadataLinkInfo {
  std::string SID;
  int64_t Fileid = 0;
  std::string LinkPermission;
  int64_t Groupid = 0, GroupCorpid = 0;
  std::string Status, Ranges;
  int64_t ExpireTime = 0;
  std::string LinkURL;
  std::optional<FileUserInfo> Creator;
  static constexpr std::string_view kRecordName = "MetadataLinkInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("sid", s.SID);
    v("fileid", s.Fileid);
    v("link_permission", s.LinkPermission);
    v("groupid", s.Groupid);
    v("group_corpid", s.GroupCorpid);
    v("status", s.Status);
    v("ranges", s.Ranges);
    v("expire_time", s.ExpireTime);
    v("link_url", s.LinkURL);
    v("creator", s.Creator);
  }
};

struct MetadataGroupInfo {
  int64_t Groupid = 0;
  std::string Name, Type;
  int64_t Ctime = 0, Mtime = 0, Corpid = 0;
  static constexpr std::string_view kRecordName = "MetadataGroupInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("groupid", s.Groupid);
    v("name", s.Name);
    v("type", s.Type);
    v("ctime", s.Ctime);
    v("mtime", s.Mtime);
    v("corpid", s.Corpid);
  }
};

// UserACL: 1 means allowed. Share is never read from or written to JSON.
struct UserACL {
  int32_t Read = 0, Download = 0, Update = 0, Share = 0, Copy = 0, Print = 0, SaveAs = 0, Rename = 0,
          CopyContent = 0, CanProtect = 0, ExcelProtection = 0, Feedback = 0, OpenClient = 0, BackHome = 0,
          Invite = 0, Comment = 0, EditShare = 0;
  static constexpr std::string_view kRecordName = "UserACL";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("read", s.Read);
    v("download", s.Download);
    v("update", s.Update);
    v("copy", s.Copy);
    v("print", s.Print);
    v("saveas", s.SaveAs);
    v("rename", s.Rename);
    v("copycontent", s.CopyContent);
    v("can_protect", s.CanProtect);
    v("excel_protection", s.ExcelProtection);
    v("feedback", s.Feedback);
    v("open_client", s.OpenClient);
    v("backhome", s.BackHome);
    v("invite", s.Invite);
    v("comment", s.Comment);
    v("share", s.EditShare);
  }
};

struct GetMetadataResp : ReplyHeader {
  std::optional<MetadataFileInfo> FileInfo;
  std::optional<MetadataLinkInfo> LinkInfo;
  std::optional<UserACL> UserAcl;
  std::optional<MetadataGroupInfo> GroupInfo;
  static constexpr std::string_view kRecordName = "GetMetadataResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    HeaderFields(s, v);
    v("fileinfo", s.FileInfo);
    v("linkinfo", s.LinkInfo);
    v("user_acl", s.UserAcl);
    v("groupinfo", s.GroupInfo);
  }
};

// FileEventOperator.ID is the operator's "id" as text: a number without its fraction, a text as it
// is, null or missing as empty.
struct FileEventOperator {
  std::string ID;
  base::Error UnmarshalJSON(std::string_view raw);
};

struct FileEvent {
  std::string Type;
  int64_t Ctime = 0;
  FileEventOperator Operator;
  static constexpr std::string_view kRecordName = "FileEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("ctime", s.Ctime);
    v("operator", s.Operator);
  }
};

struct LinkIDs {
  std::string NumericID;
  std::string GroupID;
};

class DriveClient {
 public:
  DriveClient(configcenter::configs::DriveCommon config, httputil::HTTPClient client)
      : config_(std::move(config)), client_(std::move(client)) {}

  base::Result<GetMetadataResp> GetMetadata(const base::Context& ctx, const Credential& cred,
                                            const std::string& fileID) const;
  // GetFileEvents: blank ids fail without a request; a count of 0 or less is 100.
  base::Result<std::vector<FileEvent>> GetFileEvents(const base::Context& ctx, const Credential& cred,
                                                     const std::string& originHost,
                                                     const std::string& numericFileID,
                                                     const std::string& groupID, int count) const;
  base::Result<LinkIDs> ResolveLinkIDs(const base::Context& ctx, const Credential& cred,
                                       const std::string& originHost, const std::string& linkID) const;

 private:
  configcenter::configs::DriveCommon config_;
  httputil::HTTPClient client_;
};

DriveClient NewDriveClient(configcenter::configs::DriveCommon config, httputil::HTTPClient client);

// HTTPClient is the package's client: the toolkit's client with the request dumper, made once.
pkg::httpclient::HTTPClientPtr HTTPClient();

namespace internal {
base::Error errInvalidArgument(const std::string& msg);
base::Error errFileNotExists(const std::string& msg);
}  // namespace internal

}  // namespace rer_over::qvoclients::drive
