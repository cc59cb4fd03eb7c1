#include "adk/sandbox/preview/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::preview {
namespace {

// recordingExecutor keeps each request the renderer module would get, and what the page it names
// held at that moment, and answers a fixed result map.
struct recordingExecutor {
  std::vector<std::string> requests;
  std::vector<std::string> pages;
  std::vector<std::string> programs;
  base::Result<Json> answer = Json{{"err", ""}, {"output", ""}, {"images", {"data:image/png;base64,aGk="}}};

  ExecutorFunc func() {
    return [this](const base::Context&, const std::string& program, const Env& env) -> base::Result<Json> {
      programs.push_back(program);
      EXPECT_EQ(env.size(), 1u);
      const std::string& args = env.at("QU_PREVIEW_ARGS");
      requests.push_back(args);
      auto req = base::json::Parse(args);
      const std::string path = req ? base::json::TextMember(*req, "path") : "";
      if (path.ends_with("/preview.html")) pages.push_back(base::fs::ReadFile(path).value_or("<gone>"));
      return answer;
    };
  }
  Json last() const { return base::json::Parse(requests.back()).value_or(Json()); }
};

class PreviewRenderTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::string_view data) {
    const std::string p = dir_.Join(name);
    EXPECT_OK(base::fs::WriteFile(p, data));
    return p;
  }
  base::Result<Image> render(const std::string& path, ShotOptions shot = {}, ResizeOptions resize = {}) {
    return Render(base::Context::Background(), exec_.func(), path, shot, resize);
  }

  testsupport::TempDir dir_{"preview-test-"};
  recordingExecutor exec_;
};

TEST_F(PreviewRenderTest, TheExtensionChoosesTheRoute) {
  struct Case {
    std::string name, err;
    bool page;  // the request names a temporary page rather than the file
  };
  const std::vector<Case> cases = {
      {"a.PNG", "", false},       {"b.jpeg", "", false},     {"notes.MD", "", true},  {"n.markdown", "", true},
      {"log.TXT", "", true},      {"page.HTM", "", false},   {"x.tar.gz", "unsupported preview file: .gz", false},
      {"Makefile", "unsupported preview file: ", false},   {"dir.d/README", "unsupported preview file: ", false},
  };
  ASSERT_OK(base::fs::MkdirAll(dir_.Join("dir.d")));
  for (const Case& c : cases) {
    const std::string p = file(c.name, "# hi\n");
    auto got = render(p);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->Base64, "aGk=");
    EXPECT_EQ(got->MimeType, "image/png");
    EXPECT_EQ(got->Bytes, 2);
    const std::string asked = base::json::TextMember(exec_.last(), "path");
    if (c.page) {
      EXPECT_EQ(base::fs::Base(asked), "preview.html") << c.name;
      EXPECT_TRUE(base::fs::Base(base::fs::Dir(asked)).starts_with("qu-preview-")) << asked;
      EXPECT_NE(exec_.pages.back().find("<!DOCTYPE html>"), std::string::npos) << "the page existed during the run";
      EXPECT_FALSE(base::fs::Exists(base::fs::Dir(asked))) << "its folder goes when Render returns";
    } else {
      EXPECT_EQ(asked, p) << c.name;
    }
  }
  EXPECT_TRUE(IsImagePath(" a.GIF "));
  EXPECT_FALSE(IsHTMLPath(" a.html "));
}

TEST_F(PreviewRenderTest, RefusalsBeforeAnyWork) {
  struct Case {
    std::string path, err;
  };
  const std::vector<Case> cases = {
      {"", "preview requires a local file path"},
      {"   ", "preview requires a local file path"},
      {"https://example.invalid/a.png", "preview requires a local file path"},
      {dir_.path() + "/no-such://file.png", "preview requires a local file path"},  // before the file system
      {dir_.Join("missing.png"), "stat " + dir_.Join("missing.png") + ": no such file or directory"},
      {dir_.path(), "preview requires a file no larger than 10 MiB"},
  };
  for (const Case& c : cases) {
    auto got = render(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.err) << c.path;
  }
  EXPECT_TRUE(exec_.requests.empty());

  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = Render(ended, exec_.func(), file("a.png", "x"), {}, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));

  auto none = Render(base::Context::Background(), nullptr, file("b.png", "x"), {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "渲染预览: Python 执行器不可用");
}

