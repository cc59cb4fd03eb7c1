// Fakes of the host's executors, file, Python and wiki page operations for tests. Test code only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/host_operations.h"
#include "base/fmt.h"
#include "rer-over/pkg/imageutil/codec.h"

namespace adk::extagent::common::testing {

// FakeOperations is an executor of each of Families for tests that answers from a table with an
// entry for every operation of the families, made from their lists (so a new operation is in it
// with nothing written here). An operation runs the answer the test set for it (On<Op>); one with
// none fails with "<kind> not faked", or answers its empty result once AnswerEmpty() was called.
// Every call is recorded, one line each: what the entry's line says of the request, else the kind.
//
//   FakeFiles files;
//   files.On<ReadFileOp>([](const base::Context&, const ReadFileParams& p) { ... });
//   files.On<StatOp>(answer, [](const StatParams& p) { return "stat " + p.Path; });
template <class... Families>
class FakeOperations : public ImplementsAll<FakeOperations<Families...>, Families...> {
 public:
  template <class Op>
  using Answer =
      std::function<base::Result<typename Op::Result>(const base::Context&, const typename Op::Request&)>;
  template <class Op>
  using Line = std::function<std::string(const typename Op::Request&)>;

  FakeOperations() = default;
  FakeOperations(const FakeOperations&) = delete;
  FakeOperations& operator=(const FakeOperations&) = delete;

  // On sets Op's answer, and the line its call records (none: the kind).
  template <class Op>
  void On(Answer<Op> answer, Line<Op> line = nullptr) {
    std::lock_guard l(mu_);
    auto& e = std::get<entry<Op>>(table_);
    e.answer = std::move(answer);
    e.line = std::move(line);
  }
  // AnswerEmpty makes an operation without an answer answer its empty result instead of failing.
  void AnswerEmpty() {
    std::lock_guard l(mu_);
    answerEmpty_ = true;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Record adds a line of the test's own to the calls: what its host did beside the operations.
  void Record(std::string line) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(line));
  }

  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& req) {
    Answer<Op> answer;
    bool empty = false;
    {
      std::lock_guard l(mu_);
      const auto& e = std::get<entry<Op>>(table_);
      calls_.push_back(e.line ? e.line(req) : std::string(Op::Kind));
      answer = e.answer;
      empty = answerEmpty_;
    }
    if (answer) return answer(ctx, req);
    if (empty) return typename Op::Result{};
    return std::unexpected(base::Errorf("%s not faked", Op::Kind));
  }

 private:
  template <class Op>
  struct entry {
    Answer<Op> answer;
    Line<Op> line;
  };
  template <class List>
  struct entriesOf;
  template <class... Ops>
  struct entriesOf<OperationList<Ops...>> {
    using type = std::tuple<entry<Ops>...>;
  };
  using table = decltype(std::tuple_cat(std::declval<typename entriesOf<typename Families::Operations>::type>()...));

  mutable std::mutex mu_;
  table table_;
  bool answerEmpty_ = false;
  std::vector<std::string> calls_;
};

// FakeFamily is the fake of one family.
template <class Family>
using FakeFamily = FakeOperations<Family>;
using FakeFiles = FakeFamily<FileExecutor>;
using FakeShell = FakeFamily<ShellExecutor>;
using FakePython = FakeFamily<PythonCodeExecutor>;
using FakePreviews = FakeFamily<PreviewExecutor>;
using FakeClientRequests = FakeFamily<ClientRequestExecutor>;
using FakeConnectors = FakeFamily<ConnectorExecutor>;
using FakeSkills = FakeFamily<SkillsExecutor>;

namespace internal {
// filesOverMap is a fake of the files family (and of More) whose table serves reads and stats from
// a map of files and lets a test script downloads and writes; each call records a line of what was
// asked ("read <path>", "write <path> mode=<mode> <content>", "download <url> -> <path>", ...).
template <class... More>
class filesOverMap : public FakeOperations<FileExecutor, More...> {
 public:
  std::map<std::string, std::string> Files;
  // ReadErr fails every read with a protocol error; ReadErrText answers with an error in the record.
  base::Error ReadErr;
  std::string ReadErrText;
  std::function<base::Result<DownloadFileResult>(const base::Context&, const DownloadFileParams&)> OnDownload;
  std::function<base::Result<WriteFileResult>(const base::Context&, const WriteFileParams&)> OnWrite;

