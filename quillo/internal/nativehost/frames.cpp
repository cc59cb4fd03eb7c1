#include "quillo/internal/nativehost/frames.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"

namespace quillo::internal::nativehost {

namespace {

// The error shapes ParseError tries after the object with a numeric code.
struct errorWithTextCode {
  std::string Code;
  std::string Message;
  static constexpr std::string_view kRecordName = "errorWithTextCode";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};

void toGeneric(nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) toGeneric(e);
  }
}

}  // namespace

std::optional<CDPError> NMInbound::ParseError() const {
  if (Error.empty()) return std::nullopt;
  if (auto e = base::record::Decode<CDPError>(Error)) return *e;
  if (auto e = base::record::Decode<errorWithTextCode>(Error)) return CDPError{.Code = -1, .Message = e->Message};
  if (auto s = base::json::Unquote(Error)) return CDPError{.Code = -1, .Message = *s};
  return CDPError{.Code = -1, .Message = Error};
}

base::Error WriteNM(base::Writer& w, std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  if (base::Error err = w.Write(std::string_view(header, 4))) return base::Errorf("write header: %w", err);
  if (base::Error err = w.Write(body)) return base::Errorf("write body: %w", err);
  return {};
}

base::Result<std::string> ReadNM(base::Reader& r) {
  char header[4];
  if (base::Error err = base::ReadFull(r, header)) return std::unexpected(base::Errorf("read length: %w", err));
  const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) |
                     static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 24;
  if (n > MaxFrameBytes) {
    return std::unexpected(base::Errorf("frame too large: %d bytes (max %d)", n, MaxFrameBytes));
  }
  std::string body(n, '\0');
  if (base::Error err = base::ReadFull(r, body)) return std::unexpected(base::Errorf("read body: %w", err));
  return body;
}

base::Result<std::string> GenericObject(std::string_view raw) {
  if (raw.empty()) return std::string();
  auto doc = base::json::Parse(raw);
  if (!doc) return std::unexpected(doc.error());
  toGeneric(*doc);
  return base::json::Marshal(*doc);
}

base::Result<NMInbound> UnmarshalNM(std::string_view body) {
  auto in = base::record::Decode<NMInbound>(body);
  if (!in) return in;
  auto result = GenericObject(in->Result);
  if (!result) return std::unexpected(result.error());
  in->Result = std::move(*result);
  return in;
}

}  // namespace quillo::internal::nativehost
