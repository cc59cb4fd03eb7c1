#include "quillo/core/store/binding/binding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/store/memory_store.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::store::binding {
namespace {

namespace credentials = rer_over::qvoclients::credentials;
namespace publicapi = rer_over::qvoclients::publicapi;

class tokenSource : public CredentialSource {
 public:
  base::Result<credentials::CredentialPtr> Credential(const std::string& language) override {
    return credentials::NewCredential(std::make_shared<credentials::AccessToken>("t"), language);
  }
};

// directory is a session directory that knows every session.
class directory : public serverapi::SessionDirectoryAPI {
 public:
  base::Result<serverapi::CreatedSession> CreateSession(const base::Context&,
                                                        const serverapi::CreateSessionRequest&) override {
    return serverapi::CreatedSession{.Record = {.SessionID = "s1"}};
  }
  base::Error DeleteSession(const base::Context&, const std::string&) override { return {}; }
  base::Result<serverapi::SessionDetail> GetSessionDetail(const base::Context&, const std::string& id) override {
    return serverapi::SessionDetail{.SessionID = id};
  }
  base::Result<serverapi::SessionList> ListSessions(const base::Context&, const serverapi::ListSessionsRequest&) override {
    return serverapi::SessionList{};
  }
  base::Error SetSessionPin(const base::Context&, const std::string&, bool) override { return {}; }
};

class BindingTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<CredentialSource> creds = std::make_shared<tokenSource>();

  CloudPrimaryStoreDeps deps(std::shared_ptr<rer_over::qvoclients::PublicAPIClient> client = nullptr) {
    if (!client) client = rer_over::qvoclients::NewPublicAPIClientWithHostAndKeys("http://127.0.0.1:1", "", "");
    return CloudPrimaryStoreDeps{.DataDir = tmp.Join("data"),
                                 .PublicAPIClient = std::move(client),
                                 .Sessions = std::make_shared<directory>(),
                                 .IDGenerator = idgen::NewDefaultGenerator()};
  }
};

TEST_F(BindingTest, PreflightMakesTheDataDirectoryPrivate) {
  ASSERT_EQ(::mkdir(tmp.Join("data").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.Join("data").c_str(), 0755), 0);
  ASSERT_OK(NewAccountStoreBinder(deps())->Preflight(ctx));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto blank = deps();
  blank.DataDir = "  ";
  EXPECT_EQ(NewAccountStoreBinder(blank)->Preflight(ctx).Text(), "cloud primary stores: data directory is required");
}

TEST_F(BindingTest, StageRefusesWhatItCannotBindAndMakesTheAccountFolder) {
  auto binder = NewAccountStoreBinder(deps());
  struct tc {
    Identity id;
    std::shared_ptr<CredentialSource> creds;
    const char* want;
  };
  const tc refused[] = {
      {{.UserID = ".."}, creds, "cloud primary stores: account id \"..\" is not a safe path segment"},
      {{.UserID = "a/b"}, creds, "cloud primary stores: account id \"a/b\" is not a safe path segment"},
      {{.UserID = " "}, creds, "cloud primary stores: account identity is required"},
      {{.UserID = "u1"}, nullptr, "cloud primary stores: credential source is required"},
  };
  for (const auto& c : refused) {
    StageResult r = binder->Stage(ctx, c.id, c.creds);
    EXPECT_EQ(r.Err.Text(), c.want);
    EXPECT_FALSE(r.Staged);
    EXPECT_FALSE(r.Partial);
  }
  auto noClient = deps();
  noClient.PublicAPIClient = nullptr;
  StageResult r = NewAccountStoreBinder(noClient)->Stage(ctx, {.UserID = "u1"}, creds);
  EXPECT_EQ(r.Err.Text(), "cloud primary stores: public-api client is unavailable");
  EXPECT_FALSE(r.Staged);

  StageResult ok = binder->Stage(ctx, {.UserID = "u1"}, creds);
  ASSERT_OK(ok.Err);
  ASSERT_TRUE(ok.Staged);
  EXPECT_EQ(ok.Staged->Key(), "store:staged");
  EXPECT_TRUE(base::fs::Exists(tmp.Join("data/accounts/u1/sessions")));
  auto pieces = internal::stagedPieces(*ok.Staged);
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->Local && pieces->Cloud && pieces->Syncer && pieces->Reporter);
  ASSERT_OK(ok.Staged->Close());
  EXPECT_FALSE(internal::stagedPieces(*ok.Staged));
  EXPECT_EQ(ok.Staged->Commit(ctx).error().Text(), "cloud primary stores: staged store is closed");
}

