#include "adk/extagent/presentfiles/present_files.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/libcmark/libcmark.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::common {

namespace {

struct markdownPresentFileLink {
  std::string name;
  std::string ref;
};

struct markdownTextRange {
  size_t start = 0;
  size_t stop = 0;
};

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isBarePath(std::string_view ref) {
  const std::string_view t = base::TrimSpace(ref);
  if (t.starts_with('/')) return true;
  return t.size() > 2 && isDriveLetter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

// dropSlashBeforeDrive turns "/C:/x" into "C:/x".
std::string dropSlashBeforeDrive(std::string p) {
  if (p.size() >= 3 && p[0] == '/' && isDriveLetter(p[1]) && p[2] == ':') p.erase(0, 1);
  return p;
}

bool hostMatches(std::string_view hostname, std::string_view cloudHost) {
  const std::string h = base::ToLower(hostname);
  return h == cloudHost || (h.size() > cloudHost.size() + 1 && h.ends_with(cloudHost) &&
                            h[h.size() - cloudHost.size() - 1] == '.');
}

bool isCloudDocLink(std::string_view ref, std::string_view cloudHost) {
  auto u = base::ParseURL(ref);
  if (!u) return false;
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return false;
  return hostMatches(u->Hostname(), cloudHost) && u->path.starts_with("/l/") && u->path.size() > 3;
}

bool isPresentFileRef(std::string_view ref, std::string_view cloudHost) {
  if (isBarePath(ref)) return true;
  auto u = base::ParseURL(ref);
  if (!u) return false;
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme == "file") return !u->path.empty() || !u->opaque.empty();
  if (scheme == "sandbox") return true;
  if (scheme == "http" || scheme == "https") return isCloudDocLink(ref, cloudHost);
  return false;
}

std::string localPath(std::string_view ref) {
  if (isBarePath(ref)) {
    std::string_view t = base::TrimSpace(ref);
    t = t.substr(0, t.find_first_of("?#"));
    return dropSlashBeforeDrive(std::string(t));
  }
  auto u = base::ParseURL(ref);
  if (!u) return {};
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme == "file") {
    if (!u->host.empty() && base::ToLower(u->host) != "localhost") return "//" + u->host + u->path;
    return dropSlashBeforeDrive(u->path.empty() ? u->opaque : u->path);
  }
  if (scheme == "sandbox") return dropSlashBeforeDrive(u->path);
  return {};
}

bool isDirectoryRef(std::string_view ref) {
  const std::string p = localPath(ref);
  if (p.empty()) return false;
  if (p.ends_with('/') || p.ends_with('\\')) return true;
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

std::string baseName(std::string_view p) {
  std::string s = base::ReplaceAll(p, "\\", "/");
  while (s.ends_with('/')) s.pop_back();
  const size_t slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  if (s == "." || s == "/") return {};
  return s;
}

std::string firstQueryValue(std::string_view rawQuery, std::string_view key) {
  for (const auto& pair : base::Split(rawQuery, "&")) {
    const size_t eq = pair.find('=');
    auto k = base::QueryUnescape(std::string_view(pair).substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string::npos) return {};
    auto v = base::QueryUnescape(std::string_view(pair).substr(eq + 1));
    return v ? *v : std::string();
  }
  return {};
}

std::string presentFilesDisplayName(const std::string& name, const std::string& ref,
                                    std::string_view cloudHost) {
  if (isBarePath(ref)) {
    std::string b = baseName(ref);
    return b.empty() ? name : b;
  }
  auto u = base::ParseURL(ref);
  if (!u) return name;
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme == "file" || scheme == "sandbox") {
    std::string b = baseName(scheme == "file" && u->path.empty() ? u->opaque : u->path);
    if (!b.empty()) return b;
  }
  if (hostMatches(u->Hostname(), cloudHost)) {
    std::string b = baseName(firstQueryValue(u->raw_query, "quillo_file_name"));
    if (!b.empty()) return b;
    if (name == ref) return "云文档";
  }
  return name;
}

