#include "quillo/core/store/rolloutsync/chunk_client.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::store::rolloutsync {

namespace {

class fakeChunkCredential : public rer_over::qvoclients::credentials::Credential {
 public:
  void AttachToRequest(rer_over::pkg::httpclient::Request&) const override {}
  std::string GetLanguage() const override { return "zh"; }
  rer_over::qvoclients::credentials::QueryValues GetQueryParams() const override { return {}; }
  std::string GetXForwardedFor() const override { return ""; }
  rer_over::qvoclients::credentials::HeaderMap GetXHeaders() const override { return {}; }
  std::string GetXUserIP() const override { return ""; }
};

// fakeChunkAPI records each call with the credential it got.
class fakeChunkAPI : public rolloutChunkAPI {
 public:
  std::vector<std::string> calls;
  rer_over::qvoclients::credentials::CredentialPtr lastCred;
  base::Error DropFileMessagesByGroupID(const base::Context&,
                                        const rer_over::qvoclients::credentials::CredentialPtr& c,
                                        const std::string& s, const std::string& g) override {
    lastCred = c;
    calls.push_back("dropfile " + s + " " + g);
    return {};
  }
  base::Error DropMessagesByGroupID(const base::Context&,
                                    const rer_over::qvoclients::credentials::CredentialPtr& c,
                                    const std::string& s, const std::string& g) override {
    lastCred = c;
    calls.push_back("drop " + s + " " + g);
    return {};
  }
  base::Result<UploadGroupToChunkResp> UploadGroupToChunk(
      const base::Context&, const rer_over::qvoclients::credentials::CredentialPtr& c, const std::string& s,
      const std::string& g, const std::vector<MessageItem>& messages) override {
    lastCred = c;
    calls.push_back("upload " + s + " " + g + " " + std::to_string(messages.size()));
    return UploadGroupToChunkResp{.ChunkID = 7, .AlreadyExists = true};
  }
};

}  // namespace

TEST(RolloutChunkClient, AsksForTheCredentialBeforeEveryCall) {
  auto api = std::make_shared<fakeChunkAPI>();
  auto cred = std::make_shared<fakeChunkCredential>();
  std::vector<std::string> languages;
  auto client = NewRolloutChunkClient(
      api, [&](const std::string& lang) -> base::Result<rer_over::qvoclients::credentials::CredentialPtr> {
        languages.push_back(lang);
        return cred;
      });
  ASSERT_OK(client);
  base::Context ctx;
  auto existed = (*client)->UploadGroupToChunk(ctx, "s", "11", {MessageItem{.GroupID = "11"}});
  ASSERT_OK(existed);
  EXPECT_TRUE(*existed);
  EXPECT_OK((*client)->DropMessagesByGroupID(ctx, "s", "12"));
  EXPECT_OK((*client)->DropFileMessagesByGroupID(ctx, "s", "12"));
  EXPECT_EQ(api->calls, (std::vector<std::string>{"upload s 11 1", "drop s 12", "dropfile s 12"}));
  EXPECT_EQ(languages, (std::vector<std::string>{"zh", "zh", "zh"}));
  EXPECT_EQ(api->lastCred, cred);
}

TEST(RolloutChunkClient, FailsWithoutAClientOrACredential) {
  auto none = NewRolloutChunkClient(nullptr, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "public-api client does not support chunk uploads");

  auto api = std::make_shared<fakeChunkAPI>();
  const base::Error refused = base::New("token expired");
  struct Case {
    PublicCredentialProvider provider;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "rollout chunk client is unavailable"},
      {[](const std::string&) -> base::Result<rer_over::qvoclients::credentials::CredentialPtr> {
         return nullptr;
       },
       "cloud credential is unavailable"},
      {[&](const std::string&) -> base::Result<rer_over::qvoclients::credentials::CredentialPtr> {
         return std::unexpected(refused);
       },
       "token expired"},
  };
  base::Context ctx;
  for (const auto& c : cases) {
    auto client = NewRolloutChunkClient(api, c.provider);
    ASSERT_OK(client);
    EXPECT_EQ((*client)->DropMessagesByGroupID(ctx, "s", "1").Text(), c.want);
    EXPECT_EQ((*client)->DropFileMessagesByGroupID(ctx, "s", "1").Text(), c.want);
    auto up = (*client)->UploadGroupToChunk(ctx, "s", "1", {MessageItem{}});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().Text(), c.want);
  }
  EXPECT_TRUE(api->calls.empty());
}

}  // namespace quillo::core::store::rolloutsync
