// What a session's sandbox profile and policy hold: the heap a session keeps for them beyond what
// every session of its configuration shares, with the server's usual facts (its protected files,
// its hidden data, a home with its credential stores), and the time to make them for a new session.
//
// A program of its own, because it counts every heap allocation (operator new below). The checks:
// a session keeps at most kMaxOwnBytes in kMaxOwnBlocks blocks of its own, as the shared part is
// one instance for all sessions of a configuration, and its making takes at most
// kMaxAllocsPerSession allocations, as the shared part is found again, not made; missing one fails
// the benchmark. A command's profile holds at most kMaxCommandProfileBytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "adk/sandbox/policy/policy.h"
#include "base/fs.h"
#include "bench/heap_counting.h"
#include "quillo/core/toolruntime/profile.h"
#include "quillo/core/toolruntime/workspace.h"

namespace {

namespace runs = quillo::core::runs;
namespace policy = adk::sandbox::policy;

// kMaxOwnBytes and kMaxOwnBlocks bound what one session keeps of its own (its folders' entries,
// its view of /tmp, the policy's lists that name them): a few paths, some 3 KB in 17 blocks.
constexpr int64_t kMaxOwnBytes = 8 * 1024;
constexpr int64_t kMaxOwnBlocks = 32;
// kMaxAllocsPerSession bounds the allocations of a session's making (its roots resolved, its
// repositories looked for, its own part): some 330.
constexpr int64_t kMaxAllocsPerSession = 600;
// kMaxCommandProfileBytes bounds the profile a command is planned from: its session's own entries,
// its view of /tmp and the command's folder, some 2 KB; the configuration's entries, read in place,
// are some 25 KB more where each command copies them.
constexpr int64_t kMaxCommandProfileBytes = 8 * 1024;

// A configuration as the server gives its sessions: a workspace, the runtimes, the data folder,
// and the facts of a server with its protected files.
struct setup {
  std::string root = "/home/bench-user/.local/share/quillo-bench";
  runs::sessionRuntimeConfig config;
  policy::ServerFacts facts;

  setup() {
    config.workdir = "/home/bench-user/Documents/work";
    config.workspaceFolder = config.workdir;
    config.workspaceRoots = {config.workdir, "/home/bench-user/Documents/shared"};
    config.readRoots = {root + "/skills"};
    config.toolRoots = {root + "/python/runtime", root + "/node", root + "/bash"};
    config.dataDir = root;
    for (const char* p :
         {"auth.json", "config.json", "accounts", "credentials", "sandbox/secrets", "keys/device.pem",
          "keys/device.key", "tracing/envelope.pem", "memory/index.db", "logs/app.log"})
      facts.ProtectedPaths.push_back(root + "/" + p);
    facts.HiddenData = {root + "/accounts", root + "/memory", root + "/logs", root + "/tracing"};
    facts.PrivateFolders = {"/tmp/quillo-private-1000"};
    facts.DesktopFolders = {"/run/user/1000", "/tmp/.X11-unix"};
    facts.Home = "/home/bench-user";
    facts.TemporaryRoots = {"/tmp", "/var/tmp"};
    facts.ProgramFolders = {"/opt/quillo/bin"};
    facts.PathSocketsConfinable = true;
  }

