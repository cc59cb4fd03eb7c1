#include "velocli/commands/ppt.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/ppt_scripts/ppt_scripts.h"
#include "velocli/testing/handler_testing.h"

namespace velocli::commands {
namespace {

using cli::PptAction;
namespace pptjs = jsapi::ppt_scripts;

const base::Context pptCmdCtx;

class PptCommandTest : public testing::HandlerTest {
 protected:
  Printed runPpt(PptAction action, bool quiet = false, bool dry = false) {
    return Capture([&] { return run_ppt(pptCmdCtx, std::move(action), quiet, dry); });
  }
};

TEST_F(PptCommandTest, EachActionSendsItsScriptRunnerInputAndOutput) {
  const std::string image = dir_.Join("p.png");
  ASSERT_FALSE(base::fs::WriteFile(image, "png"));
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("outline.md"), "# From file"));
  struct runCase {
    PptAction action;
    RunCase want;
  };
  const auto wrapped = [](std::string_view body, bool save) {
    return jsapi::wrap_ppt_headless("d.pptx", body, save);
  };
  const runCase cases[] = {
      {{PptAction::Read{.file = "d.pptx"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::read_all_slides(), false),
       std::nullopt},
      {{PptAction::Read{.file = "d.pptx", .what = ""}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::read_all_slides(), false),
       std::nullopt},
      {{PptAction::Read{.file = "d.pptx", .slide = "-1", .what = "shapes"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::read_slide(-1), false),
       std::nullopt},
      {{PptAction::Read{.file = "d.pptx", .slide = "1:3", .what = "notes"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::read_slide_notes_range(1, 3), false),
       std::nullopt},
      {{PptAction::Read{.file = "d.pptx", .slide = "2", .what = "notes"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::read_slide_notes_range(2, 2), false),
       std::nullopt},
      {{PptAction::Read{.file = "d.pptx", .slide = "2:4"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::read_slide_range(2, 4), false),
       std::nullopt},
      {{PptAction::Read{.file = "d.pptx", .what = "notes", .path = "slide[3]/shape[Title 1]"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::read_slide_shapes(3), false),
       std::nullopt},
      {{PptAction::Create{.output = "/o/n.pptx", .title = "T"}},
       "vshowheadlessjscli",
       "",
       pptjs::creation_script(pptjs::create_title_slide("T", ""), "/o/n.pptx"),
       "/o/n.pptx"},
      {{PptAction::Create{.output = "/o/n.pptx", .title = "T", .from_outline = dir_.Join("outline.md")}},
       "vshowheadlessjscli",
       "",
       pptjs::creation_script(pptjs::create_from_outline("# From file"), "/o/n.pptx"),
       "/o/n.pptx"},
      {{PptAction::Edit{.file = "d.pptx", .slide = 2, .shape = "3", .text = "t"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::edit_shape_text(2, "3", "t"), true),
       std::nullopt},
      {{PptAction::Edit{.file = "d.pptx", .slide = 2, .text = "t", .placeholder = "Title"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(*pptjs::edit_placeholder_text(2, "Title", "t"), true),
       std::nullopt},
      {{PptAction::Edit{.file = "d.pptx", .add_slide = true, .subtitle = "s", .text = "ignored"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::create_title_slide("", "s"), true),
       std::nullopt},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1, .image = image, .pos = "1,2,3.5,4"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::edit_insert_image(1, image, 1, 2, 3.5, 4), true),
       std::nullopt},
      {{PptAction::Export{.file = "d.pptx", .format = "markdown"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::export_to_md("output.md"), false),
       "output.md"},
      {{PptAction::Export{.file = "d.pptx", .format = "pdf"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::export_to_pdf("output.pdf"), false),
       "output.pdf"},
      {{PptAction::Export{.file = "d.pptx", .format = "html", .slide = 3}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::export_to_html("output.html"), false),
       "output.html"},
      {{PptAction::Export{.file = "d.pptx", .format = "image", .slide = 2}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::export_slide_to_image(2, "slide.png"), false),
       "slide.png"},
      {{PptAction::Export{.file = "d.pptx", .format = "png", .output = "/o/One.PNG", .slide = 1}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::export_slide_to_image(1, "/o/One.PNG"), false),
       "/o/One.PNG"},
      {{PptAction::Script{.file = "d.pptx", .script = "return 1;"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped("return 1;", false),
       std::nullopt},
      {{PptAction::Script{.file = "d.pptx", .script = "return 1;", .ui = true}},
       "ovelojsrunner",
       "d.pptx",
       jsapi::wrap_plain("return 1;"),
       std::nullopt},
      {{PptAction::Watermark{.file = "d.pptx"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::watermark_tiled("内部文件 请勿外传", std::nullopt, std::nullopt), true),
       std::nullopt},
      {{PptAction::Watermark{.file = "d.pptx",
                             .layout = "Centered",
                             .text = "",
                             .color = "F00",
                             .transparency = 0.35}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::watermark_centered("", "F00", 0.35), true),
       std::nullopt},
      {{PptAction::Watermark{.file = "d.pptx", .layout = "grid", .text = "W"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::watermark_tiled("W", std::nullopt, std::nullopt), true),
       std::nullopt},
      {{PptAction::Watermark{.file = "d.pptx", .layout = "REMOVE", .text = "W", .color = "F00"}},
       "vshowheadlessjscli",
       "d.pptx",
       wrapped(pptjs::watermark_tiled_remove(), true),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.script.substr(0, 300));
    Forget();
    ExpectRun(runPpt(c.action), c.want);
  }
}

TEST_F(PptCommandTest, EverySlideGoesIntoAFolderBesideThePresentationAlsoInADryRun) {
  const std::string deck = dir_.Join("d/deck.pptx");
  auto got = runPpt({PptAction::Export{.file = deck, .format = "png"}});
  ASSERT_TRUE(got.result) << got.err();
  const auto req = TheRun();
  EXPECT_EQ(req.output, dir_.Join("d/deck"));
  EXPECT_EQ(req.script,
            jsapi::wrap_ppt_headless(deck, pptjs::export_slides_to_images(dir_.Join("d/deck")), false));
  EXPECT_TRUE(base::fs::Stat(dir_.Join("d/deck")).has_value());

  Forget();
  ASSERT_TRUE(
      runPpt({PptAction::Export{.file = dir_.Join("e/f/talk.pptx"), .format = "image"}}, false, true).result);
  EXPECT_TRUE(base::fs::Stat(dir_.Join("e/f/talk")).has_value());
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(default_ppt_png_output_dir("deck.pptx"), "deck");
  EXPECT_EQ(default_ppt_png_output_dir("/a/b/deck.v2.pptx"), "/a/b/deck.v2");
}

TEST_F(PptCommandTest, BadParametersAreRefusedBeforeTheSuite) {
  const std::string image = dir_.Join("p.png");
  ASSERT_FALSE(base::fs::WriteFile(image, "png"));
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("taken"), "x"));
  const std::pair<PptAction, std::string> cases[] = {
      {{PptAction::Read{.file = "d.pptx", .what = "notes"}},
       "command error: --what notes requires --slide N or --slide N:M"},
      {{PptAction::Read{.file = "d.pptx", .what = "Notes"}},
       "command error: unsupported --what 'Notes'; use content or notes"},
      {{PptAction::Read{.file = "d.pptx", .what = "shapes"}},
       "command error: unsupported --what 'shapes'; use content or notes"},
      {{PptAction::Read{.file = "d.pptx", .slide = "1-3"}}, "addressing error: invalid index: 1-3"},
      {{PptAction::Read{.file = "d.pptx", .path = "slide[1]/page[2]"}},
       "addressing error: unexpected segment after slide: Page(Single(2))"},
      {{PptAction::Edit{.file = "d.pptx", .add_slide = true, .slide = 1, .image = image, .pos = "1,1,1,1"}},
       "command error: specify exactly one edit operation"},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1, .shape = "2", .text = "t", .placeholder = "title"}},
       "command error: specify exactly one edit operation"},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1, .text = "t", .pos = "1,x,1,1"}},
       "addressing error: invalid --pos number: x"},
      {{PptAction::Edit{.file = "d.pptx", .shape = "2", .text = "t"}},
       "command error: specify --add-slide, or slide/shape/text, or slide/placeholder/text, or "
       "--slide/--image/--pos"},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1}},
       "command error: specify --add-slide, or slide/shape/text, or slide/placeholder/text, or "
       "--slide/--image/--pos"},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1, .text = "t", .image = image}},
       "command error: --text and --image cannot be used together"},
      {{PptAction::Edit{.file = "d.pptx", .image = image}}, "command error: PPT --image requires --slide"},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1, .image = image}},
       "command error: PPT --image requires --pos left,top,width,height (cm)"},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1, .image = dir_.path(), .pos = "1,1,1,1"}},
       "command error: image file not found or not readable: " + dir_.path()},
      {{PptAction::Edit{.file = "d.pptx", .slide = 1, .text = "t", .placeholder = "header"}},
       "command error: --placeholder must be 'title', 'subtitle'/'body', or a positive placeholder index "
       "(got "
       "'header')"},
      {{PptAction::Export{.file = "d.pptx", .format = "PDF"}},
       "command error: unsupported ppt export format: PDF"},
      {{PptAction::Export{.file = "d.pptx", .format = "png", .output = "shots/All.PNG"}},
       "command error: omitting --slide exports every slide into a directory: pass a directory for --output "
       "(got "
       "'shots/All.PNG'), or add --slide N to export a single PNG"},
      {{PptAction::Export{.file = "d.pptx", .format = "png", .output = dir_.Join("taken")}},
       "command error: png export output must be a directory: " + dir_.Join("taken")},
      {{PptAction::Script{.file = "d.pptx"}}, "command error: either --script or --script-file required"},
  };
  for (const auto& [action, want] : cases) {
    auto got = runPpt(action, false, true);
    EXPECT_EQ(got.err(), want);
    EXPECT_EQ(got.out, "");
  }
  EXPECT_TRUE(Starts().empty());
  auto unreadable = runPpt({PptAction::Create{.output = "o.pptx", .from_outline = dir_.path()}});
  ASSERT_FALSE(unreadable.result);
  EXPECT_EQ(unreadable.result.error().kind, error::VeloCliError::Kind::Io);
}

