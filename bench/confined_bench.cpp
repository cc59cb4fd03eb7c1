// The cost of the confined file helper, through which a session's host roads open, make and
// rename what the model names: a text read, an append and a replacing write of a small file and a
// listing of a folder of 1,000 files by the file operations (their median call), through the
// helper (in a real bubblewrap sandbox made from a session's policy) and on the host directly (the
// same operations in the host's view), and the helper's resident memory once it has served them.
// The program checks what the helper may cost and exits with status 1 when it is missed: at most
// 0.3 ms more a read or a write than the direct one, 30 ms more a listing (the helper looks at
// each entry), and at most 2 MB of memory.
//
//   build/bench/bench/quillo_confined_benchmarks [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/exec/fileops.h"
#include "adk/sandbox/policy/policy.h"
#include "base/fs.h"

namespace {

namespace sbx = adk::sandbox;

// MaxOverhead is what a read or a write through the helper may cost over the direct one;
// MaxListOverhead what a listing of the folder of listedFiles may.
constexpr double kMaxOverheadMs = 0.3;
constexpr double kMaxListOverheadMs = 30;
constexpr int listedFiles = 1000;
// MaxHelperRSS is the helper's resident memory at most.
constexpr int64_t kMaxHelperRSSKiB = 2048;

// session is one session's workspace with its policy, access map and confined helper.
struct session {
  std::string root, ws;
  std::shared_ptr<sbx::confined::Helper> helper;
  std::unique_ptr<sbx::exec::FileOps> files;
  std::string failed;

  session() {
    char tmpl[] = "/tmp/quillo-confined-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      failed = "mkdtemp failed";
      return;
    }
    root = tmpl;
    ws = root + "/ws";
    (void)base::fs::MkdirAll(ws);
    (void)base::fs::MkdirAll(root + "/confined/tmp");
    (void)base::fs::WriteFile(ws + "/notes.md", std::string(4096, 'n'));
    (void)base::fs::MkdirAll(ws + "/many");
    for (int i = 0; i < listedFiles; ++i)
      (void)base::fs::WriteFile(ws + "/many/f" + std::to_string(i) + ".txt", "x");
    auto made = sbx::policy::Build(
        {.WritableRoots = {ws}, .ConfinedDir = root + "/confined", .PrivateTmp = root + "/confined/tmp"},
        sbx::policy::GatherFacts({.Home = root + "/home"}));
    if (!made) {
      failed = made.error().Text();
      return;
    }
    for (const auto& dir : made->TemporaryFolders()) (void)base::fs::MkdirAll(dir);
    auto map = sbx::accessmap::New({.FileSystem = made->Whole().FileSystem, .Cwd = ws});
    if (!map) {
      failed = map.error().Text();
      return;
    }
    helper = std::make_shared<sbx::confined::Helper>(
        sbx::confined::Options{.StartHelper = sbx::confined::SandboxStart(made->Whole(), ws)});
    files = std::make_unique<sbx::exec::FileOps>(ws);
    files->SetAccessMap(*map);
    files->SetConfined(helper);
    if (auto st = helper->Stat(base::Context::Background(), ws); !st) failed = st.error().Text();
  }
  ~session() {
    if (helper) (void)helper->Close();
    if (!root.empty()) (void)base::fs::RemoveAll(root);
  }
};

session& theSession() {
  static session s;
  return s;
}

// perOpMs is the time one operation took in each benchmark, by its name.
std::map<std::string, double>& perOpMs() {
  static std::map<std::string, double> m;
  return m;
}

// run times op for the benchmark, in the host's view when direct, and records its time per call.
template <class Op>
void run(benchmark::State& state, bool direct, const std::string& name, Op op) {
  session& s = theSession();
  if (!s.failed.empty()) {
    state.SkipWithError(s.failed.c_str());
    return;
  }
  const sbx::accessmap::HostViewScope onHost(direct);
  const base::Context ctx = base::Context::Background();
  // The median call: a write's time is mostly its file system's (a sync), which a loaded machine
  // stretches now and then.
  std::vector<double> each;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::string err = op(*s.files, ctx); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (each.empty()) return;
  std::nth_element(each.begin(), each.begin() + ptrdiff_t(each.size() / 2), each.end());
  perOpMs()[name] = each[each.size() / 2];
  state.counters["median_us"] = each[each.size() / 2] * 1000;
}

