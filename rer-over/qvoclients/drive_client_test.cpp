#include "rer-over/qvoclients/drive_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"

namespace rer_over::qvoclients {
namespace {

namespace configs = configcenter::configs;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct qdcDoc {
  std::string Title;
  static constexpr std::string_view kRecordName = "qdcDoc";
  static constexpr std::string_view kRecordPackage = "test";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
  }
};

const errors::Error& codedError(const base::Error& err) {
  static const errors::Error none;
  const auto* c = base::As<errors::Error>(err);
  EXPECT_NE(c, nullptr) << err.Text();
  return c ? *c : none;
}

// One fake on 127.0.0.1 serves both services: the drive service's paths under /api, /3rd and
// the engine's under /v7; it records every request.
class DriveFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard g(mu);
        seen.push_back(req);
        auto it = handlers.find(req.path);
        if (it != handlers.end()) h = it->second;
      }
      if (h)
        h(req, res);
      else
        res.status = 404;
    };
    server.srv().Get(".*", handle);
    server.srv().Post(".*", handle);
    server.Start();
  }
  void answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard g(mu);
    handlers[path] = [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard g(mu);
    return seen;
  }
  DriveClientPtr facade(const char* env) {
    auto cfg = std::make_shared<configs::DriveConfig>();
    cfg->DriveCommon.InternalGateway = server.URL("");
    cfg->ORB.BaseEndpoint = server.URL("");
    cfg->ORB.VeloUA = "ua1";
    cfg->DMC.Host = server.URL("/");
    return NewDriveClient({.Config = [cfg] { return cfg; }, .DeployEnv = env});
  }

  pkg::httpclient::testing::LocalServer server;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred =
      credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid1"), "zh");
  std::mutex mu;
  std::vector<httplib::Request> seen;
  std::map<std::string, Handler> handlers;
};

// What the server resolves for the cloud files a user input names: a numeric id at the drive
// service, any other id at the document engine.
TEST_F(DriveFacadeTest, PublicMetadataOfNumericIdsComesFromTheDriveAndOfOthersFromTheEngine) {
  answer(
      "/api/v5/files/12345/metadata",
      R"({"result":"ok","fileinfo":{"fileid":12345,"groupid":7,"fname":"a.docx","fsize":3},"user_acl":{"update":1}})");
  const std::string longID = "Yx7bK2pQm9Lr4TsWv8NcHj3Ed5Fg";
  answer("/v7/files/" + longID + "/meta",
         R"({"code":0,"data":{"id":")" + longID + R"(","name":"b.pptx","drive_id":"d"}})");
  auto drive = facade("public");

  auto numeric = drive->GetMetadata(ctx, *cred, "12345");
  ASSERT_OK(numeric);
  ASSERT_TRUE(*numeric);
  EXPECT_EQ((*numeric)->UniqueID, "12345");
  EXPECT_EQ((*numeric)->ID, "");
  EXPECT_EQ((*numeric)->DriveID, "7");
  EXPECT_EQ((*numeric)->Name, "a.docx");
  EXPECT_TRUE((*numeric)->Permission->Update);
  EXPECT_FALSE((*numeric)->Permission->Download) << "only the update flag is carried over";

  auto other = drive->GetMetadata(ctx, *cred, longID);
  ASSERT_OK(other);
  EXPECT_EQ((*other)->Name, "b.pptx");

  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/v5/files/12345/metadata?with_link=true");
  EXPECT_NE(sent[0].get_header_value("Cookie").find("velo_sid=sid1"), std::string::npos);
  EXPECT_EQ(sent[1].target, "/v7/files/" + longID + "/meta?with_permission=true");
  EXPECT_EQ(sent[1].get_header_value("Origin"), server.URL(""));
  EXPECT_NE(sent[1].get_header_value("Cookie").find("veloua=ua1"), std::string::npos);

  answer("/api/v5/files/9/metadata", R"({"result":"ok"})");
  auto noFile = drive->GetMetadata(ctx, *cred, "9");
  ASSERT_FALSE(noFile);
  EXPECT_EQ(codedError(noFile.error()).ErrNo, "FileNotExists");
}

TEST_F(DriveFacadeTest, PrivateClientReachesEverythingThroughTheEngine) {
  auto drive = facade("private");
  answer("/v7/files/12345/meta", R"({"code":0,"data":{"id":"12345","name":"a"}})");
  auto meta = drive->GetMetadata(ctx, *cred, "12345");
  ASSERT_OK(meta);
  EXPECT_EQ((*meta)->Name, "a");

  auto events = drive->GetFileEvents(ctx, *cred, "12345", "7", 10);
  ASSERT_OK(events);
  EXPECT_TRUE(events->empty());

  // The metadata names no drive: no link ids.
  auto ids = drive->ResolveLinkIDs(ctx, *cred, "12345");
  ASSERT_FALSE(ids);
  EXPECT_EQ(codedError(ids.error()).HTTPStatus, "501");
  EXPECT_EQ(codedError(ids.error()).BizStatus, "link_ids_unavailable");
  EXPECT_EQ(codedError(ids.error()).Err.Text(), "resolve link ids via v7 metadata failed: 12345");
  answer("/v7/files/L2/meta", R"({"code":0,"data":{"id":"55","drive_id":"d9"}})");
  auto found = drive->ResolveLinkIDs(ctx, *cred, "L2");
  ASSERT_OK(found);
  EXPECT_EQ(found->NumericID, "55");
  EXPECT_EQ(found->GroupID, "d9");
  for (const auto& r : requests()) EXPECT_TRUE(r.path.starts_with("/v7/")) << r.path;
}

