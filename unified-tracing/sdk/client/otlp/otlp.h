// Packing a batch of span records into the bytes of one trace export request of the OpenTelemetry
// protocol (ExportTraceServiceRequest, Protocol Buffers encoding): one resource-spans entry per
// resource and scope, groups ordered by service name, resource, scope name and version. Also the
// size estimate the span cache counts records by.
//
//   auto bytes = otlp::Packer{}.MarshalBatch(records);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "unified-tracing/sdk/client/queue/queue.h"

namespace unified_tracing::sdk::client::otlp {

// Packer has no state; one serves every caller.
class Packer {
 public:
  base::Result<std::string> MarshalBatch(const std::vector<queue::EncodedSpanRecord>& records) const;
  base::Result<std::string> MarshalOne(const queue::EncodedSpanRecord& record) const;
};

// ResourceKey is the grouping key of resource attributes: "k=v\0" for each key in ascending order.
std::string ResourceKey(const std::map<std::string, std::string>& attrs);

// EstimateBytes is 192 plus the lengths of the name, the status message and every key and value
// of the attributes and the resource attributes.
int64_t EstimateBytes(const queue::EncodedSpanRecord& record);

namespace internal {
// otlpStatusCode maps a record's status (1 error, 2 ok) to the protocol's (2 error, 1 ok), else 0.
int32_t otlpStatusCode(int32_t recordStatus);
}  // namespace internal

}  // namespace unified_tracing::sdk::client::otlp
