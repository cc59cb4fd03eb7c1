// Whole-program tests of defaultapp-helper over a desktop of its own: desktop entries, icons and a
// mimeapps.list under XDG folders in a temporary directory, the MIME database of the machine.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "tests/e2e/child_process.h"
#include "testsupport/bytes.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"
#include "testsupport/temp_dir.h"

namespace tests::e2e {
namespace {

// A PNG of 2 x 1 pixels, and the Base64 that every PNG of 64 x 64 pixels starts with.
const std::string kTwoPixelPng = testsupport::Unhex(
    "89504e470d0a1a0a0000000d4948445200000002000000010806000000f4227f8a0000000e49444154789c63f8cfc000420d"
    "000f7a037e77e97f970000000049454e44ae426082");
constexpr std::string_view kPng64Base64Start = "iVBORw0KGgoAAAANSUhEUgAAAEAAAABA";

// programOnPath is the full path of a program found on $PATH.
std::string programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "/usr/bin:/bin", ":")) {
    const std::string candidate = base::fs::Join({dir, name});
    if (!dir.empty() && base::fs::Exists(candidate)) return candidate;
  }
  return name;
}

class DefaultappHelperE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("data/applications")));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("system")));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("config")));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("home")));
    // The machine's MIME database, and nothing else of its data folders.
    ASSERT_OK(base::fs::Symlink("/usr/share/mime", dir_.Join("system/mime")));
    desktopEntry("editor", "Text Editor", "text/plain;text/markdown;", "Icon=editor\n");
    desktopEntry("viewer", "Document Viewer", "application/pdf;text/plain;",
                 "Icon=" + dir_.Join("broken.png") + "\n");
    std::string textHandlers = "editor.desktop;viewer.desktop;";
    for (int i = 1; i <= 9; ++i) {
      desktopEntry("tool" + std::to_string(i), "Tool " + std::to_string(i), "text/plain;", "");
      textHandlers += "tool" + std::to_string(i) + ".desktop;";
    }
    // The index update-desktop-database keeps beside the entries, through which GIO finds them.
    write("data/applications/mimeinfo.cache",
          "[MIME Cache]\ntext/plain=" + textHandlers +
              "\ntext/markdown=editor.desktop;\napplication/pdf=viewer.desktop;\n");
    write("data/icons/hicolor/48x48/apps/editor.png", kTwoPixelPng);
    write("broken.png", "no image");
    write("config/mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop;\n");
    write("notes.txt", "some notes\n");
    env_ = {{"HOME", dir_.Join("home")},
            {"XDG_DATA_HOME", dir_.Join("data")},
            {"XDG_DATA_DIRS", dir_.Join("system")},
            {"XDG_CONFIG_HOME", dir_.Join("config")},
            {"XDG_CONFIG_DIRS", dir_.Join("system")},
            {"XDG_CURRENT_DESKTOP", ""},
            {"LC_ALL", "C.UTF-8"}};
  }

  void write(const std::string& rel, const std::string& data) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(dir_.Join(rel))));
    ASSERT_OK(base::fs::WriteFile(dir_.Join(rel), data));
  }

  void desktopEntry(const std::string& id, const std::string& name, const std::string& types,
                    const std::string& more) {
    write("data/applications/" + id + ".desktop", "[Desktop Entry]\nType=Application\nName=" + name +
                                                      "\nExec=/bin/true %f\nMimeType=" + types + "\n" + more);
  }

  ChildResult run(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess child(program, args, env_);
    EXPECT_TRUE(child.Started());
    return child.Wait();
  }
  ChildResult helper(const std::vector<std::string>& args) {
    return run(BinaryPath("defaultapp-helper"), args);
  }

  // withoutElapsed writes every elapsedMs as "_", which the clock decides.
  static std::string withoutElapsed(const std::string& out) {
    return testsupport::ReplaceAll(out, R"("elapsedMs":\d+)", R"("elapsedMs":_)");
  }

  testsupport::TempDir dir_{"defaultapp-e2e-"};
  std::map<std::string, std::string> env_;
};

TEST_F(DefaultappHelperE2ETest, WrongCommandLinesPrintTheirUsageAndEndWithOne) {
  const std::string fileUsage = "Usage: defaultapp-helper <file-path>\n";
  const std::string handlersUsage =
      "Usage: defaultapp-helper default-handlers <get extension... | set bundle-id extension...>\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, fileUsage},
      {{"default-handlers", "set", "viewer.desktop"}, handlersUsage},
      {{"default-handlers", "nope", "x"}, handlersUsage},
  };
  for (const auto& c : cases) {
    const ChildResult got = helper(c.args);
    EXPECT_TRUE(got.exited) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.exitCode, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // With only one more argument, "default-handlers" is a file path (one that names nothing here).
  const ChildResult asPath = helper({"default-handlers", "get"});
  EXPECT_EQ(asPath.exitCode, 0) << asPath.err;
  EXPECT_EQ(asPath.out, "[]\n");
}

TEST_F(DefaultappHelperE2ETest, GetPrintsTheDefaultOfEachNormalisedExtension) {
  const ChildResult got =
      helper({"default-handlers", "get", "TXT", ".Pdf", " md ", "a.b", "...", "c++", "zzzunknown"});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out,
            R"([{"extensionName":".txt","handlerId":"editor.desktop","contentType":"text/plain"},)"
            R"({"extensionName":".pdf","handlerId":"viewer.desktop","contentType":"application/pdf"},)"
            R"({"extensionName":".md","handlerId":"editor.desktop","contentType":"text/markdown"}])"
            "\n");
}

