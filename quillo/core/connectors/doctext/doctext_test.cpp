#include "quillo/core/connectors/doctext/doctext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/connectors/doctext/confine.h"
#include "quillo/core/connectors/doctext/document_fixtures_testing.h"
#include "quillo/core/connectors/doctext/reader_testing.h"
#include "testsupport/ok.h"
#include "testsupport/poll.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::doctext {
namespace {

using testing::BusyContent;
using testing::BusyPDF;
using testing::OnePagePDF;
using testing::ReadyThenBusyPDF;
using testing::TextBombPDF;
using testing::Word97;
using testing::WordXML;

base::Result<std::string> extract(Kind kind, std::string_view doc, const Options& opts = {}) {
  return Extract(base::Context::Background(), kind, doc, opts);
}

TEST(DocumentReader, EachKindIsReadInTheReaderChild) {
  const struct {
    Kind kind;
    std::string bytes, want;
  } cases[] = {
      {Kind::PDF, OnePagePDF("Quarterly revenue"), "Quarterly revenue"},
      {Kind::WordXML,
       WordXML(
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
           R"(<w:p><w:r><w:t>第一段</w:t></w:r></w:p></w:body></w:document>)"),
       "第一段"},
      {Kind::RTF, R"({\rtf1\ansi\uc1\u20013?\u25991? notes\par})", "中文 notes\n"},
      {Kind::Word97, Word97("Budget of 1997\r"), "Budget of 1997\n"},
  };
  for (const auto& c : cases) {
    auto got = extract(c.kind, c.bytes);
    ASSERT_OK(got) << c.want;
    std::string text(base::TrimRight(*got, " \n\f"));
    EXPECT_EQ(text, std::string(base::TrimRight(c.want, " \n\f")));
  }
}

// What is not a document of its kind, truncated or hostile, ends with an error, never a crash of
// this process; the error says which end it was.
TEST(DocumentReader, ABadDocumentEndsItsReaderWithAnError) {
  const std::string pdf = OnePagePDF("Quarterly revenue");
  const struct {
    std::string name;
    Kind kind;
    std::string bytes;
    Options opts;
    base::Error want;
  } cases[] = {
      {"not a PDF", Kind::PDF, "plain words", {}, ErrRefused},
      {"a PDF cut before its page", Kind::PDF, pdf.substr(0, pdf.find("3 0 obj")), {}, ErrRefused},
      {"a zip that is no Word document", Kind::WordXML, "PK\x03\x04 but cut", {}, ErrRefused},
      {"words that are no RTF", Kind::RTF, "plain words", {}, ErrRefused},
      {"a PDF of more text than the limit",
       Kind::PDF,
       TextBombPDF(4 << 20),
       {.Limits = {.OutputBytes = 1 << 20}},
       ErrTooLarge},
  };
  for (const auto& c : cases) {
    auto got = extract(c.kind, c.bytes, c.opts);
    if (got) {
      ADD_FAILURE() << c.name << ": " << got->size() << " bytes of text";
      continue;
    }
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
  }
  // The reason of a refusal is the reader's; a reader kept busy past its CPU time is ended and named.
  EXPECT_EQ(extract(Kind::RTF, "plain words").error().Text(), "document refused: not an RTF document");
  auto busy = extract(Kind::PDF, BusyPDF(20'000'000), {.Limits = {.CPUSeconds = 1}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "document reader failed: the CPU time limit was reached");
}

// A reader that crashes or is killed is told apart from one that refused: a stand-in program
// plays the reader (its arguments are the real reader's).
TEST(DocumentReader, AReaderThatCrashesIsAFailureAndACancelledCallKillsIt) {
  testsupport::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = dir.Join(name);
    EXPECT_OK(base::fs::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0700));
    return path;
  };
  auto crashed = extract(Kind::PDF, "x", {.Program = script("crash", "kill -SEGV $$")});
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().Text(), "document reader failed: signal: segmentation fault");
  // A reader that cannot confine itself (no user namespace here) read nothing: its cause is the
  // answer, and the document is not taken for a damaged one.
  auto unconfined = extract(Kind::PDF, "x",
                            {.Program = script("unconfined",
                                               "printf 'cannot confine the reader: no user namespace'; exit 71")});
  ASSERT_FALSE(unconfined);
  EXPECT_EQ(unconfined.error().Text(), "cannot confine the reader: no user namespace");
  EXPECT_TRUE(base::Is(unconfined.error(), ErrUnconfined));
  EXPECT_FALSE(base::Is(unconfined.error(), ErrReaderFailed)) << "the file tools would call it damaged";

  // The stand-in tells its pid through a pipe once it runs; the call is cancelled then.
  const std::string fifo = dir.Join("pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string hang = script("hang", "read -r self _ < /proc/self/stat; echo $self > " + fifo + "\nexec sleep 600");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int pid = 0;
  std::jthread canceller([&, cancel = cancel] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[32] = {};
    if (fd >= 0) {
      if (::read(fd, buf, sizeof buf - 1) > 0) pid = std::atoi(buf);
      ::close(fd);
    }
    cancel();
  });
  auto got = Extract(ctx, Kind::PDF, "x", {.Program = hang});
  // Should the stand-in never have run, the waiting reader is let go.
  if (int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Text();
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the reader is gone, reaped";
}

