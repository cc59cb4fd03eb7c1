#include "papyra-cli/token/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "papyra-cli/sys/system_testing.h"
#include "testsupport/ok.h"

namespace papyra_cli::token {
namespace {

using testing::Fake;

TEST(SanitizeToken, DropsInvisibleCharactersAndOneWrappingPair) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"abc\"\n", "abc"},
      {" a\u00a0b\u200bc\u200c\u200d\u2060\ufeff\t", "abc"},
      {"<\"abc\">", "\"abc\""},
      {"<>", ""},
      {"\u300cabc\u300d", "abc"},
      {"\u3010abc\u3011", "abc"},
      {"`abc`", "abc"},
      {"'abc\"", "'abc\""},
      {"\"", "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeToken(c.in), c.want) << c.in;
}

TEST(Mask, ShowsLittleOfAToken) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(40, 'a') + "WXYZ", "aaaaaaaa...WXYZ"},
      {"0123456789abcdef", "01234567...cdef"},
      {"0123456789abcde", "0123..."},
      {"01234", "0123..."},
      {"0123", "..."},
      {"", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in), c.want) << c.in;
}

TEST(Store, UsesTheKeychainAndLeavesNoFileBehind) {
  Fake f;
  Store s(f.s);
  ASSERT_OK(s.FileSave("old"));
  ASSERT_TRUE(base::fs::Exists(s.FilePath()));
  ASSERT_OK(s.Save("tok"));
  EXPECT_EQ(f.keys.items["papyra-cli/token"], "tok");
  EXPECT_FALSE(base::fs::Exists(s.FilePath())) << "the file is removed once the keychain holds the token";
  EXPECT_EQ(s.Load().value_or(""), "tok");
  EXPECT_EQ(s.Source(), "system keychain");
  s.Delete();
  EXPECT_TRUE(f.keys.items.empty());
  EXPECT_EQ(s.Source(), "none");
}

TEST(Store, AKeychainThatFailsOtherwiseThanMissingSendsTheRunToTheFile) {
  Fake f;
  f.keys.GetFailure = base::New("no secret service");
  Store s(f.s);
  ASSERT_OK(s.Save("tok-in-file"));
  EXPECT_TRUE(f.keys.items.empty());
  EXPECT_EQ(s.Load().value_or(""), "tok-in-file");
  EXPECT_EQ(s.Source(), "encrypted file");
  EXPECT_EQ(f.keys.reads, 1) << "the keychain is probed once a run";
  // The file: lower-case hex of nonce, ciphertext and tag, 0600 in a 0700 folder.
  const std::string path = s.FilePath();
  EXPECT_EQ(path, f.home.Join(".config/papyra-cli/token.enc"));
  auto text = base::fs::ReadFile(path);
  ASSERT_OK(text);
  EXPECT_EQ(text->size(), 2 * (12 + 11 + 16));
  EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::fs::Dir(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  f.env.Set("XDG_CONFIG_HOME", f.home.Join("xdg"));
  EXPECT_EQ(s.FilePath(), f.home.Join("xdg/papyra-cli/token.enc"));
}

TEST(Store, AKeychainWithoutTheItemStaysInUse) {
  Fake f;
  Store s(f.s);
  EXPECT_EQ(s.Source(), "none");
  ASSERT_OK(s.Save("t"));
  EXPECT_EQ(f.keys.items["papyra-cli/token"], "t");
}

TEST(Store, AnUnreadableTokenFileIsRemovedAndNamed) {
  Fake f;
  f.keys.GetFailure = base::New("locked");
  Store s(f.s);
  ASSERT_OK(s.Save("tok"));
  const std::string path = s.FilePath();
  ASSERT_OK(base::fs::WriteFile(path, "zz-not-hex"));
  auto corrupt = s.Load();
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().Text(),
            "token file corrupted (removed): decode: encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_FALSE(base::fs::Exists(path));
  EXPECT_TRUE(base::Is(s.Load().error(), base::ErrNotExist)) << "the next read finds no file";

  // Written by another user: another key.
  ASSERT_OK(s.Save("tok"));
  f.UID = 1001;
  auto foreign = s.Load();
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Text(),
            "token file undecryptable (removed), please re-run: papyra-cli auth set-token: cipher: message "
            "authentication failed");
  EXPECT_FALSE(base::fs::Exists(path));
}

TEST(Store, NoHomeNoFile) {
  Fake f;
  sys::Environment bare;
  f.s.Env = &bare;
  f.keys.GetFailure = base::New("locked");
  Store s(f.s);
  EXPECT_EQ(s.FileSave("x").Text(), "cannot determine config directory (HOME not set?)");
  s.Delete();  // never fails
}

}  // namespace
}  // namespace papyra_cli::token
