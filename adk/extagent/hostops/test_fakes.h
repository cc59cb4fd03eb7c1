// Fakes of the host's executors, file, Python and wiki page operations for tests. Test code only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/host_operations.h"
#include "base/fmt.h"
#include "rer-over/pkg/imageutil/codec.h"

namespace adk::extagent::common::testing {

// FakeFamily is an executor of Family for tests: an operation answers through the handler the test
// set for it (On<Op>), else fails with "<kind> not faked"; every call's kind is recorded.
//
//   FakeFiles files;
//   files.On<ReadFileOp>([](const base::Context&, const ReadFileParams& p) { ... });
template <class Family>
class FakeFamily final : public Implements<FakeFamily<Family>, Family> {
 public:
  template <class Op>
  using Handler =
      std::function<base::Result<typename Op::Result>(const base::Context&, const typename Op::Request&)>;

  template <class Op>
  void On(Handler<Op> h) {
    std::lock_guard l(mu_);
    std::get<slot<Op>>(handlers_).h = std::move(h);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& req) {
    Handler<Op> h;
    {
      std::lock_guard l(mu_);
      calls_.emplace_back(Op::Kind);
      h = std::get<slot<Op>>(handlers_).h;
    }
    if (!h) return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    return h(ctx, req);
  }

 private:
  template <class Op>
  struct slot {
    Handler<Op> h;
  };
  template <class List>
  struct slotsOf;
  template <class... Ops>
  struct slotsOf<OperationList<Ops...>> {
    using type = std::tuple<slot<Ops>...>;
  };

  mutable std::mutex mu_;
  typename slotsOf<typename Family::Operations>::type handlers_;
  std::vector<std::string> calls_;
};

using FakeFiles = FakeFamily<FileExecutor>;
using FakeShell = FakeFamily<ShellExecutor>;
using FakePython = FakeFamily<PythonCodeExecutor>;
using FakePreviews = FakeFamily<PreviewExecutor>;
using FakeClientRequests = FakeFamily<ClientRequestExecutor>;
using FakeConnectors = FakeFamily<ConnectorExecutor>;
using FakeSkills = FakeFamily<SkillsExecutor>;

// FakeFS is an executor of the files family that serves reads from a map of files, records every
// call, and lets a test script downloads and writes.
class FakeFS : public Implements<FakeFS, FileExecutor> {
 public:
  std::map<std::string, std::string> Files;
  // ReadErr fails every read with a protocol error; ReadErrText answers with an error in the record.
  base::Error ReadErr;
  std::string ReadErrText;
  std::function<base::Result<DownloadFileResult>(const base::Context&, const DownloadFileParams&)> OnDownload;
  std::function<base::Result<WriteFileResult>(const base::Context&, const WriteFileParams&)> OnWrite;

  std::vector<std::string> Calls() const {
    std::lock_guard l(mu);
    return calls;
  }

  // Do runs one operation of the files family.
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, DownloadFileOp>) {
      record("download " + p.URL + " -> " + p.Path);
      if (OnDownload) return OnDownload(ctx, p);
      return DownloadFileResult{{}, p.Path, 1};
    } else if constexpr (std::is_same_v<Op, EditFileOp>) {
      record("edit " + p.Path);
      return EditFileResult{};
    } else if constexpr (std::is_same_v<Op, ListDirOp>) {
      record("list " + p.Path);
      return ListDirResult{};
    } else if constexpr (std::is_same_v<Op, ReadFileOp>) {
      record("read " + p.Path + (p.StartLine || p.LineLimit || p.Raw ? " with options" : ""));
      if (ReadErr) return std::unexpected(ReadErr);
      ReadFileResult r;
      r.Path = p.Path;
      if (!ReadErrText.empty()) {
        r.Err = ReadErrText;
        return r;
      }
      std::lock_guard l(mu);
      auto it = Files.find(p.Path);
      if (it == Files.end()) {
        r.Err = "file not found";
        return r;
      }
      r.Content = it->second;
      return r;
    } else if constexpr (std::is_same_v<Op, WriteFileOp>) {
      record("write " + p.Path + " mode=" + p.Mode + " " + p.Content);
      if (OnWrite) return OnWrite(ctx, p);
      return WriteFileResult{{}, p.Path, int64_t(p.Content.size()), 1};
    } else {
      static_assert(std::is_same_v<Op, StatOp>);
      record("stat " + p.Path);
      std::lock_guard l(mu);
      return StatResult{{}, p.Path, Files.contains(p.Path)};
    }
  }

 protected:
  void record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  mutable std::mutex mu;
  std::vector<std::string> calls;
};

// FakePythonFS is a FakeFS that also runs Python with full access (through OnExec); a run in the
// managed runtime fails with "python_exec_sandbox not faked".
class FakePythonFS : public FakeFS, public Implements<FakePythonFS, PythonCodeExecutor> {
 public:
  std::function<base::Result<JupyterResult>(const base::Context&, const std::string& code)> OnExec;

  // Do runs one operation of the Python family.
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, JupyterExecOp>) {
      record("python brief=" + p.Brief);
      if (OnExec) return OnExec(ctx, p.Code);
      return JupyterResult{};
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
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
