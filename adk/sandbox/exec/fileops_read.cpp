// The reads of FileOps: text windows (streamed), images and audio as data URIs, raw base64.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>

#include "adk/sandbox/exec/fileops.h"
#include "adk/sandbox/exec/paths.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/imageutil/codec.h"
#include "rer-over/pkg/imageutil/header.h"

namespace adk::sandbox::exec {

namespace {

namespace iu = rer_over::pkg::imageutil;

constexpr int64_t maxDecodePixels = int64_t(100) << 20;

// firstRunes: the first n code points of s, each invalid byte written as U+FFFD.
std::string firstRunes(std::string_view s, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n && !s.empty(); ++i) {
    auto d = base::utf8::DecodeRune(s);
    base::utf8::AppendRune(out, d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

// windowJoiner joins a window's lines as they arrive, up to a limit of code points.
struct windowJoiner {
  int64_t limit = 0;
  int64_t count = 0;
  bool started = false;
  bool cut = false;
  std::string out;

  void add(std::string_view line, int64_t runes) {
    if (cut) return;
    const int64_t needed = count + (started ? 1 : 0) + runes;
    if (needed > limit) {
      if (count == 0) out = firstRunes(line, limit);
      cut = true;
      return;
    }
    if (started) out += '\n';
    out += line;
    started = true;
    count = needed;
  }
};

// blocking makes reads of an open file wait for data, as a plain read does.
void blocking(int fd) {
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// sizeOf is an open file's size.
base::Result<int64_t> sizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::PathErr("stat", path, errno));
  return int64_t(st.st_size);
}

// resizeNearestNeighbor scales RGBA pixels by picking, for each target pixel, the source pixel
// its position falls on.
iu::RGBA8 resizeNearestNeighbor(const iu::RGBA8& src, int w, int h) {
  iu::RGBA8 dst{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  for (int y = 0; y < h; ++y) {
    const int sy = int(int64_t(y) * src.Height / h);
    for (int x = 0; x < w; ++x) {
      const int sx = int(int64_t(x) * src.Width / w);
      const uint8_t* s = &src.Pix[(size_t(sy) * src.Width + sx) * 4];
      std::copy(s, s + 4, &dst.Pix[(size_t(y) * w + x) * 4]);
    }
  }
  return dst;
}

// compressImage re-encodes an image scaled to about the threshold's share of its bytes: PNG for
// ".png", JPEG (quality 85) for anything else; the second value is the subtype it was encoded as.
base::Result<std::pair<std::string, std::string>> compressImage(std::string_view data, std::string_view ext) {
  auto decoded = [&]() -> base::Result<iu::RGBA8> {
    auto conf = iu::decodeConfig(data);
    if (!conf) return std::unexpected(conf.error());
    // A decoded image is held as RGBA pixels twice (source and target): refuse absurd sizes.
    const iu::SizeCheck check = [](int w, int h) {
      if (w < 1 || h < 1 || int64_t(w) * h > maxDecodePixels) return base::Errorf("image too large: %dx%d", w, h);
      return base::Error{};
    };
    auto img = conf->Format == "gif" ? iu::decodeGIFFirstFrame(data, check) : iu::decodeImage(data, conf->Format, check);
    if (!img) return std::unexpected(img.error());
    return iu::toRGBA8(*img);
  }();
  if (!decoded) return std::unexpected(base::Errorf("decode: %w", decoded.error()));
  const double scale = std::sqrt(std::min(1.0, double(ImageReencodeThreshold) / double(data.size())));
  const int w = std::max(1, int(double(decoded->Width) * scale));
  const int h = std::max(1, int(double(decoded->Height) * scale));
  auto small = iu::fromRGBA8(resizeNearestNeighbor(*decoded, w, h));
  if (!small) return std::unexpected(small.error());
  if (ext == ".png") {
    auto enc = iu::encodePNG(*small);
    if (!enc) return std::unexpected(base::Errorf("png encode: %w", enc.error()));
    return std::make_pair(std::string(enc->View()), std::string("png"));
  }
  auto enc = iu::encodeJPEG(*small, 85);
  if (!enc) return std::unexpected(base::Errorf("jpeg encode: %w", enc.error()));
  return std::make_pair(std::string(enc->View()), std::string("jpeg"));
}

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
}

ReadFileResult failed(std::string err) { return ReadFileResult{.Err = std::move(err)}; }

// readRawFile reads an open regular file of at most MaxRawBytes as base64.
ReadFileResult readRawFile(const base::Context& ctx, int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(base::PathErr("stat", path, errno).Text());
  if (!S_ISREG(st.st_mode)) return failed(base::Sprintf("Not a regular file: %s", path));
  auto data = ReadOpenFileUpTo(ctx, fd, path, MaxRawBytes);
  if (!data) return failed(data.error().Text());
  if (data->empty()) return failed("File is empty");
  if (int64_t(data->size()) > MaxRawBytes) return failed(base::Sprintf("File too large: exceeds %d bytes", MaxRawBytes));
  ReadFileResult out;
  out.Content = rer_over::pkg::encrypt::StdEncode(*data);
  out.Raw = true;
  out.Path = path;
  return out;
}

ReadFileResult readImageFile(const base::Context& ctx, int fd, const std::string& path, const std::string& ext) {
  // An image is held whole: beyond the raw read's limit it is refused, as a raw read would be.
  const std::string tooLarge = base::Sprintf("File too large: exceeds %d bytes", MaxRawBytes);
  if (auto size = sizeOf(fd, path); size && *size > MaxRawBytes) return failed(tooLarge);
  auto data = ReadOpenFileUpTo(ctx, fd, path, MaxRawBytes);
  if (!data) return failed(data.error().Text());
  if (int64_t(data->size()) > MaxRawBytes) return failed(tooLarge);
  if (data->empty()) return failed("Image file is empty");
  std::string subtype = ext.substr(1);
  if (subtype == "jpg") subtype = "jpeg";
  if (int64_t(data->size()) > ImageReencodeThreshold) {
    // A failed compression sends the image as read.
    if (auto small = compressImage(*data, ext)) {
      *data = std::move(small->first);
      subtype = std::move(small->second);
    }
  }
  std::string b64 = rer_over::pkg::encrypt::StdEncode(*data);
  ReadFileResult out;
  out.TotalChars = int64_t(b64.size());
  out.Content = base::Sprintf("data:image/%s;base64,%s", subtype, b64);
  out.TotalLines = 1;
  out.Path = path;
  return out;
}

ReadFileResult readAudioFile(const base::Context& ctx, int fd, const std::string& path, const std::string& ext) {
  auto size = sizeOf(fd, path);
  if (!size) return failed(size.error().Text());
  if (*size == 0) return failed("Audio file is empty");
  auto tooLarge = [](int64_t bytes) {
    return failed(base::Sprintf("Audio file too large: %d bytes (max %d bytes)", bytes, MaxAudioBytes));
  };
  if (*size > MaxAudioBytes) return tooLarge(*size);
  auto data = ReadOpenFileUpTo(ctx, fd, path, MaxAudioBytes);
  if (!data) return failed(data.error().Text());
  if (int64_t(data->size()) > MaxAudioBytes) return tooLarge(int64_t(data->size()));
  std::string subtype = ext.substr(1);
  if (ext == ".pcm") {
    *data = pcmToWAV(*data);
    subtype = "wav";
  } else if (subtype == "m4a") {
    subtype = "mp4";
  } else if (subtype == "mp3") {
    subtype = "mpeg";
  }
  std::string b64 = rer_over::pkg::encrypt::StdEncode(*data);
  ReadFileResult out;
  out.TotalChars = int64_t(b64.size());
  out.Content = base::Sprintf("data:audio/%s;base64,%s", subtype, b64);
  out.TotalLines = 1;
  out.Path = path;
  return out;
}

}  // namespace

std::pair<std::string, bool> joinLinesWithLimit(const std::vector<std::string>& lines, int64_t limit) {
  windowJoiner j{.limit = limit};
  for (const auto& l : lines) {
    j.add(l, int64_t(base::utf8::RuneCount(l)));
    if (j.cut) break;
  }
  return {std::move(j.out), j.cut};
}

std::string pcmToWAV(std::string_view pcm) {
  std::string out;
  out.reserve(pcm.size() + 44);
  const auto n = uint32_t(pcm.size());
  out += "RIFF";
  putLE(out, n + 36, 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, 1, 2);
  putLE(out, 1, 2);
  putLE(out, 16000, 4);
  putLE(out, 32000, 4);
  putLE(out, 2, 2);
  putLE(out, 16, 2);
  out += "data";
  putLE(out, n, 4);
  out += pcm;
  return out;
}

ReadFileResult FileOps::ReadFileDetailed(const base::Context& ctx, const std::string& path,
                                         std::optional<int64_t> startLine, std::optional<int64_t> lineLimit) const {
  return readFileDetailed(ctx, path, startLine, lineLimit, false);
}

ReadFileResult FileOps::ReadFileRaw(const base::Context& ctx, const std::string& path) const {
  return readFileDetailed(ctx, path, std::nullopt, std::nullopt, true);
}

ReadFileResult FileOps::readFileDetailed(const base::Context& ctx, const std::string& path,
                                         std::optional<int64_t> startLine, std::optional<int64_t> lineLimit,
                                         bool raw) const {
  if (auto err = ctx.Err()) return failed(err.Text());
  auto resolved = resolvePath(path);
  if (!resolved) return failed(resolved.error().Text());
  auto st = statSeen(ctx, *resolved);
  if (!st) return failed(internal::statFailure(st.error(), path));
  if (st->IsDir()) return failed(base::Sprintf("Path is a directory, not a file: %s", path));
  // The file is opened once: what is read is the file the protected-files check saw. Non-blocking,
  // so that a file swapped for a pipe cannot hold the open.
  const std::string ext = extensionOf(path);
  if (!raw && isUnsupportedExtension(ext)) return failed(base::Sprintf("Unsupported file type: %s", ext));
  auto opened = openForRead(ctx, *resolved, path);
  if (!opened) return failed(opened.error().Text());
  const int fd = opened->get();
  if (raw) return readRawFile(ctx, fd, *resolved);
  if (isImageExtension(ext)) return readImageFile(ctx, fd, *resolved, ext);
  if (isAudioExtension(ext)) return readAudioFile(ctx, fd, *resolved, ext);
  blocking(fd);
  return readText(ctx, fd, *resolved, startLine, lineLimit);
}

// readText streams the file line by line: each line is normalised on its own (as the whole-text
// normaliser does), counted, and joined into the window while it falls inside it; only one line
// and the window are held at a time. The context is looked at before each piece: a call that has
// ended gets its error, not a window.
ReadFileResult FileOps::readText(const base::Context& ctx, int fd, const std::string& resolved,
                                 std::optional<int64_t> startLine, std::optional<int64_t> lineLimit) const {
  const bool windowed = startLine.has_value() || lineLimit.has_value();
  const int64_t start = windowed ? std::max<int64_t>(1, startLine.value_or(1)) : 1;
  const int64_t last = windowed && lineLimit && *lineLimit > 0 ? start + *lineLimit - 1 : INT64_MAX;
  const shell::Decoder dec = textDecoder();
  windowJoiner j{.limit = contentLengthForPath(resolved)};
  int64_t totalChars = 0, lineNo = 0;
  std::string line;
  int64_t dropped = 0;
  auto finishLine = [&](bool newline) {
    ++lineNo;
    std::string norm = shell::normalizeOutputLine(line, dec);
    const int64_t runes = int64_t(base::utf8::RuneCount(norm));
    totalChars += runes + dropped + (newline ? 1 : 0);
    if (lineNo >= start && lineNo <= last) j.add(norm, runes);
    line.clear();
    dropped = 0;
  };
  // A line beyond its bound is counted, not kept: one character for each byte that starts one.
  auto keep = [&](std::string_view part) {
    const size_t room = line.size() < size_t(MaxLineBytes) ? size_t(MaxLineBytes) - line.size() : 0;
    line.append(part.substr(0, room));
    if (part.size() > room)
      for (char c : part.substr(room)) dropped += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  };
  std::string buf(64 << 10, '\0');
  bool bounded = false;
  for (int64_t total = 0;;) {
    if (total >= MaxTextReadBytes) {
      bounded = true;
      break;
    }
    if (auto err = ctx.Err()) return failed(err.Text());
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), MaxTextReadBytes - total));
    const ssize_t n = base::fs::RetryEINTR([&] { return ::read(fd, buf.data(), want); });
    if (n < 0) return failed(base::PathErr("read", resolved, errno).Text());
    if (n == 0) break;
    total += n;
    std::string_view chunk(buf.data(), size_t(n));
    for (;;) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        keep(chunk);
        break;
      }
      keep(chunk.substr(0, nl));
      finishLine(true);
      chunk.remove_prefix(nl + 1);
    }
  }
  finishLine(false);
  ReadFileResult out;
  if (windowed && start > lineNo) {
    out.Err = base::Sprintf("start_line %d exceeds total lines (%d)", start, lineNo);
    out.Path = resolved;
    out.TotalChars = totalChars;
    out.TotalLines = lineNo;
    return out;
  }
  out.Path = resolved;
  out.Content = std::move(j.out);
  out.IsTruncated = j.cut || bounded;
  out.TotalChars = totalChars;
  out.TotalLines = lineNo;
  return out;
}

