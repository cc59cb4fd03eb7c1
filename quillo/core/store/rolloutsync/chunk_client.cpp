// The production chunk client: a credential for every call, then the public-API call.
#include "quillo/core/store/rolloutsync/chunk_client.h"

namespace quillo::core::store::rolloutsync {

namespace {

class rolloutChunkClient final : public ChunkClient {
 public:
  rolloutChunkClient(std::shared_ptr<rolloutChunkAPI> client, PublicCredentialProvider credential)
      : client_(std::move(client)), credential_(std::move(credential)) {}

  base::Error DropFileMessagesByGroupID(const base::Context& ctx, const std::string& sessionID,
                                        const std::string& groupID) override {
    auto cred = credentialFor();
    if (!cred) return cred.error();
    return client_->DropFileMessagesByGroupID(ctx, *cred, sessionID, groupID);
  }

  base::Error DropMessagesByGroupID(const base::Context& ctx, const std::string& sessionID,
                                    const std::string& groupID) override {
    auto cred = credentialFor();
    if (!cred) return cred.error();
    return client_->DropMessagesByGroupID(ctx, *cred, sessionID, groupID);
  }

  base::Result<bool> UploadGroupToChunk(const base::Context& ctx, const std::string& sessionID,
                                        const std::string& groupID,
                                        const std::vector<MessageItem>& messages) override {
    auto cred = credentialFor();
    if (!cred) return std::unexpected(cred.error());
    auto resp = client_->UploadGroupToChunk(ctx, *cred, sessionID, groupID, messages);
    if (!resp) return std::unexpected(resp.error());
    return resp->AlreadyExists;
  }

 private:
  base::Result<rer_over::qvoclients::credentials::CredentialPtr> credentialFor() const {
    if (!client_ || !credential_) return std::unexpected(base::New("rollout chunk client is unavailable"));
    auto cred = credential_("zh");
    if (!cred) return std::unexpected(cred.error());
    if (!*cred) return std::unexpected(base::New("cloud credential is unavailable"));
    return *cred;
  }

  std::shared_ptr<rolloutChunkAPI> client_;
  PublicCredentialProvider credential_;
};

}  // namespace

base::Result<std::unique_ptr<ChunkClient>> NewRolloutChunkClient(std::shared_ptr<rolloutChunkAPI> client,
                                                                 PublicCredentialProvider credential) {
  if (!client) return std::unexpected(base::New("public-api client does not support chunk uploads"));
  return std::make_unique<rolloutChunkClient>(std::move(client), std::move(credential));
}

}  // namespace quillo::core::store::rolloutsync
