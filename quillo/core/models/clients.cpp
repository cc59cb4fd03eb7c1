#include "quillo/core/models/clients.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::core::models {

std::string LocalModelConfiger::Mode() const {
  if (cfg_.Mode == "direct" && !base::TrimSpace(cfg_.ModelName).empty()) return "direct";
  return "backend";
}

void ClientTable::Register(const std::string& name, const std::function<std::shared_ptr<ModelClient>()>& make) {
  std::lock_guard g(mu_);
  clients_.insert_or_assign(name, make());
}

void ClientTable::RegisterAsReported(const std::function<std::shared_ptr<ModelClient>()>& make) {
  std::lock_guard g(mu_);
  auto client = make();
  if (!client) return;
  clients_.insert_or_assign(client->Vendor(), std::move(client));
}

base::Result<std::shared_ptr<ModelClient>> ClientTable::GetClient(std::string_view vendor) const {
  std::lock_guard g(mu_);
  auto it = clients_.find(vendor);
  if (it == clients_.end() || !it->second) return std::unexpected(base::Errorf("vendor %q not registered", vendor));
  return it->second;
}

ClientTable& Clients() {
  static ClientTable table;
  return table;
}

namespace internal {

namespace {

// settingsClient stands in for a client the model layer has not supplied: it knows its name only.
class settingsClient final : public ModelClient {
 public:
  explicit settingsClient(std::string vendor) : vendor_(std::move(vendor)) {}
  std::string Vendor() const override { return vendor_; }

 private:
  std::string vendor_;
};

}  // namespace

ClientConstructors completeConstructors(ClientConstructors c) {
  if (!c.Backend) {
    c.Backend = [](const BackendClientOptions&) { return std::make_shared<settingsClient>("quillo_backend"); };
  }
  auto direct = [](const std::string& vendor, const std::string&, const std::string&) -> std::shared_ptr<ModelClient> {
    return std::make_shared<settingsClient>(vendor);
  };
  if (!c.Anthropic) c.Anthropic = direct;
  if (!c.Responses) c.Responses = direct;
  if (!c.WithMetrics) {
    c.WithMetrics = [](std::shared_ptr<ModelClient> inner, std::shared_ptr<telemetry::Recorder>, bool) { return inner; };
  }
  if (!c.TelemetryDirect) {
    c.TelemetryDirect = [](const std::string& vendor, const std::string&, const std::string&,
                           std::shared_ptr<telemetry::Recorder>) -> std::shared_ptr<ModelClient> {
      return std::make_shared<settingsClient>(vendor);
    };
  }
  return c;
}

}  // namespace internal

}  // namespace quillo::core::models
