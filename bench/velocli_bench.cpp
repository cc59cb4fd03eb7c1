// velocli's script road against the fake office suite: a 32 MiB answer through execute_jsapi (its
// time and the peak heap of velocli's side against the answer's size, which should stay under 3x),
// small scripts run one after another, each in a fresh suite process with its handshake, and, to
// the printed envelope, the doc command's find read answered with 10000 hits and the sheet command's
// used-range read answered with 100,000 cells, and the pdf command's search answered at its hit cap;
// ok_result of a 32 MiB answer (time, peak heap against the answer), and the program's exec to exit
// of `velocli --version` under the caller chain the caller check accepts (beside the chain alone,
// with /bin/true as its program: the difference is velocli's own start and end); and the MCP server
// mode in process: raw tool calls a second on the shared bridge, a 32 MiB answer relayed to its
// answer line, and a 16 MiB argument (from_json of velo_sheet_create, data of velo_doc_fill and of
// velo_doc_create, append of velo_doc_edit, the script of velo_writer and of velo_doc_script) from
// the call to the request (time, peak heap above the idle server against the answer or argument).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "bench/heap_counting.h"
#include "velocli/cli/envelope.h"
#include "velocli/commands/common.h"
#include "velocli/commands/doc.h"
#include "velocli/commands/pdf.h"
#include "velocli/commands/sheet.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/pdf_scripts/pdf_scripts.h"
#include "velocli/server/internal.h"
#include "velocli/server/server.h"
#include "velocli/testing/caller_chain.h"
#include "velocli/testing/fake_suite.h"

extern char** environ;

