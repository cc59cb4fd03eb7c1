#include "rer-over/qvoclients/internal/drive/drive.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients::drive {
namespace {

const errors::Error& codedOf(const base::Error& err) {
  static const errors::Error none;
  const auto* c = base::As<errors::Error>(err);
  EXPECT_NE(c, nullptr) << err.Text();
  return c ? *c : none;
}

TEST(DriveReplyStatus, ResultsMapOntoCodedErrors) {
  struct Case {
    std::string result, msg;
    std::string status, errNo;
    errors::DetailMap detail;
  } cases[] = {
      {"userNotLogin", "", "401", "UserUnauthorized", {}},
      {"InvalidArgument", "文件未完成上传", "403", "FileUploadNotFinished", {}},
      {"InvalidArgument", "文件未完成上传!", "400", "InvalidArgument", {}},
      {"apiRateLimitExceede", "", "429", "RateLimiter", {}},
      {"apiRateLimitExceeded", "slow", "500", "InternalError", {{"Message", "slow"}}},
      {"groupSpaceFull", "full", "403", "SpaceFull", {{"msg", "full"}, {"result", "groupSpaceFull"}}},
      {"Canceled", "c", "500", "ContextCanceled", {{"Message", "c"}}},
      {"fileNotExists", "", "404", "FileNotExists", {}},
      {"userNotCert", "", "403", "UserIdentityNotVerified", {}},
  };
  EXPECT_FALSE(ReplyHeader{.Result = "ok"}.Status());
  EXPECT_FALSE(ReplyHeader{}.Status());
  for (const auto& c : cases) {
    auto st = ReplyHeader{.Result = c.result, .Message = c.msg}.Status();
    ASSERT_TRUE(st) << c.result;
    EXPECT_EQ(st->HTTPStatus, c.status) << c.result;
    EXPECT_EQ(st->ErrNo, c.errNo) << c.result;
    EXPECT_EQ(st->BizStatus, c.result);
    EXPECT_EQ(st->Detail, c.detail) << c.result;
  }
  auto exec =
      ReplyHeader{.Result = "ExecuteFailed", .Core = {.Message = "m", .Code = 7, .Type = "t", .Extra = "e"}}
          .Status();
  EXPECT_EQ(exec->Detail,
            (errors::DetailMap{{"Message", "m"}, {"Code", int64_t{7}}, {"Type", "t"}, {"Extra", "e"}}));
}

TEST(DriveFileEventOperator, IdReadsAsText) {
  struct Case {
    std::string json, want;
  } cases[] = {{R"({"id":123})", "123"},
               {R"({"id":1.9})", "1"},
               {R"({"id":-2.5})", "-2"},
               {R"({"id":"u-7"})", "u-7"},
               {R"({"id":null})", ""},
               {R"({})", ""},
               {"null", ""},
               {R"({"id":true})", "true"}};
  for (const auto& c : cases) {
    FileEventOperator op{.ID = "stale"};
    ASSERT_OK(op.UnmarshalJSON(c.json));
    EXPECT_EQ(op.ID, c.want) << c.json;
  }
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      seen.push_back(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.Start();
  }
  DriveClient client() {
    return NewDriveClient({.InternalGateway = server.URL("")}, {.Client = HTTPClient()});
  }
  void reply(std::string b, int s = 200) {
    std::lock_guard g(mu);
    body = std::move(b);
    status = s;
  }
  size_t sent() {
    std::lock_guard g(mu);
    return seen.size();
  }

  pkg::httpclient::testing::LocalServer server;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred =
      credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid1"), "zh");
  std::mutex mu;
  std::vector<httplib::Request> seen;
  std::string body = R"({"result":"ok"})";
  int status = 200;
};

TEST_F(DriveTest, MetadataIsReadWithTheLinkAndTheCallersSession) {
  reply(R"({"result":"ok","fileinfo":{"fileid":12345,"groupid":7,"fname":"a.docx","ctime":1,"mtime":2},
            "user_acl":{"update":1,"share":1}})");
  auto got = client().GetMetadata(ctx, *cred, "12345");
  ASSERT_OK(got);
  EXPECT_EQ(got->FileInfo->Name, "a.docx");
  EXPECT_EQ(got->UserAcl->Update, 1);
  EXPECT_EQ(got->UserAcl->EditShare, 1) << "\"share\" is the edit-share flag";
  EXPECT_EQ(got->UserAcl->Share, 0);
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v5/files/12345/metadata?with_link=true");
  EXPECT_NE(seen[0].get_header_value("Cookie").find("velo_sid=sid1"), std::string::npos);

  reply(R"({"result":"userNotLogin"})");
  auto out = client().GetMetadata(ctx, *cred, "12345");
  ASSERT_FALSE(out);
  EXPECT_EQ(codedOf(out.error()).HTTPStatus, "200");
  EXPECT_EQ(codedOf(out.error()).ErrNo, "UserUnauthorized");
  reply(R"({"result":"ok"})", 500);
  EXPECT_EQ(codedOf(client().GetMetadata(ctx, *cred, "1").error()).HTTPStatus, "500");
}

TEST_F(DriveTest, FileEventsNeedBothIdsAndDefaultToAHundred) {
  for (auto [id, group] : {std::pair{"12", " "}, {"", "7"}}) {
    auto got = client().GetFileEvents(ctx, *cred, server.URL(""), id, group, 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(codedOf(got.error()).HTTPStatus, "400");
    EXPECT_EQ(codedOf(got.error()).ErrNo, "InvalidArgument");
    EXPECT_EQ(codedOf(got.error()).Detail,
              (errors::DetailMap{{"msg", "numericFileID and groupID are required"}}));
  }
  EXPECT_EQ(sent(), 0u);
  reply(R"({"result":"ok","events":[{"type":"edit","ctime":3,"operator":{"id":42}}]})");
  auto got = client().GetFileEvents(ctx, *cred, server.URL(""), " 12 ", "7", -5);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Operator.ID, "42");
  EXPECT_EQ(seen[0].path, "/3rd/drive/api/v3/files/12/events");
  EXPECT_EQ(seen[0].get_param_value("count"), "100");
  EXPECT_EQ(seen[0].get_param_value("groupid"), "7");
  EXPECT_EQ(seen[0].get_header_value("Origin"), server.URL(""));
}

TEST_F(DriveTest, LinksResolveToTheFilesIdsOrToFileNotExists) {
  reply(R"({"result":"ok","fileinfo":{"id":42,"groupid":7}})");
  auto got = client().ResolveLinkIDs(ctx, *cred, server.URL(""), "L1");
  ASSERT_OK(got);
  EXPECT_EQ(got->NumericID, "42");
  EXPECT_EQ(got->GroupID, "7");
  EXPECT_EQ(seen.back().path, "/3rd/drive/api/v5/links/L1");
  for (std::string b : {R"({"result":"ok"})", R"({"result":"ok","fileinfo":{"id":0}})"}) {
    reply(b);
    auto none = client().ResolveLinkIDs(ctx, *cred, server.URL(""), "L1");
    ASSERT_FALSE(none);
    EXPECT_EQ(codedOf(none.error()).HTTPStatus, "404");
    EXPECT_EQ(codedOf(none.error()).ErrNo, "FileNotExists");
  }
  const size_t before = sent();
  EXPECT_FALSE(client().ResolveLinkIDs(ctx, *cred, server.URL(""), " "));
  EXPECT_FALSE(client().ResolveLinkIDs(ctx, *cred, server.URL(""), ".."));
  EXPECT_EQ(sent(), before);
}

}  // namespace
}  // namespace rer_over::qvoclients::drive
