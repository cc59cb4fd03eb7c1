#include "adk/sandbox/skilldirective/skilldirective.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adk::sandbox::skilldirective {
namespace {

TEST(SkillDirectiveParseLine, ReadsOnlyAMarkedObjectWithATextType) {
  struct Case {
    std::string line;
    bool ok;
    std::string type, payload;
  };
  const std::vector<Case> cases = {
      {"::skill-directive::{\"type\":\"metric\",\"payload\":{\"n\": 1}}\n", true, "metric", "{\"n\": 1}"},
      {"::skill-directive:: \t{\"type\":\"t\"} \r\n", true, "t", ""},
      // Unicode spaces around the object are white space too.
      {"::skill-directive::\u3000{\"type\":\"t\",\"payload\":[1, 2]}\u00a0", true, "t", "[1, 2]"},
      // Keys are matched without regard to case; other keys are ignored.
      {"::skill-directive::{\"TYPE\":\"c_x\",\"Payload\":\"s\",\"extra\":1}", true, "c_x", "\"s\""},
      {"::skill-directive::{\"type\":\"t\",\"payload\":null}", true, "t", "null"},
      {"::skill-directive::", false, "", ""},
      {"::skill-directive::   \n", false, "", ""},
      {" ::skill-directive::{\"type\":\"t\"}", false, "", ""},
      {"::SKILL-DIRECTIVE::{\"type\":\"t\"}", false, "", ""},
      {"::skill-directive::{\"type\":\"\"}", false, "", ""},
      {"::skill-directive::{\"payload\":{}}", false, "", ""},
      {"::skill-directive::{\"type\":null}", false, "", ""},
      {"::skill-directive::null", false, "", ""},
      {"::skill-directive::[{\"type\":\"t\"}]", false, "", ""},
      {"::skill-directive::{\"type\":5}", false, "", ""},
      {"::skill-directive::{\"type\":\"t\"} trailing", false, "", ""},
      {"::skill-directive::{\"type\":\"t\"", false, "", ""},
      {"::skill-directiv", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseLine(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Type, c.type) << c.line;
    EXPECT_EQ(got->Payload, c.payload) << c.line;
  }
}

struct countingDirectiveSink final : Sink {
  void Emit(const Directive&) override { ++n; }
  int n = 0;
};

TEST(SkillDirectiveSink, TravelsWithTheContextAndItsChildren) {
  const base::Context root = base::Context::Background();
  EXPECT_EQ(SinkFromContext(root), nullptr);
  auto far = std::make_shared<countingDirectiveSink>();
  auto near = std::make_shared<countingDirectiveSink>();
  const base::Context withFar = WithSink(root, far);
  auto [child, cancel] = base::WithCancel(withFar);
  EXPECT_EQ(SinkFromContext(child), far);
  EXPECT_EQ(SinkFromContext(WithSink(child, near)), near);
  EXPECT_EQ(SinkFromContext(withFar), far) << "a nearer sink does not change the parent";
  cancel();
}

}  // namespace
}  // namespace adk::sandbox::skilldirective
