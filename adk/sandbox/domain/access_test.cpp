#include "adk/sandbox/domain/access.h"

#include <gtest/gtest.h>

#include "adk/sandbox/domain/host_testing.h"
#include "testsupport/ok.h"

namespace adk::sandbox::domain {
namespace {

PathURI uriOf(std::string_view text, std::string_view convention = ConventionPosix) {
  auto p = NewPathURI(text, convention);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(PathURI());
}

FileSystemEntry rule(FileSystemPath path, std::string_view access) {
  return {.Path = std::move(path), .Access = std::string(access)};
}

TEST(ResolveAccess, WorkspaceWriteProfileWithADenyReadPath) {
  FakeHost host;  // TMPDIR unset
  auto profile = WorkspaceWriteProfile({"/w"}, {}, {"/w/secret"}, "enabled");
  ASSERT_OK(profile);
  const auto ctx = PolicyContextForCwd(uriOf("/w"), host);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/w/x", "write"},     {"/etc/hosts", "read"}, {"/tmp/x", "write"}, {"/w/secret/k", "deny"},
      {"/w/secret", "deny"}, {"/w", "write"},        {"/", "read"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(profile->FileSystem.ResolveAccess(uriOf(path), ctx), want) << path;
  EXPECT_TRUE(profile->FileSystem.CanReadPath(uriOf("/etc/hosts"), ctx));
  EXPECT_FALSE(profile->FileSystem.CanWritePath(uriOf("/etc/hosts"), ctx));
  EXPECT_FALSE(profile->FileSystem.CanReadPath(uriOf("/w/secret/k"), ctx));
}

TEST(ResolveAccess, TheMostSpecificRuleWinsAndDenyBeatsWriteAtEqualDepth) {
  FakeHost host;
  const auto ctx = PolicyContextForCwd(uriOf("/w"), host);
  FileSystemSandboxPolicy p{.Kind = "restricted",
                            .Entries = {rule(SpecialOf("root"), "read"), rule(PathOf(uriOf("/d")), "write"),
                                        rule(PathOf(uriOf("/d")), "deny"), rule(PathOf(uriOf("/w")), "write"),
                                        rule(PathOf(uriOf("/w/docs")), "read"), rule(GlobOf("/w/*"), "deny"),
                                        rule(SpecialOf("minimal"), "deny"), rule(SpecialOf("odd"), "deny")}};
  EXPECT_EQ(p.ResolveAccess(uriOf("/d/x"), ctx), "deny");
  EXPECT_EQ(p.ResolveAccess(uriOf("/w/docs/a"), ctx), "read");
  EXPECT_EQ(p.ResolveAccess(uriOf("/w/a"), ctx), "write") << "globs take no part";
  FileSystemSandboxPolicy noRoot{.Kind = "restricted", .Entries = {rule(PathOf(uriOf("/w")), "write")}};
  EXPECT_EQ(noRoot.ResolveAccess(uriOf("/etc"), ctx), "deny");
}

TEST(ResolveAccess, ForeignOpaqueAndZeroPathsAreDenied) {
  FakeHost host;
  FileSystemSandboxPolicy p{.Kind = "restricted", .Entries = {rule(SpecialOf("root"), "write")}};
  const auto ctx = PolicyContextForCwd(uriOf("/w"), host);
  EXPECT_EQ(p.ResolveAccess(uriOf("C:/x", ConventionWindows), ctx), "deny");
  EXPECT_EQ(p.ResolveAccess(PathURI::Opaque("/x", "posix"), ctx), "deny");
  EXPECT_EQ(p.ResolveAccess(uriOf("/x"), FileSystemPolicyContext{}), "deny");
  for (auto kind : {"unrestricted", "external-sandbox"}) {
    FileSystemSandboxPolicy open{.Kind = kind};
    EXPECT_EQ(open.ResolveAccess(PathURI(), FileSystemPolicyContext{}), "write") << kind;
  }
}

TEST(ResolveAccess, AnUnplaceableDenyFailsClosedWhileOtherEntriesNarrowSilently) {
  FakeHost host;
  host.Env["TMPDIR"] = "relative/tmp";
  const auto ctx = PolicyContextForCwd(uriOf("/w"), host);
  ASSERT_FALSE(ctx.HasTemporaryDirs);
  FileSystemSandboxPolicy denyTmp{
      .Kind = "restricted", .Entries = {rule(SpecialOf("root"), "write"), rule(SpecialOf("tmpdir"), "deny")}};
  EXPECT_EQ(denyTmp.ResolveAccess(uriOf("/w/x"), ctx), "deny");
  auto resolved = internal::ResolvedEntries(denyTmp, ctx);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().Text(), "unable to resolve tmpdir");

  FileSystemSandboxPolicy readTmp{
      .Kind = "restricted", .Entries = {rule(SpecialOf("root"), "write"), rule(SpecialOf("tmpdir"), "read")}};
  EXPECT_EQ(readTmp.ResolveAccess(uriOf("/w/x"), ctx), "write");

  FileSystemSandboxPolicy denyProjects{
      .Kind = "restricted",
      .Entries = {rule(SpecialOf("root"), "write"), rule(SpecialOf("project_roots"), "deny")}};
  EXPECT_EQ(denyProjects.ResolveAccess(uriOf("/w/x"), ctx), "deny");
  auto projects = internal::ResolvedEntries(denyProjects, ctx);
  ASSERT_FALSE(projects.has_value());
  EXPECT_EQ(projects.error().Text(), "unable to resolve project roots");
}

TEST(ResolveAccess, ProjectRootsAndSpecialPathsResolveAgainstTheContext) {
  FileSystemPolicyContext ctx{.Cwd = uriOf("/w"), .WorkspaceRoots = {uriOf("/p1"), uriOf("/p2")}};
  FileSystemSandboxPolicy p{
      .Kind = "restricted",
      .Entries = {rule(SpecialOf("project_roots"), "write"), rule(SpecialOf("project_roots", ".git"), "read"),
                  rule(SpecialOf("project_roots", "../escape"), "read"), rule(SpecialOf("slash_tmp"), "read"),
                  rule(SpecialOf("root"), "read")}};
  auto resolved = internal::ResolvedEntries(p, ctx);
  ASSERT_OK(resolved);
  std::vector<std::string> got;
  for (const auto& e : *resolved) got.push_back(e.Path.Native() + " " + e.Access);
  EXPECT_EQ(got, (std::vector<std::string>{"/p1 write", "/p2 write", "/p1/.git read", "/p2/.git read",
                                           "/tmp read", "/ read"}));
  EXPECT_EQ(p.ResolveAccess(uriOf("/p2/.git/config"), ctx), "read");

  FileSystemSandboxPolicy escape{.Kind = "restricted",
                                 .Entries = {rule(SpecialOf("project_roots", "../x"), "deny")}};
  auto failed = internal::ResolvedEntries(escape, ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), R"(path "../x" escapes its base)");

