#include "adk/sandbox/pty/programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::pty {
namespace {

// A folder first on the server's PATH (an active virtual environment's bin, ~/.local/bin) with its
// own sh: a bare name is the system's all the same, and so is every folder listed.
TEST(SystemPrograms, ABareNameIsTheSystemsWhateverThePathLeadsTo) {
  testsupport::TempDir dir;
  const std::string planted = dir.Join("sh");
  ASSERT_OK(base::fs::WriteFile(planted, "#!/bin/true\n", 0755));
  testsupport::ScopedEnv path("PATH", std::optional<std::string>(dir.path() + ":/usr/bin:/bin"));

  const std::vector<std::string> folders = SystemProgramFolders();
  ASSERT_FALSE(folders.empty());
  for (const auto& f : folders) EXPECT_OK(UntrustedPath(f)) << f;
  auto sh = LookSystemPath("sh");
  ASSERT_OK(sh);
  EXPECT_NE(*sh, planted);
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return *sh == f + "/sh"; }))
      << *sh;
  ProgramPins pins;
  auto pinned = pins.Pin("", "sh");
  ASSERT_OK(pinned);
  EXPECT_EQ(*pinned, *sh);
  for (std::string_view bad : {"", "./sh", "bin/sh", "..", "no-such-program-here"})
    EXPECT_FALSE(LookSystemPath(bad).has_value()) << bad;
}

// What another may write is not the system's: a file in a folder everyone may write (or that is
// the user's own); a missing path is no program at all.
TEST(SystemPrograms, APathOthersMayChangeIsNotTheSystems) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("open/prog");
  ASSERT_OK(base::fs::MkdirAll(dir.Join("open")));
  ASSERT_EQ(::chmod(dir.Join("open").c_str(), 0777), 0);
  ASSERT_OK(base::fs::WriteFile(file, "#!/bin/true\n", 0755));
  const std::string why = UntrustedPath(file).Text();
  EXPECT_NE(why.find(::geteuid() == 0 ? "open: others may write it" : "prog: it is owned by uid"), std::string::npos) << why;
  EXPECT_FALSE(UntrustedPath(dir.Join("missing")).Text().empty());
  EXPECT_OK(UntrustedPath("/usr/bin"));
}

// A setting that names a path is resolved once, to the real file: a link swapped afterwards
// changes nothing of what runs. A relative path or a file that is no program is refused.
TEST(SystemPrograms, ASettingIsResolvedOnceToItsRealFile) {
  testsupport::TempDir dir;
  const std::string first = dir.Join("first"), second = dir.Join("second"), link = dir.Join("shell");
  ASSERT_OK(base::fs::WriteFile(first, "#!/bin/true\n", 0755));
  ASSERT_OK(base::fs::WriteFile(second, "#!/bin/true\n", 0755));
  ASSERT_OK(base::fs::Symlink(first, link));
  ProgramPins pins;
  auto pinned = pins.Pin(link, "bash");
  ASSERT_OK(pinned);
  EXPECT_EQ(*pinned, first);
  ASSERT_OK(base::fs::Remove(link));
  ASSERT_OK(base::fs::Symlink(second, link));
  auto again = pins.Pin(link, "bash");
  ASSERT_OK(again);
  EXPECT_EQ(*again, first) << "resolved again";

  ASSERT_OK(base::fs::WriteFile(dir.Join("text"), "x", 0644));
  for (const std::string& bad : {std::string("relative/bash"), dir.Join("text"), dir.Join("missing")})
    EXPECT_FALSE(pins.Pin(bad, "bash").has_value()) << bad;
}

}  // namespace
}  // namespace adk::sandbox::pty
