#include "adk/extagent/common/cloud_docs.h"

#include "rer-over/pkg/logs/logs.h"
#include "rer-over/qvoclients/drive_client.h"

namespace adk::extagent::common {

std::vector<CloudDocMeta> ResolveCloudDocMetas(const base::Context& ctx,
                                               const rer_over::qvoclients::credentials::CredentialPtr& cred,
                                               const std::vector<std::string>& fileIDs,
                                               const rer_over::qvoclients::DriveClient* drive) {
  std::vector<CloudDocMeta> out;
  if (fileIDs.empty() || !cred) return out;
  rer_over::qvoclients::DriveClientPtr fallback;
  if (!drive) {
    fallback = rer_over::qvoclients::NewDriveClient();
    drive = fallback.get();
  }
  for (const auto& id : fileIDs) {
    CloudDocMeta meta{.FileID = id};
    auto got = drive->GetMetadata(ctx, *cred, id);
    if (!got) {
      rer_over::pkg::logs::WithContext(ctx)->Warnf("[ResolveCloudDocMetas] GetMetadata failed for file_id=%s: %v", id,
                                                   got.error());
      meta.Error = got.error().Text();
    } else if (*got) {
      const auto& m = **got;
      meta.Name = m.Name;
      meta.DriveID = m.DriveID;
      meta.LinkURL = m.LinkURL;
      meta.Size = std::to_string(m.Size);
      meta.Ctime = std::to_string(m.Ctime);
      meta.Mtime = std::to_string(m.Mtime);
      if (m.CreatedBy) meta.CreatedBy = SimpleUser{.ID = m.CreatedBy->ID, .Name = m.CreatedBy->Name};
      if (m.ModifiedBy) meta.ModifiedBy = SimpleUser{.ID = m.ModifiedBy->ID, .Name = m.ModifiedBy->Name};
    }
    out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace adk::extagent::common
