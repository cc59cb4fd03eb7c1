#include "quillo/core/connectors/cli/cli.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

namespace quillo::core::connectors::cli {

base::Error Manager::Register(const std::string& id) {
  const std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return base::New("connector id is required");
  entries_.insert(trimmed);
  return {};
}

base::Error Manager::Handle(const base::Context& ctx, const std::string& connectorID,
                            const std::string& action, const std::string& targetSkillsDir) {
  const std::string verb = base::ToLower(base::TrimSpace(action));
  if (!verb.empty() && verb != "start") return base::New("CLI Skill 检查仅支持开始准备");
  const std::string id(base::TrimSpace(connectorID));
  if (!entries_.contains(id)) return base::New("未注册的 CLI 连接器");
  if (!installSkill_) return base::New("CLI Skill 安装器未配置");
  if (auto err = installSkill_(
          ctx, CheckRequest{.ConnectorID = id, .Action = action, .TargetSkillsDir = targetSkillsDir}))
    return base::Errorf("skill 下载或挂载失败: %w", err);
  return {};
}

std::shared_ptr<Manager> NewManager(SkillInstaller installer) {
  return std::make_shared<Manager>(std::move(installer));
}

base::Error RegisterDefaultConnectors(Manager* m) {
  if (!m) return {};
  for (const char* id : {"dingtalk", "feishu", "wecom", "tencent_meeting"}) {
    if (auto err = m->Register(id)) return err;
  }
  return {};
}

SkillInstaller NewSkillInstaller(SkillManifestFetcher fetch,
                                 std::shared_ptr<adk::sandbox::exec::ConnectorSkillManager> installer) {
  return [fetch = std::move(fetch), installer = std::move(installer)](
             const base::Context& ctx, const CheckRequest& req) -> base::Error {
    if (!fetch || !installer) return base::New("CLI Skill 安装器未配置");
    const std::string id(base::TrimSpace(req.ConnectorID));
    if (id.empty()) return base::New("CLI 连接器名称不能为空");
    auto manifest = fetch(ctx, id);
    if (!manifest) return manifest.error();
    // Without a target folder the check only proves that the backend knows the connector's skill.
    const std::string target(base::TrimSpace(req.TargetSkillsDir));
    if (target.empty()) return {};
    return installer->InstallAt(ctx, base::fs::Join({target, "connector_skills"}), *manifest);
  };
}

}  // namespace quillo::core::connectors::cli