// The real reader at work on a slow document: once the call's context ends, the call returns with
// its error, and none of the reader's three processes is left, the one that was reading included.
TEST(DocumentReader, ACallThatEndsWhileTheReaderReadsLeavesNoReader) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::string> got = std::unexpected(base::New("no answer"));
  std::jthread call([&got, ctx = ctx] { got = Extract(ctx, Kind::PDF, ReadyThenBusyPDF()); });
  testing::ReaderProcesses reader;
  const bool reading = testsupport::WaitUntil([&] {
    reader = testing::FindReader(::getpid());
    return reader.Reading > 0 && testing::Filtered(reader.Reading);
  });
  cancel();
  call.join();
  ASSERT_TRUE(reading) << "no confined reader at work was found";
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Text();
  EXPECT_TRUE(adk::sandbox::pty::testing::WaitAllEnded(reader.All(), testsupport::kWaitBound));
  EXPECT_EQ(testing::FindReader(::getpid()).Reading, 0);
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> pids;
  auto list = base::fs::ReadFile(base::Sprintf("/proc/%d/task/%d/children", pid, pid));
  if (!list) return pids;
  for (const auto& field : base::Split(base::TrimSpace(*list), " ")) pids.push_back(std::atoi(field.c_str()));
  return pids;
}

// What reads a document is shut in: while it reads, its process has namespaces of its own, no
// capabilities, no new privileges and a system call filter, and a read-only file system holding
// its program but nothing of the folder the test made.
TEST(DocumentReader, TheProcessThatReadsIsConfined) {
  auto program = base::fs::ProgramBeside(ReaderProgram);
  ASSERT_OK(program);
  testsupport::TempDir dir;
  const std::string doc = dir.Join("doc.pdf");
  ASSERT_OK(base::fs::WriteFile(doc, ReadyThenBusyPDF()));
  ASSERT_OK(base::fs::WriteFile(dir.Join("secret"), "not for the reader"));
  const int fd = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto child = adk::sandbox::pty::Spawn({.Program = *program,
                                         .Args = reader::Args(Kind::PDF, {}, static_cast<int>(::getpid())),
                                         .Cwd = "/",
                                         .StderrTo = adk::sandbox::pty::SpawnRequest::ErrorStream::Null,
                                         .ExtraFiles = {fd}});
  ::close(fd);
  ASSERT_OK(child);
  auto& p = **child;
  std::string out;
  char buf[256];
  while (out.find("ready") == std::string::npos) {
    auto n = p.Stdout->Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  ASSERT_NE(out.find("ready"), std::string::npos) << out;

  // The program started is the outer process; pid 1 of the new namespace is its child, and the
  // reading one is pid 1's.
  const auto outer = childrenOf(p.PID);
  ASSERT_EQ(outer.size(), 1u);
  const auto reading = childrenOf(outer[0]);
  ASSERT_EQ(reading.size(), 1u);
  const std::string proc = base::Sprintf("/proc/%d", reading[0]);
  auto status = base::fs::ReadFile(proc + "/status");
  ASSERT_OK(status);
  for (const char* line : {"\nSeccomp:\t2\n", "\nNoNewPrivs:\t1\n", "\nCapEff:\t0000000000000000\n",
                           "\nCapBnd:\t0000000000000000\n", "\t2\nNSpgid:"}) {
    EXPECT_NE(status->find(line), std::string::npos) << line << " in\n" << *status;
  }
  for (const char* ns : {"user", "pid", "net", "mnt", "ipc", "uts", "cgroup"}) {
    auto theirs = base::fs::Readlink(proc + "/ns/" + ns);
    auto ours = base::fs::Readlink(std::string("/proc/self/ns/") + ns);
    ASSERT_OK(theirs);
    ASSERT_OK(ours);
    EXPECT_NE(*theirs, *ours) << ns;
  }
  const std::string root = proc + "/root";
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(root.c_str(), &vfs), 0);
  EXPECT_TRUE(vfs.f_flag & ST_RDONLY);
  EXPECT_TRUE(base::fs::Exists(root + *program));
  EXPECT_FALSE(base::fs::Exists(root + dir.Join("secret")));
  EXPECT_FALSE(base::fs::Exists(root + "/proc/self"));
  EXPECT_FALSE(base::fs::Exists(root + "/dev/null"));
  (void)p.Kill();
  (void)p.CloseStreams();
  (void)p.Wait(base::Context::Background());
}

