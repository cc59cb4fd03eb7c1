#include <gtest/gtest.h>

#include "adk/extagent/common/permission.h"
#include "adk/extagent/desktopcommon/desktopcommon.h"

namespace adk::extagent::desktopcommon {
namespace {

TEST(DesktopPureBashApproval, OnlyTheAnswerTextAndContextRecordsCount) {
  struct approvalCase {
    const char* name;
    const char* json;
    bool pure;
  };
  const approvalCase cases[] = {
      {"granted, blank text, references", R"({"text":" \n","refs":["r1"],"bash_approval":{"skipped":false,"granted":true}})",
       true},
      {"refused, file ids", R"({"text":"","file_ids":["f1"],"bash_approval":{"skipped":false,"granted":false}})", true},
      {"skipped", R"({"text":"","bash_approval":{"skipped":true,"granted":true}})", false},
      {"no answer", R"({"text":""})", false},
      {"a text", R"({"text":"go on","bash_approval":{"skipped":false,"granted":true}})", false},
      {"a document context", R"({"text":"","doc_context":{"path":"a.md"},"bash_approval":{"granted":true}})", false},
      {"a template", R"({"text":"","pptx_template":{"source":"official"},"bash_approval":{"granted":true}})", false},
      {"a page selection",
       R"({"text":"","webpage_edit_selections":[{"filePath":"a.html"}],"bash_approval":{"granted":true}})", false},
      {"a channel message does not count",
       R"({"text":"","channel_messages":[{"sender_id":"u"}],"bash_approval":{"granted":true}})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktopcommon::IsPureBashApproval(GetUserInputEvent(base::Context::Background(), c.json)),
              c.pure)
        << c.name;
  // The shared rule applied to the whole input does count references.
  EXPECT_FALSE(common::IsPureBashApproval(GetUserInputEvent(base::Context::Background(), cases[0].json)));
}

}  // namespace
}  // namespace adk::extagent::desktopcommon
