#include "rer-over/qvoclients/drive_client.h"

#include <charconv>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/pkg/deployenv/deployenv.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/qvoclients/publicapi/client.h"

namespace rer_over::qvoclients {

namespace {

namespace configs = configcenter::configs;

const char kNoDrive[] = "no drive found for user";

base::Error errNoDrive() {
  return errors::NewError(errors::Error(base::Error{}, "500", kNoDrive, "InternalError"));
}

bool isNoDrive(const base::Error& err) { return errors::ParseError(err).BizStatus == kNoDrive; }

bool isInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() && s.front() != '+';
}

std::string hostOf(const std::string& url) {
  auto u = base::ParseURL(url);
  return u ? u->host : std::string();
}

Metadata fromEngine(orb::OrbFileInfoMeta m) {
  return Metadata{.ID = std::move(m.ID),
                  .Name = std::move(m.Name),
                  .ParentID = std::move(m.ParentID),
                  .Type = std::move(m.Type),
                  .Size = m.Size,
                  .LinkURL = std::move(m.LinkURL),
                  .CreatedBy = std::move(m.CreatedBy),
                  .ModifiedBy = std::move(m.ModifiedBy),
                  .Ctime = m.Ctime,
                  .Mtime = m.Mtime,
                  .LinkID = std::move(m.LinkID),
                  .Permission = std::move(m.Permission),
                  .DriveID = std::move(m.DriveID),
                  .Version = m.Version,
                  .UniqueID = std::move(m.UniqueID)};
}

base::Result<std::optional<Metadata>> fromEngine(base::Result<std::optional<orb::OrbFileInfoMeta>> got) {
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<Metadata>();
  return std::optional<Metadata>(fromEngine(std::move(**got)));
}

Metadata convertDriveMetadataToGetMetadata(const drive::GetMetadataResp& r) {
  const auto& f = *r.FileInfo;
  Metadata m{.Name = f.Name,
             .Type = f.Type,
             .Size = f.Size,
             .LinkURL = f.LinkURL,
             .Ctime = f.CreateTime,
             .Mtime = f.ModifyTime,
             .LinkID = f.LinkID,
             .DriveID = std::to_string(f.GroupID),
             .Version = f.Version,
             .UniqueID = std::to_string(f.FileID)};
  if (r.UserAcl) m.Permission = orb::OrbPermission{.Update = r.UserAcl->Update == 1};
  return m;
}

// Only the options the facade offers reach the engine.
std::optional<OrbConvertOptions> facadeOptions(const std::optional<OrbConvertOptions>& in) {
  if (!in) return std::nullopt;
  return OrbConvertOptions{.EnableUploadMedias = in->EnableUploadMedias,
                           .RevisionShowMode = in->RevisionShowMode,
                           .EnableCoreExportMd = in->EnableCoreExportMd,
                           .AutoFigureDpi = in->AutoFigureDpi,
                           .FigureDpi = in->FigureDpi};
}

class publicDriveClient : public DriveClient {
 public:
  explicit publicDriveClient(DriveClientOptions opts) : opts_(std::move(opts)) {}

  base::Result<std::optional<OrbAsyncFileResponse>> CreateExportAsyncJob(
      const base::Context& ctx, const Credential& cred, OrbAsyncExportArgs args) const override {
    args.ConvertOptions = facadeOptions(args.ConvertOptions);
    return engine(*config()).CreateExportAsyncJob(ctx, cred, args);
  }

  base::Result<Metadata> CreateOrUpdateFile(const base::Context& ctx, const Credential& cred,
                                            const CreateOrUpdateFileArgs& args) const override {
    orb::OrbUploadFileArgs up{.FileID = args.FileID,
                              .DriveID = args.DriveID,
                              .ParentID = args.DriveParentID,
                              .Name = args.FileName,
                              .Content = args.Content,
                              .OnNameConflict = args.OnNameConflict};
    up.ParentPath.assign(args.ParentPath.begin(), args.ParentPath.end());
    auto stored = engine(*config()).UploadFile(ctx, cred, up);
    if (!stored) return std::unexpected(stored.error());
    return fromEngine(std::move(*stored));
  }

