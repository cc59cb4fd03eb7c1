// The directories the sandbox works with: its data directory, the roots sandboxed tool runtimes
// may write, the roots kept warm and the directories managed processes must never read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillo/core/sandbox/lifecycle.h"

namespace quillo::core {
struct Config;
}

namespace quillo::core::runs {

using SandboxRuntimeConfig = core::sandbox::SandboxRuntimeConfig;

// SandboxRuntimeConfigFor computes the sandbox's directories for cfg (may be null) and the data
// directory (blank: the default data directory). Unsafe write roots are left out with a warning
// (see SafeWriteRoot).
SandboxRuntimeConfig SandboxRuntimeConfigFor(const Config* cfg, std::string_view dataDir);

// ToolRuntimeWriteRootCandidates lists the directories of tool runtimes (Bash, the Python runtime,
// Node, the speech-to-text FFmpeg cache) that sandboxed tools may write, in that order.
std::vector<std::string> ToolRuntimeWriteRootCandidates(const Config* cfg);

// GitBashRuntimeRoot is the directory holding the bash executable, or its parent when that
// directory is "bin" (any case).
std::string GitBashRuntimeRoot(std::string_view bashPath);

// SpeechToTextFFmpegCacheWriteRoots are <cache>/quillo/ffmpeg for the user's cache directory
// ($XDG_CACHE_HOME, else ~/.cache), created on the way; a root that cannot be created is left out.
std::vector<std::string> SpeechToTextFFmpegCacheWriteRoots();

// NormalizeManagedRoots trims, drops blanks, makes absolute and cleans each entry and keeps the
// first occurrence of each.
std::vector<std::string> NormalizeManagedRoots(const std::vector<std::string>& roots);

// SafeWriteRoot: false for a root no sandboxed tool may be given write access to: the file-system
// root, a directory directly under it (/usr, /bin, /etc, ...), the home directory or an ancestor
// of it. A runtime installed at /usr/bin/bash must not make /usr writable.
bool SafeWriteRoot(std::string_view absRoot, std::string_view home);

// DropUnsafeWriteRoots keeps the safe roots of a list, warning about each one left out.
std::vector<std::string> DropUnsafeWriteRoots(std::vector<std::string> roots);

}  // namespace quillo::core::runs
