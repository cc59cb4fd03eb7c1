#include <gtest/gtest.h>

#include <mutex>

#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "rer-over/qvoclients/drive_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"

namespace adk::extagent::desktopcommon {
namespace {

namespace qvo = rer_over::qvoclients;
using base::Context;
using qvo::Credential;

template <class T>
base::Result<T> unused() {
  return std::unexpected(base::New("not used by the look-up"));
}

// fakeDrive answers GetMetadata from its table (an id not in it fails) and records the ids asked.
class fakeDrive final : public qvo::DriveClient {
 public:
  explicit fakeDrive(std::map<std::string, qvo::Metadata> files) : files_(std::move(files)) {}
  std::vector<std::string> Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

  base::Result<std::optional<qvo::Metadata>> GetMetadata(const Context&, const Credential&,
                                                         const std::string& fileID) const override {
    std::lock_guard l(mu_);
    asked_.push_back(fileID);
    auto it = files_.find(fileID);
    if (it == files_.end())
      return std::unexpected(base::Errorf("get metadata %s: %w", fileID, base::New("404 not found")));
    return std::optional<qvo::Metadata>(it->second);
  }

  base::Result<std::optional<qvo::OrbAsyncFileResponse>> CreateExportAsyncJob(
      const Context&, const Credential&, qvo::OrbAsyncExportArgs) const override {
    return unused<std::optional<qvo::OrbAsyncFileResponse>>();
  }
  base::Result<qvo::Metadata> CreateOrUpdateFile(const Context&, const Credential&,
                                                 const qvo::CreateOrUpdateFileArgs&) const override {
    return unused<qvo::Metadata>();
  }
  base::Error DeleteFile(const Context&, const Credential&, const std::string&,
                         const std::string&) const override {
    return base::New("not used by the look-up");
  }
  base::Result<std::string> Download(const Context&, const Credential*, const std::string&) const override {
    return unused<std::string>();
  }
  base::Result<std::unique_ptr<base::ReadCloser>> DownloadFile(const Context&, const Credential*,
                                                               const std::string&) const override {
    return unused<std::unique_ptr<base::ReadCloser>>();
  }
  base::Result<std::optional<qvo::FileDownloadURL>> DownloadURL(const Context&, const Credential&,
                                                                const qvo::DownloadURLArgs&) const override {
    return unused<std::optional<qvo::FileDownloadURL>>();
  }
  base::Result<std::optional<qvo::OrbFileContent>> ExportFileContent(
      const Context&, const Credential&, qvo::OrbExportFileContentArgs) const override {
    return unused<std::optional<qvo::OrbFileContent>>();
  }
  base::Result<std::optional<qvo::OrbFileContent>> ExportFileContentAsync(
      const Context&, const Credential&, qvo::OrbAsyncExportArgs) const override {
    return unused<std::optional<qvo::OrbFileContent>>();
  }
  base::Result<std::optional<qvo::OrbFileContent>> GetFileContentWithAccessToken(
      const Context&, const Credential&, qvo::OrbGetFileContentArgs,
      const qvo::GetAccessTokenFunc&) const override {
    return unused<std::optional<qvo::OrbFileContent>>();
  }
  base::Result<std::optional<qvo::OrbFileContent>> GetFileContentWithAccessTokenBounded(
      const Context&, const Credential&, qvo::OrbGetFileContentArgs, const qvo::GetAccessTokenFunc&,
      int64_t) const override {
    return unused<std::optional<qvo::OrbFileContent>>();
  }
  base::Result<std::vector<qvo::FileEvent>> GetFileEvents(const Context&, const Credential&,
                                                          const std::string&, const std::string&,
                                                          int) const override {
    return unused<std::vector<qvo::FileEvent>>();
  }
  base::Result<qvo::OrbDrive> GetUserDefaultDrive(const Context&, const Credential&) const override {
    return unused<qvo::OrbDrive>();
  }
  base::Result<std::vector<std::string>> GetUserDeptPaths(const Context&, const Credential&,
                                                          const std::string&) const override {
    return unused<std::vector<std::string>>();
  }
  base::Result<qvo::OrbContentCommentsResult> ListContentComments(const Context&, const Credential&,
                                                                  const std::string&, int,
                                                                  const std::string&) const override {
    return unused<qvo::OrbContentCommentsResult>();
  }
  base::Result<std::optional<qvo::OrbListItemsResponse>> ListFrequentItems(const Context&, const Credential&,
                                                                           int) const override {
    return unused<std::optional<qvo::OrbListItemsResponse>>();
  }
  base::Result<std::optional<qvo::OrbListItemsResponse>> ListLatestItems(const Context&, const Credential&,
                                                                         int) const override {
    return unused<std::optional<qvo::OrbListItemsResponse>>();
  }
  base::Result<std::optional<qvo::OrbListItemsResponse>> ListStarredItems(const Context&, const Credential&,
                                                                          int) const override {
    return unused<std::optional<qvo::OrbListItemsResponse>>();
  }
  base::Result<qvo::OrbAsyncJobQueryResponse> QueryExportAsyncJob(const Context&, const Credential&,
                                                                  const std::string&, const std::string&,
                                                                  const std::string&) const override {
    return unused<qvo::OrbAsyncJobQueryResponse>();
  }
  base::Result<std::optional<qvo::Metadata>> RenameFile(const Context&, const Credential&,
                                                        const qvo::RenameFileArgs&) const override {
    return unused<std::optional<qvo::Metadata>>();
  }
  base::Result<qvo::LinkIDs> ResolveLinkIDs(const Context&, const Credential&,
                                            const std::string&) const override {
    return unused<qvo::LinkIDs>();
  }

