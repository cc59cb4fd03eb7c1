#include "adk/sandbox/runmeta/runmeta.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/fmt.h"

namespace adk::sandbox::runmeta {

namespace {

const base::Error errRandomSource = base::New("random source failed");

bool systemRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string uuidV4(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

// billable: the metadata names both the session and the run.
std::optional<Metadata> billable(const base::Context& ctx) {
  auto md = FromContext(ctx);
  if (!md || md->SessionID.empty() || md->RunID.empty()) return std::nullopt;
  return md;
}

}  // namespace

const base::ContextKey<Metadata> MetadataKey{"runmeta.Metadata"};

base::Context WithMetadata(const base::Context& ctx, Metadata md) {
  return base::WithValue(ctx, MetadataKey, std::move(md));
}

std::optional<Metadata> FromContext(const base::Context& ctx) {
  if (const Metadata* md = ctx.Value(MetadataKey)) return *md;
  return std::nullopt;
}

base::Result<base::Context> NewRequestID(const base::Context& ctx, const RandomFill& random) {
  auto md = FromContext(ctx);
  if (!md) return ctx;
  std::array<uint8_t, 16> b{};
  if (!(random ? random(b) : systemRandom(b))) {
    return std::unexpected(base::Errorf("generate request id: %w", errRandomSource));
  }
  md->RequestID = uuidV4(b);
  return WithMetadata(ctx, std::move(*md));
}

std::vector<std::string> BillingEnv(const base::Context& ctx) {
  auto md = billable(ctx);
  if (!md) return {};
  return {"QUILLO_SESSION_ID=" + md->SessionID, "QUILLO_GROUP_ID=" + md->RunID, "QUILLO_EXEC_ENV=local"};
}

void ApplyBillingEnv(const base::Context& ctx, std::map<std::string, std::string>* env) {
  if (!env) return;
  auto md = billable(ctx);
  if (!md) return;
  (*env)["QUILLO_SESSION_ID"] = md->SessionID;
  (*env)["QUILLO_GROUP_ID"] = md->RunID;
  (*env)["QUILLO_EXEC_ENV"] = "local";
}

}  // namespace adk::sandbox::runmeta
