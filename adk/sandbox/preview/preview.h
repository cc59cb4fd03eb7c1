// File previews: one file of the workspace rendered to one PNG or JPEG image that a client shows
// as a card. A bitmap image is scaled onto a fixed canvas; a Markdown, plain-text or HTML file is
// shown in a headless browser and screenshotted. Markdown and text are first written as a
// self-contained HTML page into a temporary folder, so the browser only ever opens local pages.
//
// The image work happens in the session's preview Python worker (worker.h), not here: Render
// prepares a request and hands the preview program (PreviewProgram) with the request in
// QU_PREVIEW_ARGS to an executor function, which runs it and answers the image as a data URI.
//
//   auto img = preview::Render(ctx, exec, "/w/notes.md", {.FullPage = true}, {});
//   // img->Base64, img->MimeType ("image/png"), img->Bytes
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::preview {

using Json = nlohmann::json;
using Env = std::map<std::string, std::string>;

// ExecutorFunc runs a program in the preview worker with an environment and answers the worker's
// result map: "err" (empty on success), "output" (what it printed), "images" (data URIs).
using ExecutorFunc =
    std::function<base::Result<Json>(const base::Context& ctx, const std::string& program, const Env& env)>;

// Runner runs preview programs and ends with Close: what a session holds of its preview worker
// (a Worker, worker.h; a test's stand-in is another Runner).
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<Json> Run(const base::Context& ctx, const std::string& program, const Env& env) = 0;
  virtual base::Error Close() = 0;
};

// ShotOptions are the options of a page screenshot; zero takes the default.
struct ShotOptions {
  int64_t Width = 0;   // viewport, CSS pixels: 1000, within 320..3840
  int64_t Height = 0;  // 800, within 200..4000
  double DeviceScaleFactor = 0;  // 1 (for zero or less), at most 3
  std::string Format;            // "jpeg", else PNG
  int64_t Quality = 0;           // JPEG quality: 85, within 1..100
  bool FullPage = false;         // the whole page height instead of the viewport
  base::Duration ReadyTimeout{};  // to load and settle: 20 s
  int64_t MaxPageHeight = 0;     // a longer full page is cut: 12000, within 1..30000
  int64_t MaxEdge = 0;           // passed on
};

// ResizeOptions are the options of an image preview: the canvas, 400 x 219 by default.
struct ResizeOptions {
  int64_t Width = 0;    // 400, within 64..4096
  int64_t Height = 0;   // 219, within 64..4096
  int64_t MaxEdge = 0;  // 400, within 64..4096: the canvas edge when a side is missing
  std::string Format;
  int64_t Quality = 0;  // 85, within 1..100
};

// Image is a rendered preview: standard Base64 (padded), "image/png" or "image/jpeg", and its size
// before encoding.
struct Image {
  std::string Base64;
  std::string MimeType;
  int64_t Bytes = 0;
};

// Shot is the image a request came back with.
struct Shot {
  std::string Data;
  std::string MimeType;
};

// The limits.
inline constexpr int64_t MaxSourceBytes = 10 << 20;  // a larger file (or a folder) is refused
inline constexpr int64_t MaxImageBytes = 8 << 20;    // a larger preview is refused
inline constexpr int64_t MaxTextBytes = 200 << 10;   // text shown; the rest is cut with a note
inline constexpr base::Duration ImageTimeLimit = std::chrono::seconds(30);
inline constexpr base::Duration DocumentTimeLimit = std::chrono::seconds(120);

// ErrEmptyScreenshot: the worker answered no image ("浏览器返回空截图").
extern const base::Error ErrEmptyScreenshot;

// PageIO is how Render reads a Markdown or text file and makes its page where the renderer sees
// it, for a renderer in a sandbox: with the sandbox's rights and in its view (the host's temporary
// folder is no folder the sandbox sees, and what it may not read must not reach a page). Read reads
// the file whole; Write makes the page and gives its path as the renderer opens it; Done lets the
// page go once rendered.
struct PageIO {
  std::function<base::Result<std::string>(const std::string& path)> Read;
  std::function<base::Result<std::string>(const std::string& html)> Write;
  std::function<void(const std::string& page)> Done;
};

// Render previews the file at path: an image through Resize, a Markdown or text file through a
// page and Screenshot (read and made through pages when given, else in a temporary folder of the
// host's), an HTML page through Screenshot. exec may be empty.
base::Result<Image> Render(const base::Context& ctx, const ExecutorFunc& exec, const std::string& path,
                           const ShotOptions& shot, const ResizeOptions& resize,
                           const PageIO* pages = nullptr);
// Resize and Screenshot run one request each (options taken as given, request defaults applied).
base::Result<Shot> Resize(const base::Context& ctx, const ExecutorFunc& exec, const std::string& path,
                          const ResizeOptions& opts);
base::Result<Shot> Screenshot(const base::Context& ctx, const ExecutorFunc& exec, const std::string& path,
                              const ShotOptions& opts);

// The kinds, by the extension of the last path element, in any case. IsImagePath trims white
// space first; the other three do not.
bool IsImagePath(std::string_view path);
bool IsMarkdownPath(std::string_view path);
bool IsTextPath(std::string_view path);
bool IsHTMLPath(std::string_view path);

// RenderMarkdownToHTML is the Markdown page: GFM tables, strikethrough, autolinks and task lists,
// raw HTML kept, links and images relative to the source file's folder.
base::Result<std::string> RenderMarkdownToHTML(std::string_view markdown, const std::string& sourcePath);
// RenderTextToHTML is the text page: the text decoded (UTF-8, UTF-16 with a byte order mark,
// else GB18030), at most 200 KiB of it, escaped into a preformatted block.
base::Result<std::string> RenderTextToHTML(std::string_view data);
// FileURL is the file: URL of path made absolute.
base::Result<std::string> FileURL(const std::string& path);
// WriteMarkdownAsHTML and WriteTextAsHTML write the page of source to target (mode 0600).
base::Error WriteMarkdownAsHTML(const std::string& source, const std::string& target);
base::Error WriteTextAsHTML(const std::string& source, const std::string& target);

// PreviewProgram is the Python program that loads the renderer module into the worker once and
// renders the request in QU_PREVIEW_ARGS.
const std::string& PreviewProgram();

namespace internal {

// CompleteShotOptions and CompleteResizeOptions apply the defaults and bounds.
ShotOptions CompleteShotOptions(ShotOptions o);
ResizeOptions CompleteResizeOptions(ResizeOptions o);

// shotRequest is the request the renderer module gets, as JSON in this key order.
struct shotRequest {
  std::string Path;
  int64_t Width = 0;
  int64_t Height = 0;
  double DeviceScaleFactor = 0;
  std::string Format;
  int64_t Quality = 0;
  bool FullPage = false;
  int64_t ReadyTimeoutMS = 0;
  int64_t MaxPageHeight = 0;
  int64_t MaxEdge = 0;
};
// EncodeShotRequest applies the request defaults and encodes it.
base::Result<std::string> EncodeShotRequest(shotRequest r);

struct DecodedText {
  std::string Text;
  bool Cut = false;
};
// decodeTextPreview decodes at most the first 200 KiB of a text file.
base::Result<DecodedText> decodeTextPreview(std::string_view data);
bool looksBinary(std::string_view data);

// decodeShotResult reads the image out of a result map (null for none).
base::Result<Shot> decodeShotResult(const Json* result);
base::Result<Shot> parseImageDataURI(std::string_view uri);

}  // namespace internal
}  // namespace adk::sandbox::preview
