#include "adk/sandbox/domain/path_uri.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::sandbox::domain {
namespace {

PathURI mustParse(std::string_view text, std::string_view convention = ConventionPosix) {
  auto p = NewPathURI(text, convention);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().Text());
  return p.value_or(PathURI());
}

TEST(PathURI, ParsesIntoCleanComponentsAndWritesNativeText) {
  struct tc {
    std::string text, convention, native;
    std::vector<std::string> display;
    std::string host;
  };
  const std::vector<tc> cases = {
      {"/a/./b/../c", "posix", "/a/c", {"a", "c"}, ""},
      {"/..", "posix", "/", {}, ""},
      {"/../..", "posix", "/", {}, ""},
      {"//x//y/", "posix", "/x/y", {"x", "y"}, ""},
      {"/a\\b", "posix", "/a\\b", {"a\\b"}, ""},
      {"C:/Foo/../..", "windows", "C:\\", {"C:"}, ""},
      {"C:\\Users\\Me", "windows", "C:\\Users\\Me", {"C:", "Users", "Me"}, ""},
      {"\\\\Server\\Share\\x", "windows", "\\\\server\\Share\\x", {"Share", "x"}, "server"},
      {"//Server/Share/../..", "windows", "\\\\server\\Share", {"Share"}, "server"},
      {"\\\\Server", "windows", "\\\\server", {}, "server"},
      {"/not/windows", "other", "/not/windows", {"not", "windows"}, ""},
  };
  for (const auto& c : cases) {
    PathURI p = mustParse(c.text, c.convention);
    EXPECT_EQ(p.Native(), c.native) << c.text;
    EXPECT_EQ(p.String(), c.native) << c.text;
    EXPECT_EQ(p.Display(), c.display) << c.text;
    EXPECT_EQ(p.Host(), c.host) << c.text;
    EXPECT_EQ(p.Convention(), c.convention) << c.text;
  }
}

TEST(PathURI, RefusesEmptyNulAndRelativeTexts) {
  struct tc {
    std::string text, convention, err;
  };
  const std::vector<tc> cases = {
      {"", "posix", "path must not be empty"},
      {std::string("/a\0b", 4), "posix", "path must not contain NUL"},
      {"a/b", "posix", R"(path must be absolute: "a/b")"},
      {"C:", "windows", R"(path must be absolute: "C:")"},
      {"C:foo", "windows", R"(path must be absolute: "C:foo")"},
      {"\\x", "windows", R"(path must be absolute: "\\x")"},
      {"C:/x", "posix", R"(path must be absolute: "C:/x")"},
  };
  for (const auto& c : cases) {
    auto p = NewPathURI(c.text, c.convention);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().Text(), c.err);
  }
}

