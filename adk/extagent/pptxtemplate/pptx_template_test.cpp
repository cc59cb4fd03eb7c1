#include "adk/extagent/pptxtemplate/pptx_template.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "adk/extagent/hostops/test_fakes.h"
#include "base/fs.h"
#include "base/signal.h"
#include "base/strings.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/metrics/api/metrics.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::extagent::common {
namespace {

// recordedLatencies keeps every observation of the process's latency metrics as "name phase result".
class recordedLatencies : public rer_over::pkg::metrics::api::Factory {
 public:
  std::shared_ptr<const rer_over::pkg::metrics::api::CounterMetric> NewCounter(
      const std::string& name, const std::vector<std::string>& labels) override {
    return nop.NewCounter(name, labels);
  }
  std::shared_ptr<const rer_over::pkg::metrics::api::GaugeMetric> NewGauge(
      const std::string& name, const std::vector<std::string>& labels) override {
    return nop.NewGauge(name, labels);
  }
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyRawMetric> NewLatencyRaw(
      const std::string& name, const std::vector<std::string>& labels,
      const std::vector<double>& buckets) override {
    return nop.NewLatencyRaw(name, labels, buckets);
  }
  rer_over::pkg::metrics::api::NopFactory nop;
  struct latency : rer_over::pkg::metrics::api::LatencyMetric {
    recordedLatencies* owner;
    std::string name;
    void Collect(base::Duration, rer_over::pkg::metrics::api::LabelValues labels) const override {
      std::string line = name;
      for (const auto& l : labels) line += " " + l;
      std::lock_guard lock(owner->mu);
      owner->lines.push_back(line);
    }
  };
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyMetric> NewLatency(
      const std::string& name, const std::vector<std::string>&, const std::vector<double>&) override {
    auto l = std::make_shared<latency>();
    l->owner = this;
    l->name = name;
    return l;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

recordedLatencies& latencies() {
  static recordedLatencies* r = [] {
    auto f = std::make_shared<recordedLatencies>();
    (void)rer_over::pkg::metrics::api::SetBackend(f);  // the only backend of this test binary
    return f.get();
  }();
  return *r;
}

class fakeAssetsProvider : public PptxTemplateAssetsProvider {
 public:
  base::Result<std::optional<PptxTemplateAssets>> answer = std::optional<PptxTemplateAssets>();
  std::vector<std::string> asked;
  base::Result<std::optional<PptxTemplateAssets>> GetPptxTemplateAssets(const base::Context&,
                                                                        const std::string& source,
                                                                        const std::string& themeID) override {
    asked.push_back(source + "/" + themeID);
    return answer;
  }
};

PptxTemplateAssets fiveShots() {
  PptxTemplateAssets a{"t1", "a/b c", "https://cdn.example/t1.pptx", {}, {}};
  for (int i = 1; i <= 5; ++i)
    a.ScreenshotURLs.push_back("https://cdn.example/s" + std::to_string(i) + ".png");
  return a;
}

const PptxTemplate kTemplate{"official", "t1", "a/b c", "https://cdn.example/thumb.png"};

TEST(PptxTemplate, WorkspacePathsAndIdentity) {
  EXPECT_EQ(kTemplate.Dir(), "pptx_templates/t1");
  EXPECT_EQ(kTemplate.SourcePath(), "pptx_templates/t1/a_b_c.pptx");
  EXPECT_EQ(kTemplate.ScreenshotPath(7), "pptx_templates/t1/shots/slide_007.png");
  EXPECT_EQ(kTemplate.PageTypesPath(), "pptx_templates/t1/page_types.json");
  EXPECT_EQ(kTemplate.RawDir(), "pptx_templates/t1/raw");
  for (std::string name : {"\\/:*?\"<>| ", ""}) {
    EXPECT_EQ((PptxTemplate{"user", "x", name, ""}.SourcePath()), "pptx_templates/x/template.pptx") << name;
  }
  EXPECT_EQ((PptxTemplate{"user", "x", "  Q3: 报告?? ", ""}.SourcePath()), "pptx_templates/x/Q3_报告.pptx");

  struct Case {
    std::string source, id;
    bool valid;
  };
  const Case cases[] = {
      {"official", "t1", true}, {"user", "42", true},   {"other", "t1", false}, {"", "t1", false},
      {"user", "", false},      {"user", ".", false},   {"user", "..", false},  {"user", "a/b", false},
      {"user", "a\\b", false},  {"user", "c:x", false}, {"user", "...", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ((PptxTemplate{c.source, c.id, "n", ""}.Valid()), c.valid) << c.source << " " << c.id;
}

struct sentEvents {
  std::vector<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>> events;
  EmitFunc fn() {
    return [this](std::shared_ptr<const rer_over::ollmagent::agui::v3::Event> e) {
      events.push_back(std::move(e));
    };
  }
  std::string payload(size_t i) const {
    if (const auto* s =
            rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentStart>(events.at(i).get())) {
      return s->Type + " " + s->ID + " " + s->ParentID + " " +
             std::get<rer_over::ollmagent::agui::v3::RawJSON>(s->Payload).Bytes;
    }
    const auto* e = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentEnd>(events.at(i).get());
    return e->Type + " " + e->ID + " " + e->ParentID + " " +
           std::get<rer_over::ollmagent::agui::v3::RawJSON>(e->FullContent).Bytes;
  }
};

TEST(PptxTemplate, InvalidIdentityIsRefusedAndShownUnavailable) {
  latencies().Take();
  testing::FakeFS fs;
  fakeAssetsProvider provider;
  provider.answer = std::optional<PptxTemplateAssets>(fiveShots());
  sentEvents sent;
  PptxTemplate bad = kTemplate;
  bad.ThemeID = "..";
  EXPECT_EQ(FetchPptxTemplate(base::Context(), &provider, &fs, nullptr, bad).Text(),
            "invalid pptx template identity");
  PreparePptxTemplate(
      base::Context(), sent.fn(), [] { return std::string("c1"); }, "p0", &provider, &fs, nullptr, bad);
  ASSERT_EQ(sent.events.size(), 2u);
  EXPECT_EQ(sent.payload(0), R"(c_pptx_template c1 p0 {"theme_id":"..","theme_name":"a/b c"})");
  EXPECT_EQ(sent.payload(1), R"(c_pptx_template c1 p0 {"err":"pptx template unavailable"})");
  EXPECT_TRUE(provider.asked.empty());
  EXPECT_TRUE(fs.Calls().empty());
  EXPECT_EQ(latencies().Take(),
            std::vector<std::string>{"quillo_agents_pptx_template_prepare_duration_seconds total failure"});
}

TEST(PptxTemplate, RefusalsBeforeAnyDownload) {
  testing::FakeFS plainFS;
  testing::FakePythonFS pyFS;
  fakeAssetsProvider provider;
  const base::Context bg;
  EXPECT_EQ(FetchPptxTemplate(bg, &provider, nullptr, nullptr, kTemplate).Text(),
            "host does not provide template workspace I/O");
  EXPECT_EQ(FetchPptxTemplate(bg, nullptr, &plainFS, nullptr, kTemplate).Text(),
            "host does not provide pptx template assets");
  EXPECT_EQ(FetchPptxTemplate(bg, &provider, &plainFS, nullptr, kTemplate).Text(),
            "host returned empty pptx template assets");
  provider.answer = std::unexpected(base::New("HTTP 502"));
  EXPECT_EQ(FetchPptxTemplate(bg, &provider, &plainFS, nullptr, kTemplate).Text(),
            "get pptx template assets: HTTP 502");
  provider.answer = std::optional<PptxTemplateAssets>(fiveShots());
  const PptxTemplateOptions extract[] = {{.ExtractOriginal = true, .Workspace = "/ws"}};
  EXPECT_EQ(FetchPptxTemplate(bg, &provider, &plainFS, nullptr, kTemplate, extract).Text(),
            "host does not provide template Python execution");
  const PptxTemplateOptions noWorkspace[] = {{.ExtractOriginal = true}};
  EXPECT_EQ(FetchPptxTemplate(bg, &provider, &pyFS, &pyFS, kTemplate, noWorkspace).Text(),
            "workspace dir is empty");
  auto fileSource = fiveShots();
  fileSource.SourceURL = "file:///etc/passwd";
  provider.answer = std::optional<PptxTemplateAssets>(fileSource);
  EXPECT_TRUE(FetchPptxTemplate(bg, &provider, &pyFS, &pyFS, kTemplate, extract)
                  .Text()
                  .starts_with("extract source: "));
  EXPECT_TRUE(plainFS.Calls().empty());
  EXPECT_TRUE(pyFS.Calls().empty());
}

// concurrencyProbe blocks every download until the test releases them (or the download's context
// ends) and records how many ran at once.
struct concurrencyProbe {
  std::mutex mu;
  std::condition_variable changed;
  int inFlight = 0, most = 0, started = 0;
  std::vector<std::string> firstThree;
  base::Signal release;

  base::Result<DownloadFileResult> run(const base::Context& ctx, const DownloadFileParams& p) {
    {
      std::lock_guard l(mu);
      most = std::max(most, ++inFlight);
      if (++started <= 3) firstThree.push_back(p.Path);
    }
    changed.notify_all();
    base::Signal wake;
    auto onDone = ctx.Done().OnFire([wake] { wake.Fire(); });
    auto onRelease = release.OnFire([wake] { wake.Fire(); });
    const bool woke = wake.WaitFor(testsupport::kWaitBound);
    {
      std::lock_guard l(mu);
      --inFlight;
    }
    changed.notify_all();
    if (!woke) return std::unexpected(base::New("never released"));
    if (ctx.Err()) return std::unexpected(ctx.Err());
    return DownloadFileResult{{}, p.Path, 10};
  }
  bool waitInFlight(int n) {
    std::unique_lock l(mu);
    return changed.wait_for(l, testsupport::kWaitBound, [&] { return inFlight == n; });
  }
};

TEST(PptxTemplate, DownloadsAtMostThreeAtOnceSourceFirst) {
  latencies().Take();
  testing::FakeFS fs;
  concurrencyProbe probe;
  fs.OnDownload = [&](const base::Context& ctx, const DownloadFileParams& p) { return probe.run(ctx, p); };
  fakeAssetsProvider provider;
  auto assets = fiveShots();
  assets.PageTypes = {{"cover", {1}}, {"content", {2, 3, 4}}};
  provider.answer = std::optional<PptxTemplateAssets>(assets);
  base::Error err;
  {
    std::jthread run([&] { err = FetchPptxTemplate(base::Context(), &provider, &fs, nullptr, kTemplate); });
    ASSERT_TRUE(probe.waitInFlight(3));
    probe.release.Fire();
  }
  EXPECT_OK(err);
  EXPECT_EQ(probe.most, 3);
  EXPECT_NE(std::find(probe.firstThree.begin(), probe.firstThree.end(), "pptx_templates/t1/a_b_c.pptx"),
            probe.firstThree.end());
  const auto calls = fs.Calls();
  const std::set<std::string> got(calls.begin(), calls.end());
  const std::set<std::string> want = {
      "download https://cdn.example/t1.pptx -> pptx_templates/t1/a_b_c.pptx",
      "download https://cdn.example/s1.png -> pptx_templates/t1/shots/slide_001.png",
      "download https://cdn.example/s2.png -> pptx_templates/t1/shots/slide_002.png",
      "download https://cdn.example/s3.png -> pptx_templates/t1/shots/slide_003.png",
      "download https://cdn.example/s4.png -> pptx_templates/t1/shots/slide_004.png",
      "download https://cdn.example/s5.png -> pptx_templates/t1/shots/slide_005.png",
      R"(write pptx_templates/t1/page_types.json mode=write [{"type":"cover","pages":[1]},{"type":"content","pages":[2,3,4]}])",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(calls.back(), *want.rbegin()) << "page types are written after the downloads";
  const auto observed = latencies().Take();
  EXPECT_EQ(std::set<std::string>(observed.begin(), observed.end()),
            (std::set<std::string>{"quillo_agents_pptx_template_prepare_duration_seconds assets success",
                                   "quillo_agents_pptx_template_prepare_duration_seconds shots success"}));
}

TEST(PptxTemplate, FailedShotCancelsTheRest) {
  latencies().Take();
  testing::FakePythonFS fs;
  concurrencyProbe probe;
  fs.OnDownload = [&](const base::Context& ctx,
                      const DownloadFileParams& p) -> base::Result<DownloadFileResult> {
    if (p.Path.ends_with("slide_002.png")) {
      // Fail once the other two are running, so that they see the cancellation.
      if (!probe.waitInFlight(2)) return std::unexpected(base::New("stuck"));
      DownloadFileResult r;
      r.Err = "HTTP 404";
      return r;
    }
    return probe.run(ctx, p);
  };
  std::atomic<bool> extractionCanceled{false};
  fs.OnExec = [&](const base::Context& ctx, const std::string&) -> base::Result<JupyterResult> {
    if (!ctx.Done().WaitFor(testsupport::kWaitBound)) return std::unexpected(base::New("never canceled"));
    extractionCanceled = true;
    return std::unexpected(ctx.Err());
  };
  fakeAssetsProvider provider;
  provider.answer = std::optional<PptxTemplateAssets>(fiveShots());
  sentEvents sent;
  const PptxTemplateOptions opts[] = {{.ExtractOriginal = true, .Workspace = "/ws"}};
  PreparePptxTemplate(
      base::Context(), sent.fn(), [] { return std::string("c9"); }, "p", &provider, &fs, &fs, kTemplate,
      opts);
  ASSERT_EQ(sent.events.size(), 2u);
  EXPECT_EQ(sent.payload(1), R"(c_pptx_template c9 p {"err":"pptx template unavailable"})");
  EXPECT_TRUE(extractionCanceled.load());
  int downloads = 0;
  for (const auto& c : fs.Calls()) downloads += c.starts_with("download ");
  EXPECT_EQ(downloads, 3) << "the remaining shots never started";
  const auto observed = latencies().Take();
  EXPECT_EQ(std::set<std::string>(observed.begin(), observed.end()),
            (std::set<std::string>{"quillo_agents_pptx_template_prepare_duration_seconds assets failure",
                                   "quillo_agents_pptx_template_prepare_duration_seconds extract failure",
                                   "quillo_agents_pptx_template_prepare_duration_seconds shots failure",
                                   "quillo_agents_pptx_template_prepare_duration_seconds total failure"}));

  fs.OnDownload = nullptr;
  fs.OnExec = nullptr;
  EXPECT_OK(FetchPptxTemplate(base::Context(), &provider, &fs, &fs, kTemplate, opts)) << "all good now";
}

TEST(PptxTemplate, ErrorsOfTheTasks) {
  fakeAssetsProvider provider;
  provider.answer = std::optional<PptxTemplateAssets>(fiveShots());
  const PptxTemplateOptions opts[] = {{.ExtractOriginal = true, .Workspace = "/ws"}};
  testing::FakePythonFS fs;
  fs.OnExec = [](const base::Context&, const std::string&) {
    JupyterResult r;
    r.Err = "BadZipFile";
    return base::Result<JupyterResult>(r);
  };
  EXPECT_EQ(FetchPptxTemplate(base::Context(), &provider, &fs, &fs, kTemplate, opts).Text(),
            "extract source: BadZipFile");
  fs.OnExec = nullptr;
  fs.OnDownload = [](const base::Context&, const DownloadFileParams& p) -> base::Result<DownloadFileResult> {
    if (p.Path.ends_with("slide_005.png")) return std::unexpected(base::New("operation failed"));
    return DownloadFileResult{{}, p.Path, 1};
  };
  EXPECT_EQ(FetchPptxTemplate(base::Context(), &provider, &fs, &fs, kTemplate, opts).Text(),
            "download https://cdn.example/s5.png: operation failed");
  fs.OnDownload = nullptr;
  auto withTypes = fiveShots();
  withTypes.PageTypes = {{"cover", {1}}};
  provider.answer = std::optional<PptxTemplateAssets>(withTypes);
  fs.OnWrite = [](const base::Context&, const WriteFileParams&) {
    WriteFileResult r;
    r.Err = "disk full";
    return base::Result<WriteFileResult>(r);
  };
  EXPECT_EQ(FetchPptxTemplate(base::Context(), &provider, &fs, &fs, kTemplate).Text(),
            "write page types: disk full");
}

// storedZip is a zip archive holding the files uncompressed.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, central;
  auto u16 = [](std::string& s, uint16_t v) { s += {char(v & 0xFF), char(v >> 8)}; };
  auto u32 = [](std::string& s, uint32_t v) {
    s += {char(v & 0xFF), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  for (const auto& [name, data] : files) {
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    const uint32_t offset = uint32_t(out.size());
    u32(out, 0x04034b50);
    u16(out, 10), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, uint32_t(data.size())), u32(out, uint32_t(data.size()));
    u16(out, uint16_t(name.size())), u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50);
    u16(central, 20), u16(central, 10), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, crc), u32(central, uint32_t(data.size())), u32(central, uint32_t(data.size()));
    u16(central, uint16_t(name.size())), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, 0), u32(central, offset);
    central += name;
  }
  const uint32_t cdOffset = uint32_t(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0), u16(out, 0), u16(out, uint16_t(files.size())), u16(out, uint16_t(files.size()));
  u32(out, uint32_t(central.size())), u32(out, cdOffset), u16(out, 0);
  return out;
}

TEST(PptxTemplate, ExtractionSnippetRunsUnderPython) {
  if (!base::fs::Exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  rer_over::pkg::httpclient::testing::LocalServer srv;
  const std::string zip = storedZip({{"ppt/presentation.xml", "<p/>"}, {"[Content_Types].xml", "<t/>"}});
  srv.srv().Get("/t1.pptx", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/octet-stream");
  });
  srv.Start();
  testsupport::TempDir tmp;
  const std::string workspace = tmp.Join("we\"ird\\ws");
  ASSERT_OK(base::fs::MkdirAll(workspace, 0700));

  testing::FakePythonFS fs;
  int runs = 0;
  std::string ranCode;
  fs.OnExec = [&](const base::Context&, const std::string& code) -> base::Result<JupyterResult> {
    ++runs;
    ranCode = code;
    const std::string script = tmp.Join("snippet.py");
    std::ofstream(script) << code;
    JupyterResult r;
    if (std::system(("/usr/bin/python3 " + script + " 2>" + tmp.Join("stderr.txt")).c_str()) != 0)
      r.Err = "python failed";
    return r;
  };
  fakeAssetsProvider provider;
  auto assets = fiveShots();
  assets.SourceURL = srv.URL("/t1.pptx");
  provider.answer = std::optional<PptxTemplateAssets>(assets);
  const PptxTemplateOptions opts[] = {{.ExtractOriginal = true, .Workspace = workspace}};
  EXPECT_OK(FetchPptxTemplate(base::Context(), &provider, &fs, &fs, kTemplate, opts));
  EXPECT_EQ(runs, 1);
  const std::string raw = workspace + "/pptx_templates/t1/raw";
  EXPECT_EQ(ranCode,
            "import io, urllib.request, zipfile\n"
            "zipfile.ZipFile(io.BytesIO(urllib.request.urlopen(\"" +
                srv.URL("/t1.pptx") + "\", timeout=120).read())).extractall(\"" +
                base::ReplaceAll(base::ReplaceAll(raw, "\\", "\\\\"), "\"", "\\\"") + "\")");
  auto got = base::fs::ReadFile(raw + "/ppt/presentation.xml");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "<p/>");
  for (const auto& c : fs.Calls())
    EXPECT_EQ(c.find("t1.pptx ->"), std::string::npos) << "no source download: " << c;
}

}  // namespace
}  // namespace adk::extagent::common
