// PathURI is the sandbox's one form of an absolute host path while policy is decided: the path
// convention it was parsed under, the UNC server of a windows share, and its components twice
// (comparison form and spelling). Dot-segments, roots, drives and letter case are settled here once,
// so every rule compares, nests and joins paths the same way; native text appears only at the edges.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adk::sandbox::domain {

// PathConvention is "posix" or "windows"; any value but "windows" follows the posix rules.
using PathConvention = std::string;
inline constexpr std::string_view ConventionPosix = "posix";
inline constexpr std::string_view ConventionWindows = "windows";

// Separator is a backslash for "windows", "/" otherwise.
std::string Separator(std::string_view convention);

// HostConvention is the convention of this machine's native paths ("posix").
PathConvention HostConvention();

class PathURI {
 public:
  // The zero value stands for the absence of a path.
  PathURI() = default;

  // Opaque makes an unstructured path: only raw and the convention mean anything.
  static PathURI Opaque(std::string raw, PathConvention convention);

  const PathConvention& Convention() const { return r().convention; }
  bool IsZero() const { return r().convention.empty(); }
  bool IsOpaque() const { return r().opaque; }
  // Host is the lower-cased UNC server; empty for drive paths and every posix path.
  const std::string& Host() const { return r().host; }
  // Segments are the components in comparison form (lower-cased on windows); Display as spelled.
  const std::vector<std::string>& Segments() const { return r().segments; }
  const std::vector<std::string>& Display() const { return r().folded ? r().display : r().segments; }

  std::string String() const { return Native(); }
  // Equal compares as the sandbox does: convention, host and comparison forms (spelling ignored).
  bool Equal(const PathURI& other) const;
  // LexicalDepth is the number of components; none for an opaque or zero path.
  std::optional<size_t> LexicalDepth() const;
  // StartsWith compares whole components; a path starts with itself.
  bool StartsWith(const PathURI& prefix) const;
  // Parent fails for an opaque path, the posix root and a windows drive or share root.
  std::optional<PathURI> Parent() const;
  bool ParentExists() const;
  // Join applies a text to the path: absolute texts replace it, ".." never climbs above the root.
  base::Result<PathURI> Join(std::string_view text) const;
  // JoinDescendant joins a relative text that must stay at or below the path.
  base::Result<PathURI> JoinDescendant(std::string_view text) const;
  // RelativePathFrom is the path's own spelling below base; none when it is not below base.
  std::optional<std::string> RelativePathFrom(const PathURI& base) const;
  // Base is the last displayed component; empty for the root and an opaque path.
  std::string Base() const;
  // Native is the path in its convention's native text.
  std::string Native() const;

  // == compares every field, spelling included (records holding paths compare with it); the
  // sandbox's own comparison is Equal.
  friend bool operator==(const PathURI& a, const PathURI& b);

 private:
  friend base::Result<PathURI> NewPathURI(std::string_view text, std::string_view convention);
  // rep is a path's value. Copies of a path share it (a sandbox's profiles, plans and maps copy
  // thousands of paths): it is changed only while one path alone holds it (mut), as a path is made.
  struct rep {
    PathConvention convention;
    std::string host;
    std::vector<std::string> segments;
    // display is held only where a component's spelling differs from its comparison form (folded:
    // a windows path with upper-case letters); a posix path keeps its components once.
    std::vector<std::string> display;
    bool folded = false;
    bool opaque = false;
    std::string raw;
  };
  // r is the value (an empty one for the zero path); mut is this path's own, copied first where it
  // is shared.
  const rep& r() const {
    static const rep none;
    return r_ ? *r_ : none;
  }
  rep& mut();
  void append(std::string_view piece);

  std::shared_ptr<rep> r_;
};

// NewPathURI parses an absolute native text under a convention.
base::Result<PathURI> NewPathURI(std::string_view text, std::string_view convention);
// NewHostPathURI parses a native text of this machine (not trimmed).
base::Result<PathURI> NewHostPathURI(std::string_view text);

// NativePaths is the native text of each path, in order.
std::vector<std::string> NativePaths(const std::vector<PathURI>& paths);

// AppendUniqueURI appends path unless an Equal path is already listed.
void AppendUniqueURI(std::vector<PathURI>& list, const PathURI& path);
// SortURIs orders paths by their native text (byte order).
void SortURIs(std::vector<PathURI>& list);

}  // namespace adk::sandbox::domain