TEST(PathURI, WindowsComparesWithoutCaseAndKeepsEachSpelling) {
  struct tc {
    std::string a, b, convention;
    bool equal;
  };
  const std::vector<tc> cases = {
      {"C:/Users/Me", "c:/users/me", "windows", true},
      {"C:/Ärger/ÉTÉ", "c:/ärger/été", "windows", true},
      {"C:/ÅNGSTRÖM", "c:/ångström", "windows", true},
      {"//SRV/Share", "\\\\srv\\share", "windows", true},
      {"C:/a", "D:/a", "windows", false},
      {"/A", "/a", "posix", false},
      {"/a/b", "/a/b/", "posix", true},
  };
  for (const auto& c : cases) {
    PathURI a = mustParse(c.a, c.convention), b = mustParse(c.b, c.convention);
    EXPECT_EQ(a.Equal(b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b.Equal(a), c.equal) << c.a << " vs " << c.b;
  }
  PathURI upper = mustParse("C:/Users/Me", "windows"), lower = mustParse("c:/users/me", "windows");
  EXPECT_EQ(upper.Native(), "C:\\Users\\Me");
  EXPECT_EQ(lower.Native(), "c:\\users\\me");
  EXPECT_FALSE(mustParse("/a").Equal(mustParse("/a", "windows2"))) << "conventions differ";
  EXPECT_FALSE(mustParse("/a").Equal(PathURI())) << "a zero path equals no path";
}

TEST(PathURI, InvalidUTF8ComponentsNeverCollapse) {
  PathURI a = mustParse(
              "C:/\xff"
              "A",
              "windows"),
          b = mustParse(
              "C:/\xfe"
              "a",
              "windows");
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(
      a.Equal(mustParse("C:/\xff"
                        "a",
                        "windows")));
}

TEST(PathURI, StartsWithComparesWholeComponents) {
  EXPECT_FALSE(mustParse("/ab").StartsWith(mustParse("/a")));
  EXPECT_TRUE(mustParse("/a/b").StartsWith(mustParse("/a")));
  EXPECT_TRUE(mustParse("/a").StartsWith(mustParse("/a")));
  EXPECT_TRUE(mustParse("/a").StartsWith(mustParse("/")));
  EXPECT_FALSE(mustParse("/a").StartsWith(mustParse("/a/b")));
  EXPECT_TRUE(mustParse("C:/X/y", "windows").StartsWith(mustParse("c:/x", "windows")));
  EXPECT_FALSE(mustParse("//h1/s/x", "windows").StartsWith(mustParse("//h2/s", "windows")));
  EXPECT_FALSE(mustParse("/a").StartsWith(PathURI()));
  EXPECT_FALSE(PathURI::Opaque("/a", "posix").StartsWith(mustParse("/")));
}

TEST(PathURI, ParentBaseDepthAndRelativePaths) {
  EXPECT_FALSE(mustParse("/").Parent().has_value());
  EXPECT_FALSE(mustParse("C:/", "windows").Parent().has_value());
  EXPECT_FALSE(mustParse("//h/share", "windows").ParentExists());
  ASSERT_TRUE(mustParse("/a").Parent().has_value());
  EXPECT_EQ(mustParse("/a").Parent()->Native(), "/");
  EXPECT_EQ(mustParse("C:/a", "windows").Parent()->Native(), "C:\\");

  EXPECT_EQ(mustParse("/").Base(), "");
  EXPECT_EQ(mustParse("/a/B").Base(), "B");
  EXPECT_EQ(mustParse("/a/B").LexicalDepth(), 2u);
  EXPECT_FALSE(PathURI().LexicalDepth().has_value());
  EXPECT_FALSE(PathURI::Opaque("x", "posix").LexicalDepth().has_value());

  EXPECT_EQ(mustParse("/a/b/c").RelativePathFrom(mustParse("/a")), "b/c");
  EXPECT_EQ(mustParse("/a/b").RelativePathFrom(mustParse("/a/b")), "");
  EXPECT_FALSE(mustParse("/ab/c").RelativePathFrom(mustParse("/a")).has_value());
  EXPECT_EQ(mustParse("C:/Users/Me/Doc", "windows").RelativePathFrom(mustParse("c:/users", "windows")),
            "Me\\Doc");
}

TEST(PathURI, JoinAppliesTextsAndDescendantJoinsStayInside) {
  struct tc {
    std::string base, convention, text, native, err;
    bool descendant = false;
  };
  const std::vector<tc> cases = {
      {"/home/u", "posix", "", "/home/u", ""},
      {"/home/u", "posix", "/etc", "/etc", ""},
      {"/a", "posix", "../../../../x", "/x", ""},
      {"/a", "posix", "b/./c//d", "/a/b/c/d", ""},
      {"/a", "posix", std::string("b\0c", 3), "", "path must not contain NUL"},
      {"C:/a", "windows", "D:x", "", R"(relative path "D:x" targets a different drive)"},
      {"C:/a", "windows", "c:x", "C:\\a\\x", ""},
      {"C:/a", "windows", "..\\..\\b", "C:\\b", ""},
      {"C:/a", "windows", "E:/other", "E:\\other", ""},
      {"/a/b", "posix", "../x", "", R"(path "../x" escapes its base)", true},
      {"/a/b", "posix", "/a/b/x", "", R"(path "/a/b/x" must be a descendant)", true},
      {"/a", "posix", "x/../y", "/a/y", "", true},
      {"/a", "posix", "", "/a", "", true},
      {"C:/a", "windows", "\\a\\x", "", R"(path "\\a\\x" must be a descendant)", true},
      {"C:/a", "windows", "C:/a/x", "C:\\a\\x", "", true},
      {"C:/a", "windows", "D:/a/x", "", R"(path "D:/a/x" escapes its base)", true},
  };
  for (const auto& c : cases) {
    PathURI base = mustParse(c.base, c.convention);
    auto got = c.descendant ? base.JoinDescendant(c.text) : base.Join(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.base << " + " << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_OK(got) << c.base << " + " << c.text;
    EXPECT_EQ(got->Native(), c.native) << c.base << " + " << c.text;
  }
  // The receiver is a value: joining onto it leaves it as it was.
  PathURI base = mustParse("/a/b");
  ASSERT_OK(base.Join("c"));
  EXPECT_EQ(base.Native(), "/a/b");
}

// Copies of a path share its value; a path made from one (its parent, a join) is its own, and
// the path it was made from, and every other copy of it, stay as they were.
TEST(PathURI, PathsMadeFromACopyLeaveTheOriginalAndItsCopiesAlone) {
  const struct {
    const char* text;
    const char* convention;
  } cases[] = {{"/home/u/Project", "posix"}, {"C:\\Users\\U\\Docs", "windows"}, {"\\\\Srv\\Share\\A", "windows"}};
  for (const auto& c : cases) {
    auto made = NewPathURI(c.text, c.convention);
    ASSERT_OK(made);
    const PathURI original = *made;
    const std::string native = original.Native();
    const std::vector<std::string> display = original.Display();
    PathURI copy = original;
    auto parent = copy.Parent();
    ASSERT_TRUE(parent.has_value()) << c.text;
    auto joined = copy.Join("Sub/Dir");
    ASSERT_OK(joined);
    copy = *copy.Join("..").value_or(PathURI()).Join("Other");
    for (const PathURI* p : {&original, static_cast<const PathURI*>(&*made)}) {
      EXPECT_EQ(p->Native(), native) << c.text;
      EXPECT_EQ(p->Display(), display) << c.text;
    }
    EXPECT_EQ(parent->Display().size() + 1, display.size()) << c.text;
    EXPECT_EQ(joined->Display().size(), display.size() + 2) << c.text;
    EXPECT_TRUE(joined->StartsWith(original)) << c.text;
    EXPECT_EQ(copy.Base(), "Other") << c.text;
    EXPECT_EQ(original, *made);
  }
}

TEST(PathURI, OpaqueAndZeroPaths) {
  PathURI opaque = PathURI::Opaque("weird:thing", "posix");
  EXPECT_EQ(opaque.Native(), "weird:thing");
  EXPECT_TRUE(opaque.Equal(PathURI::Opaque("weird:thing", "posix")));
  EXPECT_FALSE(opaque.Equal(PathURI::Opaque("weird:thing", "windows")));
  EXPECT_FALSE(opaque.Equal(mustParse("/weird:thing")));
  auto joined = opaque.Join("x");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().Text(), R"(cannot join onto an opaque path "weird:thing")");
  ASSERT_OK(opaque.Join(""));
  EXPECT_EQ(opaque.Base(), "");
  EXPECT_EQ(PathURI().Native(), "");
  EXPECT_TRUE(PathURI().IsZero());
  EXPECT_EQ(NativePaths({mustParse("/b"), mustParse("C:/x", "windows")}),
            (std::vector<std::string>{"/b", "C:\\x"}));
  EXPECT_TRUE(NativePaths({}).empty());
  EXPECT_EQ(Separator("windows"), "\\");
  EXPECT_EQ(Separator("posix"), "/");
}

}  // namespace
}  // namespace adk::sandbox::domain
