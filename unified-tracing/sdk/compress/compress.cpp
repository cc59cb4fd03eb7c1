#include "unified-tracing/sdk/compress/compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <limits>
#include <memory>

#include "base/fmt.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::compress {

const base::Error ErrBelowMinSize = base::New("compress: payload shorter than MinCompressSize, skipped");
const base::Error ErrShortHeader = base::New("compress: data shorter than 7-byte header");
const base::Error ErrInvalidMagic = base::New("compress: invalid magic bytes");
const base::Error ErrDeclaredSizeLimit = base::New("compress: declared original size exceeds safety limit");
const base::Error ErrUnknownAlgorithm = base::New("compress: unknown algorithm code");
const base::Error ErrDecompressFailed = base::New("compress: decompression failed");

namespace {

constexpr uint8_t kMagic0 = 0xBC;
constexpr uint8_t kMagic1 = 0xC0;
// The zstd decoder's window may not pass the largest declared length.
constexpr int kZstdWindowLogMax = 24;
const base::Error errUnexpectedEOF = base::New("unexpected EOF");

base::Result<std::string> fail(base::Error err) { return std::unexpected(std::move(err)); }

base::Result<std::string> lz4Compress(std::string_view p) {
  if (p.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return fail(base::Errorf("lz4 compress: %w", base::Errorf("input of %d bytes too large", p.size())));
  }
  const int n = static_cast<int>(p.size());
  std::string out(static_cast<size_t>(n) + static_cast<size_t>(n) / 255 + 16, '\0');
  const int got = LZ4_compress_default(p.data(), out.data(), n, static_cast<int>(out.size()));
  if (got <= 0) return fail(base::New("lz4 compress: incompressible data"));
  out.resize(static_cast<size_t>(got));
  return out;
}

base::Result<std::string> zstdCompress(std::string_view p, int requestedLevel) {
  const int level = requestedLevel <= 3 ? ZSTD_CLEVEL_DEFAULT : requestedLevel;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return fail(base::Errorf("zstd encoder init: %w", base::New("out of memory")));
  std::string out(ZSTD_compressBound(p.size()), '\0');
  const size_t got = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), p.data(), p.size(), level);
  if (ZSTD_isError(got)) return fail(base::Errorf("zstd: %s", ZSTD_getErrorName(got)));
  out.resize(got);
  return out;
}

base::Result<std::string> brotliCompress(std::string_view p, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(p.size());
  if (size == 0) return fail(base::Errorf("brotli: %w", base::Errorf("input of %d bytes too large", p.size())));
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, p.size(),
                             reinterpret_cast<const uint8_t*>(p.data()), &size, reinterpret_cast<uint8_t*>(out.data()))) {
    return fail(base::Errorf("brotli: %w", base::New("encoding failed")));
  }
  out.resize(size);
  return out;
}

base::Result<std::string> gzipCompress(std::string_view p) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(base::Errorf("gzip writer init: %w", base::New(z.msg ? z.msg : "deflateInit2 failed")));
  }
  std::string out(deflateBound(&z, p.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  // zlib counts in 32-bit units: feed large payloads in slices.
  size_t left = p.size();
  int rc = Z_OK;
  while (rc == Z_OK) {
    const uInt slice = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    z.avail_in = slice;
    left -= slice;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - z.total_out, std::numeric_limits<uInt>::max()));
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  const size_t written = z.total_out;
  const std::string msg = z.msg ? z.msg : "deflate failed";
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(base::Errorf("gzip: %w", base::New(msg)));
  out.resize(written);
  return out;
}

base::Result<std::string> compressRaw(std::string_view p, uint8_t code) {
  switch (code) {
    case AlgoLZ4:
      return lz4Compress(p);
    case AlgoZstd:
      return zstdCompress(p, 3);
    case AlgoZstdBest:
      return zstdCompress(p, 19);
    case AlgoBrotli6:
      return brotliCompress(p, 6);
    case AlgoBrotli8:
      return brotliCompress(p, 8);
    case AlgoBrotli11:
      return brotliCompress(p, 11);
    case AlgoGzip:
      return gzipCompress(p);
    default:
      return fail(base::Errorf("%w: 0x%02x", ErrUnknownAlgorithm, code));
  }
}

