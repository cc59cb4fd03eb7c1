// Test helpers of the conversation tools: ids counted from 1, a channel that writes each card
// event as one line with its payload, and argument maps from JSON text. Test code only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/toolpack/cards/cards.h"

namespace adk::extagent::toolpack::cards::testing {

// CountingIDs hands out "1", "2", ...
class CountingIDs final : public Identifier {
 public:
  std::string ID() override { return std::to_string(++n_); }

 private:
  std::atomic<int> n_{0};
};

// Described is one card event as "start <type> <id> <parent> <payload>", "content <type> <id>
// <delta>" or "end <type> <id> <full content>"; an absent payload or content writes "-".
inline std::vector<std::string> Described(const extagent::testing::EventChannel& ch) {
  auto text = [](const v3::Value& v) -> std::string {
    if (auto r = std::get_if<v3::RawJSON>(&v)) return r->Bytes;
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return "-";
  };
  std::vector<std::string> out;
  for (const auto& e : ch.Events()) {
    if (auto s = v3::As<v3::ComponentStart>(e.get())) {
      out.push_back("start " + s->Type + " " + s->ID + " " + s->ParentID + " " + text(s->Payload));
    } else if (auto c = v3::As<v3::ComponentContent>(e.get())) {
      out.push_back("content " + c->Type + " " + c->ID + " " + text(c->Delta));
    } else if (auto d = v3::As<v3::ComponentEnd>(e.get())) {
      out.push_back("end " + d->Type + " " + d->ID + " " + text(d->FullContent));
    } else {
      out.push_back(e->EventType());
    }
  }
  return out;
}

// Args decodes a JSON object into tool arguments (a test's literal must be valid).
inline agents::ToolArguments Args(std::string_view json) { return agents::ToolArguments::Decode(json).value(); }

// TextOf is a tool result's text ("" without one).
inline std::string TextOf(const agents::ToolOutput& out) {
  auto t = rer_over::ollmagent::llm::ContentAs<rer_over::ollmagent::llm::TextContent>(out.Content);
  return t ? t->Value : std::string();
}

}  // namespace adk::extagent::toolpack::cards::testing