base::Result<std::string> FileOps::ReadFile(const std::string& path) const {
  auto resolved = resolvePath(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto st = statSeen(base::Detached(), *resolved);
  if (!st) return std::unexpected(base::Errorf("stat %s: %w", seenAt(*resolved), st.error()));
  if (st->IsDir()) return std::unexpected(base::Errorf("%s is a directory", seenAt(*resolved)));
  if (st->size > maxFileSize_) return std::unexpected(base::Errorf("file size %d exceeds max %d", st->size, maxFileSize_));
  auto data = readWhole(base::Detached(), *resolved, path);
  if (!data) return std::unexpected(base::Errorf("read file: %w", data.error()));
  return shell::normalizeOutputTextWith(*data, textDecoder());
}

namespace {

// copyOpen copies the open file in to out from its start, in the kernel where it can.
base::Result<int64_t> copyOpen(int in, int out, const std::string& path) {
  int64_t copied = 0;
  for (bool kernel = true;;) {
    ssize_t n;
    if (kernel) {
      n = base::fs::RetryEINTR([&] { return ::copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0); });
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && copied == 0) {
        kernel = false;
        continue;
      }
      if (n < 0) return std::unexpected(base::PathErr("copy", path, errno));
    } else {
      char buf[64 << 10];
      n = base::fs::RetryEINTR([&] { return ::read(in, buf, sizeof buf); });
      if (n < 0) return std::unexpected(base::PathErr("read", path, errno));
      if (auto err = base::WriteFull(out, std::string_view(buf, size_t(n)), path)) return std::unexpected(err);
    }
    if (n == 0) return copied;
    copied += n;
  }
}

