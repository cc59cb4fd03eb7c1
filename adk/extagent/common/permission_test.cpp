#include "adk/extagent/common/permission.h"

#include <gtest/gtest.h>

namespace adk::extagent::common {
namespace {

TEST(PermissionMode, EnvironmentContextTexts) {
  const std::string def = EnvironmentContextValue("default");
  EXPECT_EQ(
      def,
      "受限（默认）\n<system_reminder>\n"
      "- 提权需审慎：只有完成用户请求确实需要时才请求授权；不要为了绕开授权而改用其他工具。\n"
      "- 命令在操作系统的文件系统沙箱中执行。\n"
      "- 文件系统沙箱允许读取任意目录下的文件，以下除外：凭据和配置文件等受保护的文件，服务的会话历史、记忆和日志，"
      "桌面会话的目录（如 $XDG_RUNTIME_DIR），以及用户的凭据存储（~/.ssh 中除 known_hosts 和 config 以外的文件、"
      "~/.netrc、~/.aws、~/.git-credentials、~/.docker、~/.config/gh、~/.npmrc、~/.pypirc、~/.kube、"
      "~/.gnupg、~/.pgpass、~/.my.cnf、~/.s3cfg、~/.Xauthority、~/.vault-token、~/.azure、~/.config/gcloud、"
      "~/.config/rclone、容器、cargo 和 terraform 的凭据、密钥环和浏览器配置）；确需读取时请求用户授权。\n"
      "- 文件系统沙箱允许写入 cwd（工作目录）、`workspace_roots` "
      "列出的目录及其下的文件和子目录，以及临时目录（如 /tmp）；其他位置无写权限。\n"
      "- 沙箱中的 /tmp 是本会话自己的临时目录，不是主机的 /tmp：其他程序放在主机 /tmp 中的文件和套接字在沙箱中不可见。\n"
      "- 可写目录中命令开始时已有的 Git 仓库中 git 读取的设置和钩子（config、hooks、info、commondir 等）只读，"
      "git 记录工作所写的部分（objects、refs、index、HEAD 等）照常可写。\n"
      "- Python 等运行环境在沙箱中只读：pip 安装的包放在本会话自己的目录中，只在本会话沙箱中的命令和 Python "
      "代码里可用。\n"
      "- 沙箱中的命令可以访问网络。\n"
      "- 沙箱中的命令无法连接桌面会话（会话总线、显示服务、SSH 与 GPG "
      "代理），也拿不到服务进程的密钥类环境变量。\n"
      "</system_reminder>");
  // With a network namespace of its own the sandbox's network line says the proxy is the way out.
  std::string proxied = def;
  const std::string open = "- 沙箱中的命令可以访问网络。\n";
  proxied.replace(
      proxied.find(open), open.size(),
      "- 沙箱中的命令只能通过代理访问网络（HTTP_PROXY、HTTPS_PROXY 等变量已设置，支持 HTTP 和 HTTPS，"
      "本机 127.0.0.1 上的服务也经代理访问）；其他协议的连接不可用。\n");
  EXPECT_EQ(EnvironmentContextValue("default", SandboxState::Confined, true), proxied);
  EXPECT_EQ(EnvironmentContextValue("full_access", SandboxState::Confined, true),
            EnvironmentContextValue("full_access"));
  const std::string full = EnvironmentContextValue("full_access");
  EXPECT_EQ(full.size(), 91u);
  EXPECT_EQ(full, "完全访问\n<system_reminder>\n- 命令直接在操作系统中执行。\n</system_reminder>");
  for (std::string other : {"Default", "", "FULL_ACCESS", "custom mode"}) {
    EXPECT_EQ(EnvironmentContextValue(other), other);
  }
}

// The text says what the session's policy hides and keeps read-only, and nothing it does not.
TEST(PermissionMode, TheConfinedTextFollowsThePolicysDescription) {
  const std::string def = EnvironmentContextValue("default");
  const std::string startup = EnvironmentContextValue(
      "default", SandboxState::Confined, false, {.CredentialStoresHidden = true, .PrivateTmp = true, .StartupFilesReadOnly = true});
  EXPECT_EQ(def.find("主目录中名称以点开头的条目"), std::string::npos);
  EXPECT_NE(startup.find("主目录中名称以点开头的条目（.profile、.bash*"), std::string::npos) << startup;
  const std::string narrowed =
      EnvironmentContextValue("default", SandboxState::Confined, false, {.CredentialStoresHidden = false, .PrivateTmp = false});
  EXPECT_EQ(narrowed.find("凭据存储"), std::string::npos) << narrowed;
  EXPECT_EQ(narrowed.find("本会话自己的临时目录"), std::string::npos) << narrowed;
  EXPECT_NE(narrowed.find("桌面会话的目录（如 $XDG_RUNTIME_DIR）。\n"), std::string::npos) << narrowed;
  // Path sockets are said to be out of reach only where the kernel keeps them so.
  const std::string sockets = "- 沙箱中的命令只能连接可写目录（cwd、`workspace_roots` 列出的目录和 /tmp）中的 UNIX 套接字文件；"
                              "其他位置的套接字文件即使看得到也无法连接。\n";
  EXPECT_EQ(def.find("套接字文件"), std::string::npos) << def;
  const std::string confined = EnvironmentContextValue(
      "default", SandboxState::Confined, false, {.CredentialStoresHidden = true, .PrivateTmp = true, .PathSocketsConfined = true});
  EXPECT_NE(confined.find("在沙箱中不可见。\n" + sockets + "- 可写目录中命令开始时已有的"), std::string::npos) << confined;
}

// The desktop session and the repositories' metadata are said to be kept from commands only where
// the policy keeps them so; the rest of the text stays whole.
TEST(PermissionMode, TheDesktopAndTheRepositoriesAreStatedOnlyAsThePolicyHoldsThem) {
  const std::string def = EnvironmentContextValue("default");
  const std::string desktopShown =
      EnvironmentContextValue("default", SandboxState::Confined, false, {.DesktopHidden = false});
  EXPECT_EQ(desktopShown.find("桌面会话"), std::string::npos) << desktopShown;
  EXPECT_NE(desktopShown.find("服务的会话历史、记忆和日志，以及用户的凭据存储"), std::string::npos) << desktopShown;
  EXPECT_TRUE(desktopShown.ends_with("- 沙箱中的命令拿不到服务进程的密钥类环境变量。\n</system_reminder>")) << desktopShown;
  const struct {
    std::string name;
    SandboxDescription about;
    std::string says, saysNot;
  } cases[] = {
      {"no metadata held", {.GitMetadataReadOnly = false}, "可以访问网络", "Git 仓库"},
      {"start-up files alone",
       {.StartupFilesReadOnly = true, .GitMetadataReadOnly = false},
       "\n- 主目录中名称以点开头的条目（.profile、.bash*、.zsh*、.gitconfig、~/.config、~/.local、~/.cache、~/.ssh、"
       "~/.cargo 等）和 ~/bin 只读，其中不存在的也无法创建；命令的缓存、状态和数据（XDG_CACHE_HOME、"
       "XDG_STATE_HOME、XDG_DATA_HOME、CARGO_HOME 等）放在本会话自己的 /tmp 中。\n- Python",
       "Git 仓库"},
      {"both", {.StartupFilesReadOnly = true}, "照常可写；主目录中名称以点开头的条目", "中。。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EnvironmentContextValue("default", SandboxState::Confined, false, c.about);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(c.saysNot), std::string::npos) << text;
    EXPECT_EQ(text.find("\n。"), std::string::npos) << text;
  }
  EXPECT_EQ(EnvironmentContextValue("default", SandboxState::Confined, false, {.GitMetadataReadOnly = false})
                .find("只读。\n- Python"),
            std::string::npos);
  EXPECT_NE(def.find("照常可写。\n- Python"), std::string::npos) << def;
}

TEST(PermissionMode, TheDefaultModesTextSaysWhatTheSandboxDoes) {
  EXPECT_EQ(EnvironmentContextValue("default", SandboxState::Confined), EnvironmentContextValue("default"));
  const std::string off = EnvironmentContextValue("default", SandboxState::Disabled);
  const std::string unavailable = EnvironmentContextValue("default", SandboxState::Unavailable);
  for (const std::string& text : {off, unavailable}) {
    EXPECT_TRUE(text.starts_with("受限（默认）\n<system_reminder>\n- 提权需审慎")) << text;
    EXPECT_EQ(text.find("命令在操作系统的文件系统沙箱中执行"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("</system_reminder>")) << text;
  }
  EXPECT_NE(off.find("命令直接在操作系统中执行"), std::string::npos) << off;
  EXPECT_NE(unavailable.find("每条命令都需要用户授权"), std::string::npos) << unavailable;
  for (auto state : {SandboxState::Confined, SandboxState::Disabled, SandboxState::Unavailable})
    EXPECT_EQ(EnvironmentContextValue("full_access", state), EnvironmentContextValue("full_access"));
}

UserInput pureApproval() {
  UserInput in;
  in.BashApproval = BashApprovalAnswer{.Skipped = false, .AuthID = "a1", .Granted = true, .Scope = "once"};
  return in;
}

TEST(PermissionMode, PureBashApproval) {
  struct Case {
    std::string name;
    void (*edit)(UserInput&);
    bool want;
  };
  const Case cases[] = {
      {"grant", [](UserInput&) {}, true},
      {"refusal", [](UserInput& in) { in.BashApproval->Granted = false; }, true},
      {"blank text", [](UserInput& in) { in.Text = " \n\t 　"; }, true},
      {"permission mode and other fields", [](UserInput& in) { in.PermissionMode = "full_access"; }, true},
      {"skipped", [](UserInput& in) { in.BashApproval->Skipped = true; }, false},
      {"no answer", [](UserInput& in) { in.BashApproval.reset(); }, false},
      {"text", [](UserInput& in) { in.Text = "and also this"; }, false},
      {"ref", [](UserInput& in) { in.Refs = {"/tmp/a.txt"}; }, false},
      {"file id", [](UserInput& in) { in.RefsFileID = {"f1"}; }, false},
      {"canvas edit", [](UserInput& in) { in.CanvasImageEdit.emplace(); }, false},
      {"pptx template", [](UserInput& in) { in.PptxTemplate.emplace(); }, false},
      {"doc context", [](UserInput& in) { in.DocContext.emplace(); }, false},
      {"docs context", [](UserInput& in) { in.VeloDocsContext.emplace(); }, false},
      {"docs selection", [](UserInput& in) { in.VeloDocsSelection.emplace(); }, false},
      {"webpage selection", [](UserInput& in) { in.WebpageEditSelections.emplace_back(); }, false},
  };
  for (const auto& c : cases) {
    UserInput in = pureApproval();
    c.edit(in);
    EXPECT_EQ(IsPureBashApproval(in), c.want) << c.name;
  }
}

TEST(PermissionMode, TurnGrantAndExecutionApproval) {
  EXPECT_FALSE(HasTurnGrant(nullptr));
  EXPECT_FALSE(HasExecutionApproval(nullptr));
  GrantTurn(nullptr);  // no state: nothing to do, no crash

  SharedState full;
  full.EffectivePermissionMode = "full_access";
  EXPECT_TRUE(HasExecutionApproval(&full));
  EXPECT_FALSE(HasTurnGrant(&full));

  SharedState def;
  def.EffectivePermissionMode = "default";
  EXPECT_FALSE(HasExecutionApproval(&def));
  def.TurnGrant.Store(TurnGrant{});  // present but not granted
  EXPECT_FALSE(HasExecutionApproval(&def));
  GrantTurn(&def);
  GrantTurn(&def);
  EXPECT_TRUE(def.TurnGrant.Load().has_value());
  EXPECT_TRUE(HasTurnGrant(&def));
  EXPECT_TRUE(HasExecutionApproval(&def));
}

TEST(PermissionMode, SandboxDenial) {
  struct Case {
    std::string err, output;
    bool want;
  };
  const Case cases[] = {
      {"", "", false},
      {"", "bash: /etc/x: PERMISSION DENIED", true},
      {"Read-only file system", "", true},
      {"", "写入失败：拒绝访问。", true},
      {"", "Error Domain=NSCocoaErrorDomain Code=513 \"x\"", true},
      {"", "NSOSStatusErrorDomain Code=-5000", true},
      {"exit status 2", "no such file or directory", false},
      {"", "perm denied", false},
  };
  for (const auto& c : cases) {
    adk::sandbox::shell::SandboxBashResult r;
    r.Err = c.err;
    r.Output = c.output;
    r.ExitCode = 1;
    EXPECT_EQ(IsLikelySandboxDenied(r), c.want) << c.err << " | " << c.output;
  }
  EXPECT_FALSE(ContainsSandboxDeniedKeyword(""));
  EXPECT_TRUE(ContainsSandboxDeniedKeyword("SECCOMP filter"));
}

TEST(PermissionMode, BashPathForms) {
  EXPECT_EQ(ToBashPath("C:\\Users\\A", "windows/amd64"), "/c/users/a");
  EXPECT_EQ(ToBashPath("D:", "windows"), "/d");
  EXPECT_EQ(ToBashPath("D:x", "windows"), "d:x");
  EXPECT_EQ(ToBashPath("C:\\x", "darwin/arm64"), "C:/x");
  EXPECT_EQ(ToBashPath("/Users/A", "darwin/arm64"), "/Users/A");
}

TEST(PermissionMode, PathSegments) {
  struct Case {
    std::string path, os;
    PathSegmentsResult want;
  };
  const Case cases[] = {
      {"/a/./b/../c", "linux", {{"a", "c"}, false}},
      {"a/../../b", "linux", {{}, true}},
      {"..", "linux", {{}, true}},
      {"./", "linux", {{}, false}},
      {"/", "linux", {{}, false}},
      {"a//b/", "linux", {{"a", "b"}, false}},
      {"C:", "windows", {{"c"}, false}},
      {"C:\\Users\\A\\..\\B", "windows", {{"c", "users", "b"}, false}},
      {"C:\\x", "darwin/amd64", {{"C:", "x"}, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathSegments(c.path, c.os), c.want) << c.path << " " << c.os;
  }
}

}  // namespace
}  // namespace adk::extagent::common
