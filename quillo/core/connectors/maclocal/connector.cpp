#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "quillo/core/connectors/maclocal/catalog.h"
#include "quillo/core/connectors/maclocal/maclocal.h"
#include "quillo/core/connectors/maclocal/native.h"

namespace quillo::core::connectors::maclocal {

namespace {

class macConnector final : public Connector {
 public:
  macConnector(std::string id, std::string name, std::shared_ptr<Native> executor)
      : id_(std::move(id)), name_(std::move(name)), executor_(std::move(executor)) {}

  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& tool,
                                        const nlohmann::json& arguments) override {
    auto text = executor_->Execute(ctx, name_, tool, arguments);
    if (!text) return std::unexpected(text.error());
    return TextResult(std::move(*text));
  }
  base::Error Close() override { return {}; }
  std::string ID() const override { return id_; }
  base::Result<std::vector<ToolInfo>> ListTools(const base::Context&) override {
    auto it = ToolCatalogue().find(name_);
    if (it == ToolCatalogue().end()) return std::vector<ToolInfo>{};
    // A copy through the codec: the caller may change what it gets.
    auto encoded = base::record::Marshal(it->second);
    if (!encoded) return std::unexpected(encoded.error());
    std::vector<ToolInfo> out;
    if (auto err = base::record::UnmarshalValue(*encoded, out)) return std::unexpected(err);
    return out;
  }

 private:
  const std::string id_, name_;
  const std::shared_ptr<Native> executor_;
};

class localConnectors final : public LocalConnectors {
 public:
  explicit localConnectors(LocalConnectorsOptions opts)
      : platform_(NewLinuxPlatform({.Protected = std::move(opts.Protected)})) {}
  bool Loaded() override { return !CatalogueError(); }
  bool Has(const std::string& name) override { return IsCatalogueConnector(name); }
  base::Result<std::shared_ptr<Connector>> New(const base::Context&, const std::string& id,
                                               const std::string& name) override {
    return maclocal::New(id, name, std::make_shared<Native>(NativeOptions{.Invoke = NativeInvokerOf(platform_)}));
  }

 private:
  const std::shared_ptr<NativePlatform> platform_;
};

}  // namespace

base::Result<std::shared_ptr<Connector>> New(const std::string& id, const std::string& name,
                                             std::shared_ptr<Native> executor) {
  if (!executor) return std::unexpected(base::New("mac native executor is required"));
  if (auto err = CatalogueError()) return std::unexpected(base::Errorf("invalid built-in Mac connector schema: %w", err));
  if (!IsCatalogueConnector(name)) return std::unexpected(base::Errorf("unsupported Mac connector: %s", name));
  return std::make_shared<macConnector>(id, name, std::move(executor));
}

std::shared_ptr<LocalConnectors> NewLocalConnectors(LocalConnectorsOptions opts) {
  return std::make_shared<localConnectors>(std::move(opts));
}

}  // namespace quillo::core::connectors::maclocal
