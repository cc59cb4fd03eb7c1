// The directories the sandbox works with: its data directory, the folders of the tool runtimes
// (shown read-only), the per-session folders of confined commands and the directories managed
// processes must never read.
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
// directory (blank: the default data directory). The tool runtimes' folders are its read roots:
// no tool runtime is a write root (see ToolRuntimeRootCandidates), so there are no write roots to
// keep warm either.
SandboxRuntimeConfig SandboxRuntimeConfigFor(const Config* cfg, std::string_view dataDir);

// SandboxDataDirFor is <data directory>/sandbox-runtime, cleaned and made absolute (blank: the
// default data directory).
std::string SandboxDataDirFor(std::string_view dataDir);

// ConfinedSessionDir is the folder in which the confined commands and the managed Python worker of
// one session keep what they install (Python packages, the package tools' caches), with the
// session's own /tmp: <sandbox data directory>/sessions/<name>, the name a keyed hash of the
// session id (the key kept in the sandbox data directory's secrets folder, made at the first use),
// so that no other session can tell it. Only that session's sandbox sees it (the sessions' folder
// is hidden from every road but for the session's own), and nothing that runs outside the sandbox
// loads from it. Empty for a blank data directory or session id.
std::string ConfinedSessionDir(std::string_view dataDir, std::string_view sessionID);

// HeldRepositoriesRecord is the file in which the server keeps what the sandbox of one session
// held of its writable roots' repositories when the session began: <sandbox data directory>/held/
// <the session's folder name>.json, in a folder that no sandbox sees. Empty for a blank data
// directory or session id.
std::string HeldRepositoriesRecord(std::string_view dataDir, std::string_view sessionID);

// SharedFilesDir is the folder of the copies share_file hands the client for one session:
// <sandbox data directory>/shared/<the session's folder name>, in a folder that no sandbox sees
// (so no confined command of any session writes it, and no other session reads it). It outlives
// the session's runtime (the client may open a shared file at any later time) and goes with the
// session. Empty for a blank data directory or session id.
std::string SharedFilesDir(std::string_view dataDir, std::string_view sessionID);

// ToolRuntimeRootCandidates lists the folders of the tool runtimes (Bash, the Python runtime, Node,
// the speech-to-text FFmpeg cache), in that order. They hold programs and libraries that the
// server, the full-access Python worker and unconfined commands run, so the sandbox shows them
// read-only: a file a confined command could put there would run outside the sandbox.
std::vector<std::string> ToolRuntimeRootCandidates(const Config* cfg);

// GitBashRuntimeRoot is the directory holding the bash executable, or its parent when that
// directory is "bin" (any case).
std::string GitBashRuntimeRoot(std::string_view bashPath);

// SpeechToTextFFmpegCacheRoots are <cache>/quillo/ffmpeg for the user's cache directory
// ($XDG_CACHE_HOME, else ~/.cache), created on the way, so that the folder the sandbox shows
// read-only is there before any command runs; a root that cannot be created is left out.
std::vector<std::string> SpeechToTextFFmpegCacheRoots();

// NormalizeManagedRoots trims, drops blanks, makes absolute and cleans each entry and keeps the
// first occurrence of each.
std::vector<std::string> NormalizeManagedRoots(const std::vector<std::string>& roots);

}  // namespace quillo::core::runs
