// Host operations per second, ended directly on the local operator and through the
// execution-context adapter (a file status, whose backend is a fake, so the figure is the cost of
// the operation protocol, its task, the log line and the metrics), and the time and peak heap of
// one 10 MiB fs_read_file answer through the adapter ("peak_x": peak heap over the file's size):
// typed (the operator runs the files family for the adapter, no JSON on the way) and through a
// generic operation (its answer a JSON document read back into the record).
//
// A program of its own: it counts every heap allocation (bench/heap_counting.h).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/host_operations.h"
#include "bench/heap_counting.h"
#include "quillo/core/agent/local_operator.h"
#include "quillo/core/applog/plain_logger.h"
#include "rer-over/pkg/logs/logs.h"

namespace {

namespace agent = quillo::core::agent;
namespace common = adk::extagent::common;
using json = nlohmann::json;

constexpr size_t bigFile = 10 << 20;

class discard : public rer_over::pkg::logs::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// memoryFiles serves one file of the given size and the status of any path.
class memoryFiles : public agent::FileOps {
 public:
  explicit memoryFiles(size_t size) : content_(size, 'x') {}
  agent::FileReadResult ReadFileDetailed(const base::Context&, const std::string& path, std::optional<int64_t>,
                                         std::optional<int64_t>, bool raw) override {
    return {.Path = path, .Content = content_, .TotalChars = int64_t(content_.size()), .TotalLines = 1, .Raw = raw};
  }
  agent::FileWriteResult WriteFileDetailed(const base::Context&, const std::string& path, const std::string&, const std::string&) override {
    return {.Path = path};
  }
  agent::FileEditResult EditFileDetailed(const base::Context&, const std::string& path, const std::vector<agent::FileEdit>&) override {
    return {.Path = path};
  }
  base::Result<std::vector<agent::DirEntry>> ListDirDetailed(const base::Context&, const std::string&, const agent::ListDirOptions&) override {
    return std::vector<agent::DirEntry>{};
  }
  agent::FileDownloadResult DownloadFileDetailedContext(const base::Context&, const std::string&,
                                                        const std::string& dest) override {
    return {.Path = dest};
  }
  agent::StatResult StatDetailed(const base::Context&, const std::string& path) override {
    return {.Exists = true, .Path = path, .Size = 1, .ModTime = "2025-03-01T08:09:10Z"};
  }