  base::Error DeleteFile(const base::Context& ctx, const Credential& cred, const std::string& driveID,
                         const std::string& fileID) const override {
    return engine(*config()).DeleteFile(ctx, cred, driveID, fileID);
  }

  base::Result<std::string> Download(const base::Context& ctx, const Credential* cred,
                                     const std::string& url) const override {
    return engine(*config()).Download(ctx, cred, url);
  }

  base::Result<std::unique_ptr<base::ReadCloser>> DownloadFile(const base::Context& ctx,
                                                               const Credential* cred,
                                                               const std::string& url) const override {
    return engine(*config()).DownloadFile(ctx, cred, url, pkg::httpclient::SharedTracedClient());
  }

  base::Result<std::optional<FileDownloadURL>> DownloadURL(const base::Context& ctx, const Credential& cred,
                                                           const DownloadURLArgs& args) const override {
    auto got = engine(*config()).DownloadURL(ctx, cred,
                                             {.DriveID = args.DriveID,
                                              .FileID = args.FileID,
                                              .WithHash = args.WithHash,
                                              .Internal = args.Internal});
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<FileDownloadURL>();
    auto& r = **got;
    return std::optional<FileDownloadURL>(FileDownloadURL{.URL = std::move(r.URL),
                                                          .Hashes = {r.Hashes.begin(), r.Hashes.end()},
                                                          .Expiration = std::move(r.Expiration)});
  }

  base::Result<std::optional<OrbFileContent>> ExportFileContent(
      const base::Context& ctx, const Credential& cred, OrbExportFileContentArgs args) const override {
    return engine(*config()).ExportFileContent(ctx, cred, args);
  }

  base::Result<std::optional<OrbFileContent>> ExportFileContentAsync(const base::Context& ctx,
                                                                     const Credential& cred,
                                                                     OrbAsyncExportArgs args) const override {
    args.ConvertOptions = facadeOptions(args.ConvertOptions);
    return engine(*config()).ExportFileContentAsync(ctx, cred, args);
  }

  base::Result<std::optional<OrbFileContent>> GetFileContentWithAccessToken(
      const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs args,
      const GetAccessTokenFunc& getToken) const override {
    return engine(*config()).GetFileContentWithAccessToken(ctx, cred, args, getToken);
  }

  base::Result<std::optional<OrbFileContent>> GetFileContentWithAccessTokenBounded(
      const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs args,
      const GetAccessTokenFunc& getToken, int64_t limit) const override {
    return engine(*config()).GetFileContentWithAccessTokenBounded(ctx, cred, args, getToken, limit);
  }

  base::Result<std::vector<FileEvent>> GetFileEvents(const base::Context& ctx, const Credential& cred,
                                                     const std::string& numericFileID,
                                                     const std::string& groupID, int count) const override {
    auto cfg = config();
    auto host = papyraHost(*cfg);
    if (!host) return std::unexpected(host.error());
    return driveClient(*cfg).GetFileEvents(ctx, cred, *host, numericFileID, groupID, count);
  }

  base::Result<std::optional<Metadata>> GetMetadata(const base::Context& ctx, const Credential& cred,
                                                    const std::string& fileID) const override {
    auto cfg = config();
    if (!isInt64(fileID)) return fromEngine(engine(*cfg).GetFileMeta(ctx, cred, fileID));
    auto got = driveClient(*cfg).GetMetadata(ctx, cred, fileID);
    if (!got) return std::unexpected(got.error());
    if (!got->FileInfo) return std::unexpected(drive::internal::errFileNotExists("file info is missing"));
    return std::optional<Metadata>(convertDriveMetadataToGetMetadata(*got));
  }

  base::Result<OrbDrive> GetUserDefaultDrive(const base::Context& ctx,
                                             const Credential& cred) const override {
    auto got = getUserDrive(ctx, cred, std::vector<std::string>{"special"});
    if (!got && isNoDrive(got.error()))
      pkg::logs::WithContext(ctx)->Error("[GetUserDefaultDrive] no drive found for user");
    return got;
  }

