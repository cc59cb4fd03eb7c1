// Paths brought into the form a platform sandbox matches rules against (real paths: a rule for
// /tmp/x never matches a file whose real path is /private/tmp/x), the refusal of writable roots
// reached through a symbolic link below their top-level component, and the translation of deny
// globs into the sandbox's regular expressions. Native posix paths only; nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/host.h"
#include "base/error.h"

namespace adk::sandbox::seatbelt {

using domain::Host;
using domain::RealHost;

// SymlinkWritableRootError refuses a writable root that passes through a link: the link's target
// would decide what becomes writable.
class SymlinkWritableRootError : public base::ErrorValue {
 public:
  SymlinkWritableRootError(std::string root, std::string symlink)
      : Root(std::move(root)), Symlink(std::move(symlink)) {}
  std::string Root;     // the writable root as given
  std::string Symlink;  // the deepest link found on it
  std::string Text() const override;
  std::string TypeName() const override { return "seatbelt::SymlinkWritableRootError"; }
};

// NormalizePathForSandbox is the real path of an existing absolute path, the lexically cleaned path
// of one that does not exist (yet), and empty for an empty or relative path.
std::string NormalizePathForSandbox(std::string_view path, const Host& host = RealHost());

// PathCleanPosix cleans an absolute path lexically ("." for the empty text).
std::string PathCleanPosix(std::string_view path);

// NestedSymlinkComponent is the deepest link on path below its top-level component.
std::optional<std::string> NestedSymlinkComponent(std::string_view path, const Host& host = RealHost());

struct TopLevelSplit {
  std::string Top;   // "/" and the first name
  std::string Rest;  // without its leading "/"
};
std::optional<TopLevelSplit> SplitTopLevel(std::string_view path);

// NormalizeTopLevelAliasForSandbox resolves a top-level component that is a link (/tmp ->
// /private/tmp); any other path is returned unchanged, not even cleaned.
base::Result<std::string> NormalizeTopLevelAliasForSandbox(std::string_view path,
                                                           const Host& host = RealHost());

struct NormalizedWritableRoot {
  std::string Value;
  bool ExistingNonDirectory = false;  // an existing file: matched literally, not as a subtree
};
// NormalizeWritableRootForSandbox refuses a root with a link below its top level unless the opt-out
// is on and the root is at or beneath home; a root that does not exist yet is no error.
base::Result<NormalizedWritableRoot> NormalizeWritableRootForSandbox(std::string_view root,
                                                                     std::string_view home,
                                                                     bool allowSymlinkedHome,
                                                                     const Host& host = RealHost());

// SeatbeltRegexEscape puts a backslash before every regular-expression metacharacter.
std::string SeatbeltRegexEscape(std::string_view text);
// SeatbeltRegexForGlob translates a glob; with descendants, a glob without wildcards also matches
// everything beneath it. None for an empty glob.
std::optional<std::string> SeatbeltRegexForGlob(std::string_view glob, bool includeDescendants);
// PathAncestors are the proper ancestors of path, nearest first, without "/".
std::vector<std::string> PathAncestors(std::string_view path);
// CanonicalizeGlobStaticPrefixForSandbox is the glob with its static directory prefix normalised,
// when that differs from the glob.
std::optional<std::string> CanonicalizeGlobStaticPrefixForSandbox(std::string_view glob,
                                                                  const Host& host = RealHost());

}  // namespace adk::sandbox::seatbelt