TEST_F(PreviewRenderTest, ARequestNeedsAnExecutorAndAPath) {
  const ExecutorFunc exec = exec_.func();
  EXPECT_EQ(Resize(base::Context::Background(), exec, " \t", {}).error().Text(), "渲染预览: 文件路径为空");
  EXPECT_EQ(Screenshot(base::Context::Background(), exec, "", {}).error().Text(), "渲染预览: 文件路径为空");
  EXPECT_EQ(Screenshot(base::Context::Background(), nullptr, "/a.html", {}).error().Text(),
            "渲染预览: Python 执行器不可用");
  EXPECT_TRUE(exec_.requests.empty());
  // An image request names the path trimmed, a page request as given.
  ASSERT_OK(Resize(base::Context::Background(), exec, " /a.png ", {}));
  EXPECT_EQ(exec_.last()["path"], "/a.png");
  ASSERT_OK(Screenshot(base::Context::Background(), exec, " /a.html", {}));
  EXPECT_EQ(exec_.last()["path"], " /a.html");
}

TEST_F(PreviewRenderTest, TheSourceAndThePreviewHaveSizeLimits) {
  const std::string p = dir_.Join("big.html");
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, MaxSourceBytes), 0);
  EXPECT_OK(render(p));
  ASSERT_EQ(::ftruncate(fd, MaxSourceBytes + 1), 0);
  ::close(fd);
  auto big = render(p);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "preview requires a file no larger than 10 MiB");

  const std::string small = file("small.html", "<p>x</p>");
  exec_.answer = Json{{"images", {"data:image/jpeg;base64," + rer_over::pkg::encrypt::StdEncode(
                                                                    std::string(size_t(MaxImageBytes), 'j'))}}};
  auto atLimit = render(small);
  ASSERT_OK(atLimit);
  EXPECT_EQ(atLimit->MimeType, "image/jpeg");
  EXPECT_EQ(atLimit->Bytes, MaxImageBytes);
  exec_.answer = Json{{"images", {"data:image/png;base64," + rer_over::pkg::encrypt::StdEncode(
                                                                   std::string(size_t(MaxImageBytes) + 1, 'p'))}}};
  auto over = render(small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "preview exceeds 8 MiB");
}

