#include "adk/sandbox/seatbelt/paths.h"

#include "base/fs.h"
#include "base/strings.h"

namespace adk::sandbox::seatbelt {

namespace {

bool isSymlink(const std::string& path, const Host& host) {
  auto kind = host.Lstat(path);
  return kind && *kind == domain::FileKind::Symlink;
}

bool atOrBeneath(std::string_view path, std::string_view base) {
  if (base.empty()) return false;
  return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

constexpr std::string_view kRegexMeta = "\\.+()|[]{}^$*?#&-~";

}  // namespace

std::string SymlinkWritableRootError::Text() const {
  return "writable root " + Root + " contains symlink component " + Symlink +
         "; symlinked writable roots are not supported.\n"
         "If this writable root is at or beneath QUILLO_HOME and you trust its symlink targets, "
         "set `allow_symlinked_quillo_home = true` at the top level of `$QUILLO_HOME/config.toml` "
         "(normally `~/.quillo/config.toml`) on the execution host, then restart the executor. "
         "This opt-out trusts targets outside QUILLO_HOME and targets changed between commands. "
         "It does not apply to other writable roots.";
}

std::string PathCleanPosix(std::string_view path) {
  if (path.empty()) return ".";
  std::vector<std::string> kept;
  for (const auto& c : base::Split(path, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (const auto& c : kept) out += "/" + c;
  return out.empty() ? "/" : out;
}

std::string NormalizePathForSandbox(std::string_view path, const Host& host) {
  if (path.empty() || !path.starts_with('/')) return {};
  std::string cleaned = PathCleanPosix(path);
  auto resolved = host.EvalSymlinks(cleaned);
  if (resolved && !resolved->empty() && resolved->starts_with('/')) return *resolved;
  return cleaned;
}

std::optional<std::string> NestedSymlinkComponent(std::string_view path, const Host& host) {
  std::string candidate(path);
  for (;;) {
    std::string parent = base::fs::Dir(candidate);
    if (parent == candidate || base::fs::Dir(parent) == parent) return std::nullopt;
    if (isSymlink(candidate, host)) return candidate;
    candidate = parent;
  }
}

std::optional<TopLevelSplit> SplitTopLevel(std::string_view path) {
  if (!path.starts_with('/') || path == "/") return std::nullopt;
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return TopLevelSplit{std::string(path), ""};
  return TopLevelSplit{"/" + std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

base::Result<std::string> NormalizeTopLevelAliasForSandbox(std::string_view path, const Host& host) {
  auto split = SplitTopLevel(path);
  if (!split || !isSymlink(split->Top, host)) return std::string(path);
  auto resolved = host.EvalSymlinks(split->Top);
  if (!resolved) return std::unexpected(resolved.error());
  return base::fs::Join({*resolved, split->Rest});
}

base::Result<NormalizedWritableRoot> NormalizeWritableRootForSandbox(std::string_view root,
                                                                     std::string_view home,
                                                                     bool allowSymlinkedHome,
                                                                     const Host& host) {
  bool beneathHome = false;
  if (allowSymlinkedHome && !home.empty()) {
    std::string normalizedHome = NormalizePathForSandbox(home, host);
    if (normalizedHome.empty()) normalizedHome = home;
    beneathHome = atOrBeneath(root, home) || atOrBeneath(root, normalizedHome);
  }
  std::string value;
  if (beneathHome) {
    value = NormalizePathForSandbox(root, host);
    if (value.empty()) value = root;
  } else {
    if (auto link = NestedSymlinkComponent(root, host))
      return std::unexpected(
          base::Error(std::make_shared<const SymlinkWritableRootError>(std::string(root), *link)));
    auto aliased = NormalizeTopLevelAliasForSandbox(root, host);
    if (!aliased) return std::unexpected(aliased.error());
    value = std::move(*aliased);
  }
  auto kind = host.Lstat(value);
  if (!kind) {
    if (base::Is(kind.error(), base::ErrNotExist)) return NormalizedWritableRoot{value, false};
    return std::unexpected(kind.error());
  }
  return NormalizedWritableRoot{value, *kind != domain::FileKind::Directory};
}

std::string SeatbeltRegexEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kRegexMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> SeatbeltRegexForGlob(std::string_view glob, bool includeDescendants) {
  if (glob.empty()) return std::nullopt;
  std::string out = "^";
  int groups = 0;
  bool wildcard = false;
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    switch (c) {
      case '*':
        wildcard = true;
        if (i + 1 < glob.size() && glob[i + 1] == '*') {
          if (i + 2 < glob.size() && glob[i + 2] == '/') {
            out += "(.*/)?";
            i += 2;
          } else {
            out += ".*";
            i += 1;
          }
        } else {
          out += "[^/]*";
        }
        break;
      case '?':
        wildcard = true;
        out += "[^/]";
        break;
      case '[': {
        wildcard = true;
        size_t close = glob.find(']', i + 1);
        if (close == std::string_view::npos) {
          out += "\\[";
          break;
        }
        std::string_view cls = glob.substr(i + 1, close - i - 1);
        out += '[';
        for (size_t k = 0; k < cls.size(); ++k) {
          if (k == 0 && cls[k] == '!') {
            out += '^';
          } else if (k == 0 && cls[k] == '^') {
            out += "\\^";
          } else if (cls[k] == '\\') {
            out += "\\\\";
          } else {
            out += cls[k];
          }
        }
        out += ']';
        i = close;
        break;
      }
      case ']':
        wildcard = true;
        out += "\\]";
        break;
      case '{':
        wildcard = true;
        out += '(';
        ++groups;
        break;
      case '}':
        if (groups > 0) {
          out += ')';
          --groups;
        } else {
          out += "\\}";
        }
        break;
      case ',':
        out += groups > 0 ? "|" : ",";
        break;
      case '\\':
        if (i + 1 < glob.size()) {
          out += SeatbeltRegexEscape(glob.substr(i + 1, 1));
          ++i;
        } else {
          out += "\\\\";
        }
        break;
      default:
        out += SeatbeltRegexEscape(std::string_view(&glob[i], 1));
    }
  }
  out.append(static_cast<size_t>(groups), ')');
  if (includeDescendants && !wildcard) out += "(/.*)?";
  out += '$';
  return out;
}

std::vector<std::string> PathAncestors(std::string_view path) {
  std::vector<std::string> out;
  std::string_view p = path;
  for (;;) {
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    p = p.substr(0, slash);
    out.emplace_back(p);
  }
  return out;
}

std::optional<std::string> CanonicalizeGlobStaticPrefixForSandbox(std::string_view glob, const Host& host) {
  size_t first = glob.find_first_of("*?[\\]{");
  std::string candidate;
  if (first == std::string_view::npos) {
    candidate = NormalizePathForSandbox(glob, host);
    if (candidate.empty()) candidate = glob;
  } else {
    size_t cut = 0;
    if (first > 0 && glob[first - 1] == '/') {
      cut = first - 1;
    } else if (size_t slash = glob.substr(0, first).rfind('/'); slash != std::string_view::npos) {
      cut = slash;
    }
    if (cut == 0) return std::nullopt;
    std::string prefix = NormalizePathForSandbox(glob.substr(0, cut), host);
    if (prefix.empty()) prefix = glob.substr(0, cut);
    candidate = prefix + std::string(glob.substr(cut));
  }
  if (candidate == glob) return std::nullopt;
  return candidate;
}

}  // namespace adk::sandbox::seatbelt