  FileSystemPolicyContext win{.Cwd = uriOf("C:/w", ConventionWindows),
                              .WorkspaceRoots = {uriOf("D:/p", ConventionWindows)}};
  auto root = FileSystemRoot(win);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Native(), "D:\\");
  FileSystemSandboxPolicy winTmp{.Kind = "restricted", .Entries = {rule(SpecialOf("slash_tmp"), "deny")}};
  auto none = internal::ResolvedEntries(winTmp, win);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty()) << "slash_tmp names no path under windows";
  EXPECT_FALSE(FileSystemRoot(FileSystemPolicyContext{}).has_value());
}

TEST(ResolveAccess, ThePathAppearsOncePerAccessMode) {
  FileSystemPolicyContext ctx{.Cwd = uriOf("/w")};
  FileSystemSandboxPolicy p{
      .Kind = "restricted",
      .Entries = {rule(PathOf(uriOf("/a")), "read"), rule(PathOf(uriOf("/a/")), "read"),
                  rule(PathOf(uriOf("/a")), "write"), rule(PathOf(uriOf("C:/a", "windows")), "write")}};
  auto resolved = internal::ResolvedEntries(p, ctx);
  ASSERT_OK(resolved);
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[0].Access, "read");
  EXPECT_EQ((*resolved)[1].Access, "write");
}

