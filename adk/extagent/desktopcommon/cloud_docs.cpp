#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "base/fmt.h"
#include "base/time.h"
#include "rer-over/pkg/deployenv/deployenv.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/qvoclients/drive_client.h"

namespace adk::extagent::desktopcommon {

namespace qvo = rer_over::qvoclients;

namespace internal {

std::string formatFileSize(int64_t size) {
  constexpr int64_t kb = 1024, mb = kb * 1024, gb = mb * 1024;
  if (size >= gb) return base::Sprintf("%.2f GB", static_cast<double>(size) / static_cast<double>(gb));
  if (size >= mb) return base::Sprintf("%.2f MB", static_cast<double>(size) / static_cast<double>(mb));
  if (size < kb) return base::Sprintf("%d B", size);
  return base::Sprintf("%.2f KB", static_cast<double>(size) / static_cast<double>(kb));
}

std::string formatUnixToISO8601(int64_t seconds) {
  if (seconds == 0) return "";
  return base::FormatRFC3339UTC(base::Time(std::chrono::seconds(seconds)));
}

}  // namespace internal

std::vector<CloudDocMeta> ResolveCloudDocMetas(const base::Context& ctx,
                                               const rer_over::qvoclients::credentials::CredentialPtr& cred,
                                               const std::vector<std::string>& fileIDs,
                                               const DriveClients* clients) {
  std::vector<CloudDocMeta> out;
  if (fileIDs.empty() || !cred) return out;
  const std::string env = rer_over::pkg::deployenv::Local();
  qvo::DriveClientPtr drive;
  if (clients) {
    drive = env == rer_over::pkg::deployenv::Private ? clients->Private : clients->Public;
  } else {
    drive = qvo::NewDriveClient({.DeployEnv = env});
  }
  if (!drive) return out;
  out.reserve(fileIDs.size());
  for (const auto& id : fileIDs) {
    CloudDocMeta meta{.FileID = id};
    auto got = drive->GetMetadata(ctx, *cred, id);
    if (!got) {
      rer_over::pkg::logs::WithContext(ctx)->Warnf(
          "[ResolveCloudDocMetas] GetMetadata failed for file_id=%s: %v", id, got.error());
      meta.Error = got.error().Text();
    } else if (*got) {
      const qvo::Metadata& m = **got;
      meta.Name = m.Name;
      meta.DriveID = m.DriveID;
      meta.LinkURL = m.LinkURL;
      meta.Size = internal::formatFileSize(m.Size);
      meta.Ctime = internal::formatUnixToISO8601(m.Ctime);
      meta.Mtime = internal::formatUnixToISO8601(m.Mtime);
      if (m.CreatedBy) meta.CreatedBy = {.ID = m.CreatedBy->ID, .Name = m.CreatedBy->Name};
      if (m.ModifiedBy) meta.ModifiedBy = {.ID = m.ModifiedBy->ID, .Name = m.ModifiedBy->Name};
    }
    out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace adk::extagent::desktopcommon
