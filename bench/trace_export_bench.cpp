// The trace export client's hot paths: an ended span through the cache span processor (record,
// offset, log line, cache insertion) and a record straight into the export cache, from 1 and 8
// threads; and one 700 KiB batch packed and sealed with the built-in key and with the RSA envelope.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "unified-tracing/sdk/client/client.h"
#include "unified-tracing/sdk/client/otlp/otlp.h"
#include "unified-tracing/sdk/client/provider/provider.h"

namespace {

namespace sdk = ::unified_tracing::sdk;
namespace client = ::unified_tracing::sdk::client;

// nullSink drops every log record: what is measured is the export path, not a log file.
class nullSink final : public sdk::log::Handler {
 public:
  base::Error Handle(const sdk::log::Record&) override { return {}; }
};

client::provider::ProviderPtr benchProvider() {
  static const std::string dir = *base::fs::MkdirPrivateTemp("trace-export-bench");
  client::config::ClientConfig cfg;
  cfg.SpillDir = dir;
  cfg.SizeTriggerBytes = int64_t{1} << 50;  // never flush while measuring
  cfg.Logger = sdk::log::NewSlogLogger({sdk::log::WithHandler(std::make_shared<nullSink>())});
  return *client::provider::New(base::Context::Background(), cfg);
}

client::queue::EncodedSpanRecord benchRecord(int i) {
  client::queue::EncodedSpanRecord r;
  r.TraceIDHex = "4bf92f3577b34da6a3ce929d0e0e4736";
  r.SpanIDHex = base::Sprintf("%016x", static_cast<int64_t>(i + 1));
  r.ParentIDHex = "00f067aa0ba902b7";
  r.Name = "execute_tool lookup";
  r.Kind = 1;
  r.StartUnixNano = 1700000000000000000;
  r.EndUnixNano = 1700000000250000000;
  r.Attributes = {{"gen_ai.operation.name", "execute_tool"},
                  {"gen_ai.tool.name", "lookup"},
                  {"gen_ai.tool.call.arguments", std::string(300, 'a')}};
  r.ResourceAttrs = {{"service.name", "quillo"}, {"telemetry.sdk.version", "1.1.0"}};
  r.ScopeName = "unified-tracing.tracer";
  return r;
}

// Each thread replaces its own 1,024 cache entries, so the cache stays the same size.
void BM_Enqueue(benchmark::State& state) {
  static client::provider::ProviderPtr p;
  if (state.thread_index() == 0) p = benchProvider();
  std::vector<client::queue::EncodedSpanRecord> recs;
  for (int i = 0; i < 1024; ++i) recs.push_back(benchRecord(state.thread_index() * 1024 + i));
  size_t i = 0;
  for (auto _ : state) p->Enqueue(recs[i++ % recs.size()]);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) p.reset();
}
BENCHMARK(BM_Enqueue)->Threads(1)->Threads(8)->UseRealTime();

void BM_OnEnd(benchmark::State& state) {
  static client::provider::ProviderPtr p;
  static std::shared_ptr<client::internal::cacheProcessor> proc;
  if (state.thread_index() == 0) {
    p = benchProvider();
    proc = std::make_shared<client::internal::cacheProcessor>(
        p, [] { return int64_t{1500}; }, sdk::log::NewSlogLogger({sdk::log::WithHandler(std::make_shared<nullSink>())}));
  }
  std::vector<sdk::otel::sdktrace::ReadOnlySpan> spans(1024);
  for (int i = 0; i < 1024; ++i) {
    auto& s = spans[i];
    s.Name = "chat m1";
    s.SpanContext.traceID.bytes[0] = 1;
    const uint64_t id = static_cast<uint64_t>(state.thread_index()) * 1024 + i + 1;
    for (int b = 0; b < 8; ++b) s.SpanContext.spanID.bytes[7 - b] = static_cast<uint8_t>(id >> (8 * b));
    s.StartTime = base::Time{} + std::chrono::seconds(1700000000);
    s.EndTime = s.StartTime + std::chrono::milliseconds(250);
    s.Attributes = {sdk::otel::StringAttribute("gen_ai.request.model", "m1"),
                    sdk::otel::Int64Attribute("gen_ai.usage.input_tokens", 1200),
                    sdk::otel::Float64Attribute("gen_ai.request.temperature", 0.7)};
    s.Resource = sdk::otel::sdktrace::NewResource({sdk::otel::StringAttribute("service.name", "quillo")});
    s.Scope = {"unified-tracing.tracer", ""};
  }
  size_t i = 0;
  for (auto _ : state) proc->OnEnd(spans[i++ % spans.size()]);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    proc.reset();
    p.reset();
  }
}
BENCHMARK(BM_OnEnd)->Threads(1)->Threads(8)->UseRealTime();

// A batch of about 700 KiB by the cache's estimate: the size at which the size trigger fires.
std::vector<client::queue::EncodedSpanRecord> batch700KiB() {
  std::vector<client::queue::EncodedSpanRecord> out;
  int64_t total = 0;
  for (int i = 0; total < 716800; ++i) {
    out.push_back(benchRecord(i));
    total += client::otlp::EstimateBytes(out.back());
  }
  return out;
}

std::string benchRSAPublicKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(key);
  return pem;
}

void BM_PackAndSeal700KiB(benchmark::State& state) {
  const auto records = batch700KiB();
  client::config::ClientConfig cfg;
  if (state.range(0) == 1) {
    cfg.EnvelopePublicKeyPEM = benchRSAPublicKey();
    cfg.EnvelopeIV = "0123456789abcdef";
  }
  auto sealer = client::provider::internal::newTransportSealer(cfg);
  client::otlp::Packer packer;
  size_t bytes = 0;
  for (auto _ : state) {
    auto packed = packer.MarshalBatch(records);
    auto sealed = sealer->Sealer->Seal(*packed);
    bytes = packed->size();
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(sealer->TracingSource);
}
BENCHMARK(BM_PackAndSeal700KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
