// The open JSON that model requests carry, as golden fixtures: a tool schema as a peer declares it
// and as the model is sent it, and free arguments as program code writes them. Test code only.
#pragma once

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::testing {

// A tool as a peer declares it (an MCP server, a skill): properties in a chosen order, nested
// schemas with numbers of every kind, text that needs escaping.
inline constexpr std::string_view kDeclaredTool =
    R"({"type":"function","function":{"name":"pick","description":"Pick <one> & \"go\"\u2028é中😀",)"
    R"("parameters":{"type":"object","properties":{)"
    R"("zeta":{"type":"string","description":"z","enum":["b","a"]},)"
    R"("alpha":{"type":"array","description":"a","items":{"type":"object","properties":{)"
    R"("z":{"type":"integer","minimum":-9007199254740993,"maximum":12345678901234567890},)"
    R"("a":{"type":"number","default":1.50,"multipleOf":1e-7,"big":1e21,"whole":2.0}},"required":["z"]}},)"
    R"("mid":{"type":"object","description":"m","properties":{)"
    R"("y":{"type":"string","description":"tab\there \u003c"},"x":{"type":"boolean","examples":[null,0,-0.0,true]}}}},)"
    R"("required":["zeta"]}}})";

// The same tool as the model is sent it, integers beyond 2^53 with all their digits.
inline constexpr std::string_view kSentTool =
    R"({"type":"function","function":{"name":"pick","description":"Pick \u003cone\u003e \u0026 \"go\"\u2028é中😀",)"
    R"("parameters":{"type":"object","properties":{)"
    R"("zeta":{"type":"string","description":"z","enum":["b","a"]},)"
    R"("alpha":{"type":"array","description":"a","items":{"type":"object","properties":{)"
    R"("z":{"type":"integer","minimum":-9007199254740993,"maximum":12345678901234567890},)"
    R"("a":{"type":"number","default":1.5,"multipleOf":1e-7,"big":1e+21,"whole":2}},"required":["z"]}},)"
    R"("mid":{"type":"object","description":"m","properties":{)"
    R"("y":{"type":"string","description":"tab\there \u003c"},"x":{"type":"boolean","examples":[null,0,-0,true]}}}},)"
    R"("required":["zeta"]}}})";

inline FunctionTool declaredTool() {
  auto tool = base::record::Decode<FunctionTool>(kDeclaredTool);
  EXPECT_OK(tool);
  return tool.value_or(FunctionTool{});
}

// Free arguments as program code writes them: sorted at the top, a nested map in insertion order,
// integers at the edges of their range, a float, text to escape.
inline ArgumentMap freeArguments() {
  auto nested = nlohmann::ordered_json::object();
  nested["k2"] = int64_t{1};
  nested["k1"] = nlohmann::ordered_json::array({1.5, INT64_MIN, UINT64_MAX, true, nullptr});
  ArgumentMap m;
  m["zz_last"] = "é<>&\u2028\"";
  m["aa_first"] = nested;
  m["mm"] = int64_t{-3};
  return m;
}

inline constexpr std::string_view kSentArguments =
    R"({"aa_first":{"k2":1,"k1":[1.5,-9223372036854775808,18446744073709551615,true,null]},"mm":-3,)"
    R"("zz_last":"é\u003c\u003e\u0026\u2028\""})";

}  // namespace rer_over::ollmagent::llm::testing
