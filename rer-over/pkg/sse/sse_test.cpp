#include "rer-over/pkg/sse/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace rer_over::pkg::sse {
namespace {

// ChunkReader serves a text at most `chunk` bytes per read, then its end (or an error), and records
// whether it was closed.
class ChunkReader : public base::ReadCloser {
 public:
  ChunkReader(std::string s, size_t chunk, base::Error endErr = base::ErrEOF, bool* closed = nullptr)
      : s_(std::move(s)), chunk_(chunk), endErr_(std::move(endErr)), closed_(closed) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return std::unexpected(endErr_);
    const size_t n = std::min({buf.size(), chunk_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override {
    if (closed_) *closed_ = true;
    return {};
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
  base::Error endErr_;
  bool* closed_;
};

std::unique_ptr<base::Reader> body(std::string s, size_t chunk = 1 << 20) {
  return std::make_unique<ChunkReader>(std::move(s), chunk);
}

// readAll returns every message and the error that ended the stream.
std::pair<std::vector<std::string>, base::Error> readAll(Parser& p) {
  std::vector<std::string> msgs;
  for (;;) {
    auto m = p.ReadMsg();
    if (!m) return {msgs, m.error()};
    msgs.push_back(*m);
  }
}

TEST(SSEParserTest, TwoMessagesThenTheEnd) {
  for (size_t chunk : {1, 2, 3, 1 << 20}) {
    Parser p(body("data: a\n\ndata: b", chunk));
    auto a = p.ReadEvent();
    ASSERT_OK(a);
    EXPECT_TRUE(a->Equal(Event{"", "", "a\n", ""}));
    auto b = p.ReadEvent();
    ASSERT_OK(b);
    EXPECT_TRUE(b->Equal(Event{"", "", "b\n", ""}));
    auto end = p.ReadEvent();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), base::ErrEOF);
    EXPECT_EQ(p.ReadEvent().error(), base::ErrEOF);
  }
}

TEST(SSEParserTest, FramingAcceptsEveryLineEnd) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> msgs;
  };
  const std::vector<Case> cases = {
      {"LF LF", "data: 1\n\ndata: 2\n\n", {"data: 1", "data: 2"}},
      {"CR LF CR LF", "event: e\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", {"event: e\r\ndata: 1", "data: 2"}},
      {"CR CR", "data: 1\r\rdata: 2\r\r", {"data: 1", "data: 2"}},
      {"mixed line ends",
       "data: 1\n\r\ndata: 2\r\n\ndata: 3\r\ndata: 4\r\r\ndata: 5",
       {"data: 1", "data: 2", "data: 3\r\ndata: 4", "data: 5"}},
      {"blank message between separators", "data: 1\n\n\n\ndata: 2", {"data: 1", "", "data: 2"}},
      {"one line feed left at the end", "data: 1\n\ndata: 2\n", {"data: 1", "data: 2\n"}},
      {"trailing CR at the end", "data: 1\r", {"data: 1\r"}},
      {"empty body", "", {}},
      // One byte-order mark before the first event is no part of it; a second one, or one later
      // in the stream, is.
      {"leading byte-order mark", "\xEF\xBB\xBF" "data: Hello \n\ndata: 2\n\n", {"data: Hello ", "data: 2"}},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: 1\n\n", {"\xEF\xBB\xBF" "data: 1"}},
      {"byte-order mark after the start", "data: 1\n\n\xEF\xBB\xBF" "data: 2\n\n", {"data: 1", "\xEF\xBB\xBF" "data: 2"}},
      {"a body that is only a byte-order mark", "\xEF\xBB\xBF", {}},
      {"the start of a byte-order mark only", "\xEF\xBB", {"\xEF\xBB"}},
      {"byte-order mark before a comment and CR LF", "\xEF\xBB\xBF: hi\r\ndata: a\r\n\r\n", {": hi\r\ndata: a"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 2, 5, 1 << 20}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      Parser p(body(c.stream, chunk));
      auto [msgs, err] = readAll(p);
      EXPECT_EQ(msgs, c.msgs);
      EXPECT_EQ(err, base::ErrEOF);
    }
  }
}

