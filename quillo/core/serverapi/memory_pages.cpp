// The memory calls of Client: an agent's wiki pages, its memory status, the account's memory
// snapshots and the snapshot writer's lease.
#include <map>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/pkg/masking/masking.h"

namespace base::record {

template <>
struct RecordTraits<quillo::core::serverapi::MemoryFrontMatter> {
  static constexpr std::string_view Name = "MemoryFrontMatter";
  static constexpr std::string_view TypeName = "serverapi.MemoryFrontMatter";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("summary", s.Summary);
    v("sources", s.Sources);
    v("related", s.Related);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::MemoryPage> {
  static constexpr std::string_view Name = "MemoryPage";
  static constexpr std::string_view TypeName = "serverapi.MemoryPage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("front_matter", s.FrontMatter);
    v("content", s.Content);
    v("updated", s.Updated);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::MemoryCreatePageRequest> {
  static constexpr std::string_view Name = "MemoryCreatePageRequest";
  static constexpr std::string_view TypeName = "serverapi.MemoryCreatePageRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("front_matter", s.FrontMatter);
    v("content", s.Content);
    v("keep_source_anchors", s.KeepSourceAnchors, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::MemoryPatchPageRequest> {
  static constexpr std::string_view Name = "MemoryPatchPageRequest";
  static constexpr std::string_view TypeName = "serverapi.MemoryPatchPageRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("old_text", s.OldText);
    v("new_text", s.NewText);
    v("record_access", s.RecordAccess, OmitEmpty);
    v("keep_source_anchors", s.KeepSourceAnchors, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::MemoryPageBrief> {
  static constexpr std::string_view Name = "MemoryPageBrief";
  static constexpr std::string_view TypeName = "serverapi.MemoryPageBrief";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary);
    v("updated", s.Updated);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::MemoryPageList> {
  static constexpr std::string_view Name = "MemoryPageList";
  static constexpr std::string_view TypeName = "serverapi.MemoryPageList";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total", s.Total);
    v("pages", s.Pages);
    v("has_more", s.HasMore, OmitEmpty);
  }
};

// A search hit carries the page's keys at its own level.
template <>
struct RecordTraits<quillo::core::serverapi::MemorySearchPage> {
  static constexpr std::string_view Name = "MemorySearchPage";
  static constexpr std::string_view TypeName = "serverapi.MemorySearchPage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Page.Path);
    v("front_matter", s.Page.FrontMatter);
    v("content", s.Page.Content);
    v("updated", s.Page.Updated);
    v("score", s.Score);
    v("snippet", s.Snippet);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::MemorySearchResult> {
  static constexpr std::string_view Name = "MemorySearchResult";
  static constexpr std::string_view TypeName = "serverapi.MemorySearchResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total", s.Total);
    v("results", s.Results);
  }
};

}  // namespace base::record

namespace quillo::core::serverapi {

namespace {

constexpr std::string_view memoryPagesRoute = "/api/public/v1/agents/{agent_id}/memory/pages";
constexpr std::string_view memoryPageRoute = "/api/public/v1/agents/{agent_id}/memory/pages/{page_path}";
constexpr std::string_view memorySearchRoute = "/api/public/v1/agents/{agent_id}/memory/search";
constexpr std::string_view memoryStatusRoute = "/api/public/v1/agents/{agent_id}/memory/status";
constexpr std::string_view memoryManifestPath = "/api/public/v1/memory/manifest";

// agentBase is the memory path of an agent; an id that would leave its segment is refused.
base::Result<std::string> agentBase(const std::string& agentID) {
  auto seg = internal::pathSegment(agentID);
  if (!seg) return std::unexpected(seg.error());
  return "/api/public/v1/agents/" + *seg + "/memory";
}

// pageEndpoint is the path of one page of an agent.
base::Result<std::string> pageEndpoint(const std::string& agentID, const std::string& pagePath) {
  auto agent = agentBase(agentID);
  if (!agent) return std::unexpected(agent.error());
  auto page = internal::memoryPagePath(pagePath);
  if (!page) return std::unexpected(page.error());
  return *agent + "/pages/" + *page;
}

}  // namespace

base::Result<std::string> internal::memoryPagePath(std::string_view pagePath) {
  std::string_view p = base::TrimSpace(pagePath);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // The path is sent decoded: a dot part would climb out of the agent's pages, carrying the
  // user's credential to another call.
  if (p.empty()) return std::unexpected(ErrInvalidServerAPIPath);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return std::unexpected(ErrInvalidServerAPIPath);
    out += base::PathEscape(seg);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

base::Result<MemoryPage> Client::CreateMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                  const MemoryCreatePageRequest& req) {
  auto base = agentBase(agentID);
  if (!base) return std::unexpected(base.error());
  auto body = internal::marshalBody(req);
  if (!body) return std::unexpected(body.error());
  return dataRequest<MemoryPage>(ctx, "POST", *base + "/pages", memoryPagesRoute, std::move(*body));
}

base::Result<MemoryPage> Client::GetMemoryPage(const base::Context& ctx, const std::string& agentID,
                                               const std::string& pagePath, bool recordAccess) {
  auto path = pageEndpoint(agentID, pagePath);
  if (!path) return std::unexpected(path.error());
  rer_over::pkg::masking::Query q{{"keep_source_anchors", {"true"}}};
  if (recordAccess) q["record_access"] = {"true"};
  return dataRequest<MemoryPage>(ctx, "GET", *path + "?" + rer_over::pkg::masking::EncodeQuery(q), memoryPageRoute,
                                 std::nullopt);
}

base::Result<MemoryPage> Client::PatchMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                 const std::string& pagePath,
                                                 const MemoryPatchPageRequest& req) {
  auto path = pageEndpoint(agentID, pagePath);
  if (!path) return std::unexpected(path.error());
  auto body = internal::marshalBody(req);
  if (!body) return std::unexpected(body.error());
  return dataRequest<MemoryPage>(ctx, "PATCH", *path, memoryPageRoute, std::move(*body));
}

base::Result<MemoryPage> Client::DeleteMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                  const std::string& pagePath) {
  auto path = pageEndpoint(agentID, pagePath);
  if (!path) return std::unexpected(path.error());
  return dataRequest<MemoryPage>(ctx, "DELETE", *path + "?keep_source_anchors=true", memoryPageRoute,
                                 std::nullopt);
}

base::Result<MemorySearchResult> Client::SearchMemoryPages(const base::Context& ctx,
                                                           const std::string& agentID,
                                                           const std::string& query, int limit) {
  auto base = agentBase(agentID);
  if (!base) return std::unexpected(base.error());
  rer_over::pkg::masking::Query q{{"query", {query}}, {"keep_source_anchors", {"true"}}};
  if (limit > 0) q["max_results"] = {std::to_string(limit)};
  return dataRequest<MemorySearchResult>(ctx, "GET", *base + "/search?" + rer_over::pkg::masking::EncodeQuery(q),
                                         memorySearchRoute, std::nullopt);
}

base::Result<MemoryPageList> Client::ListMemoryPages(const base::Context& ctx, const std::string& agentID) {
  auto base = agentBase(agentID);
  if (!base) return std::unexpected(base.error());
  return dataRequest<MemoryPageList>(ctx, "GET", *base + "/pages?limit=100&sort=recent_access", memoryPagesRoute,
                                     std::nullopt);
}

base::Result<MemoryStatus> Client::GetMemoryStatus(const base::Context& ctx, const std::string& agentID) {
  auto base = agentBase(agentID);
  if (!base) return std::unexpected(base.error());
  return dataRequest<MemoryStatus>(ctx, "GET", *base + "/status", memoryStatusRoute, std::nullopt);
}

namespace {

// manifestOf reads a manifest answer; an "ok" answer whose data is null means no snapshot yet.
base::Result<std::optional<MemorySnapshotManifest>> manifestOf(const base::Result<std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (auto err = base::json::Valid(*answer)) return std::unexpected(internal::invalidResponse(err));
  auto data = internal::decodeV3Data(*answer, /*nullData=*/true);
  if (!data) return std::unexpected(data.error());
  if (base::record::IsNullText(*data)) return std::optional<MemorySnapshotManifest>();
  MemorySnapshotManifest manifest{};
  if (base::record::UnmarshalValue(*data, manifest)) return std::unexpected(ErrInvalidResponse);
  return std::optional<MemorySnapshotManifest>(std::move(manifest));
}

}  // namespace

base::Result<std::optional<MemorySnapshotManifest>> Client::GetMemoryManifest(const base::Context& ctx) {
  return manifestOf(
      requestWithLimit(ctx, "GET", memoryManifestPath, memoryManifestPath, std::nullopt, StandardResponseLimit));
}

base::Result<std::optional<MemorySnapshotManifest>> Client::GetPublishedMemoryManifest(const base::Context& ctx) {
  return manifestOf(requestWithLimit(ctx, "GET", std::string(memoryManifestPath) + "?published=true",
                                     memoryManifestPath, std::nullopt, StandardResponseLimit));
}

base::Result<MemorySnapshotView> Client::PullMemory(const base::Context& ctx, const MemorySnapshotPull& req) {
  constexpr std::string_view path = "/api/public/v1/memory/pull";
  auto body = internal::marshalBody(req);
  if (!body) return std::unexpected(body.error());
  return dataRequest<MemorySnapshotView>(ctx, "POST", path, path, std::move(*body), PullMemoryResponseLimit);
}

base::Result<MemorySnapshotManifest> Client::PushMemory(const base::Context& ctx, const MemorySnapshotPublish& req) {
  constexpr std::string_view path = "/api/public/v1/memory/push";
  auto body = internal::marshalBody(req);
  if (!body) return std::unexpected(body.error());
  return dataRequest<MemorySnapshotManifest>(ctx, "POST", path, path, std::move(*body));
}

base::Result<MemoryWriterGrant> Client::AcquireMemoryWriterLease(const base::Context& ctx,
                                                                 const MemoryWriterCredentials& creds) {
  constexpr std::string_view path = "/api/public/v1/memory/lease/acquire";
  auto body = internal::marshalBody(creds);
  if (!body) return std::unexpected(body.error());
  return dataRequest<MemoryWriterGrant>(ctx, "POST", path, path, std::move(*body));
}

base::Result<MemoryWriterRenewal> Client::RenewMemoryWriterLease(const base::Context& ctx,
                                                                 const MemoryWriterCredentials& creds) {
  constexpr std::string_view path = "/api/public/v1/memory/lease/renew";
  auto body = internal::marshalBody(creds);
  if (!body) return std::unexpected(body.error());
  return dataRequest<MemoryWriterRenewal>(ctx, "POST", path, path, std::move(*body));
}

namespace {
struct releaseData {
  bool Released = false;
  static constexpr std::string_view kRecordName = "releaseData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("released", s.Released);
  }
};
}  // namespace

base::Error Client::ReleaseMemoryWriterLease(const base::Context& ctx, const MemoryWriterCredentials& creds) {
  constexpr std::string_view path = "/api/public/v1/memory/lease/release";
  auto body = internal::marshalBody(creds);
  if (!body) return body.error();
  auto got = dataRequest<releaseData>(ctx, "POST", path, path, std::move(*body));
  return got ? base::Error() : got.error();
}

}  // namespace quillo::core::serverapi