TEST(DefaultReadOnlyPath, AppendsOnlyWithoutAnExplicitRule) {
  const auto bundle = uriOf("/etc/ssl/ca.pem");
  const std::vector<FileSystemEntry> denied = {rule(PathOf(bundle), "deny")};
  EXPECT_EQ(AppendDefaultReadOnlyPathIfNoExplicitRule(denied, bundle), denied);
  const std::vector<FileSystemEntry> written = {rule(PathOf(uriOf("/etc/ssl/../ssl/ca.pem")), "write")};
  EXPECT_EQ(AppendDefaultReadOnlyPathIfNoExplicitRule(written, bundle), written);
  const std::vector<FileSystemEntry> rootRule = {rule(SpecialOf("root"), "deny")};
  EXPECT_EQ(AppendDefaultReadOnlyPathIfNoExplicitRule(rootRule, uriOf("/")), rootRule);

  const std::vector<FileSystemEntry> other = {rule(PathOf(uriOf("/etc")), "read")};
  auto got = AppendDefaultReadOnlyPathIfNoExplicitRule(other, bundle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (FileSystemEntry{.Path = PathOf(bundle), .Access = "read", .SkipMissing = true}));
  EXPECT_EQ(other.size(), 1u);
}

TEST(HostTemporaryDirectories, TheEnvironmentsDirectoriesThenTheirAliasForms) {
  FakeHost host;
  host.Link("/tmp", "/private/tmp").Link("/var", "/private/var").Dir("/private/tmp").Dir("/private/var/tmp");
  host.Dir("/private/var/folders/x/T");

  EXPECT_EQ(NativePaths(HostTemporaryDirectories(std::nullopt, host)),
            (std::vector<std::string>{"/tmp", "/private/tmp"}));
  EXPECT_EQ(HostTemporaryWriteRoots(std::nullopt, host),
            (std::vector<std::string>{"/tmp", "/var/tmp", "/private/tmp", "/private/var/tmp"}));

  Environment env = {{"TMPDIR", " /var/folders/x/T/ "}};
  EXPECT_EQ(NativePaths(HostTemporaryDirectories(env, host)),
            (std::vector<std::string>{"/var/folders/x/T", "/private/var/folders/x/T"}));
  EXPECT_EQ(HostTemporaryWriteRoots(env, host),
            (std::vector<std::string>{"/var/folders/x/T", "/tmp", "/var/tmp", "/private/var/folders/x/T",
                                      "/private/tmp", "/private/var/tmp"}));

  Environment relative = {{"TMPDIR", "tmp"}};
  EXPECT_TRUE(HostTemporaryDirectories(relative, host).empty());
  EXPECT_EQ(HostTemporaryWriteRoots(relative, host),
            (std::vector<std::string>{"/tmp", "/var/tmp", "/private/tmp", "/private/var/tmp"}));
  auto ctx = PolicyContextForCwdWithEnv(relative, uriOf("/w"), host);
  EXPECT_FALSE(ctx.HasTemporaryDirs);
  EXPECT_TRUE(ctx.WorkspaceRoots.empty());
  EXPECT_FALSE(ctx.HasUserHomeDir);

  FakeHost plain;  // Debian: real directories, no alias forms
  EXPECT_EQ(HostTemporaryWriteRoots(std::nullopt, plain), (std::vector<std::string>{"/tmp", "/var/tmp"}));
}

TEST(HostTemporaryDirectories, WindowsValuesKeepNameOrder) {
  FakeHost host;
  Environment env = {{"TMP", " C:\\T "}, {"TEMP", "C:\\T"}, {"OTHER", "D:\\O"}};
  EXPECT_EQ(WindowsTemporaryDirectoryValues(env, {}, host), (std::vector<std::string>{"C:\\T", "C:\\T"}));
  EXPECT_EQ(WindowsTemporaryDirectoryValues(env, {"OTHER", "MISSING"}, host),
            (std::vector<std::string>{"D:\\O"}));
  EXPECT_EQ(NativePaths(internal::HostTemporaryPaths(true, env, true, host)),
            (std::vector<std::string>{"C:\\T"}));
}

}  // namespace
}  // namespace adk::sandbox::domain
