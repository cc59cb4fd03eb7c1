#include "nex/fulllink/pkg/bagctx/bagctx.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "nex/fulllink/internal/traceapi/traceapi.h"

namespace nex::fulllink::pkg::bagctx {

const base::Error errUnsupportedVersion = base::New("不支持的版本");
const base::Error errDataFormat = base::New("数据格式解析失败");

namespace {

std::optional<ObsDye> parseObsDye(std::string_view entry) {
  std::vector<std::string> parts = base::Split(entry, "/");
  if (parts.empty() || parts[0] != "obs") return std::nullopt;
  ObsDye d;
  if (parts.size() == 2) {
    d.Scope = "*";
    d.Type = parts[1];
  } else if (parts.size() == 3) {
    d.Scope = parts[1];
    d.Type = parts[2];
  } else {
    return std::nullopt;
  }
  if (d.Scope == "*") {
    d.Scopes = {"*"};
  } else {
    for (const std::string& name : base::Split(d.Scope, "+")) {
      std::string_view t = base::TrimSpace(name);
      if (!t.empty()) d.Scopes.emplace_back(t);
    }
  }
  return d;
}

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// decodeRawURLBase64 decodes unpadded URL-safe base64; line feeds and carriage returns are skipped.
base::Result<std::vector<uint8_t>> decodeRawURLBase64(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int n = 0;
  size_t lastStart = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') continue;
    int v = base64URLValue(s[i]);
    if (v < 0) return std::unexpected(base::Errorf("illegal base64 data at input byte %d", i));
    if (n == 0) lastStart = i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) return std::unexpected(base::Errorf("illegal base64 data at input byte %d", lastStart));
  if (n == 2) {
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (n == 3) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const DyeingContext>> ParseDyes(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::shared_ptr<const DyeingContext>();
  std::string raw(text);
  if (!raw.starts_with("dye=")) raw = "dye=" + raw;
  auto bag = internal::traceapi::Baggage::Parse(raw);
  if (!bag) return std::unexpected(bag.error());
  const auto* member = bag->Find("dye");
  if (!member) return std::shared_ptr<const DyeingContext>();
  auto dc = std::make_shared<DyeingContext>();
  dc->RawValue = raw;
  for (const std::string& piece : base::Split(member->value, "|")) {
    std::string_view t = base::TrimSpace(piece);
    if (t.empty()) continue;
    dc->Dyes.push_back(DyeValue{std::string(t), parseObsDye(t)});
  }
  return std::shared_ptr<const DyeingContext>(std::move(dc));
}

std::string PublicContext::JSON() const {
  base::json::Writer w;
  w.BeginObject();
  if (UserID) w.Key("user_id").Int(*UserID);
  if (CompanyID) w.Key("company_id").Int(*CompanyID);
  if (DeviceType && !DeviceType->empty()) w.Key("device_type").String(*DeviceType);
  if (!RawValue.empty()) w.Key("raw_value").String(RawValue);
  w.EndObject();
  return w.Take();
}

base::Result<BinaryPackageHeader> BinaryPackageParser::ParseHeader(std::span<const uint8_t> data) const {
  if (data.size() < 3) {
    return std::unexpected(
        base::Errorf("%w, binary data too short: need %d bytes, got %d", errDataFormat, 3, data.size()));
  }
  const uint8_t flags = data[0];
  const uint8_t reserved = (flags >> 2) & 0x0f;
  if (reserved != 0) {
    return std::unexpected(base::Errorf("%w, invalid reserved bits: %d", errDataFormat, reserved));
  }
  const uint8_t version = flags >> 6;
  if (version != 0) {
    return std::unexpected(
        base::Errorf("%w, unsupported version: %d, expected: %d", errUnsupportedVersion, version, 0));
  }
  BinaryPackageHeader h;
  h.CompressionType = flags & 0x03;
  h.DataLength = static_cast<uint16_t>(data[1] << 8 | data[2]);
  return h;
}

base::Result<std::span<const uint8_t>> BinaryPackageParser::ExtractPayload(
    std::span<const uint8_t> data, const BinaryPackageHeader& header) const {
  const size_t need = static_cast<size_t>(header.DataLength) + 3;
  if (data.size() < need) {
    return std::unexpected(
        base::Errorf("%w, insufficient data: expected %d, got %d", errDataFormat, need, data.size()));
  }
  switch (header.CompressionType) {
    case 0:
      return data.subspan(3, header.DataLength);
    case 1:
      return std::unexpected(base::New("LZ4 compression not implemented yet"));
    default:
      return std::unexpected(
          base::Errorf("%w, unsupported compression type: %d", errDataFormat, header.CompressionType));
  }
}

base::Result<std::vector<TLVItem>> BinaryPackageParser::ParseTLVItems(
    std::span<const uint8_t> payload) const {
  std::vector<TLVItem> items;
  size_t pos = 0;
  while (pos < payload.size()) {
    if (payload.size() - pos < 3) {
      return std::unexpected(base::Errorf("%w, insufficient data to parse tlv item tag", errDataFormat));
    }
    TLVItem item;
    item.Tag = payload[pos];
    item.Length = static_cast<uint16_t>(payload[pos + 1] << 8 | payload[pos + 2]);
    pos += 3;
    if (payload.size() - pos < item.Length) {
      return std::unexpected(
          base::Errorf("%w, insufficient data to parse tlv item value for tag %d", errDataFormat, item.Tag));
    }
    item.Value.assign(reinterpret_cast<const char*>(payload.data() + pos), item.Length);
    pos += item.Length;
    items.push_back(std::move(item));
  }
  return items;
}

base::Result<PublicContext> PublicContextBuilder::Decode(std::string_view text) const {
  auto bytes = decodeRawURLBase64(text);
  if (!bytes) return std::unexpected(base::Errorf("failed to decode base64: %w", bytes.error()));
  auto header = parser_.ParseHeader(*bytes);
  if (!header) return std::unexpected(base::Errorf("failed to parse binary header: %w", header.error()));
  auto payload = parser_.ExtractPayload(*bytes, *header);
  if (!payload) return std::unexpected(base::Errorf("failed to extract payload: %w", payload.error()));
  auto items = parser_.ParseTLVItems(*payload);
  if (!items) return std::unexpected(base::Errorf("failed to parse TLV items: %w", items.error()));
  PublicContext pc;
  pc.RawValue = std::string(text);
  for (const TLVItem& item : *items) {
    switch (item.Tag) {
      case TagUserID:
        if (auto v = base::ParseInt(item.Value)) pc.UserID = *v;
        break;
      case TagCompanyID:
        if (auto v = base::ParseInt(item.Value)) pc.CompanyID = *v;
        break;
      case TagDeviceType:
        pc.DeviceType = item.Value;
        break;
      default:
        break;
    }
  }
  return pc;
}

PublicContextBuilder NewPublicContextBuilder() { return PublicContextBuilder(); }

}  // namespace nex::fulllink::pkg::bagctx
