// Downloads into the workspace: one GET, the file name chosen from the target, the content, the
// Content-Type and the URL, the body streamed through a temporary file that is moved into place
// without replacing anything.
#include "adk/sandbox/exec/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/exec/fileops.h"
#include "adk/sandbox/exec/paths.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/imageutil/sniff.h"

namespace adk::sandbox::exec {

namespace internal {

namespace {

using namespace std::string_view_literals;

constexpr size_t sniffBytes = 512;

// Recognised types that say too little to decide the extension before the header is heard.
constexpr std::array genericSniffTypes = {"application/octet-stream"sv, "text/plain"sv, "text/xml"sv};

struct mimeExtension {
  std::string_view type, ext;
};
constexpr std::array<mimeExtension, 24> mimeExtensions = {{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"image/bmp", ".bmp"},
    {"image/tiff", ".tiff"},
    {"image/svg+xml", ".svg"},
    {"image/x-icon", ".ico"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"application/pdf", ".pdf"},
    {"application/json", ".json"},
    {"application/zip", ".zip"},
    {"application/gzip", ".gz"},
    {"application/x-gzip", ".gz"},
    {"text/html", ".html"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/javascript", ".js"},
    {"text/plain", ".txt"},
    {"text/xml", ".xml"},
    {"video/mp4", ".mp4"},
    {"video/webm", ".webm"},
    {"audio/mpeg", ".mp3"},
    {"audio/wave", ".wav"},
}};

// Image extensions looked for in the URL, in this order.
constexpr std::array urlImageExtensions = {".png"sv, ".jpg"sv, ".jpeg"sv, ".webp"sv, ".gif"sv};

std::string_view extensionForType(std::string_view type) {
  for (const auto& m : mimeExtensions) {
    if (m.type == type) return m.ext;
  }
  return {};
}

// ---- media types (RFC 2045 tokens and quoted strings, RFC 2231 parameter continuations)

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }
bool isMimeSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isMimeSpace(s.front())) s.remove_prefix(1);
  return s;
}

// consumeToken takes the longest token at the front of v.
std::string_view consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// consumeValue takes a token or a quoted string; nullopt when neither is there.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view tok = consumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // A backslash quotes the next character; a line break may not appear unquoted.
    if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;  // no closing quote
}

