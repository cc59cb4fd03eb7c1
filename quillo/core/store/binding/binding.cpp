#include "quillo/core/store/binding/binding.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/serverapi/publicapi_adapter.h"
#include "quillo/core/store/binding/account_dirs.h"
#include "quillo/core/store/cloud_session_repository.h"
#include "quillo/core/store/rollout/cloud_store.h"
#include "quillo/core/store/rollout/compose_store.h"
#include "quillo/core/store/rollout/fs.h"
#include "quillo/core/store/rollout_store.h"
#include "quillo/core/store/rolloutsync/chunk_client.h"

namespace quillo::core::store::binding {

const base::Error ErrAccountCleanupUnconfirmed = base::New("account cleanup unconfirmed");

namespace publicapi = rer_over::qvoclients::publicapi;

namespace {

class syncerCleanupHandle final : public CleanupHandle {
 public:
  syncerCleanupHandle(std::string key, std::shared_ptr<rolloutsync::Syncer> syncer)
      : key_(std::move(key)), syncer_(std::move(syncer)) {}
  base::Error Close() override { return syncer_->Close(); }
  std::string Describe() const override { return "rollout syncer workers"; }
  std::string Key() const override { return key_; }

 private:
  std::string key_;
  std::shared_ptr<rolloutsync::Syncer> syncer_;
};

class conversationCleanupHandle final : public CleanupHandle {
 public:
  conversationCleanupHandle(std::string key, std::shared_ptr<store::ConversationStore> conversation)
      : key_(std::move(key)), conversation_(std::move(conversation)) {}
  base::Error Close() override { return conversation_->Close(); }
  std::string Describe() const override { return "rollout conversation store"; }
  std::string Key() const override { return key_; }

 private:
  std::string key_;
  std::shared_ptr<store::ConversationStore> conversation_;
};

class activeAccountStore final : public ActiveAccountStore {
 public:
  activeAccountStore(std::shared_ptr<store::ConversationStore> conversation, std::string accountID)
      : conversation_(std::move(conversation)), accountID_(std::move(accountID)) {}

  std::shared_ptr<store::ConversationStore> ConversationStore() const override {
    std::lock_guard g(mu_);
    return conversation_;
  }
  std::string Key() const override { return "store:active"; }
  std::string Describe() const override { return "active cloud primary stores"; }

  base::Error Close() override {
    std::lock_guard g(mu_);
    if (closed_) return {};
    if (conversation_) {
      if (auto err = conversation_->Close()) {
        handles_ = internal::appendHandle(
            std::move(handles_),
            std::make_shared<conversationCleanupHandle>("active-conversation:" + accountID_, conversation_));
        return err;
      }
    }
    conversation_.reset();
    closed_ = true;
    return {};
  }

  std::vector<CleanupHandlePtr> Cleanup() override {
    std::lock_guard g(mu_);
    return std::exchange(handles_, {});
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<store::ConversationStore> conversation_;
  const std::string accountID_;
  bool closed_ = false;
  std::vector<CleanupHandlePtr> handles_;
};

class stagedAccountStore final : public StagedAccountStore {
 public:
  stagedAccountStore(CloudPrimaryStoreDeps deps, Identity identity,
                     std::shared_ptr<RolloutCloudPrimaryStores> pieces, std::string key)
      : deps_(std::move(deps)), identity_(std::move(identity)), key_(std::move(key)), pieces_(std::move(pieces)) {}

  std::string Key() const override { return key_; }
  std::string Describe() const override { return "staged cloud primary stores"; }

  base::Result<std::shared_ptr<ActiveAccountStore>> Commit(const base::Context& ctx) override {
    std::shared_ptr<RolloutCloudPrimaryStores> pieces;
    {
      std::lock_guard g(mu_);
      if (closed_) return std::unexpected(base::New("cloud primary stores: staged store is closed"));
      pieces = pieces_;
    }
    if (!pieces) return std::unexpected(base::New("cloud primary stores: staged store has no prepared resources"));
    auto conversation = NewRolloutConversationStoreFromParts(
        ctx, deps_, pieces->Local, pieces->Cloud, pieces->Syncer, pieces->Reporter, pieces->Telemetry);
    if (!conversation) return std::unexpected(conversation.error());  // the pieces stay for Close
    {
      std::lock_guard g(mu_);
      pieces_.reset();
      closed_ = true;
    }
    return internal::newActiveAccountStore(std::move(*conversation), identity_.UserID);
  }

