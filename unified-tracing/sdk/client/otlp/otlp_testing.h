// Reading a trace export request back, as a collector does, for tests: a small Protocol Buffers
// reader of the fields the packer writes (unknown fields are skipped).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unified_tracing::sdk::client::otlp::testing {

struct DecodedSpan {
  std::string TraceID, SpanID, ParentSpanID;  // raw bytes
  std::string Name;
  int64_t Kind = 0;
  uint64_t StartUnixNano = 0, EndUnixNano = 0;
  std::map<std::string, std::string> Attributes;
  bool HasStatus = false;
  std::string StatusMessage;
  int64_t StatusCode = 0;
};

struct DecodedResourceSpans {
  std::map<std::string, std::string> Resource;
  std::vector<std::pair<std::string, std::string>> ResourceOrder;  // as written
  int ScopeSpansCount = 0;
  std::string ScopeName, ScopeVersion;
  std::vector<DecodedSpan> Spans;
};

namespace detail {

struct reader {
  std::string_view in;
  bool ok = true;
  bool done() const { return in.empty() || !ok; }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) break;
      const auto b = static_cast<unsigned char>(in[0]);
      in.remove_prefix(1);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  // next reads a field: its number, wire type and (for length-delimited ones) its bytes.
  bool next(uint32_t& field, uint32_t& type, std::string_view& bytes, uint64_t& scalar) {
    const uint64_t tag = varint();
    if (!ok) return false;
    field = static_cast<uint32_t>(tag >> 3);
    type = static_cast<uint32_t>(tag & 7);
    switch (type) {
      case 0:
        scalar = varint();
        return ok;
      case 1:
        if (in.size() < 8) return ok = false;
        scalar = 0;
        for (int i = 0; i < 8; ++i) scalar |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
        in.remove_prefix(8);
        return true;
      case 2: {
        const uint64_t n = varint();
        if (!ok || n > in.size()) return ok = false;
        bytes = in.substr(0, n);
        in.remove_prefix(n);
        return true;
      }
      default:
        return ok = false;
    }
  }
};

inline std::pair<std::string, std::string> keyValue(std::string_view b) {
  reader r{b};
  std::pair<std::string, std::string> kv;
  uint32_t f, t;
  std::string_view bytes;
  uint64_t s;
  while (!r.done() && r.next(f, t, bytes, s)) {
    if (f == 1) kv.first = bytes;
    if (f == 2) {
      reader any{bytes};
      while (!any.done() && any.next(f, t, bytes, s)) {
        if (f == 1) kv.second = bytes;
      }
    }
  }
  return kv;
}

inline DecodedSpan span(std::string_view b) {
  reader r{b};
  DecodedSpan sp;
  uint32_t f, t;
  std::string_view bytes;
  uint64_t s;
  while (!r.done() && r.next(f, t, bytes, s)) {
    switch (f) {
      case 1:
        sp.TraceID = bytes;
        break;
      case 2:
        sp.SpanID = bytes;
        break;
      case 4:
        sp.ParentSpanID = bytes;
        break;
      case 5:
        sp.Name = bytes;
        break;
      case 6:
        sp.Kind = static_cast<int64_t>(s);
        break;
      case 7:
        sp.StartUnixNano = s;
        break;
      case 8:
        sp.EndUnixNano = s;
        break;
      case 9:
        sp.Attributes.insert(keyValue(bytes));
        break;
      case 15: {
        sp.HasStatus = true;
        reader st{bytes};
        while (!st.done() && st.next(f, t, bytes, s)) {
          if (f == 2) sp.StatusMessage = bytes;
          if (f == 3) sp.StatusCode = static_cast<int64_t>(s);
        }
        break;
      }
      default:
        break;
    }
  }
  return sp;
}

}  // namespace detail

// Decode reads an ExportTraceServiceRequest; none when the bytes are not well formed.
inline std::optional<std::vector<DecodedResourceSpans>> Decode(std::string_view bytes) {
  std::vector<DecodedResourceSpans> out;
  detail::reader top{bytes};
  uint32_t f, t;
  std::string_view b;
  uint64_t s;
  while (!top.done() && top.next(f, t, b, s)) {
    if (f != 1) continue;
    DecodedResourceSpans rs;
    detail::reader r{b};
    while (!r.done() && r.next(f, t, b, s)) {
      if (f == 1) {
        detail::reader res{b};
        while (!res.done() && res.next(f, t, b, s)) {
          if (f != 1) continue;
          auto kv = detail::keyValue(b);
          rs.ResourceOrder.push_back(kv);
          rs.Resource.insert(std::move(kv));
        }
      } else if (f == 2) {
        ++rs.ScopeSpansCount;
        detail::reader ss{b};
        while (!ss.done() && ss.next(f, t, b, s)) {
          if (f == 1) {
            detail::reader sc{b};
            while (!sc.done() && sc.next(f, t, b, s)) {
              if (f == 1) rs.ScopeName = b;
              if (f == 2) rs.ScopeVersion = b;
            }
          } else if (f == 2) {
            rs.Spans.push_back(detail::span(b));
          }
        }
      }
    }
    if (!r.ok) return std::nullopt;
    out.push_back(std::move(rs));
  }
  if (!top.ok) return std::nullopt;
  return out;
}

}  // namespace unified_tracing::sdk::client::otlp::testing
