#include "adk/sandbox/seatbelt/generator.h"

#include <algorithm>
#include <set>

#include "adk/sandbox/domain/roots.h"
#include "adk/sandbox/seatbelt/network.h"
#include "adk/sandbox/seatbelt/paths.h"
#include "adk/sandbox/seatbelt/rules.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::sandbox::seatbelt {

namespace {

struct accessRoot {
  std::string root;
  std::vector<std::string> excludedSubpaths;
};

struct section {
  std::string text;
  std::vector<Param> params;
};

std::string normalizedOr(std::string_view path, const domain::Host& host) {
  std::string n = NormalizePathForSandbox(path, host);
  return n.empty() ? std::string(path) : n;
}

std::string escapeQuotes(std::string_view rx) { return base::ReplaceAll(rx, "\"", "\\\""); }

// buildSeatbeltAccessPolicy writes one allow rule over the roots, each root bound as
// "<prefix>_<i>" and its excluded subpaths as "<prefix>_<i>_EXCLUDED_<l>".
base::Result<section> buildSeatbeltAccessPolicy(bool writing, const std::vector<accessRoot>& roots,
                                                std::string_view home, bool optOut,
                                                const domain::Host& host) {
  section out;
  if (roots.empty()) return out;
  const std::string prefix = writing ? "WRITABLE_ROOT" : "READABLE_ROOT";
  std::vector<std::string> contributions, unlinkDenies;
  for (size_t i = 0; i < roots.size(); ++i) {
    const accessRoot& r = roots[i];
    std::string value, matcher;
    const std::string name = base::Sprintf("%s_%d", prefix, i);
    if (writing) {
      auto normalized = NormalizeWritableRootForSandbox(r.root, home, optOut, host);
      if (!normalized) return std::unexpected(normalized.error());
      value = normalized->Value;
      matcher = base::Sprintf(
          normalized->ExistingNonDirectory ? "(literal (param \"%s\"))" : "(subpath (param \"%s\"))", name);
    } else {
      value = normalizedOr(r.root, host);
      matcher = base::Sprintf("(subpath (param \"%s\"))", name);
    }
    out.params.emplace_back(name, value);
    if (writing) {
      // The root directory itself can be neither removed nor moved aside.
      unlinkDenies.push_back(base::Sprintf(
          "(deny file-write-unlink (require-all (literal (param \"%s\")) (vnode-type DIRECTORY)))", name));
    }
    if (r.excludedSubpaths.empty()) {
      contributions.push_back(matcher);
      continue;
    }
    std::string clauses;
    for (size_t l = 0; l < r.excludedSubpaths.size(); ++l) {
      const std::string sub = base::Sprintf("%s_%d_EXCLUDED_%d", prefix, i, l);
      std::vector<Param> made;
      if (writing) {
        auto v = NormalizeTopLevelAliasForSandbox(r.excludedSubpaths[l], host);
        if (!v) return std::unexpected(v.error());
        std::string resolved = normalizedOr(*v, host);
        made.emplace_back(sub, *v);
        if (resolved != *v) made.emplace_back(sub + "_RESOLVED", resolved);
      } else {
        made.emplace_back(sub, normalizedOr(r.excludedSubpaths[l], host));
      }
      for (auto& p : made) {
        clauses +=
            base::Sprintf(" (require-not (literal (param \"%s\"))) (require-not (subpath (param \"%s\")))",
                          p.first, p.first);
        out.params.push_back(std::move(p));
      }
    }
    contributions.push_back("(require-all " + matcher + clauses + " )");
  }
  out.text = base::Sprintf("(allow %s\n%s\n)", writing ? "file-write*" : "file-read*",
                           base::Join(contributions, " "));
  for (const auto& d : unlinkDenies) out.text += "\n" + d;
  return out;
}

base::Result<section> buildFileReadPolicy(const SeatbeltCommandInput& in,
                                          const std::vector<domain::PathURI>& unreadable,
                                          const domain::Host& host) {
  constexpr std::string_view comment = "; allow read-only file operations\n";
  if (in.FileSystem.HasFullDiskReadAccess()) {
    if (unreadable.empty()) return section{std::string(comment) + "(allow file-read*)", {}};
    auto rule = buildSeatbeltAccessPolicy(false, {{"/", domain::NativePaths(unreadable)}}, "", false, host);
    if (!rule) return std::unexpected(rule.error());
    rule->text = std::string(comment) + rule->text;
    return rule;
  }
  auto readable = domain::ReadableRootsForPolicy(in.FileSystem, in.Cwd, host);
  if (!readable) return std::unexpected(contract::NewSeatbeltFileSystemError(readable.error().Text()));
  std::vector<accessRoot> roots;
  for (const auto& r : *readable) {
    accessRoot ar{r.Native(), {}};
    for (const auto& u : unreadable) {
      if (u.StartsWith(r)) ar.excludedSubpaths.push_back(u.Native());
    }
    roots.push_back(std::move(ar));
  }
  auto rule = buildSeatbeltAccessPolicy(false, roots, "", false, host);
  if (!rule) return std::unexpected(rule.error());
  if (!rule->text.empty()) rule->text = std::string(comment) + rule->text;
  return rule;
}

base::Result<section> buildFileWritePolicy(const SeatbeltCommandInput& in,
                                           const std::vector<domain::WritableRoot>& writable,
                                           const std::vector<domain::PathURI>& unreadable,
                                           std::string_view home, bool optOut, const domain::Host& host) {
  if (in.FileSystem.HasFullDiskWriteAccess(in.Cwd.Convention())) {
    if (unreadable.empty()) return section{"(allow file-write* (regex #\"^/\"))", {}};
    return buildSeatbeltAccessPolicy(true, {{"/", domain::NativePaths(unreadable)}}, "", false, host);
  }
  std::vector<accessRoot> roots;
  for (const auto& w : writable) roots.push_back({w.Root.Native(), domain::NativePaths(w.ReadOnlySubpaths)});
  return buildSeatbeltAccessPolicy(true, roots, home, optOut, host);
}

std::string buildSeatbeltUnreadableGlobPolicy(const SeatbeltCommandInput& in, const domain::Host& host) {
  std::vector<std::string> rules;
  for (const auto& pattern : domain::UnreadableGlobsForPolicy(in.FileSystem, in.Cwd)) {
    std::set<std::string> variants = {pattern};
    if (auto canonical = CanonicalizeGlobStaticPrefixForSandbox(pattern, host)) variants.insert(*canonical);
    for (const auto& v : variants) {
      auto rx = SeatbeltRegexForGlob(v, true);
      if (!rx) continue;
      rules.push_back(base::Sprintf("(deny file-read* (regex #\"%s\"))", escapeQuotes(*rx)));
      rules.push_back(base::Sprintf("(deny file-write* (regex #\"%s\"))", escapeQuotes(*rx)));
      for (const auto& a : PathAncestors(v)) {
        auto arx = SeatbeltRegexForGlob(a, false);
        if (!arx) continue;
        rules.push_back(
            base::Sprintf("(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"%s\")))",
                          escapeQuotes(*arx)));
      }
    }
  }
  return base::Join(rules, "\n");
}

}  // namespace