std::string readNotes(const sbx::exec::FileOps& f, const base::Context& ctx) {
  return f.ReadFileDetailed(ctx, "notes.md", std::nullopt, std::nullopt).Err;
}
// A write replaces the file (a synced temporary file renamed over it); an append adds 64 bytes to a
// log in place.
std::string writeOut(const sbx::exec::FileOps& f, const base::Context& ctx) {
  return f.WriteFileDetailed(ctx, "out.md", std::string(4096, 'o'), "write").Err;
}
std::string appendLog(const sbx::exec::FileOps& f, const base::Context& ctx) {
  return f.WriteFileDetailed(ctx, "log.md", std::string(63, 'a') + "\n", "append").Err;
}
std::string listMany(const sbx::exec::FileOps& f, const base::Context& ctx) {
  auto listed = f.ListDirDetailed(ctx, "many", {.SortBy = "size"});
  if (!listed) return listed.error().Text();
  return listed->size() == size_t(listedFiles) ? "" : "the listing missed files";
}

void BM_ReadDirect(benchmark::State& state) { run(state, true, "read direct", readNotes); }
void BM_ReadThroughHelper(benchmark::State& state) { run(state, false, "read through the helper", readNotes); }
// Each append run starts from an empty log and appends as often: an append counts the whole file.
void BM_AppendDirect(benchmark::State& state) {
  (void)base::fs::WriteFile(theSession().ws + "/log.md", "");
  run(state, true, "append direct", appendLog);
}
void BM_AppendThroughHelper(benchmark::State& state) {
  (void)base::fs::WriteFile(theSession().ws + "/log.md", "");
  run(state, false, "append through the helper", appendLog);
}
void BM_WriteDirect(benchmark::State& state) { run(state, true, "write direct", writeOut); }
void BM_WriteThroughHelper(benchmark::State& state) { run(state, false, "write through the helper", writeOut); }
void BM_ListDirect(benchmark::State& state) { run(state, true, "list direct", listMany); }
void BM_ListThroughHelper(benchmark::State& state) { run(state, false, "list through the helper", listMany); }
BENCHMARK(BM_ReadDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadThroughHelper)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendDirect)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendThroughHelper)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteThroughHelper)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListThroughHelper)->UseRealTime()->Unit(benchmark::kMillisecond);

// statusOf reads one field of /proc/<pid>/status ("VmRSS:", "PPid:"), as a number.
int64_t statusOf(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atoll(line.c_str() + key.size());
  return -1;
}

// helperRSSKiB is the resident memory of the helper's own process, a descendant of the
// sandbox's first process; -1 when it is not found.
int64_t helperRSSKiB(int sandboxPid) {
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  int64_t out = -1;
  while (struct dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != std::string(sbx::confined::ProgramName).substr(0, 15)) continue;
    for (int up = pid, hops = 0; up > 1 && hops < 8; ++hops) {
      up = int(statusOf(up, "PPid:"));
      if (up == sandboxPid) {
        out = statusOf(pid, "VmRSS:");
        break;
      }
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  int status = 0;
  auto& ms = perOpMs();
  for (const std::string op : {"read", "append", "write", "list"}) {
    auto direct = ms.find(op + " direct"), through = ms.find(op + " through the helper");
    if (direct == ms.end() || through == ms.end()) continue;
    const double over = through->second - direct->second;
    const double most = op == "list" ? kMaxListOverheadMs : kMaxOverheadMs;
    const bool ok = over <= most;
    std::printf("%s (median): %.3f ms through the helper, %.3f ms direct: %.3f ms more (at most %.1f) %s\n",
                op.c_str(), through->second, direct->second, over, most, ok ? "ok" : "MISSED");
    if (!ok) status = 1;
  }
  session& s = theSession();
  if (s.helper && s.helper->PID() > 0) {
    const int64_t rss = helperRSSKiB(s.helper->PID());
    const bool ok = rss >= 0 && rss <= kMaxHelperRSSKiB;
    std::printf("the helper's resident memory: %lld KiB (at most %lld) %s\n", static_cast<long long>(rss),
                static_cast<long long>(kMaxHelperRSSKiB), ok ? "ok" : "MISSED");
    if (!ok) status = 1;
  }
  if (s.helper) (void)s.helper->Close();  // before the process's end, as a session's end does
  benchmark::Shutdown();
  return status;
}
