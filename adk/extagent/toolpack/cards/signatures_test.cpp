// The tool schemas the model is sent, byte for byte, for the tools whose parameters nest open
// schemas (array items, object properties): key order, texts and escaping are what the model reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adk/extagent/toolpack/askuser/askuser.h"
#include "adk/extagent/toolpack/delivery/delivery.h"
#include "adk/extagent/toolpack/file/file.h"
#include "adk/extagent/toolpack/media/generate_image.h"
#include "adk/extagent/toolpack/media/image_search.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "adk/extagent/toolpack/plan/create_plan.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/extagent/toolpack/skills/skills.h"
#include "base/fs.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::cards {
namespace {

namespace llm = rer_over::ollmagent::llm;

TEST(ToolSignatures, NestedSchemasAreSentAsTheGoldenFileHasThem) {
  const std::pair<std::string, std::shared_ptr<rer_over::ollmagent::agents::Tool>> tools[] = {
      {"file", std::make_shared<file::FileTool>()},
      {"skills", std::make_shared<skills::ManageSkillsTool>()},
      {"delivery", std::make_shared<delivery::ShareFileTool>()},
      {"todo_write", std::make_shared<plan::TodoWriteTool>()},
      {"create_plan", std::make_shared<plan::CreatePlanTool>()},
      {"search", std::make_shared<search::SearchTool>()},
      {"url_fetch", std::make_shared<search::UrlFetchTool>()},
      {"web", std::make_shared<search::WebTool>()},
      {"view_image", std::make_shared<media::ViewImageTool>()},
      {"image_search", std::make_shared<media::ImageSearchTool>()},
      {"generate_image", std::make_shared<media::GenerateImageTool>()},
      {"askuser", std::make_shared<askuser::AskUserQuestionTool>()},
  };
  std::string got;
  for (const auto& [name, tool] : tools) {
    llm::FunctionTool sent{.Function = tool->Signature()};
    std::string encoded;
    ASSERT_OK(sent.AppendJSON(encoded));
    got += name + " " + encoded + "\n";
  }
  auto want = base::fs::ReadFile(
      base::fs::Join({QUILLO_TEST_SOURCE_DIR, "adk/extagent/toolpack/cards/testdata/signatures.golden"}));
  ASSERT_OK(want);
  EXPECT_EQ(got, *want);
}

// A signature kept for the process is kept per setting it reads: a tool with other settings gets
// its own, and asking again gives the same bytes.
TEST(ToolSignatures, KeptSignaturesFollowTheToolsSettings) {
  auto encoded = [](const std::shared_ptr<rer_over::ollmagent::agents::Tool>& t) {
    llm::FunctionTool sent{.Function = t->Signature()};
    std::string out;
    EXPECT_OK(sent.AppendJSON(out));
    return out;
  };
  auto risky = std::make_shared<skills::ManageSkillsTool>();
  risky->HandleContentRisk = true;
  auto quota = std::make_shared<media::GenerateImageTool>();
  quota->ImageQuota = media::ImageQuotaConfig{.DailyLimit = 7};
  quota->MaxGenerateCount = 4;
  auto described = std::make_shared<media::ViewImageTool>();
  described->Description = "look at it";
  described->DescriptionExtra = "and say what you see";
  struct Case {
    std::string name;
    std::shared_ptr<rer_over::ollmagent::agents::Tool> plain, set;
    std::string want;  // in the set tool's schema only
  } cases[] = {
      {"skills risk", std::make_shared<skills::ManageSkillsTool>(), risky, "acknowledge_risk"},
      {"image quota and count", std::make_shared<media::GenerateImageTool>(), quota, "(1-4)"},
      {"view image texts", std::make_shared<media::ViewImageTool>(), described, "look at it\\n\\nand say what you see"},
  };
  for (const auto& c : cases) {
    const std::string plain = encoded(c.plain), set = encoded(c.set);
    EXPECT_EQ(plain.find(c.want), std::string::npos) << c.name;
    EXPECT_NE(set.find(c.want), std::string::npos) << c.name << ": " << set;
    EXPECT_EQ(encoded(c.plain), plain) << c.name;
    EXPECT_EQ(encoded(c.set), set) << c.name;
  }
}

}  // namespace
}  // namespace adk::extagent::toolpack::cards
