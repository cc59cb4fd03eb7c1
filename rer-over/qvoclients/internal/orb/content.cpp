#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/qvoclients/internal/orb/orb.h"
#include "rer-over/qvoclients/internal/orb/reply.h"

namespace rer_over::qvoclients::orb {

namespace {

constexpr base::Duration kPollInterval = std::chrono::seconds(1);
constexpr int64_t kParseTaskSeconds = 300;

}  // namespace

credentials::QueryValues OrbGetFileContentArgs::ToURLValues() const {
  credentials::QueryValues q;
  if (!Format.empty()) q["format"].push_back(Format);
  if (!IncludeElements.empty()) q["include_elements"].push_back(base::Join(IncludeElements, ","));
  if (DisablePdfDetection) q["disable_pdf_detection"].push_back("true");
  if (EnableUploadMedias) q["enable_upload_medias"].push_back("true");
  if (!PageRange.empty()) q["page_range"].push_back(PageRange);
  if (TaskDuration > 0) q["task_duration"].push_back(std::to_string(TaskDuration));
  if (!RevisionShowMode.empty()) q["revision_show_mode"].push_back(RevisionShowMode);
  if (!Mode.empty()) q["mode"].push_back(Mode);
  if (!TaskID.empty())
    q["task_id"].push_back(TaskID);
  else
    q["revision_show_mode"].push_back("default");
  if (FastMode) q["fast_mode"].push_back("true");
  return q;
}

credentials::QueryValues OrbListDrivesArgs::ToURLValues() const {
  credentials::QueryValues q;
  q["allotee_type"].push_back(AlloteeType);
  q["page_size"].push_back(std::to_string(PageSize));
  q["with_ext_attrs"].push_back("true");
  if (!PageToken.empty()) q["page_token"].push_back(PageToken);
  if (!AlloteeID.empty()) q["allotee_id"].push_back(AlloteeID);
  for (const auto& s : Sources) q["sources"].push_back(s);
  return q;
}

base::Result<std::optional<OrbFileContent>> ORBClient::contentCall(const base::Context& ctx,
                                                                   const Credential& cred,
                                                                   const OrbGetFileContentArgs& args,
                                                                   bool longtask, std::string_view label,
                                                                   int64_t limit) const {
  auto path = internal::Segments(config_.BaseEndpoint, {args.DriveID, args.FileID});
  if (!path) return std::unexpected(path.error());
  httputil::HTTPRequest req(
      "GET", longtask ? "%s/v7/longtask/drives/%s/files/%s/content" : "%s/v7/drives/%s/files/%s/content",
      std::move(*path));
  req.Query(args.ToURLValues())
      .AddOrigin(internal::getOriginByEndpoint(config_.BaseEndpoint))
      .AddHeader("X-Forwarded-For", cred.GetXForwardedFor())
      .AddHeader("X-User-IP", cred.GetXUserIP())
      .WithMetricURL(args.OfficeType + (longtask ? "_/api/v7/longtask/drives/:drive_id/files/:file_id/content"
                                                 : "_/api/v7/drives/:drive_id/files/:file_id/content"));
  return internal::Send<OrbFileContent>(limit > 0 ? boundedClient_ : client_, ctx, cred, req, label, limit);
}

base::Result<std::optional<OrbFileContent>> ORBClient::GetFileContent(
    const base::Context& ctx, const Credential& cred, const OrbGetFileContentArgs& args) const {
  return contentCall(ctx, cred, args, true, "[GetFileContent] failed:", 0);
}
base::Result<std::optional<OrbFileContent>> ORBClient::GetFileContentBounded(
    const base::Context& ctx, const Credential& cred, const OrbGetFileContentArgs& args,
    int64_t limit) const {
  if (limit <= 0) return std::unexpected(ErrMaxResponseBytes);
  return contentCall(ctx, cred, args, true, "[GetFileContent] failed:", limit);
}
base::Result<std::optional<OrbFileContent>> ORBClient::CreateAsyncFileContent(
    const base::Context& ctx, const Credential& cred, const OrbGetFileContentArgs& args) const {
  return contentCall(ctx, cred, args, false, "[CreateAsyncFileContent] failed:", 0);
}
base::Result<std::optional<OrbFileContent>> ORBClient::CreateAsyncFileContentBounded(
    const base::Context& ctx, const Credential& cred, const OrbGetFileContentArgs& args,
    int64_t limit) const {
  if (limit <= 0) return std::unexpected(ErrMaxResponseBytes);
  return contentCall(ctx, cred, args, false, "[CreateAsyncFileContent] failed:", limit);
}
base::Result<std::optional<OrbFileContent>> ORBClient::GetAsyncFileContent(
    const base::Context& ctx, const Credential& cred, const OrbGetFileContentArgs& args) const {
  return contentCall(ctx, cred, args, false, "[GetFileContent] failed:", 0);
}
base::Result<std::optional<OrbFileContent>> ORBClient::GetAsyncFileContentBounded(
    const base::Context& ctx, const Credential& cred, const OrbGetFileContentArgs& args,
    int64_t limit) const {
  if (limit <= 0) return std::unexpected(ErrMaxResponseBytes);
  return contentCall(ctx, cred, args, false, "[GetFileContent] failed:", limit);
}

base::Error ORBClient::pollWait(const base::Context& ctx, base::Time start, int64_t& tick) const {
  // A one-second ticker that keeps at most one tick waiting: after a poll that outlasted several
  // ticks the next poll goes at once, and the one after it at the next tick.
  const int64_t passed = (clock().Now() - start) / kPollInterval;
  tick = std::max(tick + 1, passed);
  if (auto err = ctx.Err()) return err;
  const base::Duration wait = start + tick * kPollInterval - clock().Now();
  if (wait <= base::Duration::zero()) return {};
  if (auto err = clock().Sleep(ctx, wait)) return err;
  // A tick and the end of ctx at the same instant: the end wins.
  return ctx.Err();
}

base::Result<OrbFileContent> ORBClient::getFileContentV2(const base::Context& parent, const Credential& cred,
                                                         OrbGetFileContentArgs& args, int64_t limit) const {
  const base::Time start = clock().Now();
  args.Mode = "async";
  args.TaskDuration = kParseTaskSeconds;
  auto log =
      pkg::logs::WithContext(parent)->WithFields({"file_id", args.FileID, "office_type", args.OfficeType});
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(kParseTaskSeconds), clock());
  struct onExit {
    base::CancelFunc f;
    ~onExit() { f(); }
  } cancelOnExit{cancel};
  auto observe = [&](const std::string& code) {
    httputil::CollectAsyncParseFilesDuration(clock().Now() - start, args.OfficeType, code);
  };

