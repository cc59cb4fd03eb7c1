// Large content attributes are stored compressed: a payload becomes a self-describing frame (magic
// 0xBC 0xC0, an algorithm code, the original length as 32-bit little-endian, then the compressed
// bytes), carried in a span attribute as standard base64 under the key with ".z" appended.
//
//   auto [key, value, err] = compress::CompressTag("gen_ai.tool.output", text);  // key "gen_ai.tool.output.z"
//   auto plain = compress::Decompress(value);
//
// The algorithm follows the payload's size (AutoAlgo). Reading refuses a declared length above
// 16 MiB before it allocates, and never inflates more than the declared length plus one byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "unified-tracing/sdk/otel/otel.h"

namespace unified_tracing::sdk::compress {

// Algorithm codes of the frame header.
inline constexpr uint8_t AlgoLZ4 = 1;           // LZ4 raw block
inline constexpr uint8_t AlgoZstd = 2;          // zstd, default level
inline constexpr uint8_t AlgoZstdBest = 3;      // zstd, best compression (explicit only)
inline constexpr uint8_t AlgoBrotli6 = 4;       // brotli quality 6
inline constexpr uint8_t AlgoBrotli8 = 5;       // brotli quality 8
inline constexpr uint8_t AlgoBrotli11 = 6;      // brotli quality 11
inline constexpr uint8_t AlgoGzip = 7;          // gzip, level 6

inline constexpr size_t MinCompressSize = 256;
inline constexpr size_t HeaderSize = 7;
// MaxDeclaredSize is the largest original length a reader accepts.
inline constexpr uint32_t MaxDeclaredSize = 16777216;

extern const base::Error ErrBelowMinSize;       // "compress: payload shorter than MinCompressSize, skipped"
extern const base::Error ErrShortHeader;        // "compress: data shorter than 7-byte header"
extern const base::Error ErrInvalidMagic;       // "compress: invalid magic bytes"
extern const base::Error ErrDeclaredSizeLimit;  // "compress: declared original size exceeds safety limit"
extern const base::Error ErrUnknownAlgorithm;   // "compress: unknown algorithm code"
extern const base::Error ErrDecompressFailed;   // "compress: decompression failed"

// AutoAlgo picks the code for a payload size: LZ4 up to 16,383 bytes, zstd up to 65,535, brotli 6
// up to 524,287, brotli 8 up to 1,048,575, brotli 11 up to 4,194,303, gzip from 4,194,304.
uint8_t AutoAlgo(size_t size);

// CompressBytes frames the payload with AutoAlgo's code; shorter than MinCompressSize is
// ErrBelowMinSize. Compress is the same as base64 text.
base::Result<std::string> CompressBytes(std::string_view payload);
base::Result<std::string> Compress(std::string_view payload);
// CompressBytesWith frames the payload with the given code, whatever its size.
base::Result<std::string> CompressBytesWith(std::string_view payload, uint8_t code);
base::Result<std::string> CompressWith(std::string_view payload, uint8_t code);

// DecompressBytes reads a base64 frame back; Decompress and DecompressAttrValue are the same.
base::Result<std::string> DecompressBytes(std::string_view text);
base::Result<std::string> Decompress(std::string_view text);
base::Result<std::string> DecompressAttrValue(std::string_view value);

// CompressTag returns key + ".z" and the base64 frame; a value below MinCompressSize comes back as
// it is without an error, and so does any value whose compression fails (with the error).
struct Tagged {
  std::string Key;
  std::string Value;
  base::Error Err;
};
Tagged CompressTag(std::string key, std::string value);
// CompressJSONAttr is CompressTag as one string attribute; a failure is logged as a warning and
// the attribute keeps the original key and value.
otel::Attribute CompressJSONAttr(std::string key, std::string value);

}  // namespace unified_tracing::sdk::compress
