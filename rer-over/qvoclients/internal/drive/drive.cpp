#include "rer-over/qvoclients/internal/drive/drive.h"

#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/httpclient/dumper/dumper.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::qvoclients::drive {

namespace {

struct resultRow {
  std::initializer_list<std::string_view> results;
  const char* status;
  const char* errNo;
};

// The results that map onto their own status and error number, without details of their own.
const resultRow kPlainResults[] = {
    {{"userNotCert"}, "403", "UserIdentityNotVerified"},
    {{"userNotLogin", "AccountUpgrading"}, "401", "UserUnauthorized"},
    {{"notAllowType", "UserNotExists", "fileSizeLimit", "fileTaskExist", "notGroupMember", "fileNameConflict",
      "permissionDenied", "fileNameDuplicated", "fileTaskDuplicated", "noPermCreateEditLink",
      "moveFileSelfPermission"},
     "403",
     "PermissionDenied"},
    {{"fileNotExists"}, "404", "FileNotExists"},
    {{"ScriptNotExists"}, "404", "ScriptNotExists"},
    {{"SessionNotExists"}, "403", "SessionNotExists"},
    {{"notInContacts", "InvalidSIDcode", "fileTaskNotExist", "fileTaskNumLimit", "lightLinkNotExist",
      "fileNameNotChanged", "InvalidWechatAppid", "notLightLinkMember"},
     "400",
     "InvalidArgument"},
    // The service's own spelling, without the final "d".
    {{"apiRateLimitExceede"}, "429", "RateLimiter"},
    {{"fileTaskFailed"}, "500", "InternalError"},
};

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set)
    if (v == s) return true;
  return false;
}

template <class D>
struct reply final : httputil::JSONReply {
  D rec;
  base::Error DecodeJSON(std::string_view raw) override { return base::record::Unmarshal(raw, rec); }
  std::optional<errors::Error> Status() const override { return rec.Status(); }
};

struct fileEventsReply : ReplyHeader {
  std::vector<FileEvent> Events;
  static constexpr std::string_view kRecordName = "fileEventsReply";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    HeaderFields(s, v);
    v("events", s.Events);
  }
};

struct linkFileInfo {
  int64_t ID = 0;
  int64_t GroupID = 0;
  static constexpr std::string_view kRecordName = "linkFileInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("groupid", s.GroupID);
  }
};

struct linkReply : ReplyHeader {
  std::optional<linkFileInfo> FileInfo;
  static constexpr std::string_view kRecordName = "linkReply";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    HeaderFields(s, v);
    v("fileinfo", s.FileInfo);
  }
};

base::Result<std::string> segment(std::string_view id) {
  if (id == "." || id == "..") return std::unexpected(base::Errorf("drive: %q is not a path segment", id));
  return base::PathEscape(id);
}

}  // namespace

std::optional<errors::Error> ReplyHeader::Status() const {
  if (Result.empty() || Result == "ok") return std::nullopt;
  auto coded = [&](const char* status, const char* errNo, errors::DetailMap detail = {}) {
    return errors::Error(base::Error{}, status, Result, errNo, std::move(detail));
  };
  if (Result == "Canceled") return coded("500", "ContextCanceled", {{"Message", Message}});
  if (oneOf(Result, {"SpaceFull", "ownSpaceFull", "CorpSpaceFull", "TeamSpaceFull", "groupSpaceFull",
                     "CompanySpaceFull", "groupNormalSpacesFull", "groupSpecialSpacesFull"}))
    return coded("403", "SpaceFull", {{"msg", Message}, {"result", Result}});
  if (Result == "InvalidArgument")
    return Message == "文件未完成上传" ? coded("403", "FileUploadNotFinished")
                                       : coded("400", "InvalidArgument");
  for (const auto& row : kPlainResults) {
    if (oneOf(Result, row.results)) return coded(row.status, row.errNo);
  }
  if (Result == "ExecuteFailed")
    return coded(
        "500", "InternalError",
        {{"Message", Core.Message}, {"Code", Core.Code}, {"Type", Core.Type}, {"Extra", Core.Extra}});
  return coded("500", "InternalError", {{"Message", Message}});
}

namespace {

// operatorRecord is an event's operator with its id as sent.
struct operatorRecord {
  std::string ID;
  static constexpr std::string_view kRecordName = "FileEventOperator";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, base::record::Raw);
  }
};

}  // namespace