base::Error decompressFailed(std::string_view codec, const base::Error& cause) {
  return base::Errorf("%w: %s: %v", ErrDecompressFailed, codec, cause);
}

base::Result<std::string> lz4Decompress(std::string_view data, uint32_t declared) {
  std::string out(declared, '\0');
  const int got = LZ4_decompress_safe(data.data(), out.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)),
                                      static_cast<int>(declared));
  if (got < 0) return fail(decompressFailed("lz4", base::New("invalid source or destination buffer too short")));
  out.resize(static_cast<size_t>(got));
  return out;
}

// The stream codecs read at most declared + 1 bytes: a stream that would inflate further stops
// there and fails the size check.
base::Result<std::string> zstdDecompress(std::string_view data, uint32_t declared) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!d) return fail(base::Errorf("zstd decoder init: %w", base::New("out of memory")));
  if (size_t rc = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax); ZSTD_isError(rc)) {
    return fail(base::Errorf("zstd decoder init: %w", base::New(ZSTD_getErrorName(rc))));
  }
  std::string out(static_cast<size_t>(declared) + 1, '\0');
  if (data.empty()) return std::string();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (ob.pos < ob.size) {
    const size_t inBefore = in.pos, outBefore = ob.pos;
    const size_t rc = ZSTD_decompressStream(d.get(), &ob, &in);
    if (ZSTD_isError(rc)) return fail(decompressFailed("zstd", base::New(ZSTD_getErrorName(rc))));
    if (rc == 0 && in.pos == in.size) break;  // the last frame is complete
    if (in.pos == inBefore && ob.pos == outBefore) {
      return fail(decompressFailed("zstd", errUnexpectedEOF));  // the input ends inside a frame
    }
  }
  out.resize(ob.pos);
  return out;
}

base::Result<std::string> brotliDecompress(std::string_view data, uint32_t declared) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> s(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!s) return fail(decompressFailed("brotli", base::New("out of memory")));
  std::string out(static_cast<size_t>(declared) + 1, '\0');
  size_t availIn = data.size();
  const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(data.data());
  size_t availOut = out.size();
  uint8_t* nextOut = reinterpret_cast<uint8_t*>(out.data());
  for (;;) {
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(s.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail(decompressFailed("brotli", errUnexpectedEOF));
    return fail(decompressFailed("brotli", base::New(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s.get())))));
  }
  out.resize(out.size() - availOut);
  return out;
}

// gzipHeaderError checks the fixed start of a gzip member.
base::Error gzipHeaderError(std::string_view data) {
  if (data.empty()) return base::ErrEOF;
  if (data.size() < 10) return errUnexpectedEOF;
  if (static_cast<uint8_t>(data[0]) != 0x1f || static_cast<uint8_t>(data[1]) != 0x8b || data[2] != 8) {
    return base::New("gzip: invalid header");
  }
  return {};
}

base::Result<std::string> gzipDecompress(std::string_view data, uint32_t declared) {
  if (auto err = gzipHeaderError(data)) return fail(base::Errorf("%w: gzip header: %v", ErrDecompressFailed, err));
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    return fail(base::Errorf("%w: gzip header: %v", ErrDecompressFailed, base::New(z.msg ? z.msg : "inflateInit2 failed")));
  }
  struct closer {
    z_stream* z;
    ~closer() { inflateEnd(z); }
  } close{&z};
  std::string out(static_cast<size_t>(declared) + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  while (z.avail_out > 0) {
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      std::string_view rest(reinterpret_cast<const char*>(z.next_in), z.avail_in);
      if (auto err = gzipHeaderError(rest)) return fail(decompressFailed("gzip", err));
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return fail(decompressFailed("gzip", errUnexpectedEOF));
    return fail(decompressFailed("gzip", base::New(z.msg ? z.msg : "corrupt input")));
  }
  out.resize(out.size() - z.avail_out);
  return out;
}

base::Result<std::string> checkDeclaredSize(base::Result<std::string> out, uint32_t declared) {
  if (!out) return out;
  if (out->size() != declared) {
    return fail(base::Errorf("%w: decompressed %d bytes, header declares %d", ErrDecompressFailed, out->size(), declared));
  }
  return out;
}

}  // namespace

