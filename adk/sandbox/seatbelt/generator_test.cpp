#include "adk/sandbox/seatbelt/generator.h"

#include <gtest/gtest.h>

#include "adk/sandbox/domain/host_testing.h"
#include "adk/sandbox/seatbelt/paths.h"
#include "adk/sandbox/seatbelt/rules.h"
#include "base/strings.h"
#include "testsupport/ok.h"

namespace adk::sandbox::seatbelt {
namespace {

using domain::FakeHost;
using domain::FileSystemEntry;
using domain::FileSystemSandboxPolicy;

domain::PathURI posix(std::string_view text) {
  return domain::NewPathURI(text, "posix").value_or(domain::PathURI());
}

FileSystemEntry on(std::string_view path, std::string_view access) {
  return {.Path = domain::PathOf(posix(path)), .Access = std::string(access)};
}
FileSystemEntry rootRule(std::string_view access) {
  return {.Path = domain::SpecialOf("root"), .Access = std::string(access)};
}

// A macOS-like machine: /tmp and /var lead into /private.
class SeatbeltGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Link("/tmp", "/private/tmp").Link("/var", "/private/var").Dir("/private/tmp").Dir("/private/var");
  }
  base::Result<std::vector<std::string>> generate(FileSystemSandboxPolicy fs,
                                                  std::string network = "restricted",
                                                  std::string cwd = "/w") {
    return CreateSeatbeltCommandArgsWithProfile({.Command = {"/bin/echo", "hi"},
                                                 .FileSystem = std::move(fs),
                                                 .Network = std::move(network),
                                                 .Cwd = posix(cwd)},
                                                host);
  }
  // params are the -D arguments.
  static std::vector<std::string> params(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
      if (a.starts_with("-D")) out.push_back(a);
    }
    return out;
  }
  FakeHost host;
};

TEST_F(SeatbeltGenerator, TheWorkedExampleByteForByte) {
  auto profile = domain::WorkspaceWriteProfile({"/Users/u/proj"}, {"/Users/u/proj/.git"}, {}, "restricted");
  ASSERT_OK(profile);
  auto args = CreateSeatbeltCommandArgsWithProfile({.Command = {"/bin/sh", "-c", "git status"},
                                                    .FileSystem = profile->FileSystem,
                                                    .Network = profile->Network,
                                                    .Cwd = posix("/Users/u/proj")},
                                                   host);
  ASSERT_OK(args);
  const std::string text =
      std::string(SeatbeltBasePolicy) +
      "\n; allow read-only file operations\n"
      "(allow file-read*)\n"
      "(allow file-write*\n"
      "(require-all (subpath (param \"WRITABLE_ROOT_0\")) (require-not (literal (param "
      "\"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
      "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) ) (subpath (param "
      "\"WRITABLE_ROOT_1\"))\n"
      ")\n"
      "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) (vnode-type DIRECTORY)))\n"
      "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_1\")) (vnode-type DIRECTORY)))\n"
      "\n" +
      std::string(SeatbeltPreferencesPolicy) +
      "\n\n"
      "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param "
      "\"PROTECTED_ANCESTOR_0\"))))";
  EXPECT_EQ(*args, (std::vector<std::string>{
                       "-p", text, "-DWRITABLE_ROOT_0=/Users/u/proj",
                       "-DWRITABLE_ROOT_0_EXCLUDED_0=/Users/u/proj/.git", "-DWRITABLE_ROOT_1=/private/tmp",
                       "-DPROTECTED_ANCESTOR_0=/Users/u/proj", "--", "/bin/sh", "-c", "git status"}));
}

TEST_F(SeatbeltGenerator, FullDiskSectionsBindNothing) {
  auto args = generate({.Kind = "restricted", .Entries = {rootRule("write")}}, "enabled");
  ASSERT_OK(args);
  EXPECT_NE(
      (*args)[1].find(
          "; allow read-only file operations\n(allow file-read*)\n(allow file-write* (regex #\"^/\"))\n"),
      std::string::npos);
  EXPECT_TRUE(params(*args).empty());
  EXPECT_EQ((*args)[2], "--") << "the separator comes right before the command also without parameters";
}

TEST_F(SeatbeltGenerator, AReadPolicyWithAnUnreadablePathExcludesIt) {
  auto args =
      generate({.Kind = "restricted", .Entries = {rootRule("read"), on("/x", "deny"), on("/w", "write")}});
  ASSERT_OK(args);
  EXPECT_NE((*args)[1].find("; allow read-only file operations\n(allow file-read*\n"
                            "(require-all (subpath (param \"READABLE_ROOT_0\")) (require-not (literal (param "
                            "\"READABLE_ROOT_0_EXCLUDED_0\"))) (require-not (subpath (param "
                            "\"READABLE_ROOT_0_EXCLUDED_0\"))) ) (subpath (param \"READABLE_ROOT_1\"))\n)"),
            std::string::npos);
  EXPECT_EQ(params(*args), (std::vector<std::string>{"-DREADABLE_ROOT_0=/", "-DREADABLE_ROOT_0_EXCLUDED_0=/x",
                                                     "-DREADABLE_ROOT_1=/w", "-DWRITABLE_ROOT_0=/w"}));
  EXPECT_EQ((*args)[1].find(SeatbeltPreferencesPolicy), std::string::npos)
      << "no preferences without full-disk read";
}

