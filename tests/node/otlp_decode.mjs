// Reads OTLP trace export bodies (ExportTraceServiceRequest, protobuf) with the OpenTelemetry
// project's own decoder (@opentelemetry/otlp-transformer's generated protobuf root), and prints one
// JSON report: for each file its resources' attributes and spans (name, ids in hex, kind,
// attributes as texts), and whether encoding the decoded message again gives the same bytes.
//
//   node otlp_decode.mjs <body file>...
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root.js');
const Request = root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest;

const hex = (bytes) => Buffer.from(bytes ?? []).toString('hex');
const text = (v) => {
  if (!v) return null;
  if (v.stringValue != null) return v.stringValue;
  if (v.intValue != null) return v.intValue.toString();
  if (v.boolValue != null) return String(v.boolValue);
  if (v.doubleValue != null) return String(v.doubleValue);
  if (v.bytesValue != null) return hex(v.bytesValue);
  return JSON.stringify(v);
};
const attributes = (list) => Object.fromEntries((list ?? []).map((kv) => [kv.key, text(kv.value)]));

const report = process.argv.slice(2).map((file) => {
  const bytes = fs.readFileSync(file);
  const message = Request.decode(bytes);
  const again = Buffer.from(Request.encode(message).finish());
  return {
    sameBytes: again.equals(bytes),
    size: bytes.length,
    resources: message.resourceSpans.map((rs) => ({
      attributes: attributes(rs.resource?.attributes),
      spans: rs.scopeSpans.flatMap((ss) =>
        ss.spans.map((s) => ({
          name: s.name,
          traceId: hex(s.traceId),
          spanId: hex(s.spanId),
          parentSpanId: hex(s.parentSpanId),
          kind: s.kind,
          scope: ss.scope?.name ?? '',
          attributes: attributes(s.attributes),
        })),
      ),
    })),
  };
});
process.stdout.write(JSON.stringify(report) + '\n');
