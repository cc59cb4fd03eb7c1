#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"

#include <gtest/gtest.h>

#include <string>

namespace adk::quillo_harness::agents::quilloperch::common {
namespace {

// envelopeOfSize is an environment context of exactly n bytes (n >= 43).
std::string envelopeOfSize(size_t n) {
  const std::string open = "<environment_context>";
  const std::string close = "</environment_context>";
  return open + std::string(n - open.size() - close.size(), 'x') + close;
}

TEST(SystemInject, HostEnvironmentContextValidation) {
  const std::string tooBig = "envContext context exceeds 1048576 bytes";
  const std::string noEnvelope = "envContext context must use an environment_context envelope";
  struct Case {
    std::string name;
    std::string text;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"plain envelope", "<environment_context>\n<cwd>/tmp</cwd>\n</environment_context>", ""},
      {"attributes on the opening tag", "<environment_context os=\"linux\">x</environment_context>", ""},
      {"white space around", " \n\t<environment_context>x</environment_context>\r\n ", ""},
      {"Unicode white space around", "\u3000<environment_context>x</environment_context>\u00a0", ""},
      {"exactly the limit", envelopeOfSize(MaxSystemInjectBytes), ""},
      {"empty", "", "envContext context is empty"},
      {"one byte over the limit", envelopeOfSize(MaxSystemInjectBytes + 1), tooBig},
      {"limit counted before trimming", envelopeOfSize(MaxSystemInjectBytes) + "\n", tooBig},
      {"only white space", "  \n ", noEnvelope},
      {"no closing tag", "<environment_context>x", noEnvelope},
      {"other opening tag", "<system_reminder>x</environment_context>", noEnvelope},
      {"text after the closing tag", "<environment_context>x</environment_context>.", noEnvelope},
      {"tag case matters", "<Environment_Context>x</Environment_Context>", noEnvelope},
  };
  for (const auto& c : cases) {
    const base::Error err = validateHostEnvironmentContext(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::common