TEST_F(SeatbeltGenerator, ARootsKindOfMatcherFollowsTheFileSystem) {
  host.File("/w/file.txt");
  auto args = generate({.Kind = "restricted",
                        .Entries = {rootRule("read"), on("/w/file.txt", "write"), on("/w/new", "write")}});
  ASSERT_OK(args);
  EXPECT_NE((*args)[1].find("(literal (param \"WRITABLE_ROOT_0\")) (subpath (param \"WRITABLE_ROOT_1\"))"),
            std::string::npos);
  auto none = generate({.Kind = "restricted", .Entries = {rootRule("read")}});
  ASSERT_OK(none);
  EXPECT_EQ((*none)[1].find("WRITABLE_ROOT"), std::string::npos);
  EXPECT_NE((*none)[1].find("(allow file-read*)\n\n"), std::string::npos)
      << "an empty write section leaves a line";
}

TEST_F(SeatbeltGenerator, ALinkedReadOnlySubpathIsBoundInBothForms) {
  host.Dir("/w").Link("/w/l", "/elsewhere").Dir("/elsewhere");
  auto args = generate({.Kind = "restricted",
                        .Entries = {rootRule("read"), on("/w", "write"), on("/w/l", "read"),
                                    on("/var/x", "read"), on("/var", "write")}});
  ASSERT_OK(args);
  EXPECT_EQ(params(*args),
            (std::vector<std::string>{
                "-DWRITABLE_ROOT_0=/private/var", "-DWRITABLE_ROOT_0_EXCLUDED_0=/private/var/x",
                "-DWRITABLE_ROOT_1=/w", "-DWRITABLE_ROOT_1_EXCLUDED_0=/w/l",
                "-DWRITABLE_ROOT_1_EXCLUDED_0_RESOLVED=/elsewhere", "-DPROTECTED_ANCESTOR_0=/private/var"}));
  EXPECT_NE((*args)[1].find("(require-all (subpath (param \"WRITABLE_ROOT_1\")) "
                            "(require-not (literal (param \"WRITABLE_ROOT_1_EXCLUDED_0\"))) "
                            "(require-not (subpath (param \"WRITABLE_ROOT_1_EXCLUDED_0\"))) "
                            "(require-not (literal (param \"WRITABLE_ROOT_1_EXCLUDED_0_RESOLVED\"))) "
                            "(require-not (subpath (param \"WRITABLE_ROOT_1_EXCLUDED_0_RESOLVED\"))) )"),
            std::string::npos);
}

TEST_F(SeatbeltGenerator, ParentsOfReadOnlySubpathsAreProtectedOnce) {
  auto roots = std::vector<domain::WritableRoot>{
      {.Root = posix("/w"), .ReadOnlySubpaths = {posix("/w/a/b/c"), posix("/w/a/x")}},
      {.Root = posix("/v"), .ReadOnlySubpaths = {posix("/v/direct")}}};
  EXPECT_EQ(internal::CollectProtectedAncestors(roots, host),
            (std::vector<std::string>{"/v", "/w", "/w/a", "/w/a/b"}));
}

TEST_F(SeatbeltGenerator, DenyGlobsAreDeniedUnderTheirRealPathFirst) {
  auto args =
      generate({.Kind = "restricted",
                .Entries = {rootRule("read"), {.Path = domain::GlobOf("/tmp/*.key"), .Access = "deny"}}});
  ASSERT_OK(args);
  const std::string section =
      "(deny file-read* (regex #\"^/private/tmp/[^/]*\\.key$\"))\n"
      "(deny file-write* (regex #\"^/private/tmp/[^/]*\\.key$\"))\n"
      "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/private/tmp$\")))\n"
      "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/private$\")))\n"
      "(deny file-read* (regex #\"^/tmp/[^/]*\\.key$\"))\n"
      "(deny file-write* (regex #\"^/tmp/[^/]*\\.key$\"))\n"
      "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/tmp$\")))";
  EXPECT_NE((*args)[1].find(section), std::string::npos) << (*args)[1];
  auto nested =
      generate({.Kind = "restricted",
                .Entries = {rootRule("read"), {.Path = domain::GlobOf("/w/**/k\"q"), .Access = "deny"}}});
  ASSERT_OK(nested);
  EXPECT_NE(
      (*nested)[1].find("(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/w/.*$\")))"),
      std::string::npos);
  EXPECT_NE((*nested)[1].find("(regex #\"^/w/(.*/)?k\\\"q$\")"), std::string::npos) << "quotes are escaped";
}

