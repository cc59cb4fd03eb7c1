#include "unified-tracing/sdk/compress/compress.h"

#include <gtest/gtest.h>

#include <random>

#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace unified_tracing::sdk::compress {
namespace {

namespace enc = ::rer_over::pkg::encrypt;

// compressText is n bytes of repetitive JSON-like text (it compresses well, as content does).
std::string compressText(size_t n) {
  static const std::string unit = R"({"role":"user","content":"the quick brown fox jumps over the lazy dog 0123456789"},)";
  std::string out;
  out.reserve(n);
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

// frameOf is the header of a frame with the given code and declared length, then the body.
std::string frameOf(uint8_t code, uint32_t declared, std::string_view body) {
  std::string f{'\xBC', '\xC0', static_cast<char>(code)};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((declared >> (8 * i)) & 0xff));
  f += body;
  return f;
}

// bodyOf is the compressed data of a frame made with code.
std::string bodyOf(std::string_view payload, uint8_t code) {
  auto f = CompressBytesWith(payload, code);
  EXPECT_OK(f);
  return f ? f->substr(HeaderSize) : std::string();
}

TEST(CompressTest, BelowMinimumSizeIsNotCompressed) {
  const std::string p255 = compressText(255);
  EXPECT_EQ(CompressBytes(p255).error(), ErrBelowMinSize);
  EXPECT_EQ(Compress(p255).error(), ErrBelowMinSize);
  Tagged t = CompressTag("gen_ai.tool.output", p255);
  EXPECT_EQ(t.Key, "gen_ai.tool.output");
  EXPECT_EQ(t.Value, p255);
  EXPECT_FALSE(t.Err);
  auto f = CompressBytes(compressText(256));
  ASSERT_OK(f);
  EXPECT_EQ(static_cast<uint8_t>((*f)[2]), AlgoLZ4);
}

TEST(CompressTest, SizeBandsChooseTheAlgorithm) {
  struct Case {
    size_t size;
    uint8_t code;
  } cases[] = {{256, 1},      {16383, 1},   {16384, 2},     {65535, 2},     {65536, 4},     {524287, 4},
               {524288, 5},   {1048575, 5}, {1048576, 6},   {4194303, 6},   {4194304, 7}};
  for (const auto& c : cases) EXPECT_EQ(AutoAlgo(c.size), c.code) << c.size;
  // Framed for real at a band edge and at the first gzip size (brotli 11 below it is slow to run).
  for (size_t n : {size_t{16383}, size_t{16384}, size_t{4194304}}) {
    auto f = CompressBytes(compressText(n));
    ASSERT_OK(f);
    EXPECT_EQ(static_cast<uint8_t>((*f)[2]), AutoAlgo(n));
  }
}

TEST(CompressTest, FrameHeaderAndRoundTripForEveryCode) {
  const std::string payload = compressText(3000);
  for (uint8_t code = 1; code <= 7; ++code) {
    SCOPED_TRACE(static_cast<int>(code));
    auto frame = CompressBytesWith(payload, code);
    ASSERT_OK(frame);
    ASSERT_GT(frame->size(), HeaderSize);
    EXPECT_EQ(frame->substr(0, 3), std::string({'\xBC', '\xC0', static_cast<char>(code)}));
    EXPECT_EQ(frame->substr(3, 4), std::string("\xB8\x0B\x00\x00", 4));  // 3000, little-endian
    auto text = CompressWith(payload, code);
    ASSERT_OK(text);
    EXPECT_EQ(*text, enc::StdEncode(*frame));
    auto back = Decompress(*text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, payload);
  }
  // Incompressible bytes come back too.
  std::mt19937 rng(7);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  auto z = Compress(noise);
  ASSERT_OK(z);
  EXPECT_EQ(DecompressAttrValue(*z).value_or(""), noise);
}

TEST(CompressTest, UnknownCodes) {
  auto f = CompressBytesWith(compressText(300), 9);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(base::Is(f.error(), ErrUnknownAlgorithm));
  EXPECT_EQ(f.error().Text(), "compress: unknown algorithm code: 0x09");
  auto d = Decompress(enc::StdEncode(frameOf(0x1f, 3, "abc")));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "compress: unknown algorithm code: 0x1f");
}