  base::Result<std::vector<std::string>> GetUserDeptPaths(const base::Context& ctx, const Credential& cred,
                                                          const std::string& userID) const override {
    return engine(*config()).GetUserDeptPaths(ctx, cred, userID);
  }

  base::Result<OrbContentCommentsResult> ListContentComments(const base::Context& ctx, const Credential& cred,
                                                             const std::string& fileID, int pageSize,
                                                             const std::string& pageToken) const override {
    return engine(*config()).ListContentComments(ctx, cred, fileID, pageSize, pageToken);
  }

  base::Result<std::optional<OrbListItemsResponse>> ListFrequentItems(const base::Context& ctx,
                                                                      const Credential& cred,
                                                                      int pageSize) const override {
    return engine(*config()).ListFrequentItems(ctx, cred, pageSize);
  }
  base::Result<std::optional<OrbListItemsResponse>> ListLatestItems(const base::Context& ctx,
                                                                    const Credential& cred,
                                                                    int pageSize) const override {
    return engine(*config()).ListLatestItems(ctx, cred, pageSize);
  }
  base::Result<std::optional<OrbListItemsResponse>> ListStarredItems(const base::Context& ctx,
                                                                     const Credential& cred,
                                                                     int pageSize) const override {
    return engine(*config()).ListStarredItems(ctx, cred, pageSize);
  }

  base::Result<OrbAsyncJobQueryResponse> QueryExportAsyncJob(const base::Context& ctx, const Credential& cred,
                                                             const std::string& taskID,
                                                             const std::string& officeType,
                                                             const std::string& format) const override {
    return engine(*config()).QueryExportAsyncJob(ctx, cred, taskID, officeType, format);
  }

  base::Result<std::optional<Metadata>> RenameFile(const base::Context& ctx, const Credential& cred,
                                                   const RenameFileArgs& args) const override {
    return fromEngine(engine(*config()).Rename(
        ctx, cred, {.DriveID = args.DriveID, .FileID = args.FileID, .DstName = args.DstName}));
  }

  base::Result<LinkIDs> ResolveLinkIDs(const base::Context& ctx, const Credential& cred,
                                       const std::string& linkID) const override {
    auto cfg = config();
    auto host = papyraHost(*cfg);
    if (!host) return std::unexpected(host.error());
    return driveClient(*cfg).ResolveLinkIDs(ctx, cred, *host, linkID);
  }

 protected:
  std::shared_ptr<const configs::DriveConfig> config() const {
    std::shared_ptr<const configs::DriveConfig> cfg =
        opts_.Config ? opts_.Config() : configcenter::Default()->GetDriveConfig();
    return cfg ? cfg : std::make_shared<configs::DriveConfig>();
  }

  orb::ORBClient engine(const configs::DriveConfig& cfg) const {
    std::vector<std::string> hosts;
    for (const auto& h : {hostOf(cfg.DriveCommon.InternalGateway), hostOf(PapyraHost(cfg))}) {
      if (!h.empty()) hosts.push_back(h);
    }
    return orb::ORBClient(cfg.ORB, {.CredentialHosts = std::move(hosts), .Clock = opts_.Clock});
  }

  drive::DriveClient driveClient(const configs::DriveConfig& cfg) const {
    return drive::NewDriveClient(cfg.DriveCommon, {.Client = drive::HTTPClient()});
  }

  static base::Result<std::string> papyraHost(const configs::DriveConfig& cfg) {
    std::string host = PapyraHost(cfg);
    if (host.empty())
      return std::unexpected(drive::internal::errInvalidArgument("cloud documents host is not configured"));
    return host;
  }