  filesOverMap() {
    this->template On<DownloadFileOp>(
        [this](const base::Context& ctx, const DownloadFileParams& p) -> base::Result<DownloadFileResult> {
          if (OnDownload) return OnDownload(ctx, p);
          return DownloadFileResult{{}, p.Path, 1};
        },
        [](const DownloadFileParams& p) { return "download " + p.URL + " -> " + p.Path; });
    this->template On<EditFileOp>([](const base::Context&, const EditFileParams&) { return EditFileResult{}; },
                                  [](const EditFileParams& p) { return "edit " + p.Path; });
    this->template On<ListDirOp>([](const base::Context&, const ListDirParams&) { return ListDirResult{}; },
                                 [](const ListDirParams& p) { return "list " + p.Path; });
    this->template On<ReadFileOp>(
        [this](const base::Context&, const ReadFileParams& p) -> base::Result<ReadFileResult> {
          if (ReadErr) return std::unexpected(ReadErr);
          ReadFileResult r;
          r.Path = p.Path;
          if (!ReadErrText.empty()) {
            r.Err = ReadErrText;
            return r;
          }
          std::lock_guard l(mu_);
          auto it = Files.find(p.Path);
          if (it == Files.end()) {
            r.Err = "file not found";
            return r;
          }
          r.Content = it->second;
          return r;
        },
        [](const ReadFileParams& p) {
          return "read " + p.Path + (p.StartLine || p.LineLimit || p.Raw ? " with options" : "");
        });
    this->template On<WriteFileOp>(
        [this](const base::Context& ctx, const WriteFileParams& p) -> base::Result<WriteFileResult> {
          if (OnWrite) return OnWrite(ctx, p);
          return WriteFileResult{{}, p.Path, int64_t(p.Content.size()), 1};
        },
        [](const WriteFileParams& p) { return "write " + p.Path + " mode=" + p.Mode + " " + p.Content; });
    this->template On<StatOp>(
        [this](const base::Context&, const StatParams& p) {
          std::lock_guard l(mu_);
          return StatResult{{}, p.Path, Files.contains(p.Path)};
        },
        [](const StatParams& p) { return "stat " + p.Path; });
  }

 private:
  std::mutex mu_;  // guards Files against the reads of concurrent calls
};
}  // namespace internal

// FakeFS is a fake of the files family over a map of files (internal::filesOverMap).
using FakeFS = internal::filesOverMap<>;

// FakePythonFS is a FakeFS that also runs Python with full access (through OnExec, recorded as
// "python brief=<brief>"); a run in the managed runtime fails with "python_exec_sandbox not faked".
class FakePythonFS : public internal::filesOverMap<PythonCodeExecutor> {
 public:
  std::function<base::Result<JupyterResult>(const base::Context&, const std::string& code)> OnExec;

  FakePythonFS() {
    On<JupyterExecOp>(
        [this](const base::Context& ctx, const PythonExecParams& p) -> base::Result<JupyterResult> {
          if (OnExec) return OnExec(ctx, p.Code);
          return JupyterResult{};
        },
        [](const PythonExecParams& p) { return "python brief=" + p.Brief; });
  }
};

// OwnPagesHost is a host that is its own wiki page store and source of parent ids.
class OwnPagesHost : public LocalExecutionContextManager, public WikiPageStore, public ParentIDProvider {
 public:
  WikiPageStore& Wiki() override { return *this; }
  ParentIDProvider& Parent() override { return *this; }
};

// WithoutPages is a host (any class with the wiki page store's operations) that keeps no wiki
// pages: a read finds none, a write changes nothing.
template <class Host>
class WithoutPages : public Host {
 public:
  base::Error AddPage(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<PageListing> ListPages(const base::Context&) override { return PageListing{}; }
  base::Error PatchPage(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::vector<bool>&) override {
    return {};
  }
  base::Result<PageContent> ReadPage(const base::Context&, const std::string&, const std::vector<bool>&) override {
    return std::unexpected(ErrWikiPageNotFound);
  }
  base::Result<PageContent> RemovePage(const base::Context&, const std::string&) override {
    return std::unexpected(ErrWikiPageNotFound);
  }
  base::Result<std::vector<PageMeta>> SearchPages(const base::Context&, const std::string&, int64_t) override {
    return std::vector<PageMeta>{};
  }
};

// SolidImage encodes a w×h image of one colour as "png" or "jpeg" (quality 90).
inline std::string SolidImage(int w, int h, std::string_view format, uint8_t r, uint8_t g, uint8_t b,
                              uint8_t a = 255) {
  namespace iu = rer_over::pkg::imageutil;
  iu::RGBA8 px{w, h, {}};
  px.Pix.reserve(size_t(w) * h * 4);
  for (int i = 0; i < w * h; ++i) px.Pix.insert(px.Pix.end(), {r, g, b, a});
  auto img = iu::fromRGBA8(px);
  if (!img) return {};
  auto enc = format == "png" ? iu::encodePNG(*img) : iu::encodeJPEG(*img, 90);
  if (!enc) return {};
  return std::string(enc->View());
}

}  // namespace adk::extagent::common::testing