  base::Error Close() override {
    std::lock_guard g(mu_);
    if (closed_) return {};
    if (pieces_ && pieces_->Syncer) {
      if (auto err = pieces_->Syncer->Close()) {
        handles_ = internal::appendHandle(
            std::move(handles_),
            std::make_shared<syncerCleanupHandle>("staged-syncer:" + identity_.UserID, pieces_->Syncer));
        return err;
      }
    }
    pieces_.reset();
    closed_ = true;
    return {};
  }

  std::vector<CleanupHandlePtr> Cleanup() override {
    std::lock_guard g(mu_);
    return std::exchange(handles_, {});
  }

  std::shared_ptr<RolloutCloudPrimaryStores> pieces() const {
    std::lock_guard g(mu_);
    return pieces_;
  }

 private:
  const CloudPrimaryStoreDeps deps_;
  const Identity identity_;
  const std::string key_;
  mutable std::mutex mu_;
  std::shared_ptr<RolloutCloudPrimaryStores> pieces_;
  bool closed_ = false;
  std::vector<CleanupHandlePtr> handles_;
};

class cloudPrimaryStoreBinder final : public AccountStoreBinder {
 public:
  explicit cloudPrimaryStoreBinder(CloudPrimaryStoreDeps deps) : deps_(std::move(deps)) {}

  base::Error Preflight(const base::Context&) override {
    if (base::TrimSpace(deps_.DataDir).empty()) return base::New("cloud primary stores: data directory is required");
    return EnsurePrivateDataDir(deps_.DataDir);
  }

  StageResult Stage(const base::Context& ctx, const Identity& identity,
                    std::shared_ptr<CredentialSource> credentials) override {
    if (base::TrimSpace(identity.UserID).empty()) {
      return StageResult{.Err = base::New("cloud primary stores: account identity is required")};
    }
    PreparedStores prepared = PrepareCloudPrimaryStores(ctx, identity, deps_, std::move(credentials));
    if (prepared.Err) {
      if (!prepared.Pieces) return StageResult{.Err = prepared.Err};
      return StageResult{
          .Partial = std::make_shared<stagedAccountStore>(deps_, identity, prepared.Pieces, "store:partial"),
          .Err = prepared.Err};
    }
    return StageResult{
        .Staged = std::make_shared<stagedAccountStore>(deps_, identity, prepared.Pieces, "store:staged")};
  }

