// Whole-program tests of file previews: quillo renders workspace files to images in the session's
// preview Python worker (managed, under the sandbox) with a real headless Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/imageutil/codec.h"
#include "tests/e2e/python_venv.h"
#include "tests/e2e/runner_host_test_support.h"

namespace tests::e2e {
namespace {

namespace img = rer_over::pkg::imageutil;

struct rgba {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  std::array<uint8_t, 4> at(int x, int y) const {
    const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
};

rgba decoded(const std::string& data, std::string_view format) {
  auto image = img::decodeImage(data, format, [](int, int) { return base::Error(); });
  if (!image) {
    ADD_FAILURE() << image.error().Text();
    return {};
  }
  auto px = img::toRGBA8(*image);
  if (!px) {
    ADD_FAILURE() << px.error().Text();
    return {};
  }
  return {px->Width, px->Height, std::move(px->Pix)};
}

class FilePreviewE2ETest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override {
    const E2EPython& rt = E2EPythonRuntime("preview-python", true);
    return "," + rt.SandboxKeys();
  }
  void SetUp() override {
    RunnerHostTest::SetUp();
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    if (::access("/usr/lib/chromium/chromium", X_OK) != 0) GTEST_SKIP() << "no Chromium on this machine";
    ASSERT_EQ(E2EPythonRuntime("preview-python", true).error, "");
    // No TMPDIR, as on a desktop: the host's /tmp, which the sandbox does not see (it has a /tmp
    // of the session's own), is where a page made on the host would go.
    env_.erase("TMPDIR");
  }
  // preview renders one file and returns its answer, the image decoded.
  json preview(ChildProcess& child, int id, const std::string& sid, const json& args, rgba* out) {
    json answer = host(child, id, sid, "render_file_preview", args);
    EXPECT_EQ(answer.value("err", "?"), "") << answer;
    auto data = rer_over::pkg::encrypt::StdDecode(answer.value("base64", ""));
    EXPECT_TRUE(data.has_value()) << answer;
    if (!data) return answer;
    if (out) *out = decoded(*data, answer.value("mime_type", "") == "image/jpeg" ? "jpeg" : "png");
    EXPECT_EQ(answer.value("bytes", int64_t(-1)), int64_t(data->size()));
    return answer;
  }
};

TEST_F(FilePreviewE2ETest, FilesOfTheWorkspaceBecomeImages) {
  ASSERT_OK(base::fs::WriteFile(ws_ + "/table.md",
                                "# 报表\n\n| 名称 | 数量 |\n|---|---:|\n| 苹果 | 3 |\n| 梨 | 5 |\n"));
  img::RGBA8 red{.Width = 100, .Height = 50};
  for (int i = 0; i < 100 * 50; ++i) red.Pix.insert(red.Pix.end(), {200, 10, 10, 255});
  auto redImage = img::fromRGBA8(red);
  ASSERT_OK(redImage);
  auto redPNG = img::encodePNG(*redImage);
  ASSERT_OK(redPNG);
  ASSERT_OK(base::fs::WriteFile(ws_ + "/small.png", redPNG->View()));

  auto child = Start();
  const std::string sid = session(*child, 2);

  rgba page;
  json md = preview(*child, 3, sid, {{"path", "table.md"}}, &page);
  EXPECT_EQ(md.value("mime_type", ""), "image/png");
  EXPECT_EQ(page.w, 1000);  // the default viewport, the whole page
  EXPECT_GT(page.h, 100);

  // A text page is read as the sandbox reads the file: one no confined command may read (a server
  // run as root reads past its mode) is refused, and the next page still renders.
  ASSERT_OK(base::fs::WriteFile(ws_ + "/locked.txt", "locked-marker\n", 0600));
  ASSERT_EQ(::chmod((ws_ + "/locked.txt").c_str(), 0), 0);
  json locked = host(*child, 30, sid, "render_file_preview", {{"path", "locked.txt"}});
  EXPECT_NE(locked.value("err", ""), "") << locked;
  EXPECT_EQ(locked.value("base64", ""), "") << locked;
  ASSERT_OK(base::fs::WriteFile(ws_ + "/notes.txt", "plain notes\n"));
  json notes = preview(*child, 31, sid, {{"path", "notes.txt"}}, nullptr);
  EXPECT_EQ(notes.value("mime_type", ""), "image/png");

  rgba png;
  json small = preview(*child, 4, sid, {{"path", ws_ + "/small.png"}}, &png);
  EXPECT_EQ(small.value("mime_type", ""), "image/png");
  ASSERT_EQ(png.w, 400);
  ASSERT_EQ(png.h, 219);
  EXPECT_EQ(png.at(150, 84), (std::array<uint8_t, 4>{200, 10, 10, 255})) << "centred, not enlarged";
  EXPECT_EQ(png.at(249, 133), (std::array<uint8_t, 4>{200, 10, 10, 255}));
  EXPECT_EQ(png.at(149, 84)[3], 0) << "transparent margins";
  EXPECT_EQ(png.at(0, 0)[3], 0);

  rgba jpeg;
  json white = preview(*child, 5, sid, {{"path", "small.png"}, {"format", "jpeg"}}, &jpeg);
  EXPECT_EQ(white.value("mime_type", ""), "image/jpeg");
  ASSERT_EQ(jpeg.w, 400);
  for (uint8_t c : {jpeg.at(0, 0)[0], jpeg.at(0, 0)[1], jpeg.at(0, 0)[2], jpeg.at(399, 218)[1]})
    EXPECT_GE(c, 245);

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(FilePreviewE2ETest, APageRendersWithoutReachingTheNetwork) {
  rer_over::pkg::httpclient::testing::LocalServer local;
  std::atomic<int> hits{0};
  local.srv().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  local.Start();
  const std::string url = local.URL("");
  ASSERT_OK(base::fs::WriteFile(ws_ + "/page.html",
                                "<!doctype html><body style='margin:0;background:#fff'><div "
                                "style='width:40px;height:40px;background:#0a0'></div>"
                                "<img src='" +
                                    url + "/i.png'><script>fetch('" + url +
                                    "/fetch').catch(() => 0);"
                                    "const x = new XMLHttpRequest(); x.open('GET', '" +
                                    url + "/xhr'); x.send();</script>"));
  auto child = Start();
  const std::string sid = session(*child, 2);
  rgba shot;
  json answer = preview(
      *child, 3, sid, {{"path", "page.html"}, {"full_page", false}, {"width", 400}, {"height", 300}}, &shot);
  ASSERT_EQ(shot.w, 400);
  ASSERT_EQ(shot.h, 300);
  EXPECT_EQ(shot.at(20, 20), (std::array<uint8_t, 4>{0, 170, 0, 255})) << "the page's own content is drawn";
  EXPECT_EQ(hits.load(), 0) << "the page reached the local server";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