// shareFolderName is a fresh folder's name for one share's copy.
std::string shareFolderName() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return base::Sprintf("shared-%016x", uint64_t(gen()));
}

}  // namespace

ShareCopyResult FileOps::ShareCopyDetailed(const base::Context& ctx, const std::string& path) const {
  ShareCopyResult out;
  auto resolved = resolvePath(path);
  if (!resolved) {
    out.Err = resolved.error().Text();
    return out;
  }
  out.Path = *resolved;
  if (shareDir_.empty()) {
    out.Err = "no folder to hand files out from";
    return out;
  }
  auto st = statSeen(ctx, *resolved);
  if (!st) {
    out.Err = internal::statFailure(st.error(), path);
    return out;
  }
  if (st->IsDir()) {
    out.Err = base::Sprintf("Path is a directory, not a file: %s", path);
    return out;
  }
  auto opened = openForRead(ctx, *resolved, path);
  if (!opened) {
    out.Err = opened.error().Text();
    return out;
  }
  blocking(opened->get());
  // A folder of this share's own, which only the server writes: its copy cannot be swapped.
  if (auto err = base::fs::MkdirAll(shareDir_, 0700)) {
    out.Err = err.Text();
    return out;
  }
  std::string folder;
  for (int tries = 0; folder.empty() && tries < 16; ++tries) {
    const std::string candidate = base::fs::Join({shareDir_, shareFolderName()});
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      folder = candidate;
    } else if (errno != EEXIST) {
      out.Err = base::PathErr("mkdir", candidate, errno).Text();
      return out;
    }
  }
  if (folder.empty()) {
    out.Err = base::PathErr("mkdir", shareDir_, EEXIST).Text();
    return out;
  }
  const std::string copy = base::fs::Join({folder, base::fs::Base(*resolved)});
  accessmap::OwnedFD to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (to.get() < 0) {
    out.Err = base::PathErr("open", copy, errno).Text();
    (void)::rmdir(folder.c_str());
    return out;
  }
  auto copied = copyOpen(opened->get(), to.get(), *resolved);
  if (!copied || ::close(to.release()) != 0) {
    out.Err = copied ? base::PathErr("close", copy, errno).Text() : copied.error().Text();
    (void)::unlink(copy.c_str());
    (void)::rmdir(folder.c_str());
    return out;
  }
  out.Copy = copy;
  out.Size = *copied;
  return out;
}

base::Result<std::string> FileOps::readWhole(const base::Context& ctx, const std::string& resolved,
                                            const std::string& given) const {
  auto opened = openForRead(ctx, resolved, given);
  if (!opened) return std::unexpected(opened.error());
  blocking(opened->get());
  return ReadOpenFile(opened->get(), resolved);
}

}  // namespace adk::sandbox::exec