TEST_F(PreviewRenderTest, OptionsAreCompletedAndBounded) {
  const std::string page = file("p.html", "<p>x</p>");
  const std::string image = file("i.png", "x");
  struct Case {
    std::string name;
    std::string path;
    ShotOptions shot;
    ResizeOptions resize;
    std::string key;
    Json want;
  };
  const std::vector<Case> cases = {
      {"width 0", page, {.Width = 0}, {}, "width", 1000},
      {"width 100", page, {.Width = 100}, {}, "width", 320},
      {"width 5000", page, {.Width = 5000}, {}, "width", 3840},
      {"width -7", page, {.Width = -7}, {}, "width", 320},
      {"height 10", page, {.Height = 10}, {}, "height", 200},
      {"scale 0", page, {.DeviceScaleFactor = 0}, {}, "device_scale_factor", 1},
      {"scale -1", page, {.DeviceScaleFactor = -1}, {}, "device_scale_factor", 1},
      {"scale 5", page, {.DeviceScaleFactor = 5}, {}, "device_scale_factor", 3},
      {"scale 1.5", page, {.DeviceScaleFactor = 1.5}, {}, "device_scale_factor", 1.5},
      {"quality 0", page, {.Quality = 0}, {}, "quality", 85},
      {"quality 300", page, {.Quality = 300}, {}, "quality", 100},
      {"page height 0", page, {.MaxPageHeight = 0}, {}, "max_page_height", 12000},
      {"page height 99999", page, {.MaxPageHeight = 99999}, {}, "max_page_height", 30000},
      {"ready 1.9 s", page, {.ReadyTimeout = std::chrono::milliseconds(1999)}, {}, "ready_timeout_ms", 1999},
      {"JPG", page, {.Format = "JPG"}, {}, "format", "png"},
      {" JPEG ", page, {.Format = " JPEG "}, {}, "format", "jpeg"},
      {"image height 0", image, {}, {.Height = 0}, "height", 219},
      {"image width 10", image, {}, {.Width = 10}, "width", 64},
      {"image edge 9000", image, {}, {.MaxEdge = 9000}, "max_edge", 4096},
      {"image jpeg", image, {.Format = "png"}, {.Format = "jpeg"}, "format", "jpeg"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(render(c.path, c.shot, c.resize)) << c.name;
    EXPECT_EQ(exec_.last()[c.key], c.want) << c.name;
  }
}

TEST_F(PreviewRenderTest, TheRequestTravelsInKeyOrder) {
  const std::string image = file("i.png", "x");
  ASSERT_OK(render(image));
  EXPECT_EQ(exec_.requests.back(),
            R"({"path":")" + image + R"(","width":400,"height":219,"device_scale_factor":1,"format":"png",)"
            R"("quality":85,"full_page":false,"ready_timeout_ms":20000,"max_page_height":12000,"max_edge":400})");
  const std::string page = file("a<b>.html", "<p>x</p>");
  ASSERT_OK(render(page, {.Width = 1200, .Height = 900, .DeviceScaleFactor = 2, .Format = "jpeg", .Quality = 70,
                          .FullPage = true, .ReadyTimeout = std::chrono::seconds(3), .MaxPageHeight = 5000}));
  EXPECT_EQ(exec_.requests.back(),
            R"({"path":")" + dir_.path() + R"(/a\u003cb\u003e.html","width":1200,"height":900,)"
            R"("device_scale_factor":2,"format":"jpeg","quality":70,"full_page":true,"ready_timeout_ms":3000,)"
            R"("max_page_height":5000,"max_edge":400})");
  EXPECT_EQ(exec_.programs.back(), PreviewProgram());
}

TEST(PreviewResult, TheImageOrTheReasonThereIsNone) {
  const std::string longOutput = std::string(100, 'a') + std::string(400, 'z');
  struct Case {
    std::string name;
    Json result;
    std::string err;  // empty: an image
  };
  const std::vector<Case> cases = {
      {"an image", Json{{"images", {" data:IMAGE/JPEG;BASE64,aGk= "}}}, ""},
      {"no type", Json{{"images", {"data:;base64,aGk="}}}, ""},
      {"a program error", Json{{"err", " boom \n"}, {"output", " printed \n"}}, "渲染预览: boom (executor output: printed)"},
      {"a blank error", Json{{"err", "  "}, {"images", {"data:image/png;base64,aGk="}}}, ""},
      {"no images", Json{{"err", ""}, {"output", "页面未完全就绪"}, {"images", Json::array()}},
       "浏览器返回空截图 (executor output: 页面未完全就绪)"},
      {"no images, no output", Json{{"images", 3}}, "浏览器返回空截图"},
      {"a long output", Json{{"output", longOutput}}, "浏览器返回空截图 (executor output: ..." + std::string(400, 'z') + ")"},
      {"not a data URI", Json{{"images", {std::string(70, 'x')}}},
       "渲染预览: 非法的图片数据 \"" + std::string(64, 'x') + "...\""},
      {"not text", Json{{"images", {7}}}, "渲染预览: 非法的图片数据 \"\""},
      {"no comma", Json{{"images", {"data:image/png;base64"}}}, "渲染预览: 图片数据缺少分隔符"},
      {"not base64", Json{{"images", {"data:image/png,aGk="}}}, "渲染预览: 不支持的图片编码 \"image/png\""},
      {"bad base64", Json{{"images", {"data:image/png;base64,a"}}},
       "渲染预览: 解码截图失败: illegal base64 data at input byte 0"},
      {"empty data", Json{{"images", {"data:image/png;base64,"}}}, "浏览器返回空截图"},
  };
  for (const Case& c : cases) {
    auto got = internal::decodeShotResult(&c.result);
    if (c.err.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(got->Data, "hi") << c.name;
      EXPECT_EQ(got->MimeType, c.name == "no type" ? "image/png" : c.name == "an image" ? "image/jpeg" : "image/png");
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }
  EXPECT_EQ(internal::decodeShotResult(nullptr).error().Text(), "渲染预览: 执行器无返回");
  const Json none{{"output", "x"}};
  EXPECT_TRUE(base::Is(internal::decodeShotResult(&none).error(), ErrEmptyScreenshot));
}

TEST_F(PreviewRenderTest, AnExecutorFailureKeepsItsCause) {
  exec_.answer = std::unexpected(base::Canceled);
  auto got = render(file("a.html", "x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "渲染预览: 执行失败: context canceled");
  EXPECT_TRUE(base::Is(got.error(), base::Canceled));
}

// ---- the pages

TEST(PreviewMarkdownPage, RendersGFMKeepsRawHTMLAndLinksBesideTheSource) {
  const std::string md =
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ and https://example.com/x\n\n- [x] done\n- [ ] open\n\n"
      "<div class=\"raw\">kept</div>\n\n![pic](img/p.png) literal {{base}} and {{body}}\n";
  auto page = RenderMarkdownToHTML(md, "/ws/my docs/notes.md");
  ASSERT_OK(page);
  for (std::string_view part : {"<table>", "<th>a</th>", "<td>2</td>", "<del>gone</del>",
                                "<a href=\"https://example.com/x\">https://example.com/x</a>",
                                "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done",
                                "<div class=\"raw\">kept</div>", "<img src=\"img/p.png\" alt=\"pic\" />",
                                "literal {{base}} and {{body}}",
                                "<base href=\"file:///ws/my%20docs/\">", "<html lang=\"zh-CN\">",
                                "<title>preview</title>"}) {
    EXPECT_NE(page->find(part), std::string::npos) << part << "\n" << *page;
  }
  EXPECT_EQ(page->find("{{base}}\n<title>"), std::string::npos) << "the placeholder is filled";

  auto url = FileURL("/a b/c#d?.md");
  ASSERT_OK(url);
  EXPECT_EQ(*url, "file:///a%20b/c%23d%3F.md");
}

TEST(PreviewTextPage, DecodesCutsAndEscapes) {
  const std::string gb18030 = "\xD6\xD0\xCE\xC4\xA3\xAC\xC4\xE3\xBA\xC3";  // 中文，你好
  struct Case {
    std::string name;
    std::string data;
    std::string want;  // the body of the page
  };
  std::string cutUTF8;
  for (size_t i = 0; i < 68267; ++i) cutUTF8 += "中";  // 204,801 bytes: the cut splits the last character
  const std::vector<Case> cases = {
      {"plain", "a < b & 'c' \"d\"\r\n\r\n", "a &lt; b &amp; &#39;c&#39; &#34;d&#34;"},
      {"only line feeds", "\n\n\n", "<span class=\"placeholder\">（空文件）</span>"},
      {"blank", " \t \n", "<span class=\"placeholder\">（空文件）</span>"},
      {"empty", "", "<span class=\"placeholder\">（空文件）</span>"},
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBFok\xFF\xFEz", "ok\xEF\xBF\xBDz"},
      {"UTF-16LE, an odd tail", std::string("\xFF\xFEh\0i\0\x42", 7), "hi"},
      {"UTF-16BE", std::string("\xFE\xFF\0h\0\x01", 6), "h\x01"},
      {"UTF-16 is not checked for binary", std::string("\xFF\xFE\0\0a\0", 6), std::string("\0a", 2)},
      {"GB18030", gb18030, "中文，你好"},
      {"exactly the limit", std::string(204800, 'x'), std::string(204800, 'x')},
      {"one byte over", std::string(204801, 'y'),
       std::string(204800, 'y') + "\n\n……（内容过长，仅预览前 200 KB）"},
  };
  for (const Case& c : cases) {
    auto page = RenderTextToHTML(c.data);
    ASSERT_OK(page) << c.name;
    const std::string want = "<pre class=\"plain-text\">" + c.want + "</pre>";
    EXPECT_NE(page->find(want), std::string::npos) << c.name << "\n" << page->substr(0, 2000);
  }

  auto cut = internal::decodeTextPreview(cutUTF8);
  ASSERT_OK(cut);
  EXPECT_TRUE(cut->Cut);
  EXPECT_EQ(cut->Text, cutUTF8.substr(0, 204798)) << "a cut UTF-8 text stays UTF-8, less the split character";

  for (const std::string& binary : {std::string("text\0more", 9), std::string("\x01\x02\x03 abcdefg", 10)}) {
    auto page = RenderTextToHTML(binary);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Text(), "文件疑似二进制内容，无法按文本预览");
  }
  EXPECT_FALSE(internal::looksBinary("\x01 abcdefghij"));  // one control byte in eleven
}

TEST(PreviewPages, WritingPagesReportsItsSteps) {
  testsupport::TempDir dir{"preview-pages-"};
  const std::string md = dir.Join("a.md"), txt = dir.Join("a.txt"), out = dir.Join("out.html");
  ASSERT_OK(base::fs::WriteFile(md, "# Title\n"));
  ASSERT_OK(base::fs::WriteFile(txt, std::string(300000, 'q')));
  ASSERT_OK(WriteMarkdownAsHTML(md, out));
  EXPECT_NE(base::fs::ReadFile(out).value_or("").find("<h1>Title</h1>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_OK(WriteTextAsHTML(txt, out));
  EXPECT_NE(base::fs::ReadFile(out).value_or("").find("仅预览前 200 KB"), std::string::npos);

  EXPECT_EQ(WriteMarkdownAsHTML(dir.Join("none.md"), out).Text(),
            "读取 Markdown 文件失败: open " + dir.Join("none.md") + ": no such file or directory");
  EXPECT_EQ(WriteTextAsHTML(dir.Join("none.txt"), out).Text(),
            "读取文本文件失败: open " + dir.Join("none.txt") + ": no such file or directory");
  EXPECT_TRUE(WriteTextAsHTML(txt, dir.Join("no/such/dir/out.html")).Text().starts_with("写入临时 HTML 失败: "));
}

}  // namespace
}  // namespace adk::sandbox::preview
