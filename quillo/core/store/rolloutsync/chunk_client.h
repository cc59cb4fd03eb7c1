// The syncer's view of the backend: upload one committed group as a chunk, drop a tombstoned
// group's messages and its file messages. The production client asks the credential provider for
// a credential before every call and makes the call through the public-API client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/publicapi/publicapi.h"
#include "rer-over/qvoclients/publicapi/message_item.h"

namespace quillo::core::store::rolloutsync {

using MessageItem = rer_over::qvoclients::publicapi::MessageItem;

// ChunkClient carries one session's uploads and drops; groups go as decimal text.
class ChunkClient {
 public:
  virtual ~ChunkClient() = default;
  virtual base::Error DropFileMessagesByGroupID(const base::Context& ctx, const std::string& sessionID,
                                                const std::string& groupID) = 0;
  virtual base::Error DropMessagesByGroupID(const base::Context& ctx, const std::string& sessionID,
                                            const std::string& groupID) = 0;
  // UploadGroupToChunk answers whether the backend already had the chunk.
  virtual base::Result<bool> UploadGroupToChunk(const base::Context& ctx, const std::string& sessionID,
                                                const std::string& groupID,
                                                const std::vector<MessageItem>& messages) = 0;
};

// rolloutChunkAPI is what the chunk client needs of the public-API client: its three chunk calls,
// each with the caller's credential.
using rolloutChunkAPI = rer_over::qvoclients::publicapi::ChunkAPI;
using UploadGroupToChunkResp = rer_over::qvoclients::publicapi::UploadGroupToChunkResp;
using rer_over::qvoclients::credentials::PublicCredentialProvider;

// NewRolloutChunkClient makes the production ChunkClient over the public-API client. Without a
// client it fails with "public-api client does not support chunk uploads". A missing credential
// provider fails each call with "rollout chunk client is unavailable".
base::Result<std::unique_ptr<ChunkClient>> NewRolloutChunkClient(std::shared_ptr<rolloutChunkAPI> client,
                                                                 PublicCredentialProvider credential);

}  // namespace quillo::core::store::rolloutsync
