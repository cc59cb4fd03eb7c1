#include "quillo/core/serverapi/publicapi_adapter.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testsupport/ok.h"

namespace quillo::core::serverapi {
namespace {

namespace qvocred = ::rer_over::qvoclients::credentials;

// groupCall and statusCall are what the fakes were asked.
struct groupCall {
  std::string sessionID, groupID;
  std::vector<publicapi::MessageItem> items;
};
struct statusCall {
  std::string sessionID;
  publicapi::UpdateSessionExecutionStatusReq req;
};

// fakePublicAPI answers the group listing and execution reports with what the test set and
// records every write.
class fakePublicAPI : public publicapi::PublicAPIClient {
 public:
  base::Result<publicapi::MessageGroupListResp> GetSessionMessageGroups(
      const base::Context&, const qvocred::CredentialPtr& cred, const std::string& sessionID,
      const publicapi::GetSessionMessageGroupsOpts& opts) override {
    std::lock_guard g(mu);
    creds.push_back(cred);
    listed.emplace_back(sessionID, opts);
    return listAnswer;
  }
  base::Result<publicapi::CreateMessagesResp> CreateSessionMessages(
      const base::Context&, const qvocred::CredentialPtr&, const std::string& sessionID,
      const std::vector<publicapi::MessageItem>& items) override {
    std::lock_guard g(mu);
    messageWrites.push_back({sessionID, "", items});
    return publicapi::CreateMessagesResp{};
  }
  base::Result<publicapi::CreateMessagesResp> CreateSessionMessageGroup(
      const base::Context&, const qvocred::CredentialPtr&, const std::string& sessionID,
      const std::string& groupID, const std::vector<publicapi::MessageItem>& items) override {
    std::lock_guard g(mu);
    groupWrites.push_back({sessionID, groupID, items});
    if (writeError) return std::unexpected(writeError);
    return publicapi::CreateMessagesResp{};
  }
  base::Result<publicapi::UpdateSessionExecutionStatusResp> UpdateSessionExecutionStatus(
      const base::Context&, const qvocred::CredentialPtr&, const std::string& sessionID,
      const publicapi::UpdateSessionExecutionStatusReq& req) override {
    std::lock_guard g(mu);
    statusWrites.push_back({sessionID, req});
    return statusAnswer;
  }
  base::Result<publicapi::UploadGroupToChunkResp> UploadGroupToChunk(
      const base::Context&, const qvocred::CredentialPtr&, const std::string&, const std::string&,
      const std::vector<publicapi::MessageItem>&) override {
    return std::unexpected(base::New("not used"));
  }
  base::Error DropMessagesByGroupID(const base::Context&, const qvocred::CredentialPtr&, const std::string&,
                                    const std::string&) override {
    return base::New("not used");
  }
  base::Error DropFileMessagesByGroupID(const base::Context&, const qvocred::CredentialPtr&,
                                        const std::string&, const std::string&) override {
    return base::New("not used");
  }

  base::Result<publicapi::MessageListResp> GetSessionMessages(const base::Context&, const qvocred::CredentialPtr&,
                                                              const std::string& sessionID,
                                                              const publicapi::GetSessionMessagesOpts& opts) override {
    std::lock_guard g(mu);
    archiveReads.emplace_back(sessionID, opts.Mode);
    return archiveAnswer;
  }

  size_t calls() {
    std::lock_guard g(mu);
    return listed.size() + messageWrites.size() + groupWrites.size() + statusWrites.size() + archiveReads.size();
  }

