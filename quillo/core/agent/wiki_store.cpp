#include "quillo/core/agent/wiki_store.h"

#include <yaml-cpp/yaml.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/internal/backendapi/backendapi.h"

namespace quillo::core::agent {

namespace common = ::adk::extagent::common;

namespace {

std::vector<std::string> yamlList(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  return v.as<std::vector<std::string>>();
}

std::string yamlText(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  return v.as<std::string>();
}

void emitList(YAML::Emitter& out, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  out << YAML::Key << key << YAML::Value << YAML::Flow << YAML::BeginSeq;
  for (const auto& s : list) out << s;
  out << YAML::EndSeq;
}

}  // namespace

base::Result<internal::wikiDocument> internal::parseWikiDocument(std::string_view in) {
  std::string text;
  text.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    text += in[i];
  }
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("---\n")) return std::unexpected(base::New("missing opening front matter delimiter"));
  std::string_view rest = t.substr(4);
  std::string_view front, body;
  if (size_t end = rest.find("\n---\n"); end != std::string_view::npos) {
    front = rest.substr(0, end);
    body = rest.substr(end + 5);
  } else if (rest.ends_with("\n---")) {
    front = rest.substr(0, rest.size() - 4);
  } else {
    return std::unexpected(base::New("missing closing front matter delimiter"));
  }
  wikiDocument doc;
  try {
    YAML::Node n = YAML::Load(std::string(front));
    if (n && !n.IsNull()) {
      if (!n.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "front matter is not a mapping");
      doc.FrontMatter.Title = yamlText(n, "title");
      doc.FrontMatter.Summary = yamlText(n, "summary");
      doc.FrontMatter.Sources = yamlList(n, "sources");
      doc.FrontMatter.Related = yamlList(n, "related");
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("parse wiki front matter: %w", base::New(e.what())));
  }
  while (body.starts_with('\n')) body.remove_prefix(1);
  doc.Body = std::string(body);
  return doc;
}

base::Result<std::string> internal::renderWikiPage(const serverapi::MemoryPage* page) {
  if (!page) return std::unexpected(base::New("memory API returned an empty page"));
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "title" << YAML::Value << page->FrontMatter.Title;
  out << YAML::Key << "summary" << YAML::Value << page->FrontMatter.Summary;
  emitList(out, "sources", page->FrontMatter.Sources);
  emitList(out, "related", page->FrontMatter.Related);
  out << YAML::EndMap;
  if (!out.good())
    return std::unexpected(base::Errorf("render wiki front matter: %w", base::New(out.GetLastError())));
  std::string doc = "---\n" + std::string(out.c_str()) + "\n---\n";
  if (!page->Content.empty()) doc += "\n" + page->Content;
  return doc;
}

base::Error internal::convertMemoryAPIError(base::Error err) {
  if (!err) return err;
  const auto* be = base::As<quillo::internal::backendapi::Error>(err);
  if (!be) return err;
  const std::string& code = be->Data().Result;
  if (code == "ResourceConflict") return common::ErrWikiPageConflict;
  if (code == "MemoryPageNotFound") return common::ErrWikiPageNotFound;
  if (code == "MemoryPatchNotFound") return common::ErrWikiPatchNotFound;
  if (code == "MemoryPatchAmbiguous") return common::ErrWikiPatchAmbiguous;
  if (code == "MemoryFrontMatterInvalid") return common::ErrWikiFrontMatterInvalid;
  return err;
}

base::Error HTTPWikiPageStore::AddPage(const base::Context& ctx, const std::string& path,
                                       const std::string& document) {
  auto doc = internal::parseWikiDocument(document);
  if (!doc) return common::ErrWikiFrontMatterInvalid;
  auto page = client_->CreateMemoryPage(ctx, agentID_,
                                        {.Path = path,
                                         .FrontMatter = std::move(doc->FrontMatter),
                                         .Content = std::move(doc->Body),
                                         .KeepSourceAnchors = true});
  return page ? base::Error() : internal::convertMemoryAPIError(page.error());
}

base::Result<common::PageContent> HTTPWikiPageStore::ReadPage(const base::Context& ctx,
                                                              const std::string& path,
                                                              const std::vector<bool>& flags) {
  auto page = client_->GetMemoryPage(ctx, agentID_, path, !flags.empty() && flags[0]);
  if (!page) return std::unexpected(internal::convertMemoryAPIError(page.error()));
  auto doc = internal::renderWikiPage(&*page);
  if (!doc) return std::unexpected(doc.error());
  return common::PageContent{.Content = std::move(*doc), .Updated = page->Updated};
}

base::Error HTTPWikiPageStore::PatchPage(const base::Context& ctx, const std::string& path,
                                         const std::string& oldText, const std::string& newText,
                                         const std::vector<bool>& flags) {
  auto page = client_->PatchMemoryPage(ctx, agentID_, path,
                                       {.OldText = oldText,
                                        .NewText = newText,
                                        .RecordAccess = !flags.empty() && flags[0],
                                        .KeepSourceAnchors = true});
  return page ? base::Error() : internal::convertMemoryAPIError(page.error());
}

base::Result<common::PageContent> HTTPWikiPageStore::RemovePage(const base::Context& ctx,
                                                                const std::string& path) {
  auto page = client_->DeleteMemoryPage(ctx, agentID_, path);
  if (!page) return std::unexpected(internal::convertMemoryAPIError(page.error()));
  auto doc = internal::renderWikiPage(&*page);
  if (!doc) return std::unexpected(doc.error());
  return common::PageContent{.Content = std::move(*doc), .Updated = page->Updated};
}

base::Result<std::vector<common::PageMeta>> HTTPWikiPageStore::SearchPages(const base::Context& ctx,
                                                                           const std::string& query,
                                                                           int64_t limit) {
  auto found = client_->SearchMemoryPages(ctx, agentID_, query, static_cast<int>(limit));
  if (!found) return std::unexpected(internal::convertMemoryAPIError(found.error()));
  std::vector<common::PageMeta> out;
  for (const auto& r : found->Results) {
    out.push_back({.Updated = r.Page.Updated,
                   .Path = r.Page.Path,
                   .Title = r.Page.FrontMatter.Title,
                   .Summary = r.Page.FrontMatter.Summary,
                   .Score = r.Score,
                   .Snippet = r.Snippet});
  }
  return out;
}

base::Result<common::PageListing> HTTPWikiPageStore::ListPages(const base::Context& ctx) {
  auto list = client_->ListMemoryPages(ctx, agentID_);
  if (!list) return std::unexpected(internal::convertMemoryAPIError(list.error()));
  common::PageListing out;
  for (const auto& p : list->Pages)
    out.Pages.push_back({.Updated = p.Updated, .Path = p.Path, .Title = p.Title, .Summary = p.Summary});
  out.More = list->HasMore;
  return out;
}

}  // namespace quillo::core::agent