  base::Result<OrbDrive> getUserDrive(const base::Context& ctx, const Credential& cred,
                                      std::optional<std::vector<std::string>> sources) const {
    auto log = pkg::logs::WithContext(ctx);
    auto got = engine(*config()).ListDrives(
        ctx, cred,
        {.AlloteeType = "user", .PageSize = 1, .Sources = sources.value_or(std::vector<std::string>{})});
    if (!got) {
      log->WithError(got.error())->Error("[GetUserDefaultDrive] ListDrives failed");
      return std::unexpected(got.error());
    }
    if (*got) {
      for (const auto& d : (*got)->Items) {
        if (d) return OrbDrive{.ID = d->ID};
        break;
      }
    }
    log->Error("[GetUserDefaultDrive] no drive found for user");
    return std::unexpected(errNoDrive());
  }

  DriveClientOptions opts_;
};

// privateDriveClient reaches everything through the document engine.
class privateDriveClient final : public publicDriveClient {
 public:
  using publicDriveClient::publicDriveClient;

  base::Result<std::optional<Metadata>> GetMetadata(const base::Context& ctx, const Credential& cred,
                                                    const std::string& fileID) const override {
    return fromEngine(engine(*config()).GetFileMeta(ctx, cred, fileID));
  }

  base::Result<LinkIDs> ResolveLinkIDs(const base::Context& ctx, const Credential& cred,
                                       const std::string& linkID) const override {
    auto meta = GetMetadata(ctx, cred, linkID);
    if (!meta) return std::unexpected(meta.error());
    std::string numeric, group;
    if (*meta) {
      numeric = (*meta)->UniqueID.empty() ? (*meta)->ID : (*meta)->UniqueID;
      group = (*meta)->DriveID;
    }
    if (numeric.empty() || group.empty())
      return std::unexpected(
          errors::NewError(errors::Error(base::Errorf("resolve link ids via v7 metadata failed: %s", linkID),
                                         "501", "link_ids_unavailable", "InternalError")));
    return LinkIDs{.NumericID = std::move(numeric), .GroupID = std::move(group)};
  }

  base::Result<std::vector<FileEvent>> GetFileEvents(const base::Context& ctx, const Credential&,
                                                     const std::string& numericFileID,
                                                     const std::string& groupID, int) const override {
    pkg::logs::WithContext(ctx)->Debugf(
        "[privateDriveClient.GetFileEvents] skipped: no private v7 implementation, file=%s group=%s",
        numericFileID, groupID);
    return std::vector<FileEvent>{};
  }

  base::Result<OrbDrive> GetUserDefaultDrive(const base::Context& ctx,
                                             const Credential& cred) const override {
    auto log = pkg::logs::WithContext(ctx);
    const std::optional<std::vector<std::string>> tries[] = {
        std::vector<std::string>{"special"}, std::vector<std::string>{"private"}, std::nullopt};
    for (const auto& sources : tries) {
      auto got = getUserDrive(ctx, cred, sources);
      if (got) return got;
      if (!isNoDrive(got.error())) return got;
      if (sources) log->Infof("[GetUserDefaultDrive] %s drive empty, try next source", sources->front());
    }
    log->Error("[GetUserDefaultDrive] no drive found for user after private fallback");
    return std::unexpected(errNoDrive());
  }
};

}  // namespace

std::string FileDownloadURL::SHA1() const {
  for (const auto& h : Hashes) {
    if (base::EqualFold(h.Type, "sha1")) return h.Sum;
  }
  return {};
}

std::string PapyraHost(const configs::DriveConfig& cfg) {
  std::string host = cfg.DMC.Host;
  if (host.empty()) {
    const char* env = std::getenv("QUILLO_PAPYRA_HOST");
    host = env ? env : "";
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

DriveClientPtr NewDriveClient(DriveClientOptions opts) {
  const std::string env = opts.DeployEnv.empty() ? pkg::deployenv::Local() : opts.DeployEnv;
  if (env == pkg::deployenv::Private) return std::make_shared<privateDriveClient>(std::move(opts));
  return std::make_shared<publicDriveClient>(std::move(opts));
}

base::Error SetORBTransport(pkg::httpclient::TransportPtr transport) {
  return orb::SetTransport(std::move(transport));
}

base::Error SetPublicAPITransport(pkg::httpclient::TransportPtr transport) {
  return publicapi::SetTransport(std::move(transport));
}

}  // namespace rer_over::qvoclients