TEST(SSEParserTest, ParseEventFields) {
  struct Case {
    const char* name;
    std::string msg;
    Event want;
  };
  const std::vector<Case> cases = {
      {"data without space", "data:{}", {"", "", "{}\n", ""}},
      {"data with one space", "data: {}", {"", "", "{}\n", ""}},
      {"two spaces keep one", "data:  {}", {"", "", " {}\n", ""}},
      {"two data lines", "data: a\ndata: b", {"", "", "a\nb\n", ""}},
      {"bare data line", "data\ndata: x", {"", "", "\nx\n", ""}},
      {"CR LF between fields", "event: delta\r\ndata: {\"t\":1}", {"", "delta", "{\"t\":1}\n", ""}},
      {"CR alone between fields", "id: 9\rretry: 3000", {"9", "", "", "3000"}},
      {"later lines replace earlier",
       "id: 1\nid: 2\nevent: a\nevent: b\nretry: 1\nretry: 2",
       {"2", "b", "", "2"}},
      {"comments and unknown fields", ": keep-alive\nfoo: bar\nid\nevent\nretry\nData: x", {"", "", "", ""}},
      {"empty values", "id:\nevent:", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Event got = ParseEvent(c.msg);
    EXPECT_TRUE(got.Equal(c.want)) << "ID=" << got.ID << " Event=" << got.Event << " Data=" << got.Data
                                   << " Retry=" << got.Retry;
  }
}

TEST(SSEParserTest, ALeadingByteOrderMarkKeepsTheFirstEventWhole) {
  for (size_t chunk : {1, 2, 4, 1 << 20}) {
    SCOPED_TRACE(chunk);
    Parser p(body("\xEF\xBB\xBF" "data: Hello \n\n: ping\n\nevent: e\ndata: a\ndata: b\n\n", chunk));
    auto first = p.ReadEvent();
    ASSERT_OK(first);
    EXPECT_TRUE(first->Equal(Event{"", "", "Hello \n", ""})) << first->Data;
    auto second = p.ReadEvent();
    ASSERT_OK(second);
    EXPECT_TRUE(second->Equal(Event{"", "e", "a\nb\n", ""}));
    EXPECT_EQ(p.ReadEvent().error(), base::ErrEOF);
  }
}

TEST(SSEParserTest, ReadEventSkipsMessagesThatCarryNothing) {
  Parser p(body(": ping\n\n\n\n: another\nunknown: 1\n\nevent: done\ndata: [DONE]\n\n"));
  auto ev = p.ReadEvent();
  ASSERT_OK(ev);
  EXPECT_TRUE(ev->Equal(Event{"", "done", "[DONE]\n", ""}));
  EXPECT_EQ(p.ReadEvent().error(), base::ErrEOF);
}

TEST(SSEParserTest, MessageSizeLimit) {
  // The largest message that fits with its separator, and one byte more.
  const std::string prefix = "data: ";
  auto message = [&](size_t total) { return prefix + std::string(total - prefix.size(), 'x'); };
  struct Case {
    const char* name;
    size_t size;
    const char* sep;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"grows past the first buffer", kInitialBufferSize + 1, "\n\n", true},
      {"at the limit with LF LF", kMaxMessageSize - 2, "\n\n", true},
      {"one byte more with LF LF", kMaxMessageSize - 1, "\n\n", false},
      // At the limit the last CR already ends the blank line: its LF is not needed in the buffer.
      {"at the limit with CR LF CR LF", kMaxMessageSize - 3, "\r\n\r\n", true},
      {"one byte more with CR LF CR LF", kMaxMessageSize - 2, "\r\n\r\n", false},
      {"last message at the limit", kMaxMessageSize - 1, "", true},
      {"last message one byte more", kMaxMessageSize, "", false},
      {"5 MiB", 5 << 20, "\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = message(c.size);
    const std::string stream = c.sep[0] ? msg + c.sep + "data: next\n\n" : msg;
    Parser p(body(stream, 65536));
    auto got = p.ReadMsg();
    if (c.fits) {
      ASSERT_OK(got);
      EXPECT_EQ(got->size(), c.size);
      EXPECT_EQ(*got, msg);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrTooLong));
      EXPECT_EQ(got.error().Text(), "event longer than 4194304 bytes: token too long");
    }
  }
}

