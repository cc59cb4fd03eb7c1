#include "adk/sandbox/runmeta/runmeta.h"

#include <array>
#include <utility>

#include "base/fmt.h"
#include "base/uuid.h"

namespace adk::sandbox::runmeta {

namespace {

const base::Error errRandomSource = base::New("random source failed");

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
  if (!(random ? random(b) : base::SystemRandom(b))) {
    return std::unexpected(base::Errorf("generate request id: %w", errRandomSource));
  }
  base::StampUUID(b, 4);
  md->RequestID = base::UUIDText(b);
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
