#include "adk/extagent/presentfiles/present_files.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::common {
namespace {

using Items = std::vector<PresentFilesItem>;

}  // namespace

void PrintTo(const PresentFilesItem& i, std::ostream* os) { *os << "{" << i.Name << " | " << i.Ref << "}"; }

namespace {

TEST(PresentFiles, References) {
  struct Case {
    std::string name, md;
    Items want;
  };
  const Case cases[] = {
      {"link to a path",
       "Done: [report](/home/me/out/report.docx).",
       {{"report.docx", "/home/me/out/report.docx"}}},
      {"previewable image left out", "![chart](/tmp/chart.png)", {}},
      {"other image listed", "![the data](/tmp/data.csv)", {{"data.csv", "/tmp/data.csv"}}},
      {"link to a shown image", "[chart](/tmp/chart.png) and ![c](/tmp/chart.png)", {}},
      {"image with query", "![c](https://x.example/a.PNG?x=1)\n[c](https://x.example/a.PNG?x=1)", {}},
      {"web page and mail", "[site](https://example.com/a) <mailto:me@example.com> [m](mailto:a@b.c)", {}},
      {"path ending with a slash", "[out](/tmp/out/)", {}},
      {"sandbox link", "[x](sandbox:/mnt/x.pdf)", {{"x.pdf", "sandbox:/mnt/x.pdf"}}},
      {"file URL with a drive", "[y](file:///C:/x/y.txt)", {{"y.txt", "file:///C:/x/y.txt"}}},
      {"drive path", "[y](C:/x/y.txt)", {{"y.txt", "C:/x/y.txt"}}},
      {"plain cloud link",
       "见 https://velodocs.cn/l/abc123。\n下一段",
       {{"云文档", "https://velodocs.cn/l/abc123"}}},
      {"plain cloud link with file name",
       "see https://team.VeloDocs.cn/l/x9?quillo_file_name=%E6%8A%A5%E5%91%8A.docx，",
       {{"报告.docx", "https://team.VeloDocs.cn/l/x9?quillo_file_name=%E6%8A%A5%E5%91%8A.docx"}}},
      {"cloud autolink", "<https://velodocs.cn/l/q1>", {{"云文档", "https://velodocs.cn/l/q1"}}},
      {"link and plain text once",
       "[季度报告](https://velodocs.cn/l/r2) 以及 https://velodocs.cn/l/r2",
       {{"季度报告", "https://velodocs.cn/l/r2"}}},
      {"cloud lookalikes",
       "https://evilvelodocs.cn/l/a https://velodocs.cn/x/a https://velodocs.cn/l/ http://a..velodocs.cn/l/b",
       {}},
      {"inline code", "run `cat /tmp/a.txt` or `https://velodocs.cn/l/zz`", {}},
      {"code block", "```\n[a](/tmp/a.txt)\nhttps://velodocs.cn/l/zz\n```\n", {}},
      {"link text across emphasis", "[the *final* report](/r/final.pdf)", {{"final.pdf", "/r/final.pdf"}}},
      {"plain link split by emphasis marks",
       "x https://velodocs.cn/l/a_b*c_d y",
       {{"云文档", "https://velodocs.cn/l/a_b*c_d"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMarkdownPresentFiles(c.md), c.want) << c.name;
}

TEST(PresentFiles, Options) {
  testsupport::TempDir dir;
  const std::string md = "[d](" + dir.path() + ") ![i](/tmp/i.png) [w](https://example.com/p)";
  EXPECT_EQ(ParseMarkdownPresentFiles(md), Items{});
  const std::string dirName = base::fs::Base(dir.path());
  EXPECT_EQ(ParseMarkdownPresentFilesWithOptions(md, {.AllowDirectories = true}),
            (Items{{dirName, dir.path()}}))
      << "named after the directory's base name";
  EXPECT_EQ(ParseMarkdownPresentFilesWithOptions(md, {.KeepPreviewableImages = true}),
            (Items{{"i.png", "/tmp/i.png"}}));
  EXPECT_EQ(ParseMarkdownPresentFilesWithOptions(md, {.AcceptAnyRef = true}),
            (Items{{dirName, dir.path()}, {"w", "https://example.com/p"}}));
  EXPECT_EQ(
      ParseMarkdownPresentFilesWithOptions("https://docs.other.cn/l/x", {.CloudDocumentHost = "other.cn"}),
      (Items{{"云文档", "https://docs.other.cn/l/x"}}));
}

}  // namespace
}  // namespace adk::extagent::common