  std::mutex mu;
  base::Result<publicapi::MessageGroupListResp> listAnswer = publicapi::MessageGroupListResp{};
  base::Result<publicapi::UpdateSessionExecutionStatusResp> statusAnswer =
      publicapi::UpdateSessionExecutionStatusResp{};
  base::Result<publicapi::MessageListResp> archiveAnswer = publicapi::MessageListResp{};
  base::Error writeError;
  std::vector<std::pair<std::string, std::string>> archiveReads;  // session id, mode
  std::vector<qvocred::CredentialPtr> creds;
  std::vector<std::pair<std::string, publicapi::GetSessionMessageGroupsOpts>> listed;
  std::vector<groupCall> messageWrites, groupWrites;
  std::vector<statusCall> statusWrites;
};

// messagesOnly offers no group writes and no execution reports.
class messagesOnly : public publicapi::PublicAPIMessageWriter {
 public:
  base::Result<publicapi::CreateMessagesResp> CreateSessionMessages(
      const base::Context&, const qvocred::CredentialPtr&, const std::string& sessionID,
      const std::vector<publicapi::MessageItem>& items) override {
    writes.push_back({sessionID, "", items});
    return publicapi::CreateMessagesResp{};
  }
  std::vector<groupCall> writes;
};

class PublicAPIAdapterTest : public ::testing::Test {
 protected:
  PublicCredentialProvider provider() {
    return [this](const std::string& language) -> base::Result<qvocred::CredentialPtr> {
      languages.push_back(language);
      return cred;
    };
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<fakePublicAPI> api = std::make_shared<fakePublicAPI>();
  qvocred::CredentialPtr cred = qvocred::NewCredential(std::make_shared<qvocred::AccessToken>("t"), "zh");
  std::vector<std::string> languages;
};

const RunTerminalOutcome completedOutcome{
    .Status = "completed", .TerminalReason = "completed", .ErrorDetail = {}};

// everyOperation runs each operation of the adapter and returns its error.
std::vector<std::pair<std::string, base::Error>> everyOperation(PublicAPIAdapter& a,
                                                                const base::Context& ctx) {
  auto err = [](const auto& r) { return r ? base::Error{} : r.error(); };
  return {
      {"page", err(a.ReadMessageGroupPage(ctx, "s1", {.Limit = 10, .Cursor = ""}))},
      {"continuation", err(a.ReadContinuationGroups(ctx, "s1", "r1"))},
      {"upload", a.UploadMessageGroup(ctx, "s1", "42", {})},
      {"running", a.ReportExecutionRunning(ctx, "s1", "42")},
      {"finished", err(a.ReportExecutionFinished(ctx, "s1", "42", completedOutcome))},
      {"archive", err(a.ReadMessageArchive(ctx, "s1", "full"))},
  };
}

TEST_F(PublicAPIAdapterTest, EveryOperationTakesTheCredentialFirst) {
  const base::Error providerErr = base::New("token refresh failed");
  struct Case {
    const char* name;
    PublicCredentialProvider provider;
    std::function<bool(const base::Error&)> want;
  } cases[] = {
      {"provider fails",
       [&](const std::string&) -> base::Result<qvocred::CredentialPtr> {
         return std::unexpected(providerErr);
       },
       [&](const base::Error& e) { return e == providerErr; }},
      {"no credential", [](const std::string&) -> base::Result<qvocred::CredentialPtr> { return nullptr; },
       [](const base::Error& e) { return e.Text() == "cloud credential is unavailable"; }},
      {"no provider", nullptr,
       [](const base::Error& e) { return e.Text() == "public-api adapter is unavailable"; }},
  };
  for (const auto& c : cases) {
    PublicAPIAdapter adapter(api, api, c.provider);
    for (const auto& [op, err] : everyOperation(adapter, ctx)) {
      EXPECT_TRUE(c.want(err)) << c.name << ": " << op << ": " << err.Text();
    }
  }
  EXPECT_EQ(api->calls(), 0u) << "nothing reaches the backend without a credential";

  PublicAPIAdapter empty(nullptr, nullptr, provider());
  EXPECT_EQ(empty.UploadMessageGroup(ctx, "s1", "42", {}).Text(), "public-api adapter is unavailable");
  EXPECT_TRUE(languages.empty()) << "the provider is not asked when there is no client";

  auto adapter = NewPublicAPIAdapter(api, provider());
  for (const auto& [op, err] : everyOperation(*adapter, ctx)) EXPECT_OK(err) << op;
  EXPECT_EQ(languages, std::vector<std::string>(6, "zh"));
  std::lock_guard g(api->mu);
  ASSERT_FALSE(api->creds.empty());
  EXPECT_EQ(api->creds.front(), cred);
}

TEST_F(PublicAPIAdapterTest, PagesConvertPresentGroupsAndEvents) {
  const int64_t t = 1700000000123;
  publicapi::MessageGroupListResp resp{
      .Groups = {std::nullopt,
                 publicapi::MessageGroup{
                     .GroupID = "42",
                     .Events = {std::nullopt, publicapi::MessageItem{.Event = "user.message",
                                                                     .GroupID = "42",
                                                                     .Data = R"({"n": 1.50})",
                                                                     .MessageID = "7",
                                                                     .MessageStatus = 1,
                                                                     .CreateTime = t,
                                                                     .Extra = "[1]"}}},
                 publicapi::MessageGroup{.GroupID = "41", .Events = {}}},
      .TotalGroups = 9,
      .NextCursor = "41",
      .HasMore = true,
      .Revision = "r2",
      .Status = "ready"};
  api->listAnswer = resp;
  auto adapter = NewPublicAPIAdapter(api, provider());

  auto page = adapter->ReadMessageGroupPage(ctx, "s1", {.Limit = 20, .Cursor = "43"});
  ASSERT_OK(page);
  ASSERT_EQ(page->Groups.size(), 2u);
  EXPECT_EQ(page->Groups[0].GroupID, "42");
  ASSERT_EQ(page->Groups[0].Events.size(), 1u);
  const ArchiveEvent& e = page->Groups[0].Events[0];
  EXPECT_EQ(e.Event, "user.message");
  EXPECT_EQ(e.GroupID, "42");
  EXPECT_EQ(e.MessageID, "7");
  EXPECT_EQ(e.MessageStatus, 1);
  EXPECT_EQ(e.Data, R"({"n": 1.50})");
  EXPECT_EQ(e.CreatedAt, base::FromUnixMilli(t));
  EXPECT_EQ(page->Groups[1].GroupID, "41");
  EXPECT_TRUE(page->Groups[1].Events.empty());
  EXPECT_EQ(page->Total, 9);
  EXPECT_EQ(page->NextCursor, "41");
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->Revision, "r2");

