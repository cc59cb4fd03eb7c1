// The search tool's argument repair: what models get wrong often (a single query as text, the
// optional argument objects as JSON text or a one-element list, numbers as text or with decimals)
// is mended before the arguments are decoded; a bad optional object alone never fails the call.
#include <cmath>
#include <nlohmann/json.hpp>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/search/search.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::search::internal {

namespace {

using oj = nlohmann::ordered_json;

base::Result<SearchToolArguments> decodeSearchArguments(const oj& doc) {
  return base::record::Decode<SearchToolArguments>(base::json::Marshal(doc));
}

void eraseMember(oj& object, std::string_view key) {
  if (object.is_object()) object.erase(std::string(key));
}

}  // namespace

void coerceJSONNumberField(oj& object, std::string_view field) {
  oj* v = base::json::FindMember(object, field);
  if (!v) return;
  if (v->is_number_float()) {
    *v = static_cast<int64_t>(std::trunc(v->get<double>()));
    return;
  }
  if (!v->is_string()) return;  // integers are already what they should be; anything else stays
  const std::string text(base::TrimSpace(v->get_ref<const std::string&>()));
  if (text.empty()) {
    eraseMember(object, field);
  } else if (auto i = base::ParseInt(text)) {
    *v = *i;
  } else if (auto f = base::ParseFloat(text); f && std::isfinite(*f)) {
    *v = static_cast<int64_t>(std::trunc(*f));
  } else {
    eraseMember(object, field);
  }
}

void normalizeOptionalObjectArg(oj& args, std::string_view key, const std::vector<std::string_view>& numberFields) {
  oj* v = base::json::FindMember(args, key);
  if (!v) return;
  oj object;
  if (v->is_object()) {
    object = *v;
  } else if (v->is_array() && v->size() == 1 && v->front().is_object()) {
    object = v->front();
  } else if (v->is_string()) {
    const std::string_view text = base::TrimSpace(v->get_ref<const std::string&>());
    auto decoded = text.empty() ? base::Result<oj>(oj()) : base::json::ParseOrdered(text);
    if (!decoded || !decoded->is_object()) {
      eraseMember(args, key);
      return;
    }
    object = std::move(*decoded);
  } else {
    eraseMember(args, key);
    return;
  }
  for (auto field : numberFields) coerceJSONNumberField(object, field);
  *v = std::move(object);
}

void sanitizeMacroArgs(std::optional<MacroArgs>& args) {
  if (!args) return;
  args->Country = std::string(base::TrimSpace(args->Country));
  args->Indicator = std::string(base::TrimSpace(args->Indicator));
  args->DateRange = std::string(base::TrimSpace(args->DateRange));
  args->Language = std::string(base::TrimSpace(args->Language));
  if (args->Language != "zh" && args->Language != "en") args->Language.clear();
}

parsedSearchArguments parseSearchArguments(const agents::ToolArguments& args) {
  auto fail = [](std::string_view error) { return parsedSearchArguments{.Problem = prompt::SearchParseArgsFailedResp(error)}; };
  auto text = args.MarshalJSON();
  if (!text) return fail(text.error().Text());
  auto doc = base::json::ParseOrdered(*text);
  if (!doc || !doc->is_object()) return fail(doc ? "arguments are not an object" : doc.error().Text());
  if (oj* q = base::json::FindMember(*doc, "queries"); q && q->is_string()) *q = oj::array({*q});
  normalizeOptionalObjectArg(*doc, "academic_args", {"max_results", "year_start", "year_end"});
  normalizeOptionalObjectArg(*doc, "macro_args", {});

  auto parsed = decodeSearchArguments(*doc);
  if (!parsed) {
    eraseMember(*doc, "academic_args");
    eraseMember(*doc, "macro_args");
    auto retried = decodeSearchArguments(*doc);
    if (!retried) return fail(parsed.error().Text());
    parsed = std::move(retried);
  }
  SearchToolArguments out = std::move(*parsed);
  if (out.AcademicArgs) {
    auto& a = *out.AcademicArgs;
    if (a.SortBy != "relevance" && a.SortBy != "date") a.SortBy.clear();
    a.MaxResults = std::max<int64_t>(a.MaxResults, 0);
    a.YearStart = std::max<int64_t>(a.YearStart, 0);
    a.YearEnd = std::max<int64_t>(a.YearEnd, 0);
  }
  sanitizeMacroArgs(out.MacroArgs);
  std::vector<std::string> queries;
  for (const auto& q : out.Queries) {
    std::string t(base::TrimSpace(q));
    if (!t.empty() && queries.size() < 3) queries.push_back(std::move(t));
  }
  out.Queries = std::move(queries);
  if (out.Queries.empty()) return {.Problem = prompt::SearchNoQueriesResp()};
  return {.Args = std::move(out)};
}

}  // namespace adk::extagent::toolpack::search::internal
