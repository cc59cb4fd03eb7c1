#include "quillo/internal/veloclibroker/frames.h"

#include <gtest/gtest.h>

#include "quillo/internal/veloclibroker/broker_testing.h"
#include "testsupport/ok.h"

namespace quillo::internal::veloclibroker {
namespace {

using testing::Frame;

// pieceWriter takes at most max bytes a call and keeps them; 0 takes none.
class pieceWriter : public partialWriter {
 public:
  explicit pieceWriter(size_t max) : max_(max) {}
  base::Result<size_t> WriteSome(std::string_view bytes) override {
    const size_t n = std::min(max_, bytes.size());
    out.append(bytes.substr(0, n));
    ++calls;
    return n;
  }
  std::string out;
  size_t calls = 0;

 private:
  size_t max_;
};

TEST(BrokerFramesTest, RecordsKeepTheirWireForm) {
  EXPECT_EQ(base::record::Marshal(brokerResponse{.Version = 1}).value(), R"({"version":1,"exit_code":0})");
  EXPECT_EQ(base::record::Marshal(brokerRequest{.Version = 1, .Token = "t", .Cwd = "/w"}).value(),
            R"({"version":1,"token":"t","args":null,"cwd":"/w"})");
  brokerRequest full{.Version = 1, .Token = "t", .Cwd = "/w", .Env = {{"SESSION_ID", "s"}, {"CC_REGION", "r"}}};
  full.Args = {"doc", "--x"};
  EXPECT_EQ(base::record::Marshal(full).value(),
            R"({"version":1,"token":"t","args":["doc","--x"],"cwd":"/w","env":{"CC_REGION":"r","SESSION_ID":"s"}})");
  auto got = base::record::Decode<brokerResponse>(R"({"VERSION":1,"Exit_Code":-1,"stdout":"aGk=","more":1})");
  ASSERT_OK(got);
  EXPECT_EQ(got->ExitCode, -1);
  EXPECT_EQ(got->Stdout.Data, "hi");
  EXPECT_FALSE(base::record::Decode<brokerResponse>(R"({"exit_code":"1"})"));
  EXPECT_FALSE(base::record::Decode<brokerResponse>(R"({"stdout":5})"));
  EXPECT_FALSE(base::record::Decode<brokerResponse>(R"({"stdout":"!!"})"));
  // The hand-back after an export's response.
  EXPECT_EQ(base::record::Marshal(brokerHandBack{.Kind = "end"}).value(), R"({"kind":"end"})");
  EXPECT_EQ(base::record::Marshal(brokerHandBack{.Kind = "file", .Path = "out/page1.png", .Replace = true}).value(),
            R"({"kind":"file","path":"out/page1.png","replace":true})");
}

TEST(BrokerFramesTest, OutputBytesSurviveTheRoundTripWhateverTheyAre) {
  pieceWriter w(1);  // one byte a call still gets the whole frame out
  const std::string bytes("\xff\xfe\x00\x80 not utf-8", 15);
  ASSERT_OK(writeFrame(w, brokerResponse{.Version = 1, .ExitCode = 3, .Stdout = {bytes}, .Stderr = {"e"}}));
  EXPECT_EQ(w.calls, w.out.size());
  base::StringReader r(w.out);
  brokerResponse back;
  ASSERT_OK(readFrame(r, back));
  EXPECT_EQ(back.Stdout.Data, bytes);
  EXPECT_EQ(back.Stderr.Data, "e");
  EXPECT_EQ(back.ExitCode, 3);

  pieceWriter none(0);
  EXPECT_EQ(writeFrame(none, brokerResponse{.Version = 1}).Text(), "short write");
}

TEST(BrokerFramesTest, FrameSizeLimits) {
  // A body of exactly the limit is written; one byte more is refused before anything goes out.
  const size_t overhead = base::record::Marshal(brokerResponse{.Version = 1, .Error = "x"}).value().size() - 1;
  pieceWriter w(SIZE_MAX);
  ASSERT_OK(writeFrame(w, brokerResponse{.Version = 1, .Error = std::string(MaxFrameBytes - overhead, 'x')}));
  EXPECT_EQ(w.out.size(), 4 + MaxFrameBytes);
  EXPECT_EQ(w.out.substr(0, 4), std::string("\x00\x00\x00\x01", 4));
  pieceWriter over(SIZE_MAX);
  EXPECT_EQ(writeFrame(over, brokerResponse{.Version = 1, .Error = std::string(MaxFrameBytes - overhead + 1, 'x')}).Text(),
            "broker frame is too large: 16777217 bytes");
  EXPECT_TRUE(over.out.empty());

  struct Case {
    std::string input, text;
  } cases[] = {
      {Frame("", 0), "invalid broker frame size: 0"},
      {Frame("{}", MaxFrameBytes + 1), "invalid broker frame size: 16777217"},
      {"", "EOF"},
      {std::string("\x02\x00", 2), "unexpected EOF"},
      {Frame("{", 2), "unexpected EOF"},
      {Frame("[]"), "decode brokerResponse: want an object, got an array"},
      {Frame(R"({"stdout":5})"), "decode brokerBytes: want a string, got a number"},
  };
  for (const auto& k : cases) {
    base::StringReader r(k.input);
    brokerResponse resp;
    EXPECT_EQ(readFrame(r, resp).Text(), k.text) << k.input.size();
  }
}

// trickle hands out its bytes one a call, as a slow peer's arrive.
class trickle : public base::Reader {
 public:
  explicit trickle(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (at_ >= bytes_.size()) return std::unexpected(base::ErrEOF);
    buf[0] = bytes_[at_++];
    return 1;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

TEST(BrokerFramesTest, ARequestFrameHoldsNoMoreThanThePolicyTakes) {
  brokerRequest req;
  base::StringReader over(Frame("{}", MaxRequestFrameBytes + 1));
  EXPECT_EQ(readFrame(over, req).Text(), "invalid broker frame size: 524289");
  // A response may be as large as any frame.
  brokerResponse resp;
  base::StringReader big(Frame("{", MaxRequestFrameBytes + 1));
  EXPECT_EQ(readFrame(big, resp).Text(), "unexpected EOF");

  // The largest request, its bytes coming one by one, is read whole.
  const std::string prefix = R"({"version":1,"token":"t","args":[")";
  const std::string suffix = R"("],"cwd":"/w"})";
  const std::string arg(MaxRequestFrameBytes - prefix.size() - suffix.size(), 'a');
  trickle slow(Frame(prefix + arg + suffix));
  ASSERT_OK(readFrame(slow, req));
  ASSERT_EQ(req.Args.size(), 1u);
  EXPECT_EQ(req.Args[0].size(), arg.size());
}

TEST(BrokerFramesTest, AnExportsFilesAreFoundAsThePolicyReadsTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::pair<size_t, size_t>> want;  // input, output
  } cases[] = {
      {{"doc", "export", "in.docx", "--format", "png", "-o", "out"}, std::pair<size_t, size_t>{2, 6}},
      {{"Sheet", "EXPORT", "in.xlsx", "--range", "-o", "--OUTPUT", "o.png"}, std::pair<size_t, size_t>{2, 6}},
      {{"ppt", "export", "in.pptx", "-o", "a", "-o", "b"}, std::pair<size_t, size_t>{2, 4}},
      {{"doc", "export", "in.docx", "--format", "png"}, std::nullopt},
      {{"doc", "export", "in.docx", "--format", "png", "-o"}, std::nullopt},
      {{"xls", "export", "in.xlsx", "-o", "out"}, std::nullopt},
      {{"--version"}, std::nullopt},
      {{"grant-dir-access", "/w"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = exportPathArgs(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.args[0];
    if (got) {
      EXPECT_EQ(got->input, c.want->first);
      EXPECT_EQ(got->output, c.want->second);
    }
  }
}

}  // namespace
}  // namespace quillo::internal::veloclibroker
