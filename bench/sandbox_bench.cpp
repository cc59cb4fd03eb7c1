// Start cost of host commands: spawns per second of /bin/true through the pipe spawner, with the
// server holding nothing and 512 MiB of touched memory (the child is started without copying the
// parent's page tables, so the second figure must not fall behind the first), and through the
// spawn entry under bubblewrap; the cost of generating a Seatbelt profile of 20 writable roots; and
// the cost of a policy's root sets (what every sandboxed start and access map computes) as its
// entries grow: each entry's verdict is judged against entries resolved once, so doubling the
// entries should cost about four times as much, not eight; and what a start that makes both the
// access map and the sandbox's arguments of a session's policy costs (a workspace of 2,000 files
// under a deny glob: the plan's scan of the globs and its reading of the mount table).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/bwrap/bwrap.h"

#include "adk/sandbox/domain/host_testing.h"
#include "adk/sandbox/domain/roots.h"
#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/seatbelt/generator.h"
#include "base/fmt.h"
#include "base/fs.h"

namespace {

namespace pty = adk::sandbox::pty;
namespace domain = adk::sandbox::domain;
namespace manager = adk::sandbox::manager;

void BM_SpawnTrue(benchmark::State& state) {
  // The server's own memory, touched so that it is resident.
  std::vector<char> held(static_cast<size_t>(state.range(0)) << 20);
  if (!held.empty()) std::memset(held.data(), 1, held.size());
  benchmark::DoNotOptimize(held.data());
  for (auto _ : state) {
    auto p = pty::Spawn({.Program = "/bin/true", .Cwd = "/"});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    if (auto err = (*p)->Wait(base::Context::Background())) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["held_mib"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SpawnTrue)->Arg(0)->Arg(512)->UseRealTime()->Unit(benchmark::kMicrosecond);

// BM_SpawnTrueSandboxed: the spawn entry with a restricted profile, unconfined (arg 0: a profile
// the entry runs as given) and under bwrap (arg 1).
void BM_SpawnTrueSandboxed(benchmark::State& state) {
  domain::PermissionProfile profile;
  if (state.range(0) == 1) {
    auto restricted = domain::WorkspaceWriteProfile({}, {}, {}, "restricted");
    if (!restricted) {
      state.SkipWithError(restricted.error().Text().c_str());
      return;
    }
    profile = *restricted;
  }
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto p = manager::Spawn(ctx, {.Profile = profile, .Program = "/bin/true", .Cwd = "/"});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    if (auto err = (*p)->Wait(ctx)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    (void)(*p)->CloseStreams();  // nothing was read; the pipes go
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnTrueSandboxed)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// BM_SeatbeltProfile20Roots generates the profile of 20 writable roots, each with a read-only
// subpath, on a described machine where /tmp is a link.
void BM_SeatbeltProfile20Roots(benchmark::State& state) {
  domain::FakeHost host;
  host.Link("/tmp", "/private/tmp").Dir("/private/tmp");
  std::vector<std::string> writable, readOnly;
  for (int i = 0; i < 20; ++i) {
    writable.push_back(base::Sprintf("/Users/u/project%d", i));
    readOnly.push_back(base::Sprintf("/Users/u/project%d/.git", i));
    host.Dir(writable.back());
  }
  auto profile = domain::WorkspaceWriteProfile(writable, readOnly, {}, "restricted");
  if (!profile) {
    state.SkipWithError(profile.error().Text().c_str());
    return;
  }
  adk::sandbox::seatbelt::SeatbeltCommandInput in{.Command = {"/bin/sh", "-c", "true"},
                                                  .FileSystem = profile->FileSystem,
                                                  .Network = profile->Network,
                                                  .Cwd = domain::NewPathURI("/Users/u", "posix").value()};
  size_t bytes = 0;
  for (auto _ : state) {
    auto args = adk::sandbox::seatbelt::CreateSeatbeltCommandArgsWithProfile(in, host);
    if (!args) {
      state.SkipWithError(args.error().Text().c_str());
      break;
    }
    bytes = (*args)[1].size();
    benchmark::DoNotOptimize(args);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["profile_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SeatbeltProfile20Roots)->Unit(benchmark::kMicrosecond);

// BM_PolicyRoots computes the writable, readable and unreadable roots of a workspace profile with
// range(0) writable roots, each with a read-only subpath and a denied one.
void BM_PolicyRoots(benchmark::State& state) {
  domain::FakeHost host;
  host.Dir("/home/u");
  std::vector<std::string> writable, readOnly, denied;
  for (int i = 0; i < state.range(0); ++i) {
    writable.push_back(base::Sprintf("/home/u/project%d", i));
    readOnly.push_back(base::Sprintf("/home/u/project%d/.git", i));
    denied.push_back(base::Sprintf("/home/u/project%d/.env", i));
    host.Dir(writable.back());
  }
  auto profile = domain::WorkspaceWriteProfile(writable, readOnly, denied, "restricted");
  if (!profile) {
    state.SkipWithError(profile.error().Text().c_str());
    return;
  }
  const domain::PathURI cwd = domain::NewPathURI("/home/u", "posix").value();
  size_t roots = 0;
  for (auto _ : state) {
    auto w = domain::WritableRootsForPolicyPreservingMutablePaths(profile->FileSystem, cwd, host);
    auto r = domain::ReadableRootsForPolicy(profile->FileSystem, cwd, host);
    auto u = domain::UnreadableRootsForPolicy(profile->FileSystem, cwd, host);
    if (!w || !r || !u) {
      state.SkipWithError("the roots of the policy could not be computed");
      break;
    }
    roots = w->size() + r->size() + u->size();
    benchmark::DoNotOptimize(roots);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(profile->FileSystem.Entries.size());
  state.counters["roots"] = static_cast<double>(roots);
}
BENCHMARK(BM_PolicyRoots)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// BM_MapAndSandboxOfOneStart: one start of a session's roads, the access map and the sandbox's
// argument list (what its helper's start makes) of one policy: a workspace of 40 folders of 50
// files each, with a deny glob over it. Arg 1: the start plans once and hands the plan to both;
// arg 0: each plans its own, as both did before.
void BM_MapAndSandboxOfOneStart(benchmark::State& state) {
  char tmpl[] = "/tmp/quillo-plan-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = tmpl, ws = root + "/ws";
  for (int d = 0; d < 40; ++d) {
    const std::string dir = base::Sprintf("%s/src%d/pkg", ws, d);
    (void)base::fs::MkdirAll(dir);
    for (int f = 0; f < 50; ++f) (void)base::fs::WriteFile(base::Sprintf("%s/f%d.txt", dir, f), "x");
  }
  (void)base::fs::WriteFile(ws + "/src3/pkg/server.key", "k");
  (void)base::fs::MkdirAll(root + "/confined/tmp");
  auto made = adk::sandbox::policy::Build({.WritableRoots = {ws},
                                           .HiddenGlobs = {ws + "/**/*.key"},
                                           .ConfinedDir = root + "/confined",
                                           .PrivateTmp = root + "/confined/tmp"},
                                          adk::sandbox::policy::GatherFacts({.Home = root + "/home"}));
  if (!made) {
    state.SkipWithError(made.error().Text().c_str());
    (void)base::fs::RemoveAll(root);
    return;
  }
  for (const auto& dir : made->TemporaryFolders()) (void)base::fs::MkdirAll(dir);
  const domain::PermissionProfile whole = made->Whole();
  const domain::PathURI cwd = domain::NewHostPathURI(ws).value();
  const bool once = state.range(0) == 1;
  for (auto _ : state) {
    std::shared_ptr<const adk::sandbox::bwrap::FileSystemPlan> plan;
    if (once) {
      auto planned = adk::sandbox::bwrap::PlanOf(whole.FileSystem, cwd);
      if (!planned) {
        state.SkipWithError(planned.error().Text().c_str());
        break;
      }
      plan = std::move(*planned);
    }
    auto map = adk::sandbox::accessmap::New({.FileSystem = whole.FileSystem, .Cwd = ws, .Plan = plan});
    auto command = adk::sandbox::bwrap::LinuxSandboxCommand({.Command = {"/bin/true"},
                                                             .Cwd = cwd,
                                                             .SandboxPolicyCwd = cwd,
                                                             .FileSystem = whole.FileSystem,
                                                             .Plan = plan});
    if (!map || !command) {
      state.SkipWithError(!map ? map.error().Text().c_str() : command.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(command->Args.data());
  }
  state.SetItemsProcessed(state.iterations());
  (void)base::fs::RemoveAll(root);
}
BENCHMARK(BM_MapAndSandboxOfOneStart)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