 private:
  std::map<std::string, qvo::Metadata> files_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

qvo::credentials::CredentialPtr someCredential() { return qvo::credentials::NewCredential(nullptr, "zh"); }

TEST(FormatFileSize, Units) {
  struct sizeCase {
    int64_t size;
    std::string want;
  };
  const sizeCase cases[] = {{0, "0 B"},
                            {1023, "1023 B"},
                            {1024, "1.00 KB"},
                            {1536, "1.50 KB"},
                            {1048575, "1024.00 KB"},
                            {1048576, "1.00 MB"},
                            {1073741823, "1024.00 MB"},
                            {1073741824, "1.00 GB"},
                            {5905580032, "5.50 GB"},
                            {-5, "-5 B"},
                            {-2048, "-2048 B"}};
  for (const auto& c : cases) EXPECT_EQ(internal::formatFileSize(c.size), c.want) << c.size;
}

TEST(FormatUnixToISO8601, UTCWithSeconds) {
  EXPECT_EQ(internal::formatUnixToISO8601(0), "");
  EXPECT_EQ(internal::formatUnixToISO8601(1), "1970-01-01T00:00:01Z");
  EXPECT_EQ(internal::formatUnixToISO8601(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(internal::formatUnixToISO8601(-1), "1969-12-31T23:59:59Z");
  testsupport::ScopedTimeZone tz("Asia/Shanghai");  // the local zone plays no part
  EXPECT_EQ(internal::formatUnixToISO8601(1), "1970-01-01T00:00:01Z");
}

TEST(ResolveCloudDocMetas, OneRecordPerIDInOrderAFailureHoldsOnlyIDAndError) {
  qvo::Metadata a{.ID = "other-id",
                  .Name = "Plan.docx",
                  .Size = 1536,
                  .LinkURL = "https://d/a",
                  .CreatedBy = rer_over::qvoclients::orb::OrbSimpleUser{"u1", "Ann"},
                  .Ctime = 1,
                  .Mtime = 1700000000,
                  .DriveID = "d1"};
  qvo::Metadata c{.Name = "Sheet", .Size = 3};
  auto pub = std::make_shared<fakeDrive>(std::map<std::string, qvo::Metadata>{{"a", a}, {"c", c}});
  auto priv = std::make_shared<fakeDrive>(std::map<std::string, qvo::Metadata>{});
  const DriveClients clients{.Public = pub, .Private = priv};
  testsupport::ScopedEnv env("DEPLOY_ENV", nullptr);

  std::vector<CloudDocMeta> got;
  const std::string log = testsupport::CaptureLog([&] {
    got = ResolveCloudDocMetas(Context::Background(), someCredential(), {"a", "b", "c"}, &clients);
  });
  ASSERT_EQ(got.size(), 3u);
  const CloudDocMeta& first = got[0];
  EXPECT_EQ(first.FileID, "a");  // the id asked for, not the metadata's
  EXPECT_EQ(first.Name, "Plan.docx");
  EXPECT_EQ(first.DriveID, "d1");
  EXPECT_EQ(first.LinkURL, "https://d/a");
  EXPECT_EQ(first.Size, "1.50 KB");
  EXPECT_EQ(first.Ctime, "1970-01-01T00:00:01Z");
  EXPECT_EQ(first.Mtime, "2023-11-14T22:13:20Z");
  EXPECT_EQ(first.CreatedBy.ID, "u1");
  EXPECT_EQ(first.CreatedBy.Name, "Ann");
  EXPECT_EQ(first.ModifiedBy.ID, "");
  EXPECT_EQ(first.Error, "");

  const CloudDocMeta& failed = got[1];
  EXPECT_EQ(failed.FileID, "b");
  EXPECT_EQ(failed.Error, "get metadata b: 404 not found");
  EXPECT_EQ(failed.Name + failed.DriveID + failed.LinkURL + failed.Size + failed.Ctime + failed.Mtime, "");

  EXPECT_EQ(got[2].FileID, "c");
  EXPECT_EQ(got[2].Size, "3 B");
  EXPECT_EQ(got[2].Ctime, "");  // an unset time is no time

  EXPECT_EQ(pub->Asked(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(priv->Asked().empty());
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find(R"("level":"warning")", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(
      log.find("[ResolveCloudDocMetas] GetMetadata failed for file_id=b: get metadata b: 404 not found"),
      std::string::npos)
      << log;
}

TEST(ResolveCloudDocMetas, TheDeploymentChoosesTheClient) {
  auto pub = std::make_shared<fakeDrive>(std::map<std::string, qvo::Metadata>{{"x", {}}});
  auto priv = std::make_shared<fakeDrive>(std::map<std::string, qvo::Metadata>{{"x", {.Name = "private"}}});
  const DriveClients clients{.Public = pub, .Private = priv};
  {
    testsupport::ScopedEnv env("DEPLOY_ENV", " private ");
    auto got = ResolveCloudDocMetas(Context::Background(), someCredential(), {"x"}, &clients);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "private");
  }
  EXPECT_EQ(priv->Asked(), std::vector<std::string>{"x"});
  EXPECT_TRUE(pub->Asked().empty());
}

TEST(ResolveCloudDocMetas, NothingToLookUp) {
  auto pub = std::make_shared<fakeDrive>(std::map<std::string, qvo::Metadata>{});
  const DriveClients clients{.Public = pub, .Private = pub};
  EXPECT_TRUE(ResolveCloudDocMetas(Context::Background(), nullptr, {"a"}, &clients).empty());
  EXPECT_TRUE(ResolveCloudDocMetas(Context::Background(), someCredential(), {}, &clients).empty());
  EXPECT_TRUE(pub->Asked().empty());
}

}  // namespace
}  // namespace adk::extagent::desktopcommon
