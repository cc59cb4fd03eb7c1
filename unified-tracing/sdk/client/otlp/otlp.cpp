#include "unified-tracing/sdk/client/otlp/otlp.h"

#include <algorithm>

#include "base/fmt.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace unified_tracing::sdk::client::otlp {

namespace {

// The wire form of the few messages used: tag = field << 3 | wire type.
enum wireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2 };

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putTag(std::string& out, uint32_t field, wireType t) { putVarint(out, (uint64_t{field} << 3) | t); }

void putBytes(std::string& out, uint32_t field, std::string_view b) {
  putTag(out, field, kLen);
  putVarint(out, b.size());
  out.append(b);
}

// Scalar fields of proto3 are left out at their zero value.
void putText(std::string& out, uint32_t field, std::string_view s) {
  if (!s.empty()) putBytes(out, field, s);
}

void putEnum(std::string& out, uint32_t field, int32_t v) {
  if (v == 0) return;
  putTag(out, field, kVarint);
  putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void putFixed64(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  putTag(out, field, kFixed64);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// KeyValue {key 1, value 2: AnyValue {string_value 1}}, keys ascending (the map's order).
void putAttributes(std::string& out, uint32_t field, const std::map<std::string, std::string>& attrs) {
  for (const auto& [k, v] : attrs) {
    std::string any;
    putBytes(any, 1, v);
    std::string kv;
    putText(kv, 1, k);
    putBytes(kv, 2, any);
    putBytes(out, field, kv);
  }
}

// Span: trace_id 1, span_id 2, parent_span_id 4, name 5, kind 6, start 7, end 8, attributes 9,
// status 15 {message 2, code 3}.
base::Result<std::string> toProtoSpan(const queue::EncodedSpanRecord& r) {
  auto trace = rer_over::pkg::encrypt::HexDecode(r.TraceIDHex);
  if (!trace || trace->size() != 16)
    return std::unexpected(base::Errorf("otlp: bad trace id %q", r.TraceIDHex));
  auto span = rer_over::pkg::encrypt::HexDecode(r.SpanIDHex);
  if (!span || span->size() != 8) return std::unexpected(base::Errorf("otlp: bad span id %q", r.SpanIDHex));
  std::string parent;
  if (!r.ParentIDHex.empty()) {
    auto p = rer_over::pkg::encrypt::HexDecode(r.ParentIDHex);
    if (!p || p->size() != 8) return std::unexpected(base::Errorf("otlp: bad parent id %q", r.ParentIDHex));
    parent = std::move(*p);
  }
  std::string out;
  putText(out, 1, *trace);
  putText(out, 2, *span);
  putText(out, 4, parent);
  putText(out, 5, r.Name);
  putEnum(out, 6, r.Kind);
  putFixed64(out, 7, static_cast<uint64_t>(r.StartUnixNano));
  putFixed64(out, 8, static_cast<uint64_t>(r.EndUnixNano));
  putAttributes(out, 9, r.Attributes);
  std::string status;
  putText(status, 2, r.StatusMessage);
  putEnum(status, 3, internal::otlpStatusCode(r.StatusCode));
  putBytes(out, 15, status);  // always present, even when empty
  return out;
}

struct batchGroup {
  std::map<std::string, std::string> resAttrs;
  std::string resKey, scopeName, scopeVer, service;
  size_t firstSeen = 0;
  std::vector<std::string> spans;
};

}  // namespace

namespace internal {

int32_t otlpStatusCode(int32_t recordStatus) {
  switch (recordStatus) {
    case 1:
      return 2;
    case 2:
      return 1;
    default:
      return 0;
  }
}

}  // namespace internal

std::string ResourceKey(const std::map<std::string, std::string>& attrs) {
  std::string key;
  for (const auto& [k, v] : attrs) {
    key += k;
    key += '=';
    key += v;
    key.push_back('\0');
  }
  return key;
}

int64_t EstimateBytes(const queue::EncodedSpanRecord& r) {
  int64_t n = 192 + static_cast<int64_t>(r.Name.size() + r.StatusMessage.size());
  for (const auto* m : {&r.Attributes, &r.ResourceAttrs}) {
    for (const auto& [k, v] : *m) n += static_cast<int64_t>(k.size() + v.size());
  }
  return n;
}

base::Result<std::string> Packer::MarshalBatch(const std::vector<queue::EncodedSpanRecord>& records) const {
  if (records.empty()) return std::unexpected(base::New("otlp: empty batch"));
  std::vector<batchGroup> groups;
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  for (const auto& r : records) {
    auto span = toProtoSpan(r);
    if (!span) return std::unexpected(span.error());
    std::string resKey = ResourceKey(r.ResourceAttrs);
    auto key = std::make_tuple(resKey, r.ScopeName, r.ScopeVersion);
    auto it = index.find(key);
    if (it == index.end()) {
      batchGroup g;
      g.resAttrs = r.ResourceAttrs;
      g.resKey = std::move(resKey);
      g.scopeName = r.ScopeName;
      g.scopeVer = r.ScopeVersion;
      if (auto s = r.ResourceAttrs.find("service.name"); s != r.ResourceAttrs.end()) g.service = s->second;
      g.firstSeen = groups.size();
      it = index.emplace(std::move(key), groups.size()).first;
      groups.push_back(std::move(g));
    }
    groups[it->second].spans.push_back(std::move(*span));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const batchGroup& a, const batchGroup& b) {
    return std::tie(a.service, a.resKey, a.scopeName, a.scopeVer, a.firstSeen) <
           std::tie(b.service, b.resKey, b.scopeName, b.scopeVer, b.firstSeen);
  });
  // ExportTraceServiceRequest {resource_spans 1: ResourceSpans {resource 1: Resource {attributes 1},
  // scope_spans 2: ScopeSpans {scope 1: InstrumentationScope {name 1, version 2}, spans 2}}}.
  std::string out;
  for (const auto& g : groups) {
    std::string resource;
    putAttributes(resource, 1, g.resAttrs);
    std::string scope;
    putText(scope, 1, g.scopeName);
    putText(scope, 2, g.scopeVer);
    std::string scopeSpans;
    putBytes(scopeSpans, 1, scope);
    for (const auto& s : g.spans) putBytes(scopeSpans, 2, s);
    std::string rs;
    putBytes(rs, 1, resource);
    putBytes(rs, 2, scopeSpans);
    putBytes(out, 1, rs);
  }
  return out;
}

base::Result<std::string> Packer::MarshalOne(const queue::EncodedSpanRecord& record) const {
  return MarshalBatch({record});
}

}  // namespace unified_tracing::sdk::client::otlp