// A parser that skims hands out a message over the bound cut to its start and reads on after it,
// whatever the line ends and however the reads split the bytes; the messages around it are whole.
TEST(SSEParserTest, AMessageOverTheBoundIsSkimmedWhenAsked) {
  constexpr size_t bound = 64;
  const std::string big = "event: long\ndata: " + std::string(300, 'x');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;  // the data of each event, "cut:" before a skimmed one
  } cases[] = {
      {"LF LF", "data: a\n\n" + big + "\n\ndata: b\n\n", {"a\n", "cut:", "b\n"}},
      {"CR LF CR LF", "data: a\r\n\r\n" + big + "\r\n\r\ndata: b\r\n\r\n", {"a\n", "cut:", "b\n"}},
      {"CR CR", "data: a\r\r" + big + "\r\rdata: b\r\r", {"a\n", "cut:", "b\n"}},
      {"the body ends inside it", "data: a\n\n" + big, {"a\n", "cut:"}},
      {"two in a row", big + "\n\n" + big + "\n\ndata: b\n\n", {"cut:", "cut:", "b\n"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      Parser p(body(c.stream, chunk), ParserOptions{.MaxMessage = bound, .SkimLong = true});
      std::vector<std::string> got;
      for (;;) {
        auto ev = p.ReadEvent();
        if (!ev) {
          EXPECT_EQ(ev.error(), base::ErrEOF) << ev.error().Text();
          break;
        }
        if (ev->Cut) {
          EXPECT_EQ(ev->Event, "long");
          EXPECT_TRUE(ev->Data.starts_with("xxx")) << ev->Data;
          EXPECT_LE(ev->Data.size(), bound);
          got.push_back("cut:");
        } else {
          got.push_back(ev->Data);
        }
      }
      EXPECT_EQ(got, c.events);
    }
  }
  // Without skimming the same message ends the stream.
  Parser strict(body("data: a\n\n" + big + "\n\n"), bound);
  ASSERT_OK(strict.ReadEvent());
  auto over = strict.ReadEvent();
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrTooLong));
}

TEST(SSEParserTest, ReadErrorIsReturnedAsItIsAfterCompleteMessages) {
  const base::Error reset = base::New("read tcp: connection reset by peer");
  Parser p(std::make_unique<ChunkReader>("data: 1\n\ndata: {\"half\":", 4, reset));
  auto first = p.ReadEvent();
  ASSERT_OK(first);
  EXPECT_EQ(first->Data, "1\n");
  // The unfinished message is not handed out as if it were complete.
  auto second = p.ReadEvent();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), reset);
  EXPECT_EQ(p.ReadMsg().error(), reset);
}

TEST(SSEParserTest, CloseClosesABodyThatCanBeClosed) {
  bool closed = false;
  Parser p(std::make_unique<ChunkReader>("", 1, base::ErrEOF, &closed));
  EXPECT_OK(p.Close());
  EXPECT_TRUE(closed);
  Parser plain(std::make_unique<base::StringReader>("data: x\n\n"));
  EXPECT_OK(plain.Close());
}

struct Delta {
  std::string text;
};