TEST_F(SeatbeltGenerator, ThePlatformDefaultsComeOnlyWithoutFullDiskRead) {
  auto minimal =
      generate({.Kind = "restricted",
                .Entries = {{.Path = domain::SpecialOf("minimal"), .Access = "read"}, on("/w", "write")}});
  ASSERT_OK(minimal);
  EXPECT_NE((*minimal)[1].find(std::string(SeatbeltPlatformDefaultsPolicy) + "\n" +
                               std::string(SeatbeltTemporaryDirectoriesPolicy)),
            std::string::npos);
  auto full =
      generate({.Kind = "restricted",
                .Entries = {rootRule("read"), {.Path = domain::SpecialOf("minimal"), .Access = "read"}}});
  ASSERT_OK(full);
  EXPECT_EQ((*full)[1].find(SeatbeltPlatformDefaultsPolicy), std::string::npos);
}

TEST_F(SeatbeltGenerator, FailuresKeepTheirKinds) {
  host.Env["TMPDIR"] = "relative";
  auto unplaceable =
      generate({.Kind = "restricted",
                .Entries = {rootRule("read"), {.Path = domain::SpecialOf("tmpdir"), .Access = "deny"}}});
  ASSERT_FALSE(unplaceable.has_value());
  EXPECT_TRUE(contract::IsSeatbeltPreparationError(unplaceable.error()));
  EXPECT_FALSE(contract::IsSeatbeltNetworkProxyError(unplaceable.error()));
  EXPECT_EQ(unplaceable.error().Text(), "resolve writable roots: unable to resolve tmpdir");

  host.Env.clear();
  host.Link("/w/link", "/elsewhere");
  auto linked = generate({.Kind = "restricted", .Entries = {rootRule("read"), on("/w/link/x", "write")}});
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(base::As<SymlinkWritableRootError>(linked.error()), nullptr) << "returned as it is";

  class failingProxy final : public NetworkProxyProvider {
   public:
    bool AllowLocalBinding() const override { return false; }
    std::vector<std::string> AllowUnixSockets() const override { return {}; }
    base::Error ApplyEnvironment(contract::Environment&, std::string_view) const override {
      return base::New("no proxy");
    }
    bool DangerouslyAllowAllUnixSockets() const override { return false; }
    std::string ManagedMITMCATrustBundlePath() const override { return {}; }
  } proxy;
  auto proxied = CreateSeatbeltCommandArgsWithProfile(
      {.Command = {"x"},
       .FileSystem = {.Kind = "restricted", .Entries = {rootRule("read")}},
       .Network = "restricted",
       .Cwd = posix("/w"),
       .NetworkProxy = &proxy},
      host);
  ASSERT_FALSE(proxied.has_value());
  EXPECT_TRUE(contract::IsSeatbeltNetworkProxyError(proxied.error()));
  EXPECT_EQ(proxied.error().Text(), "no proxy");
}

TEST_F(SeatbeltGenerator, TheHomeIsIgnoredWithoutTheOptOut) {
  host.Link("/Users/u/.quillo", "/Volumes/q").Dir("/Volumes/q/ws");
  FileSystemSandboxPolicy fs{.Kind = "restricted",
                             .Entries = {rootRule("read"), on("/Users/u/.quillo/ws", "write")}};
  SeatbeltCommandInput in{.Command = {"x"},
                          .FileSystem = fs,
                          .Network = "enabled",
                          .Cwd = posix("/w"),
                          .QuilloHome = "/Users/u/.quillo"};
  EXPECT_FALSE(CreateSeatbeltCommandArgsWithProfile(in, host).has_value());
  in.AllowSymlinkedQuilloHome = true;
  auto args = CreateSeatbeltCommandArgsWithProfile(in, host);
  ASSERT_OK(args);
  EXPECT_EQ(params(*args)[0], "-DWRITABLE_ROOT_0=/Volumes/q/ws");
}

TEST_F(SeatbeltGenerator, UnixSocketParametersComeLast) {
  auto args = CreateSeatbeltCommandArgsWithProfile(
      {.Command = {"x"},
       .FileSystem = {.Kind = "restricted", .Entries = {rootRule("read"), on("/w", "write")}},
       .Network = "restricted",
       .Cwd = posix("/w"),
       .AllowedUnixSockets = {"/b", "/a", "/b"}},
      host);
  ASSERT_OK(args);
  EXPECT_EQ(params(*args), (std::vector<std::string>{"-DWRITABLE_ROOT_0=/w", "-DUNIX_SOCKET_PATH_0=/a",
                                                     "-DUNIX_SOCKET_PATH_1=/b"}));
}

TEST(SeatbeltAvailable, TheWrapperMustExistAndNotBeADirectory) {
  FakeHost host;
  EXPECT_FALSE(SeatbeltAvailable("/usr/bin/sandbox-exec", host));
  host.Dir("/usr/bin/sandbox-exec");
  EXPECT_FALSE(SeatbeltAvailable("/usr/bin/sandbox-exec", host));
  FakeHost mac;
  mac.Link("/usr/bin/sandbox-exec", "/nowhere");
  EXPECT_TRUE(SeatbeltAvailable("/usr/bin/sandbox-exec", mac)) << "the final link is not followed";
}

}  // namespace
}  // namespace adk::sandbox::seatbelt
