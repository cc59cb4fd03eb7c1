// What the memory tools' tests share: a channel that writes each component event as one line, and
// a page store in memory that records the calls it gets and fails an operation on request.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/overloaded.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::toolpack::memory::testing {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace ag = rer_over::ollmagent::agents;

inline std::string ValueText(const v3::Value& v) {
  return std::visit(
      base::Overloaded{[](std::monostate) { return std::string("-"); },
                       [](const std::string& s) { return "\"" + s + "\""; },
                       [](const v3::ReasoningEndPayload& p) { return base::record::Marshal(p).value(); },
                       [](const v3::RawJSON& r) { return r.Bytes; }},
      v);
}

// EventChannel records component events as "S|C|E type id parent value".
class EventChannel final : public ag::Channel {
 public:
  explicit EventChannel(base::Context ctx = base::Context::Background()) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  void Send(ag::Message msg) override {
    std::lock_guard l(mu_);
    auto* ev = std::get_if<ag::UIEvent>(&msg);
    if (!ev) {
      lines_.push_back("error " + std::get<base::Error>(msg).Text());
    } else if (auto s = v3::As<v3::ComponentStart>(ev->get())) {
      lines_.push_back("S " + s->Type + " " + s->ID + " " + s->ParentID + " " + ValueText(s->Payload));
    } else if (auto c = v3::As<v3::ComponentContent>(ev->get())) {
      lines_.push_back("C " + c->Type + " " + c->ID + " " + c->ParentID + " " + ValueText(c->Delta));
    } else if (auto e = v3::As<v3::ComponentEnd>(ev->get())) {
      lines_.push_back("E " + e->Type + " " + e->ID + " " + e->ParentID + " " + ValueText(e->FullContent));
    }
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// PageStore keeps pages in a map. Calls are recorded as "Add p", "Read p bump=1", "Patch p bump=0",
// "Remove p", "Search q 10", "CachedSearch q 10". Fail[op] (op: Add, Read, Patch, Remove, Search)
// makes that operation fail with the error; Hits is what a search answers.
class PageStore final : public common::WikiPageStore, public common::CachedPageSearcher {
 public:
  base::Error AddPage(const base::Context&, const std::string& path, const std::string& content) override {
    Calls.push_back("Add " + path);
    if (auto e = failure("Add")) return e;
    if (Pages.contains(path)) return common::ErrWikiPageConflict;
    Pages[path] = content;
    return {};
  }
  base::Result<common::PageListing> ListPages(const base::Context&) override { return common::PageListing{}; }
  base::Error PatchPage(const base::Context&, const std::string& path, const std::string& oldText,
                        const std::string& newText, const std::vector<bool>& flags) override {
    Calls.push_back("Patch " + path + bumpOf(flags));
    if (auto e = failure("Patch")) return e;
    auto it = Pages.find(path);
    if (it == Pages.end()) return common::ErrWikiPageNotFound;
    size_t at = it->second.find(oldText);
    if (at == std::string::npos) return common::ErrWikiPatchNotFound;
    if (it->second.find(oldText, at + 1) != std::string::npos) return common::ErrWikiPatchAmbiguous;
    it->second.replace(at, oldText.size(), newText);
    return {};
  }
  base::Result<common::PageContent> ReadPage(const base::Context&, const std::string& path,
                                             const std::vector<bool>& flags) override {
    Calls.push_back("Read " + path + bumpOf(flags));
    if (auto e = failure("Read")) return std::unexpected(e);
    auto it = Pages.find(path);
    if (it == Pages.end()) return std::unexpected(common::ErrWikiPageNotFound);
    return common::PageContent{.Cached = CachedRead, .Content = it->second, .Updated = Updated};
  }
  base::Result<common::PageContent> RemovePage(const base::Context&, const std::string& path) override {
    Calls.push_back("Remove " + path);
    if (auto e = failure("Remove")) return std::unexpected(e);
    auto it = Pages.find(path);
    if (it == Pages.end()) return std::unexpected(common::ErrWikiPageNotFound);
    common::PageContent out{.Content = it->second};
    Pages.erase(it);
    return out;
  }
  base::Result<std::vector<common::PageMeta>> SearchPages(const base::Context&, const std::string& query,
                                                          int64_t limit) override {
    Calls.push_back(base::Sprintf("Search %s %d", query, limit));
    if (auto e = failure("Search")) return std::unexpected(e);
    return Hits;
  }
  common::CachedPageSearcher* CachedSearch() override { return OfferCachedSearch ? this : nullptr; }
  base::Result<common::CachedPageSearch> SearchPagesWithCache(const base::Context&, const std::string& query,
                                                              int64_t limit) override {
    Calls.push_back(base::Sprintf("CachedSearch %s %d", query, limit));
    if (auto e = failure("Search")) return std::unexpected(e);
    return common::CachedPageSearch{.Pages = Hits, .Cached = CachedHits};
  }

  std::map<std::string, std::string> Pages;
  std::map<std::string, base::Error> Fail;
  std::vector<common::PageMeta> Hits;
  std::vector<std::string> Calls;
  int64_t Updated = 0;
  bool CachedRead = false;
  bool OfferCachedSearch = false;
  bool CachedHits = false;

 private:
  base::Error failure(const std::string& op) const {
    auto it = Fail.find(op);
    return it == Fail.end() ? base::Error() : it->second;
  }
  static std::string bumpOf(const std::vector<bool>& flags) {
    return flags.empty() ? " bump=-" : (flags[0] ? " bump=1" : " bump=0");
  }
};

}  // namespace adk::extagent::toolpack::memory::testing