  auto cont = adapter->ReadContinuationGroups(ctx, "s1", "r1");
  ASSERT_OK(cont);
  EXPECT_EQ(cont->Status, "ready");
  EXPECT_EQ(cont->Revision, "r2");
  ASSERT_EQ(cont->Groups.size(), 2u);
  EXPECT_EQ(cont->Groups[0].Events.size(), 1u);

  {
    std::lock_guard g(api->mu);
    ASSERT_EQ(api->listed.size(), 2u);
    const auto& [pageSession, pageOpts] = api->listed[0];
    EXPECT_EQ(pageSession, "s1");
    EXPECT_EQ(pageOpts.View, "history");
    EXPECT_EQ(pageOpts.PageSize, 20);
    EXPECT_EQ(pageOpts.Cursor, "43");
    EXPECT_EQ(pageOpts.Revision, "");
    const auto& contOpts = api->listed[1].second;
    EXPECT_EQ(contOpts.View, "continuation");
    EXPECT_EQ(contOpts.Revision, "r1");
    EXPECT_EQ(contOpts.Cursor, "");
  }

  const base::Error backendErr = base::New("backend down");
  api->listAnswer = std::unexpected(backendErr);
  auto failed = adapter->ReadMessageGroupPage(ctx, "s1", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), backendErr) << "the client's error comes back unchanged";