bool isPreviewableImage(std::string_view dest) {
  std::string p(dest);
  if (auto u = base::ParseURL(dest)) {
    if (!u->path.empty()) {
      p = u->path;
    } else if (!u->opaque.empty()) {
      p = u->opaque;
    }
  }
  p = p.substr(0, p.find('?'));
  p = p.substr(0, p.find('#'));
  p = base::ReplaceAll(p, "\\", "/");
  const size_t slash = p.rfind('/');
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  static const std::set<std::string, std::less<>> kPreviewable = {".png", ".jpg", ".jpeg", ".gif", ".webp",
                                                                  ".bmp", ".svg", ".avif", ".tiff"};
  return kPreviewable.contains(base::ToLower(p.substr(dot)));
}

// nodeText is the visible text of a node's content.
std::string nodeText(cmark_node* n) {
  switch (cmark_node_get_type(n)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK: {
      const char* lit = cmark_node_get_literal(n);
      return lit ? lit : "";
    }
    case CMARK_NODE_SOFTBREAK:
      return "\n";
    default:
      break;
  }
  std::string out;
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) out += nodeText(c);
  return out;
}

bool isCloudRefChar(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
    case '\'':
    case '`':
      return false;
    default:
      return true;
  }
}

bool isDomainChar(char c) { return isDriveLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// findCloudRefs finds, left to right and without overlap, addresses of the form
// http(s)://[label.]*<host>/l/<id> in text, case-insensitively, with trailing punctuation stripped.
void findCloudRefs(std::string_view text, std::string_view cloudHost, std::vector<std::string>& out) {
  static constexpr std::array<std::string_view, 7> kTrailing = {".", ",", ";", "，", "。", "；", "、"};
  const std::string lower = base::ToLower(text);
  size_t i = 0;
  while (i + 4 <= lower.size()) {
    const size_t at = lower.find("http", i);
    if (at == std::string::npos) break;
    size_t j = at + 4;
    if (j < lower.size() && lower[j] == 's') ++j;
    bool matched = false;
    size_t end = 0;
    if (lower.compare(j, 3, "://") == 0) {
      j += 3;
      size_t k = j;
      while (k < lower.size() && isDomainChar(lower[k])) ++k;
      const std::string_view domain = std::string_view(lower).substr(j, k - j);
      if (domain.ends_with(cloudHost)) {
        // What precedes the host must be whole labels, each followed by a dot.
        std::string_view labels = domain.substr(0, domain.size() - cloudHost.size());
        bool ok = true;
        while (!labels.empty() && ok) {
          const size_t dot = labels.find('.');
          ok = dot != std::string_view::npos && dot > 0;
          if (ok) labels.remove_prefix(dot + 1);
        }
        if (ok && lower.compare(k, 3, "/l/") == 0) {
          size_t m = k + 3;
          while (m < lower.size() && isCloudRefChar(lower[m])) ++m;
          if (m > k + 3) {
            matched = true;
            end = m;
          }
        }
      }
    }
    if (!matched) {
      i = at + 1;
      continue;
    }
    std::string_view ref = text.substr(at, end - at);
    for (bool stripped = true; stripped;) {
      stripped = false;
      for (std::string_view t : kTrailing) {
        if (ref.ends_with(t)) {
          ref.remove_suffix(t.size());
          stripped = true;
        }
      }
    }
    if (isCloudDocLink(ref, cloudHost)) out.emplace_back(ref);
    i = end;
  }
}

class presentFilesCollector {
 public:
  presentFilesCollector(std::string_view src, const PresentFilesOptions& opts) : src_(src), opts_(opts) {
    lineStarts_.push_back(0);
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n') lineStarts_.push_back(i + 1);
    }
  }

  std::vector<PresentFilesItem> Run() {
    cmark_node* doc = cmark_parse_document(src_.data(), src_.size(), CMARK_OPT_SOURCEPOS);
    if (doc == nullptr) return {};
    walk(doc);
    cmark_node_free(doc);

    for (const auto& l : links_) {
      if (!excluded_.contains(l.ref)) add(l.name, l.ref);
    }
    std::vector<std::string> raw = std::move(autolinkRefs_);
    std::sort(spans_.begin(), spans_.end(),
              [](const markdownTextRange& a, const markdownTextRange& b) { return a.start < b.start; });
    for (size_t i = 0; i < spans_.size();) {
      size_t j = i + 1;
      while (j < spans_.size() && spans_[j].start == spans_[j - 1].stop) ++j;
      findCloudRefs(src_.substr(spans_[i].start, spans_[j - 1].stop - spans_[i].start),
                    opts_.CloudDocumentHost, raw);
      i = j;
    }
    for (const auto& r : raw) add(r, r);
    return std::move(items_);
  }

 private:
  std::optional<size_t> offset(int line, int column) const {
    if (line < 1 || column < 1 || size_t(line) > lineStarts_.size()) return std::nullopt;
    const size_t off = lineStarts_[line - 1] + size_t(column - 1);
    if (off > src_.size()) return std::nullopt;
    return off;
  }

  void walk(cmark_node* root) {
    cmark_iter* it = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it);
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_LINK: {
          const char* url = cmark_node_get_url(n);
          const std::string dest = url ? url : "";
          const auto start = offset(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
          if (start && *start < src_.size() && src_[*start] == '<') {
            if (isCloudDocLink(dest, opts_.CloudDocumentHost)) autolinkRefs_.push_back(dest);
          } else {
            links_.push_back({nodeText(n), dest});
          }
          cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
          break;
        }
        case CMARK_NODE_IMAGE: {
          const char* url = cmark_node_get_url(n);
          const std::string dest = url ? url : "";
          if (!opts_.KeepPreviewableImages && isPreviewableImage(dest)) {
            excluded_.insert(dest);
          } else {
            links_.push_back({nodeText(n), dest});
          }
          cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
          break;
        }
        case CMARK_NODE_TEXT: {
          const auto start = offset(cmark_node_get_start_line(n), cmark_node_get_start_column(n));
          const auto end = offset(cmark_node_get_end_line(n), cmark_node_get_end_column(n));
          if (start && end && *end >= *start) spans_.push_back({*start, *end + 1});
          break;
        }
        default:
          break;
      }
    }
    cmark_iter_free(it);
  }

  void add(const std::string& name, const std::string& ref) {
    if (ref.empty()) return;
    if (!opts_.AcceptAnyRef) {
      if (!isPresentFileRef(ref, opts_.CloudDocumentHost)) return;
      if (!opts_.AllowDirectories && isDirectoryRef(ref)) return;
    }
    if (!seen_.insert(ref).second) return;
    items_.push_back({presentFilesDisplayName(name, ref, opts_.CloudDocumentHost), ref});
  }

  std::string_view src_;
  const PresentFilesOptions& opts_;
  std::vector<size_t> lineStarts_;
  std::vector<markdownPresentFileLink> links_;
  std::vector<std::string> autolinkRefs_;
  std::vector<markdownTextRange> spans_;
  std::set<std::string, std::less<>> excluded_;
  std::set<std::string, std::less<>> seen_;
  std::vector<PresentFilesItem> items_;
};

}  // namespace

std::vector<PresentFilesItem> ParseMarkdownPresentFilesWithOptions(std::string_view markdown,
                                                                   const PresentFilesOptions& opts) {
  // Without the Markdown library the answer presents no files; why is told once.
  if (auto err = rer_over::pkg::libcmark::Open()) {
    static std::once_flag told;
    std::call_once(told, [&] { rer_over::pkg::logs::WithError(err)->Warn("present files: the answer's Markdown is not read"); });
    return {};
  }
  return presentFilesCollector(markdown, opts).Run();
}

std::vector<PresentFilesItem> ParseMarkdownPresentFiles(std::string_view markdown) {
  return ParseMarkdownPresentFilesWithOptions(markdown, {});
}

}  // namespace adk::extagent::common
