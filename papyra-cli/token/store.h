// The user's token: cleaned as users paste it, masked wherever it is shown, and kept in the
// keychain or, where the keychain cannot be used, in a file encrypted with a key derived from the
// machine and the user ($XDG_CONFIG_HOME, else ~/.config, /papyra-cli/token.enc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::token {

// SanitizeToken removes spaces, control characters and invisible marks (U+00A0, U+200B-U+200D,
// U+2060, U+FEFF) wherever they stand, then one wrapping pair of quotes or brackets.
std::string SanitizeToken(std::string_view text);
// StripWrapping removes one wrapping pair: <>, "", '', ``, 「」 or 【】.
std::string StripWrapping(std::string_view text);
// Mask shows a token: more than 15 bytes as its first 8, "..." and its last 4; 5 to 15 as its first
// 4 and "..."; 4 or fewer as "..." alone.
std::string Mask(std::string_view token);

inline constexpr std::string_view kSourceFlag = "--token flag";
inline constexpr std::string_view kSourceKeychain = "system keychain";
inline constexpr std::string_view kSourceFile = "encrypted file";
inline constexpr std::string_view kSourceEnv = "ORVANE_DOCS_TOKEN env";
inline constexpr std::string_view kSourceNone = "none";

class Store {
 public:
  explicit Store(sys::System& sys) : sys_(sys) {}

  // Save keeps the token in the keychain (removing the file) or, when the keychain is unusable or
  // refuses, in the file.
  base::Error Save(std::string_view token);
  // Load is the keychain's token when usable and not empty, else the file's.
  base::Result<std::string> Load();
  // Delete removes both, ignoring failures.
  void Delete();
  // Source names where the stored token is: "system keychain", "encrypted file" or "none".
  std::string Source();

  // The token file; FilePath is "" when no home is known.
  std::string FilePath() const;
  base::Error FileSave(std::string_view token);
  base::Result<std::string> FileLoad();
  base::Error FileDelete();

  // DeriveKey is SHA-256 of machine id, user id and the program's label joined with ":".
  std::string DeriveKey() const;
  base::Result<std::string> Encrypt(std::string_view plain) const;
  base::Result<std::string> Decrypt(std::string_view sealed) const;

 private:
  // usable: the keychain answered a read (with the item or "missing item"); decided once.
  bool usable();

  sys::System& sys_;
  std::optional<bool> usable_;
};

}  // namespace papyra_cli::token
