// Whole-program tests of a contributor's first steps with the npm registry out of reach: the
// bootstrap says in one line that the npm packages of the tests could not be installed, and the
// test tree configures without the Node add-on's header, leaving the add-on and its tests out with
// a line that says so.
#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/refusing_port.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace tests::e2e {
namespace {

std::string sourcePath(const std::string& rel) { return std::string(QUILLO_TEST_SOURCE_DIR) + "/" + rel; }

TEST(OfflineContributorE2ETest, BootstrapSaysInOneLineWhatItCouldNotInstall) {
  testsupport::TempDir dir("quillo-offline-e2e-");
  // The script over a tree of its own with the tests' package files, and a package database that
  // holds every Debian package (this test installs nothing).
  for (const std::string rel :
       {"scripts/bootstrap", "tests/node/package.json", "tests/node/package-lock.json"}) {
    auto text = base::fs::ReadFile(sourcePath(rel));
    ASSERT_OK(text);
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(dir.Join("tree/" + rel))));
    ASSERT_OK(base::fs::WriteFile(dir.Join("tree/" + rel), *text, 0755));
  }
  ASSERT_OK(base::fs::MkdirAll(dir.Join("bin")));
  ASSERT_OK(base::fs::WriteFile(dir.Join("bin/dpkg-query"),
                                "#!/bin/sh\nshift 2\nfor p in \"$@\"; do echo \"$p installed\"; done\n",
                                0755));
  const RefusingPort registry;
  ASSERT_GT(registry.Port(), 0);
  const std::string url = registry.URL("/");
  ChildProcess bootstrap(dir.Join("tree/scripts/bootstrap"), {"--tests"},
                         {{"PATH", dir.Join("bin") + ":/usr/local/bin:/usr/bin:/bin"},
                          {"HOME", dir.path()},
                          {"npm_config_registry", url},
                          {"npm_config_cache", dir.Join("npm-cache")}});
  bootstrap.CloseStdin();
  const ChildResult done = bootstrap.Wait(std::chrono::seconds(120));
  ASSERT_FALSE(done.timedOut) << done.err;
  // Status 3: only the npm packages are missing. One line, in this program's words, naming the
  // registry and npm's reason; none of npm's own trace.
  EXPECT_EQ(done.exitCode, 3) << done.err;
  EXPECT_EQ(done.out, "");
  const std::vector<std::string> lines = Lines(done.err);
  ASSERT_EQ(lines.size(), 1u) << done.err;
  EXPECT_EQ(
      lines[0].rfind(
          "bootstrap: the npm packages of tests/node are not installed: " + url + " cannot be reached (", 0),
      0u)
      << lines[0];
  EXPECT_NE(lines[0].find("ECONNREFUSED"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the build leaves the Node add-on out"), std::string::npos) << lines[0];
  EXPECT_EQ(done.err.find("npm error"), std::string::npos) << done.err;
  EXPECT_FALSE(base::fs::Stat(dir.Join("tree/tests/node/node_modules/.bootstrap-lock")));
}

TEST(OfflineContributorE2ETest, TheTestTreeConfiguresWithoutTheAddOnsHeaderAndSaysItLeftTheAddOnOut) {
  testsupport::TempDir dir("quillo-offline-e2e-");
  // As CONTRIBUTING configures the test tree, with the header's folder where nothing was installed.
  ChildProcess configure("/usr/bin/env",
                         {"cmake", "-S", std::string(QUILLO_TEST_SOURCE_DIR), "-B", dir.Join("build"), "-G",
                          "Ninja", "-DCMAKE_BUILD_TYPE=Debug", "-DQUILLO_SANITIZE=ON", "-DQUILLO_FUZZ=OFF",
                          "-DQVOFRAMEWORK_NODE_ADDON_API_DIR=" + dir.Join("node_modules/node-addon-api")},
                         {});
  configure.CloseStdin();
  const ChildResult done = configure.Wait(std::chrono::seconds(240));
  ASSERT_FALSE(done.timedOut);
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  const std::string said =
      "-- left out: lib/qvoframework.node, the Node add-on, and its tests: node-addon-api's napi.h is "
      "not in " +
      dir.Join("node_modules/node-addon-api");
  EXPECT_NE(done.out.find(said), std::string::npos) << done.out;
  // The line scripts/test and scripts/build print, and a tree without the add-on and its node tests
  // but with the rest of the tests (the add-on's core among them).
  auto cache = base::fs::ReadFile(dir.Join("build/CMakeCache.txt"));
  ASSERT_OK(cache);
  EXPECT_NE(cache->find("QUILLO_LEFT_OUT:INTERNAL=lib/qvoframework.node, the Node add-on, and its tests: "),
            std::string::npos);
  auto ninja = base::fs::ReadFile(dir.Join("build/build.ninja"));
  ASSERT_OK(ninja);
  EXPECT_EQ(ninja->find("qvoframework.node"), std::string::npos);
  EXPECT_NE(ninja->find("tests/tests_e2e_tests"), std::string::npos);
  EXPECT_NE(ninja->find("tests/qvoframework_tests"), std::string::npos);
  const std::string ctest =
      base::fs::ReadFile(dir.Join("build/qvoframework/CTestTestfile.cmake")).value_or("");
  EXPECT_EQ(ctest.find("subdirs(\"testing\")"), std::string::npos) << ctest;
}

}  // namespace
}  // namespace tests::e2e