TEST(SSEGenericReaderTest, ValuesThenEndMarkerReachesFinish) {
  bool closed = false;
  std::vector<base::Error> finished;
  auto reader = NewGenericReader<Delta>(
      std::make_unique<ChunkReader>("data: hello\n\n: ping\n\ndata: world\n\n", 3, base::ErrEOF, &closed),
      [](const Event& ev) -> base::Result<Delta> { return Delta{ev.Data}; },
      [&](const base::Error& err) { finished.push_back(err); });
  EXPECT_EQ(reader->Read().value().text, "hello\n");
  EXPECT_EQ(reader->Read().value().text, "world\n");
  EXPECT_EQ(reader->Read().error(), base::ErrEOF);
  EXPECT_OK(reader->Close());
  EXPECT_TRUE(closed);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], base::ErrEOF);
}

TEST(SSEGenericReaderTest, FinishSeesTheLastErrorOrNone) {
  const base::Error bad = base::New("bad event");
  std::vector<base::Error> finished;
  auto reader = NewGenericReader<int>(
      body("data: 1\n\ndata: x\n\ndata: 3\n\n"),
      [&](const Event& ev) -> base::Result<int> {
        if (ev.Data == "x\n") return std::unexpected(bad);
        return ev.Data[0] - '0';
      },
      [&](const base::Error& err) { finished.push_back(err); });
  EXPECT_EQ(reader->Read().value(), 1);
  EXPECT_EQ(reader->Read().error(), bad);
  EXPECT_OK(reader->Close());
  EXPECT_EQ(reader->Read().value(), 3);
  EXPECT_OK(reader->Close());
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0], bad);
  EXPECT_OK(finished[1]);

  // Without a finish function Close still closes.
  bool closed = false;
  auto plain = NewGenericReader<int>(std::make_unique<ChunkReader>("", 1, base::ErrEOF, &closed),
                                     [](const Event&) -> base::Result<int> { return 0; });
  EXPECT_EQ(plain->Read().error(), base::ErrEOF);
  EXPECT_OK(plain->Close());
  EXPECT_TRUE(closed);
}

// A document that was not streamed reads as one event whose data is the document, line ends and
// blank lines inside it included, followed by the trailer's events; its body is closed with it.
TEST(WholeBodyStreamTest, ADocumentIsOneEventThenTheTrailer) {
  struct Case {
    const char* name;
    std::string doc;
    size_t chunk;
    std::string data;  // of the first event
  } cases[] = {
      {"compact", R"({"a":1})", 3, "{\"a\":1}\n"},
      {"pretty with CR LF and a blank line", "{\r\n  \"a\": 1,\r\n\r\n  \"b\": \"x\"\r\n}\r\n", 1,
       "{\n  \"a\": 1,\n\n  \"b\": \"x\"\n}\n\n"},
      {"empty", "", 4, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    Parser p(NewWholeBodyStream(std::make_unique<ChunkReader>(c.doc, c.chunk, base::ErrEOF, &closed),
                                "data: [DONE]\n\n"));
    auto first = p.ReadEvent();
    ASSERT_OK(first);
    EXPECT_EQ(first->Data, c.data);
    auto done = p.ReadEvent();
    ASSERT_OK(done);
    EXPECT_EQ(done->Data, "[DONE]\n");
    EXPECT_EQ(p.ReadEvent().error(), base::ErrEOF);
    EXPECT_OK(p.Close());
    EXPECT_TRUE(closed);
  }
  // The bound of one event holds for a document too, and the body's own failure passes through.
  Parser big(NewWholeBodyStream(std::make_unique<ChunkReader>(std::string(kMaxMessageSize + 10, ' '), 65536)));
  EXPECT_TRUE(base::Is(big.ReadEvent().error(), ErrTooLong));
  const base::Error reset = base::New("connection reset");
  Parser broken(NewWholeBodyStream(std::make_unique<ChunkReader>("{\"a\"", 2, reset)));
  EXPECT_EQ(broken.ReadEvent().error(), reset);
}

}  // namespace
}  // namespace rer_over::pkg::sse
