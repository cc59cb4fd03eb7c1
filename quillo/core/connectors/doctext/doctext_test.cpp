#include "quillo/core/connectors/doctext/doctext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/connectors/doctext/document_fixtures_testing.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::doctext {
namespace {

using testing::BusyPDF;
using testing::OnePagePDF;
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