  PublicAPIAdapter writerOnly(api, nullptr, provider());
  auto noReader = writerOnly.ReadContinuationGroups(ctx, "s1", "");
  ASSERT_FALSE(noReader.has_value());
  EXPECT_EQ(noReader.error().Text(), "public-api message group reader is unavailable");
}

TEST_F(PublicAPIAdapterTest, UploadsGoAsOneGroupWhenTheClientCan) {
  const int64_t t = 1700000000123;
  const std::vector<ArchiveEvent> events = {
      {.Event = "user.message",
       .GroupID = "42",
       .MessageID = "7",
       .MessageStatus = 0,
       .Data = R"({"a":1})",
       .CreatedAt = base::FromUnixMilli(t) + std::chrono::microseconds(900)},
      {.Event = "run.end",
       .GroupID = "42",
       .MessageID = "8",
       .MessageStatus = 1,
       .Data = "",
       .CreatedAt = base::FromUnixMilli(t + 1)},
  };
  const std::vector<publicapi::MessageItem> items = {
      {.Event = "user.message",
       .GroupID = "42",
       .Data = R"({"a":1})",
       .MessageID = "7",
       .MessageStatus = 0,
       .CreateTime = t,
       .Extra = ""},
      {.Event = "run.end",
       .GroupID = "42",
       .Data = "",
       .MessageID = "8",
       .MessageStatus = 1,
       .CreateTime = t + 1,
       .Extra = ""},
  };

  ASSERT_OK(NewPublicAPIAdapter(api, provider())->UploadMessageGroup(ctx, "s1", "42", events));
  {
    std::lock_guard g(api->mu);
    ASSERT_EQ(api->groupWrites.size(), 1u);
    EXPECT_EQ(api->groupWrites[0].sessionID, "s1");
    EXPECT_EQ(api->groupWrites[0].groupID, "42");
    EXPECT_EQ(api->groupWrites[0].items, items);
    EXPECT_TRUE(api->messageWrites.empty());
  }

  auto plain = std::make_shared<messagesOnly>();
  ASSERT_OK(PublicAPIAdapter(plain, api, provider()).UploadMessageGroup(ctx, "s1", "42", events));
  ASSERT_EQ(plain->writes.size(), 1u);
  EXPECT_EQ(plain->writes[0].sessionID, "s1");
  EXPECT_EQ(plain->writes[0].items, items);

  // Without a writer the reader (the same full client in practice) takes the upload.
  ASSERT_OK(PublicAPIAdapter(nullptr, api, provider()).UploadMessageGroup(ctx, "s2", "43", {}));
  api->writeError = base::New("ChunkUploadInProgress");
  EXPECT_EQ(NewPublicAPIAdapter(api, provider())->UploadMessageGroup(ctx, "s1", "42", events),
            api->writeError);
  std::lock_guard g(api->mu);
  EXPECT_EQ(api->groupWrites.size(), 3u);
  EXPECT_EQ(api->groupWrites[1].sessionID, "s2");
}

TEST_F(PublicAPIAdapterTest, ExecutionReports) {
  auto adapter = NewPublicAPIAdapter(api, provider());
  ASSERT_OK(adapter->ReportExecutionRunning(ctx, "s1", "42"));

  api->statusAnswer = publicapi::UpdateSessionExecutionStatusResp{.Accepted = true, .ConfirmFailed = true};
  auto confirmFailed = adapter->ReportExecutionFinished(ctx, "s1", "42", completedOutcome);
  ASSERT_OK(confirmFailed);
  EXPECT_TRUE(*confirmFailed);

  const RunTerminalOutcome failed{
      .Status = "failed",
      .TerminalReason = "llm_error",
      .ErrorDetail = TerminalErrorDetail{
          .Kind = "llm", .Type = "t", .Code = "429", .Message = "m", .Chain = {"a", "b"}, .Stack = "s"}};
  api->statusAnswer = publicapi::UpdateSessionExecutionStatusResp{};
  auto confirmed = adapter->ReportExecutionFinished(ctx, "s1", "42", failed);
  ASSERT_OK(confirmed);
  EXPECT_FALSE(*confirmed);

  {
    std::lock_guard g(api->mu);
    ASSERT_EQ(api->statusWrites.size(), 3u);
    const auto& running = api->statusWrites[0].req;
    EXPECT_EQ(api->statusWrites[0].sessionID, "s1");
    EXPECT_EQ(running.GroupID, "42");
    EXPECT_EQ(running.Status, "running");
    EXPECT_EQ(running.RunToken, "42");
    EXPECT_EQ(running.LeaseSeconds, 90);
    EXPECT_EQ(running.TerminalReason, "");
    EXPECT_FALSE(running.ErrorDetail.has_value());

    const auto& completed = api->statusWrites[1].req;
    EXPECT_EQ(completed.Status, "completed");
    EXPECT_EQ(completed.TerminalReason, "completed");
    EXPECT_EQ(completed.RunToken, "42");
    EXPECT_EQ(completed.LeaseSeconds, 0);
    EXPECT_FALSE(completed.ErrorDetail.has_value());

    const auto& withDetail = api->statusWrites[2].req;
    ASSERT_TRUE(withDetail.ErrorDetail.has_value());
    EXPECT_EQ(withDetail.ErrorDetail->Kind, "llm");
    EXPECT_EQ(withDetail.ErrorDetail->Type, "t");
    EXPECT_EQ(withDetail.ErrorDetail->Code, "429");
    EXPECT_EQ(withDetail.ErrorDetail->Message, "m");
    EXPECT_EQ(withDetail.ErrorDetail->Chain, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(withDetail.ErrorDetail->Stack, "s");
  }

  const RunTerminalOutcome invalid{.Status = "completed", .TerminalReason = "llm_error", .ErrorDetail = {}};
  auto refused = adapter->ReportExecutionFinished(ctx, "s1", "42", invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), invalid.Validate().Text());

  const base::Error backendErr = base::New("SessionNotExisted");
  api->statusAnswer = std::unexpected(backendErr);
  EXPECT_EQ(adapter->ReportExecutionRunning(ctx, "s1", "42"), backendErr);
  size_t sent = api->calls();

  PublicAPIAdapter plain(std::make_shared<messagesOnly>(), api, provider());
  EXPECT_EQ(plain.ReportExecutionRunning(ctx, "s1", "42").Text(),
            "public-api execution writer is unavailable");
  auto noWriter = plain.ReportExecutionFinished(ctx, "s1", "42", completedOutcome);
  ASSERT_FALSE(noWriter.has_value());
  EXPECT_EQ(noWriter.error().Text(), "public-api execution writer is unavailable");
  EXPECT_EQ(api->calls(), sent);
}

TEST_F(PublicAPIAdapterTest, ArchiveReadsMapTheModeAfterTheCredential) {
  const int64_t t = 1700000000123;
  api->archiveAnswer = publicapi::MessageListResp{
      .List = {publicapi::MessageItem{.Event = "user_message",
                                      .GroupID = "g1",
                                      .Data = R"({"text":"hi"})",
                                      .MessageID = "m1",
                                      .MessageStatus = 2,
                                      .CreateTime = t,
                                      .Extra = {}},
               std::nullopt,
               publicapi::MessageItem{.Event = "answer", .GroupID = "g1", .Data = "{}", .MessageID = "m2"}},
      .Total = 3};
  auto adapter = NewPublicAPIAdapter(api, provider());
  struct Case {
    std::string mode;
    std::string sentMode;  // "-" for nothing sent
    std::string err;
  } cases[] = {
      {"full", "all", ""},
      {"continuation", "", ""},
      {"Full", "-", R"(unsupported archive read mode: "Full")"},
      {"", "-", R"(unsupported archive read mode: "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    languages.clear();
    {
      std::lock_guard g(api->mu);
      api->archiveReads.clear();
    }
    auto got = adapter->ReadMessageArchive(ctx, "s1", c.mode);
    EXPECT_EQ(languages, std::vector<std::string>{"zh"}) << "the credential comes first";
    std::lock_guard g(api->mu);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_TRUE(api->archiveReads.empty());
      continue;
    }
    ASSERT_OK(got);
    ASSERT_EQ(api->archiveReads.size(), 1u);
    EXPECT_EQ(api->archiveReads[0], std::make_pair(std::string("s1"), c.sentMode));
    ASSERT_EQ(got->size(), 2u) << "a null item is skipped";
    EXPECT_EQ((*got)[0].MessageID, "m1");
    EXPECT_EQ((*got)[0].MessageStatus, 2);
    EXPECT_EQ((*got)[0].Data, R"({"text":"hi"})");
    EXPECT_EQ(base::UnixMilli((*got)[0].CreatedAt), t);
    EXPECT_EQ((*got)[1].Event, "answer");
  }

  const base::Error down = base::New("connection refused");
  api->archiveAnswer = std::unexpected(down);
  auto failed = adapter->ReadMessageArchive(ctx, "s1", "full");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "get cloud session messages: connection refused");
  EXPECT_TRUE(base::Is(failed.error(), down));

  // Without a reader the writer serves when it can read the archive.
  api->archiveAnswer = publicapi::MessageListResp{};
  PublicAPIAdapter writerOnly(api, nullptr, provider());
  EXPECT_OK(writerOnly.ReadMessageArchive(ctx, "s1", "continuation"));
  auto plain = std::make_shared<messagesOnly>();
  PublicAPIAdapter noReader(plain, nullptr, provider());
  auto none = noReader.ReadMessageArchive(ctx, "s1", "full");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "public-api archive reader is unavailable");
}

}  // namespace
}  // namespace quillo::core::serverapi