TEST_F(DriveFacadeTest, PrivateDefaultDriveTriesSpecialThenPrivateThenAnySource) {
  {
    std::lock_guard g(mu);
    handlers["/v7/drives"] = [](const httplib::Request& req, httplib::Response& res) {
      const bool any = !req.has_param("sources");
      res.set_content(
          any ? R"({"code":0,"data":{"items":[{"id":"dr1"}]}})" : R"({"code":0,"data":{"items":[]}})",
          "application/json");
    };
  }
  auto got = facade("private")->GetUserDefaultDrive(ctx, *cred);
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, "dr1");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].get_param_value("sources"), "special");
  EXPECT_EQ(sent[1].get_param_value("sources"), "private");
  EXPECT_FALSE(sent[2].has_param("sources"));
  for (const auto& r : sent) {
    EXPECT_EQ(r.get_param_value("allotee_type"), "user");
    EXPECT_EQ(r.get_param_value("page_size"), "1");
  }
  auto publicOnly = facade("public")->GetUserDefaultDrive(ctx, *cred);
  EXPECT_EQ(requests().size(), 4u) << "the public client asks for the special drive only";
  ASSERT_FALSE(publicOnly);
  EXPECT_EQ(codedError(publicOnly.error()).BizStatus, "no drive found for user");
}

TEST_F(DriveFacadeTest, DownloadFileHandsBackA200BodyOrDownloadFailed) {
  answer("/files/ok", "DATA");
  answer("/files/denied", "no", 403);
  auto drive = facade("public");
  auto body = drive->DownloadFile(ctx, cred.get(), server.URL("/files/ok"));
  ASSERT_OK(body);
  EXPECT_EQ(base::ReadAll(**body).value(), "DATA");
  EXPECT_OK((*body)->Close());
  for (auto* via : {"DownloadFile", "Download"}) {
    base::Error err = std::string_view(via) == "Download"
                          ? drive->Download(ctx, cred.get(), server.URL("/files/denied")).error()
                          : drive->DownloadFile(ctx, cred.get(), server.URL("/files/denied")).error();
    EXPECT_EQ(codedError(err).BizStatus, "download_failed") << via;
    EXPECT_EQ(codedError(err).ErrNo, "PermissionDenied") << via;
    EXPECT_EQ(codedError(err).HTTPStatus, "403") << via;
  }
}

TEST_F(DriveFacadeTest, LinksAndEventsGoToTheCloudDocumentsHost) {
  answer("/3rd/drive/api/v5/links/L1", R"({"result":"ok","fileinfo":{"id":42,"groupid":7}})");
  auto ids = facade("public")->ResolveLinkIDs(ctx, *cred, "L1");
  ASSERT_OK(ids);
  EXPECT_EQ(ids->NumericID, "42");
  EXPECT_EQ(requests().back().get_header_value("Origin"), server.URL("")) << "trailing slash removed";
}

TEST(DriveFacadeRecords, UserCompanyAndDownloadHash) {
  EXPECT_EQ(User{}.CorpID(), "0");
  EXPECT_FALSE(User{}.IsCorpMember());
  EXPECT_FALSE((User{.Corp = {.ID = "0"}}.IsCorpMember()));
  EXPECT_TRUE((User{.Corp = {.ID = "9"}}.IsCorpMember()));
  FileDownloadURL u{
      .Hashes = {{.Sum = "m", .Type = "md5"}, {.Sum = "s1", .Type = "SHA1"}, {.Sum = "s2", .Type = "sha1"}}};
  EXPECT_EQ(u.SHA1(), "s1");
  EXPECT_EQ(FileDownloadURL{}.SHA1(), "");
  qdcDoc d;
  ASSERT_OK(ToQdc(OrbFileContent{.Doc = R"({"title":"T"})"}, d));
  EXPECT_EQ(d.Title, "T");
}

TEST(DriveFacadeTransport, SettersRefuseANullTransport) {
  EXPECT_EQ(SetORBTransport(nullptr).Text(), "orb: transport must not be nil");
  EXPECT_EQ(SetPublicAPITransport(nullptr).Text(), "publicapi: transport must not be nil");
}

TEST(DriveFacadePapyraHost, ConfiguredHostElseTheSetting) {
  configs::DriveConfig cfg;
  cfg.DMC.Host = "https://docs.test//";
  EXPECT_EQ(PapyraHost(cfg), "https://docs.test");
}

}  // namespace
}  // namespace rer_over::qvoclients