TEST_F(BindingTest, CommitMovesThePiecesIntoAnActiveStoreOnce) {
  StageResult staged = NewAccountStoreBinder(deps())->Stage(ctx, {.UserID = "u1"}, creds);
  ASSERT_OK(staged.Err);
  auto active = staged.Staged->Commit(ctx);
  ASSERT_OK(active);
  EXPECT_EQ((*active)->Key(), "store:active");
  ASSERT_TRUE((*active)->ConversationStore());
  EXPECT_EQ(staged.Staged->Commit(ctx).error().Text(), "cloud primary stores: staged store is closed");
  EXPECT_OK(staged.Staged->Close());  // nothing left to close
  ASSERT_OK((*active)->Close());
  EXPECT_OK((*active)->Close());
  EXPECT_FALSE((*active)->ConversationStore());
}

// closeFails is a conversation store whose Close fails until told otherwise.
class closeFails : public InMemoryConversationStore {
 public:
  bool fail = true;
  int closes = 0;
  base::Error Close() override {
    ++closes;
    return fail ? base::New("still busy") : base::Error{};
  }
};

TEST_F(BindingTest, AFailedCloseLeavesOneHandlePerKeyHandedOutOnce) {
  auto conversation = std::make_shared<closeFails>();
  auto active = internal::newActiveAccountStore(conversation, "u1");
  EXPECT_EQ(active->Close().Text(), "still busy");
  EXPECT_EQ(active->Close().Text(), "still busy");
  auto handles = active->Cleanup();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->Key(), "active-conversation:u1");
  EXPECT_EQ(handles[0]->Describe(), "rollout conversation store");
  EXPECT_TRUE(active->Cleanup().empty());
  conversation->fail = false;
  EXPECT_OK(handles[0]->Close());
  EXPECT_OK(active->Close());
  EXPECT_EQ(conversation->closes, 4);
}

TEST_F(BindingTest, ACommittedGroupReachesTheCloudAsAChunkAndMovesTheWatermark) {
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  std::vector<std::string> paths, bodies;
  server.srv().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    paths.push_back(req.path);
    // The server inflates a gzip body itself: what arrived compressed is marked so.
    bodies.push_back(req.get_header_value("Content-Encoding") + " " + req.body);
    res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"chunk_id":1,"message_count":2}})",
                    "application/json");
  });
  server.Start();
  auto client = rer_over::qvoclients::NewPublicAPIClientWithHostAndKeys(server.URL(""), "", "");

  StageResult staged = NewAccountStoreBinder(deps(client))->Stage(ctx, {.UserID = "u1"}, creds);
  ASSERT_OK(staged.Err);
  auto syncer = internal::stagedPieces(*staged.Staged)->Syncer;
  auto active = staged.Staged->Commit(ctx);
  ASSERT_OK(active);
  auto st = (*active)->ConversationStore();

  const std::string group = "1042";
  ASSERT_OK(st->BeginGroup(ctx, "s1", group));
  ASSERT_OK(st->AppendEvent(ctx, "s1", group, EventRecord{.EventType = "user.input", .Data = R"({"text":"hi"})"}));
  ASSERT_OK(st->CommitGroup(ctx, "s1", group, EventRecord{.EventType = "run.end", .Data = "{}"}));
  auto rollout = base::fs::ReadFile(tmp.Join("data/accounts/u1/sessions/s1/rollout.jsonl"));
  ASSERT_OK(rollout);
  EXPECT_NE(rollout->find(R"("group_id":1042)"), std::string::npos) << *rollout;

  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  ASSERT_OK(syncer->FlushGroup(bounded, "s1", group));
  cancel();
  {
    std::lock_guard g(mu);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], "/api/public/v1/sessions/s1/chunks");
    ASSERT_TRUE(bodies[0].starts_with("gzip ")) << bodies[0];
    auto body = base::json::Parse(bodies[0].substr(5));
    ASSERT_OK(body) << bodies[0];
    EXPECT_EQ((*body)["group_id"], "1042");
    ASSERT_EQ((*body)["messages"].size(), 2u);
    EXPECT_EQ((*body)["messages"][0]["event"], "user.input");
  }
  auto meta = base::fs::ReadFile(tmp.Join("data/accounts/u1/sessions/s1/meta.json"));
  ASSERT_OK(meta);
  EXPECT_NE(meta->find(R"("sync":{"last_synced_group":1042})"), std::string::npos) << *meta;
  ASSERT_OK((*active)->Close());
}

}  // namespace
}  // namespace quillo::core::store::binding
