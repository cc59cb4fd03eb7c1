// Loading an image for a tool or a model: from a path (read through the host's file operations,
// so that sandbox rules apply), a data URL kept in a file, or a web address; recognising its format
// and shrinking it to what a model takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adk/extagent/hostops/files.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/imageutil/imageutil.h"

namespace adk::extagent::common {

// ImageSource describes one input image; Type is "url", "path" or empty (chosen by what is given).
struct ImageSource {
  std::string Type;
  std::string Path;
  std::string URL;
};

// ErrUnrecognizedImageType: "无法识别的图片类型"; returned by MimeFromBytes, wrapped by the loaders.
extern const base::Error ErrUnrecognizedImageType;

inline constexpr int64_t MaxDownloadImageBytes = 41'943'040;  // 40 MiB
inline constexpr int64_t ModelImageMinPixels = 524'288;

// ImageLoadOptions: Client fetches addresses. It defaults to the shared public-only client, which
// refuses loopback, private and other special-purpose destinations (also after redirects), since
// the address is the model's choice; tests inject a plain client for their local server.
struct ImageLoadOptions {
  rer_over::pkg::httpclient::HTTPClientPtr Client;
};

struct LoadedImage {
  std::string Data;
  std::string Format;  // "png", "jpeg", ... or the subtype of a content type ("svg+xml")
};

// LoadImageBytes loads an image from a path (relative ones under workDir, read through fs, which may
// be null when no file can be read) or an address. Only http and https addresses are fetched, with a
// 30-second limit and at most 40 MiB of body.
base::Result<LoadedImage> LoadImageBytes(const base::Context& ctx, std::string_view sourceType,
                                         std::string_view path, std::string_view url, FileExecutor* fs,
                                         std::string_view workDir, const ImageLoadOptions& opts = {});

// LoadImageForModel loads and compresses an image towards ModelImageMinPixels; formats a model does
// not take (svg+xml, ...) are refused. imageCount is for the log line only.
base::Result<LoadedImage> LoadImageForModel(const base::Context& ctx, std::string_view sourceType,
                                            std::string_view path, std::string_view url, int imageCount,
                                            FileExecutor* fs, std::string_view workDir,
                                            const ImageLoadOptions& opts = {});

// LoadImageBase64WithCount is LoadImageForModel with the data in standard, padded Base64.
base::Result<LoadedImage> LoadImageBase64WithCount(const base::Context& ctx, std::string_view sourceType,
                                                   std::string_view path, std::string_view url,
                                                   int imageCount, FileExecutor* fs, std::string_view workDir,
                                                   const ImageLoadOptions& opts = {});

// CompressViewImage shrinks an image for a model. The result may view data, which must outlive it.
base::Result<rer_over::pkg::imageutil::CompressResult> CompressViewImage(const base::Context& ctx,
                                                                         std::string_view data,
                                                                         int imageCount);

// MimeFromBytes sniffs the format from the first bytes (at least 4), or ErrUnrecognizedImageType.
base::Result<std::string> MimeFromBytes(std::string_view data);

// IsAbsPath: "/x", "\\server\x" or a drive path "C:\x" / "c:/x".
bool IsAbsPath(std::string_view path);

}  // namespace adk::extagent::common
