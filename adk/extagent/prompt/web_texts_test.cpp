// The literals of the web, image and fetch texts: the search and image lists, the reminders, the
// web description's categories by capability and the delivered image's source note.
#include "adk/extagent/prompt/web_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace adk::extagent::prompt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(WebTexts, SearchResultsListOnlyTheFieldsGiven) {
  Value::List refs = {
      Value::Map{
          {"Title", "季度报告"}, {"Url", "https://a/1"}, {"TimeDesc", "2025-01-02"}, {"Summary", "营收增长"}},
      Value::Map{{"Title", "政策"},
                 {"SiteName", "政府网"},
                 {"SourceType", "政务"},
                 {"Url", "https://b/2"},
                 {"TimeDesc", "昨天"},
                 {"Summary", "新规"}}};
  EXPECT_EQ(SearchSuccessResp(refs, 2, 5),
            "<search_results>\n"
            "标题：季度报告\n"
            "URL：https://a/1\n"
            "日期：2025-01-02\n"
            "摘要：营收增长\n"
            "\n"
            "标题：政策\n"
            "来源：政府网\n"
            "数据类型：政务\n"
            "URL：https://b/2\n"
            "日期：昨天\n"
            "摘要：新规\n"
            "\n"
            "</search_results>\n"
            "<search_meta>这是本轮对话中的第 2 次搜索，本轮最多可搜索 5 次。</search_meta>");
  EXPECT_THAT(SearchSuccessResp(refs, 2, 0), Not(HasSubstr("search_meta")));
  EXPECT_THAT(SearchSuccessResp(refs, 0, 5), Not(HasSubstr("search_meta")));
}

TEST(WebTexts, SearchReminderHoldsTheFlaggedNotes) {
  EXPECT_EQ(SearchSystemReminderResp(false, false), "<system_reminder>\n\n</system_reminder>");
  EXPECT_EQ(SearchSystemReminderResp(true, true),
            "<system_reminder>\n"
            "搜索结果仅限最近 24 小时，可能不完整，相关信息也可能仍在变化。\n"
            "该问题需要实时信息，搜索结果可能已经过时。\n"
            "</system_reminder>");
  EXPECT_EQ(SearchSystemReminderResp(true, false),
            "<system_reminder>\n该问题需要实时信息，搜索结果可能已经过时。\n</system_reminder>");
}

TEST(WebTexts, ImageListLeavesOutUnknownSizesAndWatermarks) {
  Value::List refs = {
      Value::Map{{"Title", "a.jpg"},
                 {"Path", "/ws/a.jpg"},
                 {"Width", 800},
                 {"Height", "600"},
                 {"BlurDes", "高清"},
                 {"Watermark", "0"}},
      Value::Map{{"Title", "b.jpg"}, {"Path", "/ws/b.jpg"}, {"Width", 0}, {"Height", ""}, {"Watermark", "1"}},
      Value::Map{{"Title", "c.jpg"}, {"Path", "/ws/c.jpg"}, {"Height", "0"}, {"Watermark", "2"}},
      Value::Map{{"Title", "d.jpg"}, {"Path", "/ws/d.jpg"}},
  };
  EXPECT_EQ(ImageSearchSuccessResp(refs),
            "找到以下图片：\n"
            "\n"
            "    file_name: a.jpg\n"
            "    path: /ws/a.jpg\n"
            "    width: 800\n"
            "    height: 600\n"
            "    clarity: 高清\n"
            "    watermark: 无\n"
            "\n"
            "    file_name: b.jpg\n"
            "    path: /ws/b.jpg\n"
            "    watermark: 有\n"
            "\n"
            "    file_name: c.jpg\n"
            "    path: /ws/c.jpg\n"
            "\n"
            "    file_name: d.jpg\n"
            "    path: /ws/d.jpg\n"
            "\n"
            "<system_reminder>\n"
            "图片已下载到本地。请按照 `sharing_files` 的规则用文件链接展示每张图片；有多张图片时每行一张。\n"
            "</system_reminder>");
}