TEST(CompressTest, ReadingRefusesBadFrames) {
  const std::string body = bodyOf(compressText(1000), AlgoZstd);
  struct Case {
    std::string name;
    std::string text;
    base::Error is;
    std::string message;
  } cases[] = {
      {"not base64", "!!!", {}, "base64 decode: "},
      {"six bytes", enc::StdEncode(std::string("\xBC\xC0\x01\x00\x00\x00", 6)), ErrShortHeader,
       "compress: data shorter than 7-byte header"},
      {"bad magic", enc::StdEncode("\xBC\xC1" + frameOf(1, 0, "").substr(2)), ErrInvalidMagic,
       "compress: invalid magic bytes"},
      // The length is checked before the code and before anything is allocated.
      {"declared over the limit", enc::StdEncode(frameOf(0x55, 16777217, "")), ErrDeclaredSizeLimit,
       "compress: declared original size exceeds safety limit: 16777217 bytes"},
      {"declared one short, zstd", enc::StdEncode(frameOf(AlgoZstd, 999, body)), ErrDecompressFailed,
       "compress: decompression failed: decompressed 1000 bytes, header declares 999"},
      {"declared one more, zstd", enc::StdEncode(frameOf(AlgoZstd, 1001, body)), ErrDecompressFailed,
       "compress: decompression failed: decompressed 1000 bytes, header declares 1001"},
      {"truncated zstd", enc::StdEncode(frameOf(AlgoZstd, 1000, body.substr(0, body.size() / 2))),
       ErrDecompressFailed, "compress: decompression failed: zstd: unexpected EOF"},
      {"garbage gzip", enc::StdEncode(frameOf(AlgoGzip, 10, "plain text here")), ErrDecompressFailed,
       "compress: decompression failed: gzip header: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecompressBytes(c.text);
    ASSERT_FALSE(got.has_value());
    if (c.is) {
      EXPECT_TRUE(base::Is(got.error(), c.is));
    }
    EXPECT_TRUE(got.error().Text().starts_with(c.message)) << got.error().Text();
  }
}

// A frame declaring one byte less than its content fails: the stream codecs read one byte past
// the declared length and fail the size check; LZ4 fails in its decoder.
TEST(CompressTest, DeclaredOneShortFailsForEveryCodec) {
  const std::string payload = compressText(5000);
  for (uint8_t code = 1; code <= 7; ++code) {
    SCOPED_TRACE(static_cast<int>(code));
    auto got = DecompressBytes(enc::StdEncode(frameOf(code, 4999, bodyOf(payload, code))));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrDecompressFailed));
    if (code == AlgoLZ4) {
      EXPECT_TRUE(got.error().Text().starts_with("compress: decompression failed: lz4: ")) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), "compress: decompression failed: decompressed 5000 bytes, header declares 4999");
    }
  }
}

TEST(CompressTest, LargestDeclaredLengthIsAccepted) {
  const std::string payload(MaxDeclaredSize, 'a');
  auto frame = CompressBytesWith(payload, AlgoGzip);
  ASSERT_OK(frame);
  auto back = DecompressBytes(enc::StdEncode(*frame));
  ASSERT_OK(back);
  EXPECT_EQ(back->size(), payload.size());
}

TEST(CompressTest, TagsAndAttributes) {
  const std::string value = compressText(300);
  Tagged t = CompressTag("gen_ai.tool.output", value);
  EXPECT_FALSE(t.Err);
  EXPECT_EQ(t.Key, "gen_ai.tool.output.z");
  EXPECT_EQ(Decompress(t.Value).value_or(""), value);
  otel::Attribute a = CompressJSONAttr("gen_ai.input.messages", value);
  EXPECT_EQ(a.Key, "gen_ai.input.messages.z");
  EXPECT_EQ(CompressJSONAttr("k", "short"), otel::StringAttribute("k", "short"));
}

}  // namespace
}  // namespace unified_tracing::sdk::compress
