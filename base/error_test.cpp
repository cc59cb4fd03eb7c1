#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fmt.h"

namespace base {
namespace {

// Built during static initialisation of this file: the sentinels must already exist then.
const Error kWrappedAtStartup = Wrap("startup", {ErrEOF});

class timeoutError : public ErrorValue {
 public:
  std::string Text() const override { return "i/o timeout"; }
  // Counts as ErrClosed without wrapping it, as a sentinel mapping does.
  bool Is(const Error& target) const override { return target == ErrClosed; }
};

class tracedError : public ErrorValue {
 public:
  explicit tracedError(int code) : code_(code) {}
  std::string Text() const override { return "traced"; }
  int code_;
};

TEST(ErrorTest, EmptyErrorIsSuccess) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_EQ(none.Detailed(), "<nil>");
  EXPECT_EQ(none.TypeName(), "<nil>");
  EXPECT_TRUE(none.Unwrap().empty());
}

TEST(ErrorTest, NewMakesDistinctErrors) {
  const Error a = New("boom");
  const Error b = New("boom");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.Text(), "boom");
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);
  EXPECT_FALSE(Is(a, b));
}

TEST(ErrorTest, SentinelTexts) {
  const std::pair<const Error*, std::string_view> cases[] = {
      {&ErrEOF, "EOF"},
      {&ErrUnexpectedEOF, "unexpected EOF"},
      {&ErrNotExist, "file does not exist"},
      {&ErrExist, "file already exists"},
      {&ErrPermission, "permission denied"},
      {&ErrClosed, "use of closed resource"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err->Text(), text);
}

TEST(ErrorTest, SentinelsExistDuringStaticInitialisation) {
  ASSERT_EQ(kWrappedAtStartup.Unwrap().size(), 1u);
  EXPECT_TRUE(Is(kWrappedAtStartup, ErrEOF));
}

TEST(ErrorTest, IsWalksTheWholeTree) {
  const Error inner = New("inner");
  const Error wrapped = Errorf("outer: %w", Errorf("middle: %w", inner));
  const Error joined = Join(New("first"), wrapped);
  const Error mapped = Error(std::make_shared<timeoutError>());
  const Error wrappedMapped = Wrap("read", {mapped});

  struct Case {
    const char* name;
    Error err, target;
    bool want;
  };
  const Case cases[] = {
      {"identity", inner, inner, true},
      {"two levels of wrapping", wrapped, inner, true},
      {"inside a join", joined, inner, true},
      {"unrelated", wrapped, ErrEOF, false},
      {"value's own Is", mapped, ErrClosed, true},
      {"value's own Is below a wrapper", wrappedMapped, ErrClosed, true},
      {"no error is no error", Error(), Error(), true},
      {"error is not nil", inner, Error(), false},
      {"nil is not an error", Error(), inner, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
}

TEST(ErrorTest, AsFindsTheFirstValueOfTheType) {
  const Error traced = Error(std::make_shared<tracedError>(7));
  const Error err = Errorf("outer: %w", Join(New("other"), Errorf("inner: %w", traced)));
  const tracedError* found = As<tracedError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code_, 7);
  EXPECT_EQ(As<PathError>(err), nullptr);
  EXPECT_EQ(As<tracedError>(Error()), nullptr);
}

TEST(ErrorTest, JoinSkipsEmptyErrorsAndJoinsTexts) {
  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_FALSE(Join(std::vector<Error>{}));

  const Error a = New("a failed");
  const Error b = New("b failed");
  const Error joined = Join(a, Error(), b);
  EXPECT_EQ(joined.Text(), "a failed\nb failed");
  const auto members = joined.Unwrap();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], a);
  EXPECT_EQ(members[1], b);
  EXPECT_EQ(Join(a).Text(), "a failed");
}

TEST(ErrorTest, WrapKeepsCausesInOrderAndDropsEmptyOnes) {
  const Error a = New("a");
  const Error b = New("b");
  const Error w = Wrap("both", {a, Error(), b});
  EXPECT_EQ(w.Text(), "both");
  const auto causes = w.Unwrap();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0], a);
  EXPECT_EQ(causes[1], b);
}

TEST(ErrorTest, TypeNames) {
  EXPECT_EQ(New("x").TypeName(), "base::textError");
  EXPECT_EQ(Errno(ENOENT).TypeName(), "base::ErrnoError");
  // By default the demangled C++ name of the implementation.
  EXPECT_EQ(Error(std::make_shared<tracedError>(1)).TypeName(), "base::(anonymous namespace)::tracedError");
}

TEST(ErrnoErrorTest, TextIsTheSystemMessageInLowerCase) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},      {EEXIST, "file exists"},
      {ENOTEMPTY, "directory not empty"},    {EPERM, "operation not permitted"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(Errno(code).Text(), text) << code;
}

TEST(ErrnoErrorTest, MapsToSentinels) {
  struct Case {
    int code;
    const Error* target;
    bool want;
  };
  const Case cases[] = {
      {ENOENT, &ErrNotExist, true},  {ENOENT, &ErrExist, false},     {EEXIST, &ErrExist, true},
      {ENOTEMPTY, &ErrExist, true},  {EACCES, &ErrPermission, true}, {EPERM, &ErrPermission, true},
      {EACCES, &ErrNotExist, false}, {EIO, &ErrNotExist, false},     {EIO, &ErrPermission, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Is(Errno(c.code), *c.target), c.want) << c.code << " " << c.target->Text();
}

TEST(ErrnoErrorTest, EqualNumbersMatchAcrossErrorObjects) {
  EXPECT_TRUE(Is(PathErr("open", "/x", ENOENT), Errno(ENOENT)));
  EXPECT_FALSE(Is(PathErr("open", "/x", ENOENT), Errno(EACCES)));
}

TEST(PathErrorTest, TextAndChain) {
  const Error err = PathErr("open", "/x/y", ENOENT);
  EXPECT_EQ(err.Text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_TRUE(Is(Errorf("load config: %w", err), ErrNotExist));

  const PathError* pe = As<PathError>(Errorf("load config: %w", err));
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op(), "open");
  EXPECT_EQ(pe->Path(), "/x/y");
  const ErrnoError* errno_err = As<ErrnoError>(pe->Err());
  ASSERT_NE(errno_err, nullptr);
  EXPECT_EQ(errno_err->Code(), ENOENT);
}

}  // namespace
}  // namespace base
