#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/pkg/masking/masking.h"

namespace quillo::core::serverapi {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view memoryPagesRoute = "/api/public/v1/agents/{agent_id}/memory/pages";
constexpr std::string_view memoryPageRoute = "/api/public/v1/agents/{agent_id}/memory/pages/{page_path}";
constexpr std::string_view memorySearchRoute = "/api/public/v1/agents/{agent_id}/memory/search";

std::string agentBase(const std::string& agentID) {
  return "/api/public/v1/agents/" + base::PathEscape(agentID) + "/memory";
}

ojson frontMatterJSON(const MemoryFrontMatter& fm) {
  ojson j = ojson::object();
  j["title"] = fm.Title;
  j["summary"] = fm.Summary;
  j["sources"] = fm.Sources;
  j["related"] = fm.Related;
  return j;
}

// get reads an optional member; a member of the wrong type fails the decoding.
template <class T>
bool memberOf(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool decodePage(const nlohmann::json& j, MemoryPage& p) {
  if (!j.is_object()) return false;
  if (!memberOf(j, "path", p.Path) || !memberOf(j, "content", p.Content) ||
      !memberOf(j, "updated", p.Updated))
    return false;
  auto fm = j.find("front_matter");
  if (fm == j.end() || fm->is_null()) return true;
  if (!fm->is_object()) return false;
  return memberOf(*fm, "title", p.FrontMatter.Title) && memberOf(*fm, "summary", p.FrontMatter.Summary) &&
         memberOf(*fm, "sources", p.FrontMatter.Sources) && memberOf(*fm, "related", p.FrontMatter.Related);
}

base::Result<nlohmann::json> dataOf(const base::Result<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  auto data = internal::decodeV3Data(*body);
  if (!data) return std::unexpected(data.error());
  auto doc = base::json::Parse(*data);
  if (!doc) return std::unexpected(ErrInvalidResponse);
  return std::move(*doc);
}

base::Result<MemoryPage> pageOf(const base::Result<std::string>& body) {
  auto data = dataOf(body);
  if (!data) return std::unexpected(data.error());
  MemoryPage p;
  if (!decodePage(*data, p)) return std::unexpected(ErrInvalidResponse);
  return p;
}

}  // namespace

std::string internal::memoryPagePath(std::string_view pagePath) {
  std::string_view p = base::TrimSpace(pagePath);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += base::PathEscape(seg);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

base::Result<MemoryPage> Client::CreateMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                  const MemoryCreatePageRequest& req) {
  ojson j = ojson::object();
  j["path"] = req.Path;
  j["front_matter"] = frontMatterJSON(req.FrontMatter);
  j["content"] = req.Content;
  if (req.KeepSourceAnchors) j["keep_source_anchors"] = true;
  return pageOf(requestWithLimit(ctx, "POST", agentBase(agentID) + "/pages", memoryPagesRoute,
                                 base::json::Marshal(j), StandardResponseLimit));
}

base::Result<MemoryPage> Client::GetMemoryPage(const base::Context& ctx, const std::string& agentID,
                                               const std::string& pagePath, bool recordAccess) {
  rer_over::pkg::masking::Query q{{"keep_source_anchors", {"true"}}};
  if (recordAccess) q["record_access"] = {"true"};
  std::string path = agentBase(agentID) + "/pages/" + internal::memoryPagePath(pagePath) + "?" +
                     rer_over::pkg::masking::EncodeQuery(q);
  return pageOf(requestWithLimit(ctx, "GET", path, memoryPageRoute, std::nullopt, StandardResponseLimit));
}

base::Result<MemoryPage> Client::PatchMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                 const std::string& pagePath,
                                                 const MemoryPatchPageRequest& req) {
  ojson j = ojson::object();
  j["old_text"] = req.OldText;
  j["new_text"] = req.NewText;
  if (req.RecordAccess) j["record_access"] = true;
  if (req.KeepSourceAnchors) j["keep_source_anchors"] = true;
  std::string path = agentBase(agentID) + "/pages/" + internal::memoryPagePath(pagePath);
  return pageOf(
      requestWithLimit(ctx, "PATCH", path, memoryPageRoute, base::json::Marshal(j), StandardResponseLimit));
}

base::Result<MemoryPage> Client::DeleteMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                  const std::string& pagePath) {
  std::string path =
      agentBase(agentID) + "/pages/" + internal::memoryPagePath(pagePath) + "?keep_source_anchors=true";
  return pageOf(requestWithLimit(ctx, "DELETE", path, memoryPageRoute, std::nullopt, StandardResponseLimit));
}

base::Result<MemorySearchResult> Client::SearchMemoryPages(const base::Context& ctx,
                                                           const std::string& agentID,
                                                           const std::string& query, int limit) {
  rer_over::pkg::masking::Query q{{"query", {query}}, {"keep_source_anchors", {"true"}}};
  if (limit > 0) q["max_results"] = {std::to_string(limit)};
  std::string path = agentBase(agentID) + "/search?" + rer_over::pkg::masking::EncodeQuery(q);
  auto data =
      dataOf(requestWithLimit(ctx, "GET", path, memorySearchRoute, std::nullopt, StandardResponseLimit));
  if (!data) return std::unexpected(data.error());
  MemorySearchResult out;
  if (!data->is_object() || !memberOf(*data, "total", out.Total)) return std::unexpected(ErrInvalidResponse);
  if (auto it = data->find("results"); it != data->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(ErrInvalidResponse);
    for (const auto& r : *it) {
      MemorySearchPage sp;
      if (!decodePage(r, sp.Page) || !memberOf(r, "score", sp.Score) || !memberOf(r, "snippet", sp.Snippet))
        return std::unexpected(ErrInvalidResponse);
      out.Results.push_back(std::move(sp));
    }
  }
  return out;
}

base::Result<MemoryPageList> Client::ListMemoryPages(const base::Context& ctx, const std::string& agentID) {
  std::string path = agentBase(agentID) + "/pages?limit=100&sort=recent_access";
  auto data =
      dataOf(requestWithLimit(ctx, "GET", path, memoryPagesRoute, std::nullopt, StandardResponseLimit));
  if (!data) return std::unexpected(data.error());
  MemoryPageList out;
  if (!data->is_object() || !memberOf(*data, "total", out.Total) || !memberOf(*data, "has_more", out.HasMore))
    return std::unexpected(ErrInvalidResponse);
  if (auto it = data->find("pages"); it != data->end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(ErrInvalidResponse);
    for (const auto& r : *it) {
      MemoryPageBrief b;
      if (!r.is_object() || !memberOf(r, "path", b.Path) || !memberOf(r, "title", b.Title) ||
          !memberOf(r, "summary", b.Summary) || !memberOf(r, "updated", b.Updated))
        return std::unexpected(ErrInvalidResponse);
      out.Pages.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace quillo::core::serverapi
