#include "quillo/internal/veloclibroker/frames.h"

#include <cctype>

#include "base/fmt.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::internal::veloclibroker {

namespace {

const base::Error errShortWrite = base::New("short write");

base::Error writeBody(partialWriter& w, const base::Result<std::string>& body) {
  if (!body) return body.error();
  if (body->size() > MaxFrameBytes) return base::Errorf("broker frame is too large: %d bytes", body->size());
  const auto n = static_cast<uint32_t>(body->size());
  const char header[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  if (base::Error err = writeAll(w, std::string_view(header, 4))) return err;
  return writeAll(w, *body);
}

constexpr size_t kReadChunk = 64 * 1024;

base::Result<std::string> readBody(base::Reader& r, uint32_t limit) {
  char header[4];
  if (base::Error err = base::ReadFull(r, header)) return std::unexpected(err);
  const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) |
                     static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 24;
  if (n == 0 || n > limit) return std::unexpected(base::Errorf("invalid broker frame size: %d", n));
  // The body grows with what arrives: a peer that announces much and sends little holds little.
  std::string body;
  std::string chunk(std::min<size_t>(n, kReadChunk), '\0');
  while (body.size() < n) {
    const size_t want = std::min(chunk.size(), n - body.size());
    auto got = r.Read(std::span<char>(chunk.data(), want));
    if (!got) return std::unexpected(base::Is(got.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : got.error());
    body.append(chunk.data(), *got);
  }
  return body;
}

template <class T>
base::Error readInto(base::Reader& r, T& target, uint32_t limit) {
  auto body = readBody(r, limit);
  if (!body) return body.error();
  return base::record::Unmarshal(*body, target);
}

}  // namespace

std::optional<exportPaths> exportPathArgs(const std::vector<std::string>& args) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (args.size() < 3) return std::nullopt;
  const std::string kind = lower(args[0]);
  if ((kind != "doc" && kind != "pdf" && kind != "ppt" && kind != "sheet") || lower(args[1]) != "export")
    return std::nullopt;
  for (size_t i = 3; i + 1 < args.size(); i += 2) {
    const std::string option = lower(args[i]);
    if (option == "-o" || option == "--output") return exportPaths{.input = 2, .output = i + 1};
  }
  return std::nullopt;
}

base::Error writeAll(partialWriter& w, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = w.WriteSome(bytes);
    if (!n) return n.error();
    if (*n == 0) return errShortWrite;
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

base::Error writeFrame(partialWriter& w, const brokerRequest& value) { return writeBody(w, base::record::Marshal(value)); }
base::Error writeFrame(partialWriter& w, const brokerResponse& value) { return writeBody(w, base::record::Marshal(value)); }
base::Error writeFrame(partialWriter& w, const brokerHandBack& value) { return writeBody(w, base::record::Marshal(value)); }
base::Error readFrame(base::Reader& r, brokerHandBack& target) { return readInto(r, target, MaxFrameBytes); }
base::Error readFrame(base::Reader& r, brokerRequest& target) { return readInto(r, target, MaxRequestFrameBytes); }
base::Error readFrame(base::Reader& r, brokerResponse& target) { return readInto(r, target, MaxFrameBytes); }

}  // namespace quillo::internal::veloclibroker

base::Error base::record::ValueTraits<quillo::internal::veloclibroker::brokerBytes>::Encode(
    base::json::Writer& w, const quillo::internal::veloclibroker::brokerBytes& v) {
  w.String(rer_over::pkg::encrypt::StdEncode(v.Data));
  return {};
}

base::Error base::record::ValueTraits<quillo::internal::veloclibroker::brokerBytes>::Decode(
    std::string_view raw, quillo::internal::veloclibroker::brokerBytes& v) {
  if (raw == "null") {
    v.Data.clear();
    return {};
  }
  auto text = base::json::Unquote(raw);
  if (!text) return base::New(base::json::MismatchText("brokerBytes", "string", base::json::KindName(raw)));
  auto bytes = rer_over::pkg::encrypt::StdDecode(*text);
  if (!bytes) return bytes.error();
  v.Data = std::move(*bytes);
  return {};
}