  auto created = limit > 0 ? CreateAsyncFileContentBounded(ctx, cred, args, limit)
                           : CreateAsyncFileContent(ctx, cred, args);
  if (!created) {
    observe(errors::ParseError(created.error()).Code());
    return std::unexpected(created.error());
  }
  if (!*created) {
    auto err =
        internal::CodedInternal(base::New("async parse task answered no content"), "Unknown Task Status");
    observe("InternalError");
    return std::unexpected(err);
  }
  args.TaskID = (*created)->TaskID;

  for (int64_t tick = 0;;) {
    if (auto err = pollWait(ctx, start, tick)) {
      observe(errors::ParseError(err).Code());
      log->WithError(err)->Error("GetFileContentFailed");
      return std::unexpected(err);
    }
    auto got =
        limit > 0 ? GetAsyncFileContentBounded(ctx, cred, args, limit) : GetAsyncFileContent(ctx, cred, args);
    if (!got) {
      observe(errors::ParseError(got.error()).Code());
      log->WithError(got.error())->Error("GetFileContentFailed");
      return std::unexpected(got.error());
    }
    const std::string status = *got ? (*got)->TaskStatus : "";
    if (status == "running") continue;
    if (status == "success") {
      observe("OK");
      return std::move(**got);
    }
    observe("InternalError");
    if (status == "failed")
      return std::unexpected(internal::CodedInternal(base::New("async parse file content failed"),
                                                     "Async Parse File Content Failed"));
    log->WithFields({"task_status", status})->Error("GetFileContentFailed");
    return std::unexpected(
        internal::CodedInternal(base::Errorf("unknown task status: %s", status), "Unknown Task Status"));
  }
}

base::Result<OrbFileContent> ORBClient::GetFileContentV2(const base::Context& ctx, const Credential& cred,
                                                         OrbGetFileContentArgs& args) const {
  return getFileContentV2(ctx, cred, args, 0);
}
base::Result<OrbFileContent> ORBClient::GetFileContentV2Bounded(const base::Context& ctx,
                                                                const Credential& cred,
                                                                OrbGetFileContentArgs& args,
                                                                int64_t limit) const {
  if (limit <= 0) return std::unexpected(ErrMaxResponseBytes);
  return getFileContentV2(ctx, cred, args, limit);
}