TEST(WebTexts, WebDescriptionFollowsTheCapabilities) {
  const std::string none = WebToolDescWithCapabilities(false, false, false);
  for (const char* c : {"`finance`", "`law`", "`medical`", "`internet`", "`tax`", "`news_province`",
                        "`news_center`", "`archive`", "`gov`"})
    EXPECT_THAT(none, HasSubstr(std::string("- ") + c + "：")) << c;
  EXPECT_THAT(none, Not(HasSubstr("academic")));
  EXPECT_THAT(none, Not(HasSubstr("macro")));
  EXPECT_THAT(none, HasSubstr("不要传 `brief`"));
  EXPECT_THAT(none, Not(HasSubstr("\"brief\":")));

  const std::string all = WebToolDescWithCapabilities(true, true, true);
  EXPECT_THAT(all,
              HasSubstr("- `gov`：政府网站与政务公开信息\n- `academic`：学术论文与文献元数据\n- `macro`："));
  EXPECT_THAT(all, HasSubstr("<academic_search>"));
  EXPECT_THAT(all, HasSubstr("<macro_search>"));
  EXPECT_THAT(all, Not(HasSubstr("不要传 `brief`")));
  EXPECT_THAT(all, HasSubstr("\"brief\":"));
  EXPECT_THAT(WebToolDescWithCapabilities(false, true, false), Not(HasSubstr("academic")));
}

TEST(WebTexts, SourceNoteTellsWhetherTheImageWasScaled) {
  ViewImageSourceInfo scaled{.Path = "/ws/p.jpg",
                             .OriginalWidth = 4000,
                             .OriginalHeight = 3000,
                             .OriginalSize = 4200000,
                             .Width = 2000,
                             .Height = 1500,
                             .Size = 480000,
                             .Mime = "image/jpeg"};
  EXPECT_EQ(ViewImageSourceNote(scaled),
            "来源：/ws/p.jpg\n"
            "原图：4000×3000，4200000 bytes\n"
            "交付：2000×1500，480000 bytes，image/jpeg；已按默认规则缩放");

  ViewImageSourceInfo cropped = scaled;
  cropped.Crop = ViewImageCrop{.X = 10, .Y = 20, .Width = 800, .Height = 600};
  cropped.Width = 800;
  cropped.Height = 600;
  cropped.OrientationFixed = true;
  EXPECT_EQ(ViewImageSourceNote(cropped),
            "来源：/ws/p.jpg\n"
            "原图：4000×3000，4200000 bytes（尺寸为方向校正后坐标）\n"
            "裁剪：[10,20,800,600]\n"
            "交付：800×600，480000 bytes，image/jpeg；未缩放");

  cropped.Width = 400;
  EXPECT_THAT(ViewImageSourceNote(cropped), EndsWith("；已按默认规则缩放"));

  ViewImageSourceInfo gif{.Path = "/ws/a.gif",
                          .OriginalWidth = 320,
                          .OriginalHeight = 240,
                          .OriginalSize = 9000,
                          .Width = 320,
                          .Height = 240,
                          .Size = 3000,
                          .Mime = "image/png",
                          .FirstFrame = true};
  EXPECT_THAT(ViewImageSourceNote(gif), EndsWith("交付：320×240，3000 bytes，image/png；未缩放；GIF 仅首帧"));
}

TEST(WebTexts, FetchPiecesAreFixedLines) {
  EXPECT_EQ(UrlFetchResultHeader(3), "--- Result 3 ---");
  EXPECT_EQ(UrlFetchStatusFailed(), "Status: Failed");
  EXPECT_EQ(UrlFetchErrorPrefix("timeout"), "Error: timeout");
  EXPECT_EQ(UrlFetchIssueWithSuggestion("没有 URL", "提供 ref_id"),
            "问题：没有 URL\n\n建议：提供 ref_id\n\n请使用有效的参数重试。");
}

TEST(WebTexts, ViewImageDescriptionByModelKind) {
  EXPECT_THAT(ViewImageToolDesc(4, true), HasSubstr("交给主模型直接查看，每次最多 4 张"));
  EXPECT_THAT(ViewImageToolDesc(4, false), HasSubstr("必须提供 `question`"));
  EXPECT_THAT(ViewImageToolDesc(4, true), HasSubstr("<delivery_rules>"));
  EXPECT_THAT(ViewImageToolDesc(4, true), HasSubstr(".png .jpg .jpeg .gif .bmp .webp .tiff"));
}

}  // namespace
}  // namespace adk::extagent::prompt