base::Error FileEventOperator::UnmarshalJSON(std::string_view raw) {
  ID.clear();
  if (base::TrimSpace(raw) == "null") return {};
  operatorRecord op;
  if (auto err = base::record::Unmarshal(raw, op)) return err;
  std::string_view value = op.ID.empty() ? std::string_view("null") : std::string_view(op.ID);
  value = base::TrimSpace(value);
  if (value == "null") return {};
  if (value.front() == '"') {
    auto text = base::json::Unquote(value);
    if (!text) return text.error();
    ID = std::move(*text);
    return {};
  }
  if (value.front() == '-' || (value.front() >= '0' && value.front() <= '9')) {
    // Numbers arrive as floating point; the fraction is dropped.
    const double d = std::strtod(std::string(value).c_str(), nullptr);
    ID = std::to_string(static_cast<int64_t>(std::trunc(d)));
    return {};
  }
  ID = std::string(value);  // true, false, or an object or list as written
  return {};
}

namespace internal {
base::Error errInvalidArgument(const std::string& msg) {
  return errors::NewError(
      errors::Error(base::Error{}, "400", "InvalidArgument", "InvalidArgument", {{"msg", msg}}));
}
base::Error errFileNotExists(const std::string& msg) {
  return errors::NewError(
      errors::Error(base::Error{}, "404", "fileNotExists", "FileNotExists", {{"msg", msg}}));
}
}  // namespace internal

DriveClient NewDriveClient(configcenter::configs::DriveCommon config, httputil::HTTPClient client) {
  return DriveClient(std::move(config), std::move(client));
}

pkg::httpclient::HTTPClientPtr HTTPClient() {
  static auto c = pkg::httpclient::NewClient({.TransportWrapper = [](pkg::httpclient::TransportPtr t) {
    return pkg::httpclient::dumper::NewDumpRoundTripWithOptions(t);
  }});
  return c;
}

base::Result<GetMetadataResp> DriveClient::GetMetadata(const base::Context& ctx, const Credential& cred,
                                                       const std::string& fileID) const {
  auto seg = segment(fileID);
  if (!seg) return std::unexpected(seg.error());
  httputil::HTTPRequest req("GET", "%s/api/v5/files/%s/metadata", {config_.InternalGateway, *seg});
  req.Query({{"with_link", {"true"}}}).WithMetricURL("GET_/api/v5/files/:file_id/metadata");
  reply<GetMetadataResp> r;
  if (auto err = client_.Do(ctx, cred, req, {httputil::WithJSONDecodeParser(r)})) {
    pkg::logs::WithContext(ctx)->Errorf("[GetMetadata] failed. err: %s", err);
    return std::unexpected(err);
  }
  return std::move(r.rec);
}

base::Result<std::vector<FileEvent>> DriveClient::GetFileEvents(const base::Context& ctx,
                                                                const Credential& cred,
                                                                const std::string& originHost,
                                                                const std::string& numericFileID,
                                                                const std::string& groupID, int count) const {
  const std::string id(base::TrimSpace(numericFileID)), group(base::TrimSpace(groupID));
  if (id.empty() || group.empty())
    return std::unexpected(internal::errInvalidArgument("numericFileID and groupID are required"));
  if (count <= 0) count = 100;
  auto seg = segment(id);
  if (!seg) return std::unexpected(seg.error());
  httputil::HTTPRequest req("GET", "%s/3rd/drive/api/v3/files/%s/events", {originHost, *seg});
  req.Query({{"groupid", {group}}, {"count", {std::to_string(count)}}})
      .AddOrigin(originHost)
      .WithMetricURL("GET_/3rd/drive/api/v3/files/:file_id/events");
  reply<fileEventsReply> r;
  if (auto err = client_.Do(ctx, cred, req, {httputil::WithJSONDecodeParser(r)})) {
    pkg::logs::WithContext(ctx)->WithError(err)->Warn("[GetFileEvents] failed");
    return std::unexpected(err);
  }
  return std::move(r.rec.Events);
}

base::Result<LinkIDs> DriveClient::ResolveLinkIDs(const base::Context& ctx, const Credential& cred,
                                                  const std::string& originHost,
                                                  const std::string& linkID) const {
  const std::string id(base::TrimSpace(linkID));
  if (id.empty()) return std::unexpected(internal::errInvalidArgument("linkID is required"));
  auto seg = segment(id);
  if (!seg) return std::unexpected(seg.error());
  httputil::HTTPRequest req("GET", "%s/3rd/drive/api/v5/links/%s", {originHost, *seg});
  req.AddOrigin(originHost).WithMetricURL("GET_/3rd/drive/api/v5/links/:link_id");
  reply<linkReply> r;
  if (auto err = client_.Do(ctx, cred, req, {httputil::WithJSONDecodeParser(r)})) {
    pkg::logs::WithContext(ctx)->WithError(err)->Warn("[ResolveLinkIDs] failed");
    return std::unexpected(err);
  }
  if (!r.rec.FileInfo || r.rec.FileInfo->ID == 0)
    return std::unexpected(internal::errFileNotExists("link not found or file id is empty"));
  return LinkIDs{.NumericID = std::to_string(r.rec.FileInfo->ID),
                 .GroupID = std::to_string(r.rec.FileInfo->GroupID)};
}

}  // namespace rer_over::qvoclients::drive
