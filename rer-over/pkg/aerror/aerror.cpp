#include "rer-over/pkg/aerror/aerror.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::aerror {

namespace {

// Protocol Buffers wire form: just what the three small messages here need.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void appendTag(std::string& out, int field, int wireType) {
  appendVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType));
}

void appendBytesField(std::string& out, int field, std::string_view v) {
  if (v.empty()) return;
  appendTag(out, field, kLengthDelimited);
  appendVarint(out, v.size());
  out.append(v);
}

base::Error wireError() { return base::New("proto: cannot parse invalid wire-format data"); }

bool readVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// readField reads one field; a length-delimited value comes back in bytes.
bool readField(std::string_view& in, int& field, int& wireType, std::string_view& bytes) {
  uint64_t tag = 0;
  if (!readVarint(in, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return false;
  field = static_cast<int>(tag >> 3);
  wireType = static_cast<int>(tag & 7);
  uint64_t v = 0;
  switch (wireType) {
    case kVarint:
      return readVarint(in, v);
    case kFixed64:
      if (in.size() < 8) return false;
      in.remove_prefix(8);
      return true;
    case kFixed32:
      if (in.size() < 4) return false;
      in.remove_prefix(4);
      return true;
    case kLengthDelimited:
      if (!readVarint(in, v) || v > in.size()) return false;
      bytes = in.substr(0, v);
      in.remove_prefix(v);
      return true;
    default:
      return false;
  }
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

void appendTextString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that do not form UTF-8 text are written as escapes so the text form stays printable.
  const bool escapeHigh = !base::utf8::Valid(s);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (escapeHigh && c >= 0x80)) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string AErrorDetail::Marshal() const {
  std::string out;
  appendBytesField(out, 1, code_);
  appendBytesField(out, 2, message_);
  appendBytesField(out, 3, extra_);
  return out;
}

base::Result<AErrorDetail> AErrorDetail::Unmarshal(std::string_view wire) {
  AErrorDetail d;
  while (!wire.empty()) {
    int field = 0, wireType = 0;
    std::string_view bytes;
    if (!readField(wire, field, wireType, bytes)) return std::unexpected(wireError());
    if (field >= 1 && field <= 3) {
      if (wireType != kLengthDelimited) return std::unexpected(wireError());
      if (field != 3 && !base::utf8::Valid(bytes)) {
        return std::unexpected(base::Errorf("proto: field %s.%s contains invalid UTF-8", kFullName,
                                            field == 1 ? "code" : "message"));
      }
      (field == 1 ? d.code_ : field == 2 ? d.message_ : d.extra_) = std::string(bytes);
    }
  }
  return d;
}

std::string AErrorDetail::JSON() const {
  base::json::Writer w;
  w.BeginObject();
  if (!code_.empty()) w.Key("code").String(code_);
  if (!message_.empty()) w.Key("message").String(message_);
  if (!extra_.empty()) w.Key("extra").String(base64(extra_));
  w.EndObject();
  return w.Take();
}

std::string AErrorDetail::String() const {
  std::string out;
  auto field = [&out](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    if (!out.empty()) out += ' ';
    out += name;
    out += ':';
    appendTextString(out, v);
  };
  field("code", code_);
  field("message", message_);
  field("extra", extra_);
  return out;
}

base::Result<Status> Status::WithDetails(const AErrorDetail& detail) const {
  if (code_ == StatusCode::OK) return std::unexpected(base::New("no error details for status with code OK"));
  // Text fields of a message must be valid UTF-8, or the message cannot be packed.
  if (!base::utf8::Valid(detail.GetCode())) {
    return std::unexpected(
        base::Errorf("proto: field %s.code contains invalid UTF-8", AErrorDetail::kFullName));
  }
  if (!base::utf8::Valid(detail.GetMessage())) {
    return std::unexpected(
        base::Errorf("proto: field %s.message contains invalid UTF-8", AErrorDetail::kFullName));
  }
  Status s = *this;
  s.details_.push_back({std::string(AErrorDetail::kTypeURL), detail.Marshal()});
  return s;
}

std::vector<AErrorDetail> Status::AErrorDetails() const {
  std::vector<AErrorDetail> out;
  for (const auto& d : details_) {
    if (d.TypeURL != AErrorDetail::kTypeURL) continue;
    if (auto m = AErrorDetail::Unmarshal(d.Value)) out.push_back(std::move(*m));
  }
  return out;
}

std::string Status::Proto() const {
  std::string out;
  if (code_ != StatusCode::OK) {
    appendTag(out, 1, kVarint);
    appendVarint(out, static_cast<uint64_t>(static_cast<int64_t>(code_)));
  }
  appendBytesField(out, 2, message_);
  for (const auto& d : details_) {
    std::string any;
    appendBytesField(any, 1, d.TypeURL);
    appendBytesField(any, 2, d.Value);
    appendTag(out, 3, kLengthDelimited);
    appendVarint(out, any.size());
    out += any;
  }
  return out;
}

std::string AError::Text() const {
  if (!Message.empty()) return Message;
  if (Cause) return Cause.Text();
  return Code;
}

std::vector<base::Error> AError::Unwrap() const {
  if (!Cause) return {};
  return {Cause};
}

base::Result<std::string> AError::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("code").String(Code).Key("message").String(Message);
  if (!Extra.empty()) {
    if (base::Error err = base::json::Valid(Extra)) {
      return std::unexpected(
          base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", err));
    }
    w.Key("extra").RawValue(Extra);
  }
  w.EndObject();
  return w.Take();
}

AErrorPtr New(Code code, std::string message) {
  return std::make_shared<AError>(std::move(code), std::move(message));
}

std::string Error(const AError* e) { return e ? e->Text() : std::string(); }

base::Error Unwrap(const AError* e) { return e ? e->Cause : base::Error(); }

const AErrorPtr& WithExtra(const AErrorPtr& e, std::string extra) {
  if (e) e->Extra = std::move(extra);
  return e;
}

const AErrorPtr& WithCause(const AErrorPtr& e, base::Error cause) {
  if (e) e->Cause = std::move(cause);
  return e;
}

Status GRPCStatus(const AError* e) {
  if (!e) return Status(StatusCode::Internal, "unknown");
  const std::string text = e->Text();
  Status st(StatusCode::Internal, text);
  auto withDetail = st.WithDetails(AErrorDetail(e->Code, text, e->Extra));
  if (!withDetail) {
    logs::Errorf("[aerror] WithDetails failed: %v", withDetail.error().Text());
    return st;
  }
  return *withDetail;
}

}  // namespace rer_over::pkg::aerror
