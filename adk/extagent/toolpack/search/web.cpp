// The web tool: one schema for searching and reading pages, each call handed whole to the inner
// search or fetch tool, which are made on first use and kept for the run.
#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/search/search.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/kept_signature.h"

namespace adk::extagent::toolpack::search {

SearchTool& WebTool::searchTool() const {
  if (!search_) {
    search_ = std::make_shared<SearchTool>();
    search_->CtxMgr = CtxMgr;
    search_->State = State;
    search_->WebSearchMaxCount = WebSearchMaxCount;
  }
  return *search_;
}

UrlFetchTool& WebTool::fetchTool() const {
  if (!fetch_) {
    fetch_ = std::make_shared<UrlFetchTool>();
    fetch_->CtxMgr = CtxMgr;
    fetch_->State = State;
    fetch_->FetchFunc = FetchFunc;
  }
  return *fetch_;
}

llm::Function WebTool::Signature() const {
  const SearchTool& s = searchTool();
  const bool academic = s.hasAcademicSourceEnabled();
  const bool macro = s.hasMacroSourceEnabled();
  // The sources are read every time; the rest is the shipped texts.
  return agents::KeptSignature(std::pair{academic, macro}, [academic, macro] {
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("action", llm::ObjectProperty{.Type = "string", .Description = prompt::WebActionArgDesc(),
                                             .Enum = {"search", "fetch"}});
    props->Set("queries", internal::queriesProperty());
    props->Set("open", llm::ObjectProperty{.Type = "array", .Description = prompt::WebOpenArgDesc(),
                                           .Items = internal::openItems()});
    props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::WebBriefArgDesc()});
    internal::addSearchFilters(*props, academic, macro);
    llm::Function f;
    f.Name = "web";
    f.Description = prompt::WebToolDescWithCapabilities(academic, macro, true);
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"action"};
    return f;
  });
}

agents::ToolOutput WebTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  std::string given;
  if (auto a = args.String("action"); a && !base::TrimSpace(*a).empty()) {
    given = *a;
  } else {
    given = args.Has("open") || args.Has("urls") ? "fetch" : "search";
  }
  const std::string action = base::ToLower(base::TrimSpace(given));
  if (action == "fetch") return fetchTool().Call(ch, args);
  if (action == "search") return searchTool().Call(ch, args);
  return cards::Text(prompt::WebInvalidActionResp(given));
}

}  // namespace adk::extagent::toolpack::search