base::Result<std::optional<OrbFileContent>> ORBClient::withAccessToken(const base::Context& ctx,
                                                                       const Credential& cred,
                                                                       OrbGetFileContentArgs& args,
                                                                       const GetAccessTokenFunc& getToken,
                                                                       int64_t limit) const {
  auto meta = getFileMeta(ctx, cred, args.FileID, limit);
  if (!meta && limit > 0 && base::Is(meta.error(), httputil::ErrResponseBodyTooLarge))
    return std::unexpected(meta.error());
  credentials::CredentialPtr tokenCred;
  if (meta && *meta && (*meta)->Permission && !(*meta)->Permission->Download && getToken) {
    // Without download permission the user's session cannot read the content; an access token can.
    if (auto token = getToken(ctx)) {
      tokenCred = credentials::NewCredential(
          std::make_shared<credentials::AccessToken>(*token), cred.GetLanguage(),
          {.XForwardedFor = cred.GetXForwardedFor(), .XUserIP = cred.GetXUserIP()});
    }
  }
  const Credential& use = tokenCred ? *tokenCred : cred;
  if (args.UseSyncMode)
    return limit > 0 ? GetFileContentBounded(ctx, use, args, limit) : GetFileContent(ctx, use, args);
  auto got = getFileContentV2(ctx, use, args, limit);
  if (!got) return std::unexpected(got.error());
  return std::optional<OrbFileContent>(std::move(*got));
}

base::Result<std::optional<OrbFileContent>> ORBClient::GetFileContentWithAccessToken(
    const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs& args,
    const GetAccessTokenFunc& getToken) const {
  return withAccessToken(ctx, cred, args, getToken, 0);
}
base::Result<std::optional<OrbFileContent>> ORBClient::GetFileContentWithAccessTokenBounded(
    const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs& args,
    const GetAccessTokenFunc& getToken, int64_t limit) const {
  if (limit <= 0) return std::unexpected(ErrMaxResponseBytes);
  return withAccessToken(ctx, cred, args, getToken, limit);
}

base::Result<std::optional<ListDrivesResponse>> ORBClient::ListDrives(const base::Context& ctx,
                                                                      const Credential& cred,
                                                                      const OrbListDrivesArgs& args) const {
  httputil::HTTPRequest req("GET", "%s/v7/drives", {config_.BaseEndpoint});
  req.Query(args.ToURLValues()).AddOrigin(config_.BaseEndpoint).WithMetricURL("GET_/v7/drives");
  return internal::Send<ListDrivesResponse>(client_, ctx, cred, req, "[ListDrives] failed:");
}

base::Result<std::optional<OrbListItemsResponse>> ORBClient::listDriveItems(const base::Context& ctx,
                                                                            const Credential& cred,
                                                                            const std::string& collection,
                                                                            const std::string& metricName,
                                                                            int pageSize) const {
  httputil::HTTPRequest req("GET", "%s/v7/%s/items", {config_.BaseEndpoint, collection});
  req.Query({{"page_size", {std::to_string(pageSize)}}})
      .AddOrigin(config_.BaseEndpoint)
      .WithMetricURL(metricName);
  return internal::Send<OrbListItemsResponse>(client_, ctx, cred, req, "[listDriveItems] failed:");
}

base::Result<std::optional<OrbListItemsResponse>> ORBClient::ListLatestItems(const base::Context& ctx,
                                                                             const Credential& cred,
                                                                             int pageSize) const {
  return listDriveItems(ctx, cred, "drive_latest", "GET_/v7/drive_latest/items", pageSize);
}
base::Result<std::optional<OrbListItemsResponse>> ORBClient::ListStarredItems(const base::Context& ctx,
                                                                              const Credential& cred,
                                                                              int pageSize) const {
  return listDriveItems(ctx, cred, "drive_star", "GET_/v7/drive_star/items", pageSize);
}
base::Result<std::optional<OrbListItemsResponse>> ORBClient::ListFrequentItems(const base::Context& ctx,
                                                                               const Credential& cred,
                                                                               int pageSize) const {
  return listDriveItems(ctx, cred, "drive_freq", "GET_/v7/drive_freq/items", pageSize);
}

base::Result<OrbContentCommentsResult> ORBClient::ListContentComments(const base::Context& ctx,
                                                                      const Credential& cred,
                                                                      const std::string& fileID, int pageSize,
                                                                      const std::string& pageToken) const {
  const std::string id(base::TrimSpace(fileID));
  if (id.empty()) return std::unexpected(internal::errInvalidArgument("fileID is required"));
  auto path = internal::Segments(config_.BaseEndpoint, {id});
  if (!path) return std::unexpected(path.error());
  httputil::HTTPRequest req("GET", "%s/v7/documents/%s/content_comments", std::move(*path));
  req.Query({{"page_size", {std::to_string(std::clamp(pageSize, 1, 100))}}});
  if (!pageToken.empty()) req.Query({{"page_token", {pageToken}}});
  req.AddOrigin(config_.BaseEndpoint).WithMetricURL("GET_/v7/documents/:file_id/content_comments");
  auto got =
      internal::Send<OrbContentCommentsResult>(client_, ctx, cred, req, "[ListContentComments] failed");
  if (!got) return std::unexpected(got.error());
  return got->value_or(OrbContentCommentsResult{});
}

}  // namespace rer_over::qvoclients::orb
