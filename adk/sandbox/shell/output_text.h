// What a command's output bytes become before the model sees them: line-wise repair to UTF-8, the
// end-of-output marker removed, blank edge lines stripped, a cap of 20,000 characters; image data
// printed to the terminal recognised; and the filter that keeps skill-directive lines out of the
// collected output.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adk/sandbox/shell/directive.h"
#include "base/error.h"
#include "base/io.h"

namespace adk::sandbox::shell {

inline constexpr size_t OutputCharacterCap = 20000;
inline constexpr std::string_view OutputCapNotice = "\n\n... [输出过长，已截断] ...";
inline constexpr std::string_view EndOfOutputMarker = "__QUILLO_DONE__";
inline constexpr size_t MaxDirectiveLineBytes = 4096;

// Decoder turns a line of a legacy encoding into UTF-8; nullopt when it cannot.
using Decoder = std::function<std::optional<std::string>(std::string_view)>;

// normalizeOutputTextWith repairs invalid UTF-8 line by line, keeping every line feed.
std::string normalizeOutputTextWith(std::string_view b, const Decoder& dec);
std::string normalizeOutputText(std::string_view b);
std::string normalizeOutputLine(std::string_view line, const Decoder& dec);
// trimIncompleteUTF8Tail drops a multi-byte sequence the end of b cuts short.
std::string_view trimIncompleteUTF8Tail(std::string_view b);

// sanitizeBashOutputBytes is the text a command's output is shown as.
std::string sanitizeBashOutputBytes(std::string_view b, const Decoder& dec);
std::string SanitizeBashOutputBytes(std::string_view b);
std::string stripEmptyEdgeLines(std::string_view text);
// runeCountLoose counts code points, each byte that is not valid UTF-8 as one.
size_t runeCountLoose(std::string_view s);

// DetectBase64Image reports image data: a data URL of an image anywhere, or the signature of a
// PNG, JPEG, GIF, WebP or BMP file at the start.
bool DetectBase64Image(std::string_view b);

// directiveFilter sits between one output stream and the collector. It holds back the start of a
// line while it may still be the directive prefix, hands parsed directive lines to the sink and
// passes everything else through unchanged. One stream's pump owns it; it takes no lock.
class directiveFilter final : public base::Writer {
 public:
  directiveFilter(base::Writer* dst, std::shared_ptr<Sink> sink) : dst_(dst), sink_(std::move(sink)) {}
  // Write takes all of data, or fails with the destination's error.
  base::Error Write(std::string_view data) override;
  // Flush ends the stream: what is held back is output.
  base::Error Flush();

 private:
  base::Error finishLine();
  base::Error flushPending();

  base::Writer* dst_;
  std::shared_ptr<Sink> sink_;
  std::string pending_;
  bool passthrough_ = false;
};

}  // namespace adk::sandbox::shell