namespace {

namespace testing = velocli::testing;
namespace commands = velocli::commands;

constexpr int64_t kAnswerBytes = 32 * 1024 * 1024;

// suiteDir is the benchmark's folder with the fake suite and its key, removed when the program
// ends; the environment is set once, before any run starts a thread.
const std::string& suiteDir() {
  struct folder {
    std::string path;
    bool made = false;
    ~folder() {
      if (made) (void)base::fs::RemoveAll(path);  // best effort: a leftover folder harms nothing
    }
  };
  static const folder dir = [] {
    auto d = base::fs::MakeTempDir("velocli-bench-");
    if (!d) return folder{"/nonexistent"};  // the runs then fail with what they cannot find
    const std::string path = *d;
    (void)testing::InstallFakeSuite(path + "/suite/velo-suite");  // a failure shows in the runs
    (void)testing::WriteProofKey(path + "/config", testing::NewProofKey());
    ::setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
    ::setenv("FAKESUITE_SCENARIO", (path + "/scenario.json").c_str(), 1);
    ::setenv("VELOCLI_PATH", (path + "/suite/velo-suite").c_str(), 1);
    return folder{path, true};
  }();
  return dir.path;
}

bool play(benchmark::State& state, testing::Scenario s) {
  const std::string& dir = suiteDir();
  s.log = dir + "/fake.log";
  (void)base::fs::Remove(s.log);  // only the latest runs are of interest
  if (auto err = testing::WriteScenario(dir + "/scenario.json", s)) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  return true;
}

void BM_ExecuteJsapiLargeAnswer(benchmark::State& state) {
  const testing::Step big{.reply = R"({"type":"response.run.done","exit_code":0})", .pad_to = kAnswerBytes};
  if (!play(state, {.starts = {testing::Start{.runs = {{big}}}}})) return;
  const base::Context ctx;
  const std::string script = velocli::jsapi::wrap_doc_headless("big.docx", "return doc.Content.Text;", false);
  int64_t peak = 0;
  for (auto _ : state) {
    auto c = commands::CommandContext::New(false, true);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    benchheap::heapScope heap;
    auto answer =
        commands::execute_jsapi(ctx, *c, velocli::jsapi::RunnerDoc, "big.docx", script, std::nullopt);
    if (!answer || static_cast<int64_t>(answer->size()) < kAnswerBytes - 64) {
      state.SkipWithError(answer ? "short answer" : answer.error().Text().c_str());
      return;
    }
    peak = std::max(peak, heap.Peak());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(state.iterations() * kAnswerBytes);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024 * 1024);
  state.counters["peak_per_answer"] = static_cast<double>(peak) / static_cast<double>(kAnswerBytes);
}
BENCHMARK(BM_ExecuteJsapiLargeAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallScriptRuns(benchmark::State& state) {
  const testing::Step done =
      testing::Reply(R"({"type":"response.run.done","exit_code":0,"stdout":"{\"ok\":true}"})");
  if (!play(state, {.starts = {testing::Start{.runs = {{done}}}}})) return;
  const base::Context ctx;
  const std::string script =
      velocli::jsapi::wrap_doc_headless("a.docx", "return doc.Paragraphs.Count;", false);
  auto c = commands::CommandContext::New(false, true);
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto answer =
        commands::execute_with_retry(ctx, *c, velocli::jsapi::RunnerDoc, "a.docx", script, std::nullopt);
    if (!answer) {
      state.SkipWithError(answer.error().Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallScriptRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// stdoutToNull sends standard output to /dev/null while it lives: the envelopes are printed, not
// shown.
class stdoutToNull {
 public:
  stdoutToNull() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~stdoutToNull() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// findAnswer is what the find read answers for n hits of a one-letter query.
std::string findAnswer(int n) {
  std::string out = R"({"ok":true,"query":"a","count":)" + std::to_string(n) + R"(,"results":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"text":"a","target":{"range":[)" + std::to_string(i) + "," + std::to_string(i + 1) + "]}}";
  }
  return out + "]}";
}

// runToEnvelope has the fake answer every run with answer and measures run (a handler that prints
// the envelope) per iteration: time, the peak heap of velocli's side, and that against the answer.
template <class F>
void runToEnvelope(benchmark::State& state, const std::string& answer, int64_t items, F run) {
  const testing::Step done{.reply = R"({"type":"response.run.done","exit_code":0,"stdout":)" +
                                    base::json::Quote(answer) + "}"};
  if (!play(state, {.starts = {testing::Start{.runs = {{done}}}}})) return;
  int64_t peak = 0;
  {
    stdoutToNull quietOut;
    for (auto _ : state) {
      benchheap::heapScope heap;
      auto ran = run();
      if (!ran) {
        state.SkipWithError(ran.error().Text().c_str());
        return;
      }
      peak = std::max(peak, heap.Peak());
    }
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["answer_KiB"] = static_cast<double>(answer.size()) / 1024;
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
  state.counters["peak_per_answer"] = static_cast<double>(peak) / static_cast<double>(answer.size());
}

void BM_RunDocFindTenThousandHits(benchmark::State& state) {
  const base::Context ctx;
  runToEnvelope(state, findAnswer(10000), 10000, [&] {
    return commands::run_doc(ctx, {velocli::cli::DocAction::Read{.file = "r.docx", .find = "a"}}, false,
                             false);
  });
}
BENCHMARK(BM_RunDocFindTenThousandHits)->Unit(benchmark::kMillisecond)->UseRealTime();

// usedRangeAnswer is what the used-range read answers for rows x 10 cells: numbers and texts.
std::string usedRangeAnswer(int rows) {
  std::string out = R"({"ok":true,"data":[)";
  for (int r = 0; r < rows; ++r) {
    if (r > 0) out += ",";
    out += "[";
    for (int c = 0; c < 10; ++c) {
      if (c > 0) out += ",";
      out += c % 2 == 0 ? std::to_string(r * 10 + c) + ".5" : "\"cell " + std::to_string(r) + "\"";
    }
    out += "]";
  }
  return out + R"(],"address":"$A$1:$J$)" + std::to_string(rows) + R"(","rows":)" + std::to_string(rows) +
         R"(,"cols":10})";
}

void BM_RunSheetUsedRangeHundredThousandCells(benchmark::State& state) {
  const base::Context ctx;
  runToEnvelope(state, usedRangeAnswer(10000), 100000, [&] {
    return commands::run_sheet(ctx, {velocli::cli::SheetAction::Read{.file = "b.xlsx"}}, false, false);
  });
}
BENCHMARK(BM_RunSheetUsedRangeHundredThousandCells)->Unit(benchmark::kMillisecond)->UseRealTime();

// pdfSearchAnswer is what the PDF search answers at its cap: 100000 hits of a one-letter query, a
// thousand a page.
std::string pdfSearchAnswer() {
  constexpr int kHits = velocli::jsapi::pdf_scripts::SearchHitLimit;
  std::string out =
      R"({"ok":true,"query":"a","count":)" + std::to_string(kHits) + R"(,"truncated":true,"results":[)";
  for (int i = 0; i < kHits; ++i) {
    if (i > 0) out += ",";
    const int at = (i % 1000) * 2;
    out += R"({"page":)" + std::to_string(i / 1000 + 1) + R"(,"start":)" + std::to_string(at) + R"(,"end":)" +
           std::to_string(at + 1) + R"(,"text":"a"})";
  }
  return out + "]}";
}

void BM_RunPdfSearchHitCap(benchmark::State& state) {
  const base::Context ctx;
  runToEnvelope(state, pdfSearchAnswer(), velocli::jsapi::pdf_scripts::SearchHitLimit, [&] {
    return commands::run_pdf(ctx, {velocli::cli::PdfAction::Search{.file = "r.pdf", .query = "a"}}, false,
                             false);
  });
}
BENCHMARK(BM_RunPdfSearchHitCap)->Unit(benchmark::kMillisecond)->UseRealTime();

// bigAnswer is a script's answer of about bytes: an object of text rows, keys out of order.
std::string bigAnswer(int64_t bytes) {
  std::string out = R"({"rows":[)";
  for (int i = 0; static_cast<int64_t>(out.size()) < bytes - 64; ++i) {
    if (i > 0) out += ",";
    out += R"({"text":"row )" + std::to_string(i) + R"( é<&","n":)" + std::to_string(i) + R"(,"at":1.50})";
  }
  return out + R"(],"count":1})";
}

void BM_OkResultLargeAnswer(benchmark::State& state) {
  const std::string answer = bigAnswer(kAnswerBytes);
  int64_t peak = 0;
  {
    stdoutToNull quietOut;
    for (auto _ : state) {
      benchheap::heapScope heap;
      velocli::cli::ok_result(answer);
      peak = std::max(peak, heap.Peak());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024 * 1024);
  state.counters["peak_per_answer"] = static_cast<double>(peak) / static_cast<double>(answer.size());
}
BENCHMARK(BM_OkResultLargeAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// spawnToExit starts the program with args, its output to /dev/null, and waits for its end; false
// when it could not start or did not end with status 0.
bool spawnToExit(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void execToExit(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  auto chain = testing::CallerChain::Make();
  if (!chain) {
    state.SkipWithError(chain.error().Text().c_str());
    return;
  }
  const std::vector<std::string> chainArgs = chain->Args(program, args);
  for (auto _ : state) {
    if (!spawnToExit(chain->Program(), chainArgs)) {
      state.SkipWithError("the program did not end with status 0");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VersionExecToExit(benchmark::State& state) { execToExit(state, VELOCLI_PROGRAM, {"--version"}); }
BENCHMARK(BM_VersionExecToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallerChainAloneExecToExit(benchmark::State& state) { execToExit(state, "/bin/true", {}); }
BENCHMARK(BM_CallerChainAloneExecToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

// mcpSession is the MCP server mode in this process, served over two pipes by a thread of its own:
// Call writes one line and reads the answer line (its bytes counted, not kept).
class mcpSession {
 public:
  explicit mcpSession(const velocli::server::VeloCliServer& server) {
    int in[2], out[2];
    ok_ = ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0;
    if (!ok_) return;
    toServer_ = in[1];
    fromServer_ = out[0];
    serving_ = std::jthread([&server, rd = in[0], wr = out[1]] {
      velocli::server::internal::Serve(ctx_, server, rd, wr);
      ::close(rd);
      ::close(wr);
    });
  }
  ~mcpSession() {
    if (!ok_) return;
    ::close(toServer_);
    char sink[65536];
    while (::read(fromServer_, sink, sizeof sink) > 0) {
    }
    serving_.join();
    ::close(fromServer_);
  }
  bool ok() const { return ok_; }
  // Call is the size of the answer line, -1 when the server ended.
  int64_t Call(const std::string& line) {
    // The line and its line feed go out as they are: the client's side makes no copy of the line.
    if (!writeAll(line) || !writeAll("\n")) return -1;
    int64_t n = 0;
    char buf[65536];
    for (;;) {
      const ssize_t got = ::read(fromServer_, buf, sizeof buf);
      if (got <= 0) return -1;
      n += got;
      if (buf[got - 1] == '\n') return n;
    }
  }

 private:
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(toServer_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static inline const base::Context ctx_;
  bool ok_ = false;
  int toServer_ = -1, fromServer_ = -1;
  std::jthread serving_;
};

const std::string searchCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"velo_search","arguments":{"query":"q"}}})";

// Raw tool calls on the shared bridge, one after another: the suite child stays between calls.
void BM_McpRawToolCalls(benchmark::State& state) {
  const testing::Step done =
      testing::Reply(R"({"type":"response.run.done","exit_code":0,"stdout":"a.docx"})");
  if (!play(state, {.starts = {testing::Start{.runs = {{done}}}}})) return;
  auto server = velocli::server::VeloCliServer::New();
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  mcpSession session(*server);
  if (!session.ok()) return state.SkipWithError("pipes");
  for (auto _ : state) {
    if (session.Call(searchCall) <= 0) return state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpRawToolCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 32 MiB answer relayed from the suite to the call's answer line: time, and the peak heap of the
// whole process (server and bridge; the reading side keeps nothing) against the answer's size.
void BM_McpLargeAnswerRelayed(benchmark::State& state) {
  const testing::Step big{.reply = R"({"type":"response.run.done","exit_code":0})", .pad_to = kAnswerBytes};
  if (!play(state, {.starts = {testing::Start{.runs = {{big}}}}})) return;
  auto server = velocli::server::VeloCliServer::New();
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  mcpSession session(*server);
  if (!session.ok()) return state.SkipWithError("pipes");
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    if (session.Call(searchCall) < kAnswerBytes) return state.SkipWithError("short answer");
    peak = std::max(peak, heap.Peak());
  }
  state.SetBytesProcessed(state.iterations() * kAnswerBytes);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024 * 1024);
  state.counters["peak_per_answer"] = static_cast<double>(peak) / static_cast<double>(kAnswerBytes);
}
BENCHMARK(BM_McpLargeAnswerRelayed)->Unit(benchmark::kMillisecond)->UseRealTime();

// 16 MiB of a text argument (the rows of velo_sheet_create, the data of velo_doc_fill and of
// velo_doc_create, the text velo_doc_edit appends, the script of velo_writer and of velo_doc_script)
// from the call line to the run request the suite gets and its answer: time, and the peak heap
// above the idle server against the argument.
void BM_McpLargeArgumentToRequest(benchmark::State& state) {
  constexpr int64_t kArgBytes = 16 * 1024 * 1024;
  const testing::Step done =
      testing::Reply(R"({"type":"response.run.done","exit_code":0,"stdout":"{\"ok\":true}"})");
  if (!play(state, {.starts = {testing::Start{.runs = {{done}}}}})) return;
  auto server = velocli::server::VeloCliServer::New();
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  struct tool {
    const char* label;
    std::string prefix;
    bool script;  // the argument is a script; else rows of JSON data
  };
  const tool tools[] = {
      {"velo_sheet_create from_json", R"("velo_sheet_create","arguments":{"output":"o.xlsx","from_json":)",
       false},
      {"velo_doc_fill data", R"("velo_doc_fill","arguments":{"input":"t.docx","output":"o.docx","data":)",
       false},
      {"velo_writer script", R"("velo_writer","arguments":{"input":"t.docx","script":)", true},
      {"velo_doc_script script", R"("velo_doc_script","arguments":{"input":"t.docx","script":)", true},
      {"velo_doc_create data", R"("velo_doc_create","arguments":{"output":"o.docx","data":)", false},
      {"velo_doc_edit append", R"("velo_doc_edit","arguments":{"input":"t.docx","append":)", false},
  };
  const tool& t = tools[state.range(0)];
  // Rows of JSON data (a quotation mark in every fifth byte, escaped in each form the argument
  // takes), or a script of plain statements.
  std::string arg = t.script ? "" : "[";
  while (static_cast<int64_t>(arg.size()) < kArgBytes)
    arg += t.script ? "n = n + 1;\n" : "[\"cell\",1234567,\"x\"],";
  if (!t.script) arg.back() = ']';
  const std::string quoted = base::json::Quote(arg);
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":)" + t.prefix + quoted + "}}}";
  state.SetLabel(t.label);
  mcpSession session(*server);
  if (!session.ok()) return state.SkipWithError("pipes");
  int64_t peak = 0;
  for (auto _ : state) {
    benchheap::heapScope heap;
    if (session.Call(call) <= 0) return state.SkipWithError("no answer");
    peak = std::max(peak, heap.Peak());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(arg.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024 * 1024);
  state.counters["peak_per_argument"] = static_cast<double>(peak) / static_cast<double>(arg.size());
}
BENCHMARK(BM_McpLargeArgumentToRequest)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
