// Skills on the host: installing a connector skill from a 150 MB archive (time, and the peak heap
// against the archive's size: the archive is held once, the unpacking streams to disk), and the
// list action over a target folder of 200 linked skills. The heap counted is the C++ heap; the zip
// and HTTP libraries' own fixed buffers (tens of KB) are not.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <string>

#include "adk/sandbox/exec/connector_skill.h"
#include "adk/sandbox/exec/skill_manager.h"
#include "base/fs.h"
#include "bench/heap_counting.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"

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

std::string storedZip(const std::vector<std::pair<std::string, const std::string*>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  zip_source_keep(buf);
  for (const auto& [name, data] : entries) {
    const zip_int64_t i = zip_file_add(za, name.c_str(), zip_source_buffer(za, data->data(), data->size(), 0), 0);
    zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
  }
  zip_close(za);
  zip_stat_t st;
  zip_source_open(buf);
  zip_source_stat(buf, &st);
  std::string out(st.size, '\0');
  zip_source_read(buf, out.data(), st.size);
  zip_source_close(buf);
  zip_source_free(buf);
  return out;
}

struct tempDir {
  std::string dir = base::fs::MakeTempDir("skills-bench-").value_or("/tmp");
  ~tempDir() { (void)base::fs::RemoveAll(dir); }
};

void BM_ConnectorSkillInstall150MB(benchmark::State& state) {
  const std::string skill = "---\nname: feishu\ndescription: talks to feishu\n---\n";
  const std::string payload = noise(kPayloadBytes, 1), skipped = noise(kSkippedBytes, 2);
  const std::string archive =
      storedZip({{"feishu/SKILL.md", &skill}, {"feishu/bin/payload.bin", &payload}, {"extras/other.bin", &skipped}});
  rer_over::pkg::httpclient::testing::LocalServer server;
  server.srv().Get("/a.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(archive.size(), "application/zip",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(archive.data() + offset, std::min<size_t>(length, 1 << 20));
                             });
  });
  server.Start();
  const exec::ConnectorSkillManifest m{.Directory = "feishu",
                                       .DownloadURL = server.URL("/a.zip"),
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
    auto r = executor.Execute({.Action = "list"}, std::nullopt);
    listed = r.Skills ? r.Skills->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["skills"] = double(listed);
}
BENCHMARK(BM_SkillList200)->Unit(benchmark::kMillisecond);

}  // namespace
