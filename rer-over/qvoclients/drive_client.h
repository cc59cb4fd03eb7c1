// The cloud documents as the rest of the server sees them: one DriveClient interface with a public
// implementation (the drive service for numeric ids, the document engine otherwise) and a private
// one (the document engine for everything), picked by the deployment environment; the current
// user's record; and the setters that install the process transport into the backend clients.
//
//   auto drive = qvoclients::NewDriveClient({});
//   auto meta = drive->GetMetadata(ctx, *cred, "12345");   // Result<std::optional<Metadata>>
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
#include "rer-over/qvoclients/internal/drive/drive.h"
#include "rer-over/qvoclients/internal/orb/orb.h"

namespace rer_over::qvoclients {

using credentials::Credential;

// The engine's records, as the facade hands them out.
using orb::GetAccessTokenFunc;
using orb::OrbAsyncExportArgs;
using orb::OrbAsyncFileResponse;
using orb::OrbAsyncJobQueryResponse;
using orb::OrbContentCommentsResult;
using orb::OrbConvertOptions;
using orb::OrbExportFileContentArgs;
using orb::OrbFileContent;
using orb::OrbGetFileContentArgs;
using orb::OrbListItemsResponse;
using FileEvent = drive::FileEvent;
using LinkIDs = drive::LinkIDs;

struct UserCorp {
  std::string ID;
};

struct User {
  std::string ID;
  std::string Name;
  UserCorp Corp;
  // CorpID is the company id, "0" when there is none.
  std::string CorpID() const { return Corp.ID.empty() ? "0" : Corp.ID; }
  bool IsCorpMember() const { return CorpID() != "0"; }
};

struct Metadata {
  std::string ID, Name, ParentID, Type;
  int64_t Size = 0;
  std::string LinkURL;
  std::optional<orb::OrbSimpleUser> CreatedBy, ModifiedBy;
  int64_t Ctime = 0, Mtime = 0;
  std::string LinkID;
  std::optional<orb::OrbPermission> Permission;
  std::string DriveID;
  int64_t Version = 0;
  std::string UniqueID;
};

struct FileDownloadURL {
  std::string URL;
  std::vector<orb::OrbFileHash> Hashes;
  std::string Expiration;
  // SHA1 is the sum of the first hash of type "sha1" in any case; empty when there is none.
  std::string SHA1() const;
};

struct DownloadURLArgs {
  std::string FileID, DriveID;
  bool WithHash = false, Internal = false;
};

struct RenameFileArgs {
  std::string FileID, DriveID, DstName;
};

struct CreateOrUpdateFileArgs {
  std::string FileName;
  orb::ReadSeekerPtr Content;
  std::vector<std::string> ParentPath;
  std::string FileID, DriveID, DriveParentID, OnNameConflict;
};

struct OrbDrive {
  std::string ID;
};

// ToQdc decodes the structured document ("doc") into target.
template <class T>
base::Error ToQdc(const OrbFileContent& content, T& target) {
  return base::record::Unmarshal(
      content.Doc.empty() ? std::string_view("null") : std::string_view(content.Doc), target);
}

class DriveClient {
 public:
  virtual ~DriveClient() = default;
  virtual base::Result<std::optional<OrbAsyncFileResponse>> CreateExportAsyncJob(
      const base::Context& ctx, const Credential& cred, OrbAsyncExportArgs args) const = 0;
  virtual base::Result<Metadata> CreateOrUpdateFile(const base::Context& ctx, const Credential& cred,
                                                    const CreateOrUpdateFileArgs& args) const = 0;
  virtual base::Error DeleteFile(const base::Context& ctx, const Credential& cred, const std::string& driveID,
                                 const std::string& fileID) const = 0;
  // Download returns the body of a 200 answer; cred (may be null) goes only to the configured hosts.
  virtual base::Result<std::string> Download(const base::Context& ctx, const Credential* cred,
                                             const std::string& url) const = 0;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> DownloadFile(const base::Context& ctx,
                                                                       const Credential* cred,
                                                                       const std::string& url) const = 0;
  virtual base::Result<std::optional<FileDownloadURL>> DownloadURL(const base::Context& ctx,
                                                                   const Credential& cred,
                                                                   const DownloadURLArgs& args) const = 0;
  virtual base::Result<std::optional<OrbFileContent>> ExportFileContent(
      const base::Context& ctx, const Credential& cred, OrbExportFileContentArgs args) const = 0;
  virtual base::Result<std::optional<OrbFileContent>> ExportFileContentAsync(
      const base::Context& ctx, const Credential& cred, OrbAsyncExportArgs args) const = 0;
  virtual base::Result<std::optional<OrbFileContent>> GetFileContentWithAccessToken(
      const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs args,
      const GetAccessTokenFunc& getToken) const = 0;
  virtual base::Result<std::optional<OrbFileContent>> GetFileContentWithAccessTokenBounded(
      const base::Context& ctx, const Credential& cred, OrbGetFileContentArgs args,
      const GetAccessTokenFunc& getToken, int64_t maxResponseBytes) const = 0;
  virtual base::Result<std::vector<FileEvent>> GetFileEvents(const base::Context& ctx, const Credential& cred,
                                                             const std::string& numericFileID,
                                                             const std::string& groupID, int count) const = 0;
  // GetMetadata: none without an error when the engine answered no metadata.
  virtual base::Result<std::optional<Metadata>> GetMetadata(const base::Context& ctx, const Credential& cred,
                                                            const std::string& fileID) const = 0;
  virtual base::Result<OrbDrive> GetUserDefaultDrive(const base::Context& ctx,
                                                     const Credential& cred) const = 0;
  virtual base::Result<std::vector<std::string>> GetUserDeptPaths(const base::Context& ctx,
                                                                  const Credential& cred,
                                                                  const std::string& userID) const = 0;
  virtual base::Result<OrbContentCommentsResult> ListContentComments(const base::Context& ctx,
                                                                     const Credential& cred,
                                                                     const std::string& fileID, int pageSize,
                                                                     const std::string& pageToken) const = 0;
  virtual base::Result<std::optional<OrbListItemsResponse>> ListFrequentItems(const base::Context& ctx,
                                                                              const Credential& cred,
                                                                              int pageSize) const = 0;
  virtual base::Result<std::optional<OrbListItemsResponse>> ListLatestItems(const base::Context& ctx,
                                                                            const Credential& cred,
                                                                            int pageSize) const = 0;
  virtual base::Result<std::optional<OrbListItemsResponse>> ListStarredItems(const base::Context& ctx,
                                                                             const Credential& cred,
                                                                             int pageSize) const = 0;
  virtual base::Result<OrbAsyncJobQueryResponse> QueryExportAsyncJob(const base::Context& ctx,
                                                                     const Credential& cred,
                                                                     const std::string& taskID,
                                                                     const std::string& officeType,
                                                                     const std::string& format) const = 0;
  virtual base::Result<std::optional<Metadata>> RenameFile(const base::Context& ctx, const Credential& cred,
                                                           const RenameFileArgs& args) const = 0;
  virtual base::Result<LinkIDs> ResolveLinkIDs(const base::Context& ctx, const Credential& cred,
                                               const std::string& linkID) const = 0;
};
using DriveClientPtr = std::shared_ptr<const DriveClient>;

// DriveClientOptions: where the facade reads its settings and sends its requests.
struct DriveClientOptions {
  // Config returns the current drive settings; none: the configuration center's default source,
  // read at every call.
  std::function<std::shared_ptr<const configcenter::configs::DriveConfig>()> Config;
  // Clock paces the engine's polls; the real clock when null.
  const base::Clock* Clock = nullptr;
  // DeployEnv picks the implementation ("private" or "public"); empty: the process's environment.
  std::string DeployEnv;
};

// NewDriveClient is the private implementation in a private deployment, the public one otherwise.
DriveClientPtr NewDriveClient(DriveClientOptions opts = {});

// PapyraHost is the cloud documents' web site: the developer-credit host when configured, else the
// setting QUILLO_PAPYRA_HOST; trailing "/" removed. Empty when neither is set.
std::string PapyraHost(const configcenter::configs::DriveConfig& cfg);

// SetORBTransport and SetPublicAPITransport install the process transport into the document
// engine's and the public API's clients; each takes one transport once.
base::Error SetORBTransport(pkg::httpclient::TransportPtr transport);
base::Error SetPublicAPITransport(pkg::httpclient::TransportPtr transport);

}  // namespace rer_over::qvoclients