 private:
  std::string content_;
};

class operatorHost : public common::LocalExecutionContextManager,
                     public common::ContextManager,
                     public common::WikiPageStore,
                     public common::ParentIDProvider {
 public:
  common::ContextManager* ContextManagerOf() override { return this; }
  common::WikiPageStore& Wiki() override { return *this; }
  common::ParentIDProvider& Parent() override { return *this; }
  operatorHost(agent::LocalOperator* op, bool typed) : op_(op), typed_(typed) {}
  common::FileExecutor* Files() override { return typed_ ? &op_->Files() : nullptr; }
  base::Result<std::unique_ptr<common::Operation>> NewOperation(const base::Context& ctx,
                                                                const common::OperationType& kind) override {
    return op_->NewOperation(ctx, kind);
  }
  base::Error AddPage(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<common::PageListing> ListPages(const base::Context&) override { return common::PageListing{}; }
  base::Error PatchPage(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::vector<bool>&) override {
    return {};
  }
  base::Result<common::PageContent> ReadPage(const base::Context&, const std::string&,
                                             const std::vector<bool>&) override {
    return common::PageContent{};
  }
  base::Result<common::PageContent> RemovePage(const base::Context&, const std::string&) override {
    return common::PageContent{};
  }
  base::Result<std::vector<common::PageMeta>> SearchPages(const base::Context&, const std::string&, int64_t) override {
    return std::vector<common::PageMeta>{};
  }
  std::string GetParentID() override { return ""; }
  std::string ClientType() override { return ""; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return n; }
  std::string ID() override { return ""; }
  std::string Language() override { return ""; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return "S"; }
  std::string SourceType() override { return ""; }
  common::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }

 private:
  agent::LocalOperator* op_;
  bool typed_;
};

struct rig {
  explicit rig(size_t fileSize, bool typed = true) {
    static const bool logsSetUp = [] {  // as the server runs: info level
      rer_over::pkg::logs::Config cfg;
      cfg.Level = "INFO";
      return !rer_over::pkg::logs::Setup(&cfg);
    }();
    (void)logsSetUp;
    log.SetOutput(std::make_shared<discard>());
    op = std::make_unique<agent::LocalOperator>(agent::LocalOperatorOptions{
        .Files = std::make_shared<memoryFiles>(fileSize), .SessionID = "S", .Log = &log});
    host = std::make_shared<operatorHost>(op.get(), typed);
    adapter = *common::ExecutionContextManagerWrapper(base::Context::Background(), host);
  }
  quillo::core::applog::PlainLogger log;
  std::unique_ptr<agent::LocalOperator> op;
  std::shared_ptr<operatorHost> host;
  std::shared_ptr<common::ExecutionContextManager> adapter;
};

void BM_OperatorStat(benchmark::State& state) {
  rig r(1);
  const common::OpValue payload(json("/w/a.txt"));
  for (auto _ : state) {
    auto o = r.op->NewOperation(base::Context::Background(), "fs_stat");
    (void)(*o)->Start(payload);
    auto f = (*o)->End(common::OpValue());
    benchmark::DoNotOptimize((*f)->Result());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorStat)->UseRealTime();

void BM_AdapterReadFile(benchmark::State& state) {
  rig r(64, state.range(0) != 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        common::Run<common::ReadFileOp>(*r.adapter, base::Context::Background(), {.Path = "/w/a.txt"}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterReadFile)->Arg(1)->Arg(0)->ArgName("typed")->UseRealTime();

void BM_AdapterReadFile10MiB(benchmark::State& state) {
  rig r(bigFile, state.range(0) != 0);
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    auto got =
        common::Run<common::ReadFileOp>(*r.adapter, base::Context::Background(), {.Path = "/w/big.txt"});
    peak = std::max(peak, heap.Peak());
    if (!got || got->Content.size() != bigFile) state.SkipWithError("short read");
  }
  state.counters["peak_heap"] =
      benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["peak_x"] = static_cast<double>(peak) / bigFile;
  state.SetBytesProcessed(state.iterations() * int64_t(bigFile));
}
BENCHMARK(BM_AdapterReadFile10MiB)->Arg(1)->Arg(0)->ArgName("typed")->UseRealTime()->Unit(benchmark::kMillisecond);

// One operation through the JSON road, by kind: the host's refusal answers at once (no client, no
// connector, no skill manager), so the figure is the cost of finding the operation of a kind and
// running it on its task, with its log line and metrics.
void BM_OperatorKind(benchmark::State& state) {
  static const char* const kinds[] = {"fs_stat", "timer_task", "connector_manage", "connector_exec",
                                      "manage_skills", "skill"};
  const std::string kind = kinds[state.range(0)];
  state.SetLabel(kind);
  rig r(1);
  const common::OpValue payload(json{{"action", "list"}, {"id", "c1"}, {"path", "/w/a.txt"}});
  for (auto _ : state) {
    auto o = r.op->NewOperation(base::Context::Background(), kind);
    (void)(*o)->Start(payload);
    auto f = (*o)->End(common::OpValue());
    benchmark::DoNotOptimize((*f)->Result());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorKind)->DenseRange(0, 5)->UseRealTime();

// The same operations typed, on the operator's executor of their family.
void BM_OperatorTyped(benchmark::State& state) {
  static const char* const kinds[] = {"fs_stat", "timer_task", "connector_manage", "connector_exec",
                                      "manage_skills"};
  state.SetLabel(kinds[state.range(0)]);
  rig r(1);
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(common::Run<common::StatOp>(r.op->Files(), ctx, {.Path = "/w/a.txt"}));
        break;
      case 1:
        benchmark::DoNotOptimize(common::Run<common::TimerTaskOp>(r.op->ClientRequests(), ctx, {.Action = "list"}));
        break;
      case 2:
        benchmark::DoNotOptimize(
            common::Run<common::ConnectorManageOp>(r.op->ClientRequests(), ctx, {.Action = "list"}));
        break;
      case 3:
        benchmark::DoNotOptimize(
            common::Run<common::ConnectorExecOp>(r.op->Connectors(), ctx, {.Action = "list", .ID = "c1"}));
        break;
      default:
        benchmark::DoNotOptimize(common::Run<common::ManageSkillsOp>(r.op->Skills(), ctx, {.Action = "list"}));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorTyped)->DenseRange(0, 4)->UseRealTime();

}  // namespace
