// Parsers of two request-scoped metadata values: the dye marks ("dye") and the binary public
// context of the calling user ("u"). Both are pure functions of their text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nex::fulllink::pkg::bagctx {

using ObsDyeType = std::string;  // "*" every signal, "L" logs

struct ObsDye {
  std::string Scope;                // "*" for every scope
  std::vector<std::string> Scopes;  // Scope split at "+"
  ObsDyeType Type;
};

struct DyeValue {
  std::string RawValue;
  std::optional<bagctx::ObsDye> ObsDye;  // none when the entry is no observability dye
};

struct DyeingContext {
  std::string RawValue;  // the parsed text, "dye=" included
  std::vector<DyeValue> Dyes;
};

// ParseDyes reads a dye value; none (no error) for a blank text or a text without a "dye" member, an
// error when the text is no valid baggage header.
base::Result<std::shared_ptr<const DyeingContext>> ParseDyes(std::string_view text);

// The sentinels the binary decoder wraps: "不支持的版本" and "数据格式解析失败".
extern const base::Error errUnsupportedVersion;
extern const base::Error errDataFormat;

struct PublicContext {
  std::optional<int64_t> UserID;
  std::optional<int64_t> CompanyID;
  std::optional<std::string> DeviceType;
  std::string RawValue;

  // JSON is the object form with "user_id", "company_id", "device_type", "raw_value", each left out
  // when unset or empty.
  std::string JSON() const;
};

struct BinaryPackageHeader {
  uint8_t Version = 0;
  uint8_t Reserved = 0;
  uint8_t CompressionType = 0;
  uint16_t DataLength = 0;
};

enum BizPublicCtxTag : uint8_t { TagUserID = 1, TagCompanyID = 2, TagDeviceType = 3 };

struct TLVItem {
  uint8_t Tag = 0;
  uint16_t Length = 0;
  std::string Value;
};

class BinaryPackageParser {
 public:
  base::Result<BinaryPackageHeader> ParseHeader(std::span<const uint8_t> data) const;
  base::Result<std::span<const uint8_t>> ExtractPayload(std::span<const uint8_t> data,
                                                        const BinaryPackageHeader& header) const;
  base::Result<std::vector<TLVItem>> ParseTLVItems(std::span<const uint8_t> payload) const;
};

class PublicContextBuilder {
 public:
  // Decode reads unpadded URL-safe base64 text of the binary public context.
  base::Result<PublicContext> Decode(std::string_view text) const;

 private:
  BinaryPackageParser parser_;
};

PublicContextBuilder NewPublicContextBuilder();

}  // namespace nex::fulllink::pkg::bagctx
