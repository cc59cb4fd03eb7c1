// Skills on the host: installing a connector skill from a 150 MB archive (time, and the peak heap
// against the archive's size: the archive is held once, the unpacking streams to disk), and the
// list action over a target folder of 200 linked skills. The heap counted is the C++ heap; the zip
// and HTTP libraries' own fixed buffers (tens of KB) are not.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstring>
#include <string>
#include <thread>

#include "adk/sandbox/exec/connector_skill.h"
#include "adk/sandbox/exec/skill_manager.h"
#include "adk/sandbox/exec/zip_testing.h"
#include "base/fs.h"
#include "bench/heap_counting.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace {

namespace exec = adk::sandbox::exec;

constexpr size_t kPayloadBytes = 60u << 20;  // unpacked into the skill
constexpr size_t kSkippedBytes = 90u << 20;  // outside the skill's folder: read, not unpacked

// noise is incompressible bytes, so the stored archive is as large as its contents.
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(out.data() + i, &seed, std::min<size_t>(8, n - i));
  }
  return out;
}

// archiveServer serves one archive in slices from the memory it is given (no copy of its own).
class archiveServer {
 public:
  explicit archiveServer(const std::string& archive) {
    srv_.Get("/a.zip", [&archive](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(archive.size(), "application/zip",
                               [&archive](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(archive.data() + offset, std::min<size_t>(length, 1 << 20));
                               });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~archiveServer() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.zip"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

struct tempDir {
  std::string dir = base::fs::MakeTempDir("skills-bench-").value_or("/tmp");
  ~tempDir() { (void)base::fs::RemoveAll(dir); }
};

void BM_ConnectorSkillInstall150MB(benchmark::State& state) {
  const std::string skill = "---\nname: feishu\ndescription: talks to feishu\n---\n";
  const std::string payload = noise(kPayloadBytes, 1), skipped = noise(kSkippedBytes, 2);
  const std::string archive = exec::testing::MakeZip(
      {{"feishu/SKILL.md", skill}, {"feishu/bin/payload.bin", payload}, {"extras/other.bin", skipped}}, true);
  archiveServer server(archive);
  const exec::ConnectorSkillManifest m{.Directory = "feishu",
                                       .DownloadURL = server.URL(),
                                       .SHA256 = rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(archive)),
                                       .SizeBytes = int64_t(archive.size())};
  tempDir root;
  exec::ConnectorSkillManager manager({});
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)base::fs::Remove(root.dir + "/.feishu.manifest.json");  // not current: install again
    state.ResumeTiming();
    benchheap::heapScope scope;
    auto err = manager.InstallAt(base::Context::Background(), root.dir, m);
    if (err) state.SkipWithError(err.Text().c_str());
    peak = std::max(peak, scope.Peak());
  }
  state.counters["archive_bytes"] = double(archive.size());
  state.counters["peak_heap_bytes"] = double(peak);
  state.counters["peak_heap_per_archive_byte"] = double(peak) / double(archive.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(archive.size()));
}
BENCHMARK(BM_ConnectorSkillInstall150MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SkillList200(benchmark::State& state) {
  tempDir root;
  for (int i = 0; i < 200; ++i) {
    const std::string dir = root.dir + "/builtin/skill-" + std::to_string(i);
    (void)base::fs::MkdirAll(dir, 0755);
    (void)base::fs::WriteFile(dir + "/SKILL.md", "---\nname: skill-" + std::to_string(i) +
                                                     "\ndescription: Use when: the user asks for thing " +
                                                     std::to_string(i) + "\nversion: 1.0\n---\nbody\n");
  }
  exec::SkillExecutor executor({.TargetDir = root.dir + "/target",
                                .UserDir = root.dir + "/user",
                                .BuiltinDir = root.dir + "/builtin",
                                .Log = [](std::string_view) {}},
                               nullptr);
  if (auto err = executor.Initialize()) state.SkipWithError(err.Text().c_str());
  size_t listed = 0;
  for (auto _ : state) {
    auto r = executor.ExecuteContext(base::Context::Background(), {.Action = "list"}, std::nullopt);
    listed = r.Skills ? r.Skills->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["skills"] = double(listed);
}
BENCHMARK(BM_SkillList200)->Unit(benchmark::kMillisecond);

}  // namespace
