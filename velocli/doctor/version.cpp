#include "velocli/doctor/version.h"

#include <sys/stat.h>

#include "adk/sandbox/pty/spawner.h"
#include "base/detached.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace velocli::doctor {

namespace pty = adk::sandbox::pty;

namespace {

constexpr Version kMinVersion = {12, 1, 26050, 26050};
constexpr std::string_view kBinaryPlist = "bplist00";
constexpr int kPlistLevels = 8;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// parent removes the last component: "/a/b" → "/a" → "/" → none; "a" → "" → none.
std::optional<std::string> parent(std::string_view p) {
  if (p.empty()) return std::nullopt;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return std::nullopt;
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  return std::string(p.substr(0, slash));
}

// joined appends a relative name to a directory ("" stands for the working directory).
std::string joined(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::optional<uint32_t> segment(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// convertBinary runs the converter of binary property lists; its standard output, or none.
std::optional<std::string> convertBinary(const base::Context& ctx, const std::string& plutil,
                                         const std::string& plist) {
  auto cwd = base::fs::Getwd();
  auto started = pty::Spawn({.Program = plutil,
                             .Args = {"-convert", "xml1", "-o", "-", plist},
                             .Cwd = cwd.value_or("/"),
                             .StderrTo = pty::SpawnRequest::ErrorStream::Null});
  if (!started) return std::nullopt;
  std::unique_ptr<pty::SpawnedProcess> p = std::move(*started);
  auto out = base::ReadAll(*p->Stdout);
  base::Error waited = p->Wait(ctx);
  if (waited && ctx.Err()) {
    (void)p->Kill();                  // given up on: it must not outlive the look-up
    (void)p->Wait(base::Detached());  // killed: its end comes at once
  }
  (void)p->CloseStreams();  // read to the end already
  if (waited || !out || !base::utf8::Valid(*out)) return std::nullopt;
  return std::move(*out);
}

std::optional<Version> fromTexts(const std::optional<std::string>& shortVersion,
                                 const std::optional<std::string>& build) {
  std::optional<std::vector<uint32_t>> buildSegments;
  if (build) buildSegments = numeric_segments(*build);
  if (shortVersion) {
    if (auto s = numeric_segments(*shortVersion)) {
      switch (s->size()) {
        case 4:
          return Version{(*s)[0], (*s)[1], (*s)[2], (*s)[3]};
        case 3:
          return Version{(*s)[0], (*s)[1], (*s)[2], buildSegments ? buildSegments->back() : (*s)[2]};
        case 2:
          return Version{(*s)[0], (*s)[1], 0, buildSegments ? buildSegments->back() : 0};
        default:
          break;  // a single number: the build decides
      }
    }
  }
  if (!buildSegments || buildSegments->size() != 4) return std::nullopt;
  return Version{(*buildSegments)[0], (*buildSegments)[1], (*buildSegments)[2], (*buildSegments)[3]};
}

}  // namespace

std::string min_version_str() { return format_version(kMinVersion); }

bool meets_minimum(const Version& v) { return v[2] >= kMinVersion[2]; }

std::string format_version(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

std::optional<std::vector<uint32_t>> numeric_segments(std::string_view text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of(". ", i);
    const std::string_view piece =
        text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!piece.empty()) {
      auto n = segment(piece);
      if (!n) return std::nullopt;
      out.push_back(*n);
      if (out.size() > 4) return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key) {
  const std::string tag = "<key>" + std::string(key) + "</key>";
  const size_t at = plist.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = plist.substr(at + tag.size());
  // Leading white space dropped: TrimSpace gives a view into rest, whose start is the first
  // character that is not white space.
  const std::string_view trimmed = base::TrimSpace(rest);
  if (trimmed.empty()) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(trimmed.data() - rest.data()));
  constexpr std::string_view open = "<string>", close = "</string>";
  if (!rest.starts_with(open)) return std::nullopt;
  rest.remove_prefix(open.size());
  const size_t end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(base::TrimSpace(rest.substr(0, end)));
}

std::optional<std::string> macos_info_plist(const std::string& path) {
  std::optional<std::string> dir = path;
  for (int i = 0; i < kPlistLevels && dir; ++i) {
    const std::string candidate = joined(joined(*dir, "Contents"), "Info.plist");
    if (exists(candidate)) return candidate;
    dir = parent(*dir);
  }
  return std::nullopt;
}

namespace internal {

std::optional<Version> FileVersion(const base::Context& ctx, const std::string& path,
                                   const std::string& plutil) {
  if (!exists(path)) return std::nullopt;
  auto plist = macos_info_plist(path);
  if (!plist) return std::nullopt;
  auto bytes = base::fs::ReadFile(*plist);
  if (!bytes) return std::nullopt;
  std::string text;
  if (bytes->size() >= kBinaryPlist.size() && bytes->starts_with(kBinaryPlist)) {
    auto converted = convertBinary(ctx, plutil, *plist);
    if (!converted) return std::nullopt;
    text = std::move(*converted);
  } else {
    if (!base::utf8::Valid(*bytes)) return std::nullopt;
    text = std::move(*bytes);
  }
  return fromTexts(plist_string_value(text, "CFBundleShortVersionString"),
                   plist_string_value(text, "CFBundleVersion"));
}

}  // namespace internal

std::optional<Version> file_version(const base::Context& ctx, const std::string& path) {
  return internal::FileVersion(ctx, path, "/usr/bin/plutil");
}

std::optional<Version> read_velo_file_version(const base::Context& ctx, const std::string& exe_path) {
  auto dir = parent(exe_path);
  if (!dir) return std::nullopt;
  if (auto v = file_version(ctx, joined(*dir, "velo.exe"))) return v;
  return file_version(ctx, exe_path);
}

std::string macos_version_read_hint(const std::string& exe_path) {
  auto plist = macos_info_plist(exe_path);
  if (!plist) return "未找到 Contents/Info.plist";
  auto bytes = base::fs::ReadFile(*plist);
  if (!bytes) {
    const auto* os = base::As<base::ErrnoError>(bytes.error());
    return "读取 Info.plist 失败：" + (os ? os->Text() : bytes.error().Text());
  }
  if (bytes->size() >= kBinaryPlist.size() && bytes->starts_with(kBinaryPlist)) {
    return "Info.plist 是二进制 bplist00，plutil 转换失败";
  }
  const std::string text = base::utf8::ToValid(*bytes);
  if (!plist_string_value(text, "CFBundleShortVersionString") &&
      !plist_string_value(text, "CFBundleVersion")) {
    return "Info.plist 缺少 CFBundleShortVersionString / CFBundleVersion";
  }
  return "版本字段格式无法解析";
}

}  // namespace velocli::doctor
