// Whole-program tests of downloads into the workspace: quillo's session operator fetches URLs with
// the client that reaches public addresses only.
#include <atomic>

#include "tests/e2e/runner_host_test_support.h"

namespace tests::e2e {
namespace {

class WorkspaceDownloadE2ETest : public RunnerHostTest {};

TEST_F(WorkspaceDownloadE2ETest, ALocalAddressIsRefusedUnheard) {
  rer_over::pkg::httpclient::testing::LocalServer local;
  std::atomic<int> hits{0};
  local.srv().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  });
  local.Start();
  auto child = Start();
  const std::string sid = session(*child, 2);
  json local200 = host(*child, 3, sid, "fs_download_file", {{"url", local.URL("/a.png")}, {"path", "pics/"}});
  EXPECT_NE(local200.value("err", ""), "") << local200;
  EXPECT_EQ(local200.value("path", "?"), "") << local200;
  json file = host(*child, 4, sid, "fs_download_file", {{"url", "file:///etc/hostname"}, {"path", "pics/"}});
  EXPECT_EQ(file.value("err", ""), "invalid URL: only http/https URLs with non-empty host are allowed") << file;
  EXPECT_EQ(hits.load(), 0);
  EXPECT_FALSE(base::fs::Exists(ws_ + "/pics"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