namespace internal {

std::vector<std::string> CollectProtectedAncestors(const std::vector<domain::WritableRoot>& roots,
                                                   const domain::Host& host) {
  std::set<std::string> out;
  for (const auto& w : roots) {
    const std::string root = normalizedOr(w.Root.Native(), host);
    auto inside = [&root](const std::string& p) {
      return p == root || (p.starts_with(root) && (root.ends_with('/') || p[root.size()] == '/'));
    };
    for (const auto& sub : w.ReadOnlySubpaths) {
      const std::string path = normalizedOr(sub.Native(), host);
      size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) continue;
      std::vector<std::string> candidates = {path.substr(0, slash)};
      for (auto& a : PathAncestors(candidates.front())) candidates.push_back(std::move(a));
      for (const auto& c : candidates) {
        if (c.empty() || !inside(c)) break;
        out.insert(c);
      }
    }
  }
  return {out.begin(), out.end()};
}

}  // namespace internal

bool SeatbeltAvailable(const std::string& sandboxExec, const domain::Host& host) {
  auto kind = host.Lstat(sandboxExec);
  return kind && *kind != domain::FileKind::Directory;
}

base::Result<std::vector<std::string>> CreateSeatbeltCommandArgsWithProfile(const SeatbeltCommandInput& in,
                                                                            const domain::Host& host) {
  auto unreadable = domain::UnreadableRootsForPolicy(in.FileSystem, in.Cwd, host);
  if (!unreadable) return std::unexpected(contract::NewSeatbeltFileSystemError(unreadable.error().Text()));
  auto writable = domain::WritableRootsForPolicyPreservingMutablePaths(in.FileSystem, in.Cwd, host);
  if (!writable) return std::unexpected(contract::NewSeatbeltFileSystemError(writable.error().Text()));

  std::string home;
  bool optOut = false;
  if (in.AllowSymlinkedQuilloHome && !in.QuilloHome.empty()) {
    auto h = NormalizeTopLevelAliasForSandbox(in.QuilloHome, host);
    if (!h) return std::unexpected(contract::NewSeatbeltFileSystemError(h.error().Text()));
    home = std::move(*h);
    optOut = true;
  }
  const std::vector<std::string> ancestors = internal::CollectProtectedAncestors(*writable, host);
  auto write = buildFileWritePolicy(in, *writable, *unreadable, home, optOut, host);
  if (!write) return std::unexpected(write.error());
  auto read = buildFileReadPolicy(in, *unreadable, host);
  if (!read) return std::unexpected(read.error());

  auto inputs = contract::ProxyPolicyInputsForSeatbelt(
      in.ManagedNetwork, in.NetworkProxy, in.HasProxyEnvHint ? in.ProxyEnvHint : "", in.AllowedUnixSockets);
  if (!inputs) return std::unexpected(contract::NewSeatbeltNetworkProxyError(inputs.error().Text()));
  const std::string network = DynamicNetworkPolicy(in.Network, in.ManagedNetworkRequested, *inputs);
  const std::string globs = buildSeatbeltUnreadableGlobPolicy(in, host);

  std::vector<std::string> sections = {std::string(SeatbeltBasePolicy), read->text, write->text, network};
  if (in.FileSystem.HasFullDiskReadAccess()) sections.emplace_back(SeatbeltPreferencesPolicy);
  if (in.FileSystem.IncludePlatformDefaults()) {
    sections.emplace_back(SeatbeltPlatformDefaultsPolicy);
    sections.emplace_back(SeatbeltTemporaryDirectoriesPolicy);
  }
  sections.push_back(globs);
  std::vector<Param> params = read->params;
  params.insert(params.end(), write->params.begin(), write->params.end());
  for (size_t i = 0; i < ancestors.size(); ++i) {
    const std::string name = base::Sprintf("PROTECTED_ANCESTOR_%d", i);
    // Denying the unlinking of these keeps a command from moving a parent of a read-only
    // subpath aside and recreating it writable.
    sections.push_back(base::Sprintf(
        "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"%s\"))))", name));
    params.emplace_back(name, ancestors[i]);
  }
  for (auto& p : UnixSocketDirParams(*inputs)) params.push_back(std::move(p));

  std::vector<std::string> args = {"-p", base::Join(sections, "\n")};
  for (const auto& [name, value] : params) args.push_back(base::Sprintf("-D%s=%s", name, value));
  args.emplace_back("--");
  args.insert(args.end(), in.Command.begin(), in.Command.end());
  return args;
}

}  // namespace adk::sandbox::seatbelt