TEST_F(DefaultappHelperE2ETest, SetWritesTheUsersMimeappsListAsGioReadsIt) {
  const ChildResult got = helper({"default-handlers", "set", "viewer.desktop", "TXT", "md"});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  const std::string app = dir_.Join("data/applications/viewer.desktop");
  EXPECT_EQ(withoutElapsed(got.out),
            R"([{"extensionName":".txt","handlerId":"viewer.desktop","setStatus":0,"applicationPath":")" +
                app +
                R"(","contentType":"text/plain","elapsedMs":_},)"
                R"({"extensionName":".md","handlerId":"viewer.desktop","setStatus":0,"applicationPath":")" +
                app +
                R"(","contentType":"text/markdown","elapsedMs":_}])"
                "\n");

  const ChildResult gio = run(programOnPath("gio"), {"mime", "text/markdown"});
  EXPECT_EQ(gio.exitCode, 0) << gio.err;
  EXPECT_NE(gio.out.find("Default application for \xE2\x80\x9Ctext/markdown\xE2\x80\x9D: viewer.desktop"),
            std::string::npos)
      << gio.out;
  auto list = base::fs::ReadFile(dir_.Join("config/mimeapps.list"));
  ASSERT_OK(list);
  EXPECT_NE(list->find("[Default Applications]\ntext/plain=viewer.desktop\ntext/markdown=viewer.desktop\n"),
            std::string::npos)
      << *list;

  // The next get reads the new defaults.
  EXPECT_EQ(helper({"default-handlers", "get", "md"}).out,
            R"([{"extensionName":".md","handlerId":"viewer.desktop","contentType":"text/markdown"}])"
            "\n");
}

TEST_F(DefaultappHelperE2ETest, AnUnknownIdFailsEveryExtensionAndChangesNothing) {
  const ChildResult got = helper({"default-handlers", "set", "nope.desktop", "pdf", "txt"});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(withoutElapsed(got.out),
            R"([{"extensionName":".pdf","handlerId":"viewer.desktop","setStatus":-10814,)"
            R"("contentType":"application/pdf","errorDomain":"NSOSStatusErrorDomain",)"
            R"("errorMessage":"Application not found for bundle identifier: nope.desktop","elapsedMs":_},)"
            R"({"extensionName":".txt","handlerId":"editor.desktop","setStatus":-10814,)"
            R"("contentType":"text/plain","errorDomain":"NSOSStatusErrorDomain",)"
            R"("errorMessage":"Application not found for bundle identifier: nope.desktop","elapsedMs":_}])"
            "\n");
  EXPECT_EQ(*base::fs::ReadFile(dir_.Join("config/mimeapps.list")),
            "[Default Applications]\ntext/plain=editor.desktop;\n");
}

TEST_F(DefaultappHelperE2ETest, ASetTheSystemRefusesReportsItsError) {
  // A configuration folder that is a file: GIO cannot write mimeapps.list.
  write("config-file", "");
  env_["XDG_CONFIG_HOME"] = dir_.Join("config-file");
  const ChildResult got = helper({"default-handlers", "set", "viewer.desktop", "pdf"});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  const std::string want =
      R"re(\[\{"extensionName":"\.pdf","handlerId":"viewer\.desktop","setStatus":4,"applicationPath":"[^"]+",)re"
      R"re("contentType":"application/pdf","errorDomain":"g-io-error-quark","errorMessage":"([^"]+)",)re"
      R"re("errorDetails":\[\{"domain":"g-io-error-quark","code":4,"message":"([^"]+)"\}\],"elapsedMs":\d+\}\]\n)re";
  const auto m = testsupport::Captures(got.out, want);
  ASSERT_TRUE(m) << got.out;
  EXPECT_EQ(m->at(0), m->at(1));
  EXPECT_NE(m->at(0).find(dir_.Join("config-file")), std::string::npos);
}

TEST_F(DefaultappHelperE2ETest, AFileListsAtMostEightApplicationsOncePerId) {
  const ChildResult got = helper({dir_.Join("notes.txt")});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.err, "");
  // The default (editor) comes first and only once, though GIO lists it again among the rest.
  const std::string apps = dir_.Join("data/applications") + "/";
  const auto icon = testsupport::FindCaptures(got.out, R"re("iconBase64":"([A-Za-z0-9+/]+=*)")re");
  ASSERT_TRUE(icon) << got.out;
  EXPECT_TRUE(icon->at(0).starts_with(kPng64Base64Start)) << icon->at(0);
  std::string want = "[{\"bundleId\":\"editor.desktop\",\"appPath\":\"" + apps +
                     "editor.desktop\",\"displayName\":\"Text Editor\",\"iconBase64\":\"" + icon->at(0) +
                     "\"}";
  // The viewer's icon is no image: it has none.
  want += ",{\"bundleId\":\"viewer.desktop\",\"appPath\":\"" + apps +
          "viewer.desktop\",\"displayName\":\"Document Viewer\"}";
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "tool" + std::to_string(i);
    want += ",{\"bundleId\":\"" + id + ".desktop\",\"appPath\":\"" + apps + id +
            ".desktop\",\"displayName\":\"Tool " + std::to_string(i) + "\"}";
  }
  EXPECT_EQ(got.out, want + "]\n");
}

TEST_F(DefaultappHelperE2ETest, APathThatNamesNothingHasNoApplications) {
  const ChildResult got = helper({dir_.Join("missing.txt")});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.out, "[]\n");
}

}  // namespace
}  // namespace tests::e2e