// The filter lets a process read what it has and start the one program it names, and answers
// what reading a document does not need as though the call did not exist.
TEST(DocumentReader, TheSystemCallFilterAllowsReadingAndRefusesTheRest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const std::string file = dir.Join("file");
  ASSERT_OK(base::fs::WriteFile(file, "content"));
  auto program = adk::sandbox::pty::LookPath("true");
  ASSERT_OK(program);
  auto confined = [&] {
    const std::string exec = *program, sameName = *program;
    int failures = 0;
    auto expect = [&](bool ok, std::string_view what) {
      if (ok) return;
      ++failures;
      (void)!::write(STDERR_FILENO, what.data(), what.size());
    };
    if (auto err = reader::RestrictSystemCalls(exec.c_str())) ::_exit(100);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char got[8] = {};
    expect(fd >= 0 && ::read(fd, got, sizeof got) == 7, "a file is read;");
    errno = 0;
    expect(::open(file.c_str(), O_WRONLY | O_CLOEXEC) < 0 && errno == EACCES, "no file opened to write;");
    errno = 0;
    expect(::openat(AT_FDCWD, dir.Join("new").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600) < 0 &&
               errno == EACCES,
           "no file made;");
    errno = 0;
    expect(::socket(AF_UNIX, SOCK_STREAM, 0) < 0 && errno == ENOSYS, "no socket;");
    errno = 0;
    const long forked = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (forked == 0) ::_exit(0);
    expect(forked < 0 && errno == ENOSYS, "no process;");
    char* args[] = {const_cast<char*>("true"), nullptr};
    errno = 0;
    ::execve(sameName.c_str(), args, environ);
    expect(errno == EPERM, "no program by another string;");
    if (failures) ::_exit(failures);
    // The program allowed runs, its loader and libraries under the filter too.
    ::execve(exec.c_str(), args, environ);
    ::_exit(99);
  };
  // The child runs this test again from its start and ends in the program, with no destructor run:
  // its own scratch folder is made inside this one, which the end of this test removes.
  testsupport::ScopedEnv childScratch("TMPDIR", dir.path().c_str());
  EXPECT_EXIT(confined(), ::testing::ExitedWithCode(0), "");
  // The child's folder holds its file and nothing it was refused to make.
  auto kids = base::fs::ReadDir(dir.path());
  ASSERT_OK(kids);
  ASSERT_EQ(kids->size(), 2u) << "this test's file and the child's folder";
  for (const auto& kid : *kids) {
    if (!kid.IsDir()) continue;
    auto made = base::fs::ReadDir(dir.Join(kid.name));
    ASSERT_OK(made);
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ(made->front().name, "file");
  }
}

TEST(DocumentReader, TheReaderTakesItsArgumentsBack) {
  const ReaderLimits limits{.AddressSpaceBytes = 1 << 30, .CPUSeconds = 7, .OutputBytes = 9};
  auto req = reader::ParseArgs(reader::Args(Kind::WordXML, limits, 4242));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Document, Kind::WordXML);
  EXPECT_EQ(req->Limits.AddressSpaceBytes, limits.AddressSpaceBytes);
  EXPECT_EQ(req->Limits.CPUSeconds, 7);
  EXPECT_EQ(req->ParentPID, 4242);
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{},
                                             {"odt", "1", "1", "1"},
                                             {"pdf", "x", "1", "1"},
                                             {"pdf", "1", "0", "1"},
                                             {"pdf", "1", "1", "1", "1"}}) {
    EXPECT_FALSE(reader::ParseArgs(bad)) << bad.size();
  }
}

TEST(RTFText, SkipsWhatHoldsNoBodyText) {
  const std::pair<std::string, std::string> cases[] = {
      // A picture's hex data and a field's instruction are not text; the field's result is.
      {R"({\rtf1{\pict\pngblip 89504e47}Before {\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}} after})",
       "Before link after"},
      // \uc2 skips two fallback characters; a group end stops the skipping.
      {R"({\rtf1\uc2\u8364 EU{\u8364}x})", "€€x"},
      // GBK bytes in a Chinese code page.
      {"{\\rtf1\\ansi\\ansicpg936 \\'d6\\'d0\\'ce\\'c4}", "中文"},
      // Bytes of the code page are read as such even where they would also be UTF-8.
      {"{\\rtf1\\ansi\\ansicpg1252 \\'c3\\'a9}", "\u00c3\u00a9"},
      {R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
  };
  for (const auto& [src, want] : cases) {
    auto got = RTFText(base::Context::Background(), src);
    ASSERT_OK(got) << src;
    EXPECT_EQ(*got, want) << src;
  }
}

}  // namespace
}  // namespace quillo::core::connectors::doctext