// consumeParam takes "; name=value" from the front of v; nullopt when it is not one.
std::optional<std::pair<std::string, std::string>> consumeParam(std::string_view& v) {
  std::string_view rest = trimLeftSpace(v);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest = trimLeftSpace(rest.substr(1));
  std::string_view name = consumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = trimLeftSpace(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = trimLeftSpace(rest.substr(1));
  auto value = consumeValue(rest);
  if (!value) return std::nullopt;
  v = rest;
  return std::make_pair(base::ToLower(name), std::move(*value));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// decodeExtended decodes an RFC 2231 extended value: charset'language'percent-encoded bytes. Only
// UTF-8 and US-ASCII are known; another charset leaves the parameter out.
std::optional<std::string> decodeExtended(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = base::ToLower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

}  // namespace

base::Result<MediaType> ParseMediaTypeParams(std::string_view value) {
  const size_t semi = value.find(';');
  MediaType out;
  out.Type = base::ToLower(base::TrimSpace(value.substr(0, semi)));
  {
    std::string_view t = out.Type;
    if (consumeToken(t).empty()) return std::unexpected(base::New("mime: no media type"));
    if (!t.empty()) {
      if (t.front() != '/') return std::unexpected(base::New("mime: expected slash after first token"));
      t.remove_prefix(1);
      if (consumeToken(t).empty()) return std::unexpected(base::New("mime: expected token after slash"));
      if (!t.empty()) return std::unexpected(base::New("mime: unexpected content after media subtype"));
    }
  }
  if (semi == std::string_view::npos) return out;
  std::string_view v = value.substr(semi);
  // Plain parameters, and the pieces of continued ones ("name*0", "name*1*", ...) by base name.
  std::map<std::string, std::map<std::string, std::string>> pieces;
  while (!trimLeftSpace(v).empty()) {
    auto p = consumeParam(v);
    if (!p) {
      if (base::TrimSpace(v) == ";") break;  // a trailing semicolon
      return std::unexpected(base::New("mime: invalid media parameter"));
    }
    std::string base = p->first, key = p->first;
    if (const size_t star = key.find('*'); star != std::string::npos) {
      base = key.substr(0, star);
      key = key.substr(star);
    } else {
      key.clear();
    }
    auto& slot = pieces[base];
    if (slot.contains(key)) return std::unexpected(base::New("mime: duplicate parameter name"));
    slot[key] = std::move(p->second);
  }
  for (auto& [name, parts] : pieces) {
    if (auto plain = parts.find(""); plain != parts.end()) {
      out.Params[name] = plain->second;
      continue;
    }
    if (auto ext = parts.find("*"); ext != parts.end()) {
      if (auto d = decodeExtended(ext->second)) out.Params[name] = *d;
      continue;
    }
    std::string joined;
    bool any = false, ok = true;
    for (int n = 0;; ++n) {
      const std::string simple = "*" + std::to_string(n);
      if (auto it = parts.find(simple); it != parts.end()) {
        joined += it->second;
      } else if (auto enc = parts.find(simple + "*"); enc != parts.end()) {
        auto d = n == 0 ? decodeExtended(enc->second) : percentDecode(enc->second);
        if (!d) ok = false;
        joined += d.value_or("");
      } else {
        break;
      }
      any = true;
    }
    if (any && ok) out.Params[name] = std::move(joined);
  }
  return out;
}

std::string parseMediaType(std::string_view value) {
  if (auto m = ParseMediaTypeParams(value)) return std::move(m->Type);
  return base::ToLower(base::TrimSpace(value.substr(0, value.find(';'))));
}

std::string downloadExtension(std::string_view peeked, std::string_view contentType, std::string_view url) {
  std::string sniffed;
  if (!peeked.empty()) sniffed = parseMediaType(rer_over::pkg::imageutil::DetectContentType(peeked));
  const bool generic = std::find(genericSniffTypes.begin(), genericSniffTypes.end(), sniffed) != genericSniffTypes.end();
  if (!generic) {
    if (auto ext = extensionForType(sniffed); !ext.empty()) return std::string(ext);
  }
  if (auto ext = extensionForType(parseMediaType(contentType)); !ext.empty()) return std::string(ext);
  const std::string lower = base::ToLower(url);
  for (std::string_view ext : urlImageExtensions) {
    if (lower.find(ext) != std::string::npos) return std::string(ext);
  }
  if (auto ext = extensionForType(sniffed); !ext.empty()) return std::string(ext);
  return ".bin";
}

std::pair<base::Context, base::CancelFunc> detailedDownloadContext(const base::Context& ctx, base::Duration limit,
                                                                   const base::Clock& clock) {
  if (auto deadline = ctx.Deadline(); deadline && *deadline - clock.Now() <= limit) return {ctx, [] {}};
  return base::WithTimeout(ctx, limit, clock);
}

}  // namespace internal

namespace {

// randomHex8 is 4 bytes of the system's secure random source as lower-case hex digits.
std::string randomHex8() {
  std::array<uint8_t, 4> b{};
  if (!base::SystemRandom(b)) {
    std::random_device rd;
    for (auto& x : b) x = uint8_t(rd());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

// uniqueCandidate: the path without its extension, "_", 8 hex digits, the extension.
std::string uniqueCandidate(const std::string& path) {
  const std::string ext = base::fs::Ext(path);
  return path.substr(0, path.size() - ext.size()) + "_" + randomHex8() + ext;
}

// placeWithoutReplacing moves tmp to target, both names in the open folder dir, unless something
// is there; false (errno EEXIST) when something is.
bool placeWithoutReplacing(int dir, const std::string& tmp, const std::string& target) {
  if (::renameat2(dir, tmp.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a new link fails as well when the name is taken.
  if (::linkat(dir, tmp.c_str(), dir, target.c_str(), 0) != 0) return false;
  (void)::unlinkat(dir, tmp.c_str(), 0);  // the file is in place under its new name
  return true;
}

// downloadFolder is the folder a download lands in, as the write's target opened it: what is
// there, and how a name is made, moved into place and removed there (through the session's
// confined helper, or in the folder's open descriptor).
struct downloadFolder {
  std::function<bool(const std::string& name)> taken;
  std::function<base::Result<accessmap::OwnedFD>(const std::string& name)> create;
  // place moves from to to unless something is at to: false, errno EEXIST, when something is.
  std::function<bool(const std::string& from, const std::string& to)> place;
  std::function<void(const std::string& name)> remove;
};

// ensureUniqueDownloadPath: the first candidate at which nothing is in the folder. A status query
// that fails for another reason ends the search; the steps that follow report such a path.
std::string ensureUniqueDownloadPath(const downloadFolder& dir, std::string path) {
  while (dir.taken(base::fs::Base(path))) path = uniqueCandidate(path);
  return path;
}

struct writtenBody {
  std::string path;  // where the file ended up
  int64_t bytes = 0;
};

// writeDownloadBody streams prefix and then body into a temporary file beside target, in the
// folder it lands in, and moves it to target, or, when a file appeared there meanwhile, to a fresh
// name beside it: no name of the folder's path is looked up again.
base::Result<writtenBody> writeDownloadBody(const base::Context& ctx, std::string_view prefix,
                                            const base::Error& prefixErr, base::Reader* body, const downloadFolder& dir,
                                            const std::string& target) {
  std::string tmpName;
  accessmap::OwnedFD file;
  base::Error createErr;
  for (int tries = 0; file.get() < 0 && tries < 100; ++tries) {
    tmpName = ".download-" + randomHex8();
    auto made = dir.create(tmpName);
    if (made) {
      file = std::move(*made);
    } else if (!base::Is(made.error(), base::ErrExist)) {
      createErr = made.error();
      break;
    }
  }
  const std::string tmp = base::fs::Join({base::fs::Dir(target), tmpName});
  if (file.get() < 0) {
    return std::unexpected(base::Errorf("create temporary file: %w",
                                        createErr ? createErr : base::PathErr("open", tmp, EEXIST)));
  }
  const int fd = file.get();
  bool placed = false;
  struct cleanup {
    const downloadFolder& dir;
    const std::string& name;
    bool& placed;
    ~cleanup() {
      if (!placed) dir.remove(name);  // best effort: nothing of a failed download stays
    }
  } guard{dir, tmpName, placed};

  int64_t bytes = 0;
  auto write = [&](std::string_view data) -> base::Error {
    if (base::Error err = base::WriteFull(fd, data, tmp)) return err;
    bytes += static_cast<int64_t>(data.size());
    return {};
  };
  if (auto err = write(prefix)) return std::unexpected(base::Errorf("write downloaded data: %w", err));
  if (prefixErr) return std::unexpected(base::Errorf("write downloaded data: %w", prefixErr));
  std::string buf(64 << 10, '\0');
  while (body) {
    auto n = body->Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(base::Errorf("write downloaded data: %w", n.error()));
    }
    if (auto err = write(std::string_view(buf.data(), *n))) {
      return std::unexpected(base::Errorf("write downloaded data: %w", err));
    }
  }
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (::fsync(fd) != 0) {
    return std::unexpected(base::Errorf("sync downloaded data: %w", base::PathErr("sync", tmp, errno)));
  }
  if (::close(file.release()) != 0) {
    return std::unexpected(base::Errorf("close downloaded data: %w", base::PathErr("close", tmp, errno)));
  }
  std::string dest = target;
  for (int attempt = 0;; ++attempt) {
    if (dir.place(tmpName, base::fs::Base(dest))) break;
    const int code = errno;
    if (code != EEXIST || attempt >= 32) {
      return std::unexpected(
          base::Errorf("replace downloaded file: %w", base::Errorf("rename %s %s: %w", tmp, dest, base::Errno(code))));
    }
    dest = ensureUniqueDownloadPath(dir, uniqueCandidate(target));
  }
  placed = true;
  return writtenBody{.path = std::move(dest), .bytes = bytes};
}

}  // namespace

void FileOps::SetHTTPClient(std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> c) { httpClient_ = std::move(c); }

base::Result<std::string> FileOps::resolveDownloadTarget(const base::Context& ctx, const std::string& target,
                                                         const std::string& ext) const {
  const std::string t(base::TrimSpace(target));
  if (t.empty()) return resolvePath(base::fs::Join({"images", "generated_" + randomHex8() + ext}));
  if (t.ends_with('/') || t.ends_with('\\')) {
    const size_t keep = t.find_last_not_of("/\\");
    auto dir = resolvePath(keep == std::string::npos ? std::string() : t.substr(0, keep + 1));
    if (!dir) return dir;
    return base::fs::Join({*dir, "generated" + ext});
  }
  auto resolved = resolvePath(t);
  if (!resolved) return resolved;
  if (auto st = statSeen(ctx, *resolved); st && st->IsDir()) return base::fs::Join({*resolved, "generated" + ext});
  if (!base::fs::Ext(*resolved).empty()) return resolved;
  return *resolved + ext;
}

DownloadFileResult FileOps::DownloadFileDetailedContext(const base::Context& ctx, const std::string& url,
                                                        const std::string& path) const {
  namespace http = rer_over::pkg::httpclient;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  base::Error requestErr;
  struct recorder {
    const FileOps& ops;
    const std::chrono::steady_clock::time_point start;
    const int& status;
    const base::Error& err;
    ~recorder() {
      telemetry::RecordOutbound(&ops.Telemetry(), "download", "file_download", "GET",
                                std::chrono::steady_clock::now() - start, status, err);
    }
  } record{*this, start, status, requestErr};

  DownloadFileResult out;
  auto fail = [&](const base::Error& err) {
    out.Err = err.Text();
    return out;
  };
  auto [dctx, release] = internal::detailedDownloadContext(ctx, downloadLimit_);
  struct releaser {
    base::CancelFunc& f;
    ~releaser() { f(); }
  } releaseAtEnd{release};

  auto req = http::NewRequest(dctx, "GET", url);
  if (!req) {
    requestErr = req.error();
    return fail(requestErr);
  }
  // Only web addresses: a download never reads a local file or another scheme's resource.
  if (auto err = http::CheckURL(req->URL)) {
    requestErr = err;
    return fail(requestErr);
  }
  const http::HTTPClientPtr client = httpClient_ ? httpClient_ : http::SharedPublicOnlyClient();
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    requestErr = resp.error();
    return fail(requestErr);
  }
  struct closer {
    http::Response& r;
    ~closer() {
      if (r.Body) (void)r.Body->Close();  // nothing more is read from it
    }
  } closeAtEnd{*resp};
  status = resp->StatusCode;
  if (status != 200) {
    requestErr = base::Errorf("HTTP %d", status);
    return fail(requestErr);
  }

  std::string peeked;
  base::Error peekErr;
  if (resp->Body) {
    std::array<char, internal::sniffBytes> buf{};
    while (peeked.size() < internal::sniffBytes) {
      auto n = resp->Body->Read(std::span<char>(buf.data(), internal::sniffBytes - peeked.size()));
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF)) peekErr = n.error();
        break;
      }
      peeked.append(buf.data(), *n);
    }
  }
  const bool bodyEnded = peekErr || peeked.size() < internal::sniffBytes;
  const std::string ext = internal::downloadExtension(peeked, resp->Headers.Get("Content-Type"), url);
  auto target = resolveDownloadTarget(dctx, path, ext);
  if (!target) return fail(target.error());
  // The folder it lands in is judged as a write's is (and made when missing), and written through
  // as opened: through the session's confined helper, the sandbox makes and names the file.
  std::string free = *target;
  auto taken = [&](const std::string& p) {
    if (confined::Helper* h = confinedRoad()) return bool(h->Stat(dctx, p, false));
    struct stat st {};
    return ::lstat(seenAt(p).c_str(), &st) == 0;
  };
  while (taken(free)) free = uniqueCandidate(free);
  auto judged = openWriteTarget(dctx, free, base::TrimSpace(path).empty() ? free : path);
  if (!judged) return fail(judged.error());
  const writeTarget& at = *judged;
  const downloadFolder folder{
      .taken =
          [&](const std::string& name) {
            if (at.Helper) return bool(at.Helper->Stat(dctx, base::fs::Join({at.FolderPath, name}), false));
            struct stat st {};
            return ::fstatat(at.Folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
          },
      .create = [&](const std::string& name) { return openIn(dctx, at, name, O_WRONLY | O_CREAT | O_EXCL, 0600); },
      .place =
          [&](const std::string& from, const std::string& to) {
            if (!at.Helper) return placeWithoutReplacing(at.Folder.get(), from, to);
            base::Error err = at.Helper->Rename(dctx, base::fs::Join({at.FolderPath, from}),
                                                base::fs::Join({at.FolderPath, to}), RENAME_NOREPLACE);
            const auto* code = base::As<base::ErrnoError>(err);
            errno = code ? code->Code() : EIO;
            return !err;
          },
      .remove = [&](const std::string& name) { unlinkIn(dctx, at, name); },
  };
  const std::string dest = ensureUniqueDownloadPath(folder, free);
  auto written = writeDownloadBody(dctx, peeked, peekErr, bodyEnded ? nullptr : resp->Body.get(), folder, dest);
  if (!written) return fail(written.error());
  auto abs = base::fs::Abs(written->path);
  out.Path = abs ? *abs : written->path;
  out.Size = written->bytes;
  return out;
}

base::Error FileOps::DownloadFile(const base::Context& ctx, const std::string& url,
                                  const std::string& path) const {
  DownloadFileResult r = DownloadFileDetailedContext(ctx, url, path);
  if (r.Err.empty()) return {};
  return base::New(r.Err);
}

}  // namespace adk::sandbox::exec