uint8_t AutoAlgo(size_t size) {
  if (size < 16384) return AlgoLZ4;
  if (size < 65536) return AlgoZstd;
  if (size < 524288) return AlgoBrotli6;
  if (size < 1048576) return AlgoBrotli8;
  if (size < 4194304) return AlgoBrotli11;
  return AlgoGzip;
}

base::Result<std::string> CompressBytesWith(std::string_view payload, uint8_t code) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(base::Errorf("compress: payload of %d bytes does not fit the 32-bit length field", payload.size()));
  }
  auto body = compressRaw(payload, code);
  if (!body) return body;
  const auto n = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(HeaderSize + body->size());
  frame.push_back(static_cast<char>(kMagic0));
  frame.push_back(static_cast<char>(kMagic1));
  frame.push_back(static_cast<char>(code));
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += *body;
  return frame;
}

base::Result<std::string> CompressBytes(std::string_view payload) {
  if (payload.size() < MinCompressSize) return fail(ErrBelowMinSize);
  return CompressBytesWith(payload, AutoAlgo(payload.size()));
}

base::Result<std::string> Compress(std::string_view payload) {
  auto frame = CompressBytes(payload);
  if (!frame) return frame;
  return rer_over::pkg::encrypt::StdEncode(*frame);
}

base::Result<std::string> CompressWith(std::string_view payload, uint8_t code) {
  auto frame = CompressBytesWith(payload, code);
  if (!frame) return frame;
  return rer_over::pkg::encrypt::StdEncode(*frame);
}

base::Result<std::string> DecompressBytes(std::string_view text) {
  auto raw = rer_over::pkg::encrypt::StdDecode(text);
  if (!raw) return fail(base::Errorf("base64 decode: %w", raw.error()));
  const std::string_view b = *raw;
  if (b.size() < HeaderSize) return fail(ErrShortHeader);
  if (static_cast<uint8_t>(b[0]) != kMagic0 || static_cast<uint8_t>(b[1]) != kMagic1) return fail(ErrInvalidMagic);
  uint32_t declared = 0;
  for (int i = 0; i < 4; ++i) declared |= static_cast<uint32_t>(static_cast<uint8_t>(b[3 + i])) << (8 * i);
  if (declared > MaxDeclaredSize) return fail(base::Errorf("%w: %d bytes", ErrDeclaredSizeLimit, declared));
  const uint8_t code = static_cast<uint8_t>(b[2]);
  const std::string_view data = b.substr(HeaderSize);
  switch (code) {
    case AlgoLZ4:
      return checkDeclaredSize(lz4Decompress(data, declared), declared);
    case AlgoZstd:
    case AlgoZstdBest:
      return checkDeclaredSize(zstdDecompress(data, declared), declared);
    case AlgoBrotli6:
    case AlgoBrotli8:
    case AlgoBrotli11:
      return checkDeclaredSize(brotliDecompress(data, declared), declared);
    case AlgoGzip:
      return checkDeclaredSize(gzipDecompress(data, declared), declared);
    default:
      return fail(base::Errorf("%w: 0x%02x", ErrUnknownAlgorithm, code));
  }
}

base::Result<std::string> Decompress(std::string_view text) { return DecompressBytes(text); }
base::Result<std::string> DecompressAttrValue(std::string_view value) { return Decompress(value); }

Tagged CompressTag(std::string key, std::string value) {
  auto z = Compress(value);
  if (!z) {
    if (z.error() == ErrBelowMinSize) return {std::move(key), std::move(value), {}};
    return {std::move(key), std::move(value), z.error()};
  }
  return {key + ".z", std::move(*z), {}};
}

otel::Attribute CompressJSONAttr(std::string key, std::string value) {
  Tagged t = CompressTag(std::move(key), std::move(value));
  if (t.Err) log::Warnf("CompressJSONAttr: %v", t.Err);
  return otel::StringAttribute(std::move(t.Key), std::move(t.Value));
}

}  // namespace unified_tracing::sdk::compress