TEST_F(PptCommandTest, QuietPrintsNothingAndWithoutASuiteTheContextFailsFirst) {
  auto quiet = runPpt({PptAction::Read{.file = "d.pptx"}}, true);
  ASSERT_TRUE(quiet.result) << quiet.err();
  EXPECT_EQ(quiet.out, "");
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  EXPECT_EQ(runPpt({PptAction::Read{.file = "d.pptx", .what = "Notes"}}).err(), "VELO not found");
}

TEST(PptTargets, PlaceholdersReadTheirSlidesNotesAndTablesTheSlide) {
  using addressing::PptTarget;
  EXPECT_EQ(script_for_target({PptTarget::Placeholder{4, "title"}}), pptjs::read_slide_notes_range(4, 4));
  EXPECT_EQ(script_for_target({PptTarget::Table{2, 1, std::pair{1, 3}}}), pptjs::read_slide(2));
  EXPECT_EQ(script_for_target(
                {PptTarget::Shapes{5, addressing::StringOrIndex{addressing::StringOrIndex::Index{2}}}}),
            pptjs::read_slide_shapes(5));
}

TEST(PptBuilders, WatermarkLayoutsAndCreateSources) {
  const auto tiled = PptWatermark::from_params(std::nullopt, std::nullopt, "F00", 50);
  const auto* t = std::get_if<PptWatermark::Tiled>(&tiled.op);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "内部文件 请勿外传");
  EXPECT_EQ(t->color, "F00");
  EXPECT_EQ(t->transparency, 50);
  EXPECT_TRUE(
      std::holds_alternative<PptWatermark::Centered>(PptWatermark::from_params("CENTERED", "", {}, {}).op));
  EXPECT_TRUE(std::holds_alternative<PptWatermark::Tiled>(PptWatermark::from_params("grid", "", {}, {}).op));
  EXPECT_TRUE(
      std::holds_alternative<PptWatermark::Remove>(PptWatermark::from_params("remove", "x", "F00", 1).op));
  const auto empty = PptWatermark::from_params("centered", "", {}, {});
  EXPECT_EQ(std::get<PptWatermark::Centered>(empty.op).text, "") << "a given empty text stays empty";

  const auto outline = PptCreateSource::from_params("T", "S", "# x");
  EXPECT_EQ(std::get<PptCreateSource::Outline>(outline.source).text, "# x");
  const auto title = PptCreateSource::from_params(std::nullopt, "S", std::nullopt);
  EXPECT_EQ(std::get<PptCreateSource::TitleSlide>(title.source).title, "");
  EXPECT_EQ(std::get<PptCreateSource::TitleSlide>(title.source).subtitle, "S");
}

}  // namespace
}  // namespace velocli::commands