 private:
  const CloudPrimaryStoreDeps deps_;
};

// releasePieces undoes a preparation that failed with cause: the syncer, when one was built, is
// closed. Unconfirmed, the pieces go back with the joined error so that the caller can retry.
PreparedStores releasePieces(std::shared_ptr<RolloutCloudPrimaryStores> pieces, base::Error cause) {
  base::Error released;
  if (pieces->Syncer) released = pieces->Syncer->Close();
  if (!released) return PreparedStores{.Err = std::move(cause)};
  return PreparedStores{.Pieces = std::move(pieces),
                        .Err = base::Join(ErrAccountCleanupUnconfirmed, std::move(cause), std::move(released))};
}

}  // namespace

std::shared_ptr<AccountStoreBinder> NewAccountStoreBinder(CloudPrimaryStoreDeps deps) {
  return std::make_shared<cloudPrimaryStoreBinder>(std::move(deps));
}

PreparedStores PrepareCloudPrimaryStores(const base::Context&, const Identity& identity,
                                         const CloudPrimaryStoreDeps& deps,
                                         std::shared_ptr<CredentialSource> credentials) {
  if (!credentials) return PreparedStores{.Err = base::New("cloud primary stores: credential source is required")};
  auto root = accountRolloutRoot(deps.DataDir, identity.UserID);
  if (!root) return PreparedStores{.Err = root.error()};
  auto local = rollout::LocalRolloutStore::Open(*root, std::make_shared<rollout::OSFileSystem>());
  if (!local) return PreparedStores{.Err = base::Errorf("initialize account rollout store: %w", local.error())};

  auto pieces = std::make_shared<RolloutCloudPrimaryStores>();
  pieces->Local = std::shared_ptr<rollout::LocalRolloutStore>(std::move(*local));
  if (!deps.PublicAPIClient) {
    return releasePieces(pieces, base::New("cloud primary stores: public-api client is unavailable"));
  }
  auto archive = std::dynamic_pointer_cast<publicapi::PublicAPIClient>(deps.PublicAPIClient);
  if (!archive) {
    return releasePieces(
        pieces, base::New("cloud primary stores: public-api client does not support complete message groups"));
  }
  rer_over::qvoclients::credentials::PublicCredentialProvider credential =
      [credentials](const std::string& language) { return credentials->Credential(language); };
  auto adapter = serverapi::NewPublicAPIAdapter(archive, credential);

  auto cloud = rollout::NewCloudRolloutStore(adapter);
  if (!cloud) return releasePieces(pieces, cloud.error());
  pieces->Cloud = std::move(*cloud);

  // The local store is the syncer's source (it always offers that view).
  auto chunks =
      rolloutsync::NewRolloutChunkClient(std::dynamic_pointer_cast<publicapi::ChunkAPI>(deps.PublicAPIClient), credential);
  if (!chunks) return releasePieces(pieces, chunks.error());
  pieces->Reporter = reporter::NewExecutionReporter(adapter);
  pieces->Telemetry = deps.Telemetry;
  pieces->Syncer = std::shared_ptr<rolloutsync::Syncer>(rolloutsync::NewSyncer(
      pieces->Local.get(), std::shared_ptr<rolloutsync::ChunkClient>(std::move(*chunks)),
      {.Lifetime = deps.Lifetime, .LoopEnded = deps.LoopEnded}));
  pieces->Syncer->SetTelemetryRecorder(pieces->Telemetry.get());
  return PreparedStores{.Pieces = std::move(pieces)};
}

base::Result<std::shared_ptr<store::ConversationStore>> NewRolloutConversationStoreFromParts(
    const base::Context& ctx, const CloudPrimaryStoreDeps& deps,
    std::shared_ptr<rollout::LocalRolloutStore> local, std::shared_ptr<rollout::RolloutStore> cloud,
    std::shared_ptr<rolloutsync::Syncer> syncer, std::shared_ptr<store::ExecutionReporter> reporter,
    std::shared_ptr<telemetry::Recorder> telemetry) {
  const base::Context& lifetime = deps.Lifetime;
  if (!deps.Sessions || !local || !cloud || !syncer) {
    return std::unexpected(
        base::Errorf("%w: sessions, local, cloud, and syncer are required", ErrInvalidConversationStoreConfig));
  }
  auto compose = rollout::NewComposeRolloutStore(local, std::move(cloud), syncer, {.Lifetime = lifetime});
  if (!compose) return std::unexpected(compose.error());
  syncer->SetTelemetryRecorder(telemetry.get());
  // The syncer's functions keep it, its source and its recorder alive as long as the store.
  auto flush = [syncer, local](const base::Context& c, const std::string& sessionID, const std::string& groupID,
                               std::function<void(base::Error)> done) {
    syncer->FlushGroupThen(c, sessionID, groupID, std::move(done));
  };
  // The syncer goes first (it reads the logs), then the journals the local store kept.
  auto closeSyncer = [syncer, local, telemetry] {
    base::Error err = syncer->Close();
    local->ReleaseJournals();
    return err;
  };
  auto st = NewRolloutConversationStore({.Sessions = std::make_shared<CloudSessionRepository>(deps.Sessions),
                                         .Rollout = std::move(*compose),
                                         .Reporter = std::move(reporter),
                                         .IDGen = deps.IDGenerator,
                                         .FlushGroupThen = std::move(flush),
                                         .OnClose = std::move(closeSyncer),
                                         .Lifetime = lifetime,
                                         .LoopEnded = deps.LoopEnded});
  if (!st) return std::unexpected(st.error());
  std::shared_ptr<store::ConversationStore> conversation = std::move(*st);
  if (auto err = syncer->Start(ctx)) {
    (void)conversation->Close();  // closes the syncer; the start failure is what matters
    return std::unexpected(base::Errorf("start rollout message group sync: %w", err));
  }
  return conversation;
}

namespace internal {

std::vector<CleanupHandlePtr> appendHandle(std::vector<CleanupHandlePtr> list, CleanupHandlePtr handle) {
  const std::string key = handle->Key();
  if (std::none_of(list.begin(), list.end(), [&](const CleanupHandlePtr& h) { return h->Key() == key; })) {
    list.push_back(std::move(handle));
  }
  return list;
}

std::shared_ptr<ActiveAccountStore> newActiveAccountStore(std::shared_ptr<store::ConversationStore> conversation,
                                                          std::string accountID) {
  return std::make_shared<activeAccountStore>(std::move(conversation), std::move(accountID));
}

std::shared_ptr<RolloutCloudPrimaryStores> stagedPieces(StagedAccountStore& staged) {
  auto* s = dynamic_cast<stagedAccountStore*>(&staged);
  return s ? s->pieces() : nullptr;
}

}  // namespace internal

}  // namespace quillo::core::store::binding