  runs::SessionProfile make(int i) {
    const std::string id = "0190a5c4-1b2d-7000-8000-" + std::to_string(100000000000 + i);
    config.confinedDir = root + "/sandbox-runtime/sessions/" + id;
    return runs::SessionExecutionProfile(root + "/trash", config, facts,
                                         "/tmp/quillo-private-1000/bash-output-" + id);
  }
};

// BM_SessionProfileHeld makes the profiles of N sessions of one configuration and keeps them:
// "own_bytes_per_session" is the heap each session adds once the first has made the shared part,
// "own_blocks_per_session" the blocks of it, and "allocs_per_session" every allocation its making
// took, those freed again included (the allocator's free space after a burst is pinned by the
// blocks kept among them); "shared_part_bytes" what one copy of that part holds (what each session
// kept beside it before the part was shared).
void BM_SessionProfileHeld(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  setup s;
  int64_t own = 0, first = 0, shared = 0, ownBlocks = 0, allocs = 0;
  for (auto _ : state) {
    std::vector<runs::SessionProfile> held;
    held.reserve(static_cast<size_t>(sessions));
    const int64_t start = benchheap::heapNow.load();
    held.push_back(s.make(0));
    const int64_t afterFirst = benchheap::heapNow.load();
    const int64_t blocksAfterFirst = benchheap::heapBlocks.load(),
                  allocsAfterFirst = benchheap::heapAllocs.load();
    for (int i = 1; i < sessions; ++i) held.push_back(s.make(i));
    first = afterFirst - start;
    own = (benchheap::heapNow.load() - afterFirst) / (sessions - 1);
    ownBlocks = (benchheap::heapBlocks.load() - blocksAfterFirst) / (sessions - 1);
    allocs = (benchheap::heapAllocs.load() - allocsAfterFirst) / (sessions - 1);
    for (const auto& p : held)
      if (p.Err || !p.Policy) state.SkipWithError("a session's profile was not built");
    // What a session held more when its policy kept a copy of the shared part of its own.
    const int64_t before = benchheap::heapNow.load();
    adk::sandbox::domain::PermissionProfile whole = *held.front().Policy->Shared->Profile;
    whole.FileSystem.Entries = whole.FileSystem.Entries.Vector();  // a copy of its entries too
    shared = benchheap::heapNow.load() - before;
  }
  state.counters["shared_part_bytes"] = static_cast<double>(shared);
  state.counters["first_session_bytes"] = static_cast<double>(first);
  state.counters["own_bytes_per_session"] = static_cast<double>(own);
  state.counters["own_blocks_per_session"] = static_cast<double>(ownBlocks);
  state.counters["allocs_per_session"] = static_cast<double>(allocs);
  if (own > kMaxOwnBytes || ownBlocks > kMaxOwnBlocks)
    state.SkipWithError(("a session keeps " + std::to_string(own) + " bytes in " + std::to_string(ownBlocks) +
                         " blocks of its own, over the bound of " + std::to_string(kMaxOwnBytes) + " in " +
                         std::to_string(kMaxOwnBlocks))
                            .c_str());
  else if (allocs > kMaxAllocsPerSession)
    state.SkipWithError(("a session's making takes " + std::to_string(allocs) +
                         " allocations, over the bound of " + std::to_string(kMaxAllocsPerSession))
                            .c_str());
}
BENCHMARK(BM_SessionProfileHeld)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);

// BM_CommandProfile is what the profile a bash command is planned from holds while it starts: its
// session's whole profile with the command's script folder added. "command_profile_bytes" is its
// heap, which reads the configuration's entries in place, "plain_profile_bytes" that of the same
// profile as one plain list (a copy of every entry, as each command made before).
void BM_CommandProfile(benchmark::State& state) {
  setup s;
  auto session = s.make(0);
  if (session.Err) state.SkipWithError("the session's profile was not built");
  const auto script =
      adk::sandbox::domain::NewPathURI("/tmp/quillo-private-1000/bash-script-1", "posix").value();
  int64_t command = 0, plain = 0;
  for (auto _ : state) {
    const int64_t before = benchheap::heapNow.load();
    adk::sandbox::domain::PermissionProfile profile = session.Profile.Get(1);
    profile.FileSystem.Entries.push_back({.Path = adk::sandbox::domain::PathOf(script), .Access = "read"});
    command = benchheap::heapNow.load() - before;
    adk::sandbox::domain::PermissionProfile copy = profile;
    copy.FileSystem.Entries = profile.FileSystem.Entries.Vector();
    plain = benchheap::heapNow.load() - before - command;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["command_profile_bytes"] = static_cast<double>(command);
  state.counters["plain_profile_bytes"] = static_cast<double>(plain);
  if (command > kMaxCommandProfileBytes)
    state.SkipWithError(("a command's profile holds " + std::to_string(command) +
                         " bytes, over the bound of " + std::to_string(kMaxCommandProfileBytes))
                            .c_str());
}
BENCHMARK(BM_CommandProfile)->Iterations(10);

// BM_SessionProfileMake is the time to make one new session's profile.
void BM_SessionProfileMake(benchmark::State& state) {
  setup s;
  auto keep = s.make(0);
  int i = 1;
  for (auto _ : state) benchmark::DoNotOptimize(s.make(i++));
}
BENCHMARK(BM_SessionProfileMake)->Unit(benchmark::kMicrosecond);

}  // namespace
