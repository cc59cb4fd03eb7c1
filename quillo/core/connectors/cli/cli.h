// The CLI-skill connectors: connectors that are agent skills with a command-line tool inside
// ("dingtalk", "feishu", "wecom", "tencent_meeting"). Preparing one fetches its skill manifest from
// the backend and, with a target skills folder, installs the skill into its "connector_skills".
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "adk/sandbox/exec/connector_skill.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::core::connectors::cli {

// CheckRequest is what an installer is given.
struct CheckRequest {
  std::string ConnectorID;
  std::string Action;
  std::string TargetSkillsDir;
};
using SkillInstaller = std::function<base::Error(const base::Context&, const CheckRequest&)>;
using SkillManifestFetcher = std::function<base::Result<adk::sandbox::exec::ConnectorSkillManifest>(
    const base::Context&, const std::string& connectorName)>;

// Manager knows the registered CLI-skill connectors and prepares them. It is filled at assembly
// and only read afterwards, so Handle may run for many requests at once.
class Manager {
 public:
  explicit Manager(SkillInstaller installer) : installSkill_(std::move(installer)) {}
  virtual ~Manager() = default;

  // Register adds a connector (trimmed): "connector id is required" for a blank one.
  base::Error Register(const std::string& id);
  // Handle prepares the connector for an empty or "start" action (any case, blanks ignored):
  // "CLI Skill 检查仅支持开始准备" for any other, "未注册的 CLI 连接器" for an unknown connector,
  // "CLI Skill 安装器未配置" without an installer, "skill 下载或挂载失败: %w" around its failure.
  virtual base::Error Handle(const base::Context& ctx, const std::string& connectorID,
                             const std::string& action, const std::string& targetSkillsDir);

 private:
  std::set<std::string> entries_;
  SkillInstaller installSkill_;
};

std::shared_ptr<Manager> NewManager(SkillInstaller installer);
// RegisterDefaultConnectors registers the four connectors; nothing without a manager.
base::Error RegisterDefaultConnectors(Manager* m);

// NewSkillInstaller fetches the connector's skill manifest and, with a target skills folder,
// installs the skill into its "connector_skills" folder: "CLI Skill 安装器未配置" without either
// part, "CLI 连接器名称不能为空" for a blank connector; other failures as the parts give them.
SkillInstaller NewSkillInstaller(SkillManifestFetcher fetch,
                                 std::shared_ptr<adk::sandbox::exec::ConnectorSkillManager> installer);

}  // namespace quillo::core::connectors::cli
