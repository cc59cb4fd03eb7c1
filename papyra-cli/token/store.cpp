#include "papyra-cli/token/store.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"

namespace papyra_cli::token {
namespace {

namespace encrypt = rer_over::pkg::encrypt;

// The key-derivation label: the same in every build that is to read the same token files.
constexpr std::string_view kKeyLabel = "papyra-cli-token-file-1";
constexpr std::string_view kAccount = "token";

bool dropped(char32_t r) {
  return r <= 32 || r == 0x00A0 || r == 0x200B || r == 0x200C || r == 0x200D || r == 0x2060 || r == 0xFEFF;
}

// runes splits text into its UTF-8 sequences (an invalid byte is a sequence of its own).
std::vector<std::pair<char32_t, std::string_view>> runes(std::string_view text) {
  std::vector<std::pair<char32_t, std::string_view>> out;
  size_t i = 0;
  while (i < text.size()) {
    auto [r, n] = base::utf8::DecodeRune(text.substr(i));
    if (n == 0) n = 1;
    out.emplace_back(r, text.substr(i, n));
    i += n;
  }
  return out;
}

base::Result<std::string> hexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? s[i] : s[i + 1];
      return std::unexpected(
          base::Errorf("encoding/hex: invalid byte: %#U", static_cast<int>(static_cast<unsigned char>(bad))));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (s.size() % 2 != 0) return std::unexpected(base::New("encoding/hex: odd length hex string"));
  return out;
}

}  // namespace

std::string StripWrapping(std::string_view text) {
  auto rs = runes(text);
  if (rs.size() < 2) return std::string(text);
  static const std::pair<char32_t, char32_t> pairs[] = {{U'<', U'>'},           {U'"', U'"'},
                                                        {U'\'', U'\''},         {U'`', U'`'},
                                                        {U'\u300C', U'\u300D'}, {U'\u3010', U'\u3011'}};
  for (auto [open, close] : pairs) {
    if (rs.front().first == open && rs.back().first == close) {
      const size_t from = rs.front().second.size();
      return std::string(text.substr(from, text.size() - from - rs.back().second.size()));
    }
  }
  return std::string(text);
}

std::string SanitizeToken(std::string_view text) {
  std::string kept;
  for (auto [r, bytes] : runes(text)) {
    if (!dropped(r)) kept.append(bytes);
  }
  return StripWrapping(kept);
}

std::string Mask(std::string_view token) {
  if (token.size() > 15)
    return std::string(token.substr(0, 8)) + "..." + std::string(token.substr(token.size() - 4));
  if (token.size() >= 5) return std::string(token.substr(0, 4)) + "...";
  return "...";
}

bool Store::usable() {
  if (!usable_) {
    usable_ = false;
    if (sys_.Keys) {
      auto got = sys_.Keys->Get(sys_.S->CLIName, kAccount);
      usable_ = got.has_value() || base::Is(got.error(), keychain::ErrNotFound);
    }
  }
  return *usable_;
}

base::Error Store::Save(std::string_view token) {
  if (usable() && !sys_.Keys->Set(sys_.S->CLIName, kAccount, token)) {
    (void)FileDelete();  // the keychain holds it now
    return {};
  }
  return FileSave(token);
}

base::Result<std::string> Store::Load() {
  if (usable()) {
    auto got = sys_.Keys->Get(sys_.S->CLIName, kAccount);
    if (got && !got->empty()) return got;
  }
  return FileLoad();
}

void Store::Delete() {
  if (usable()) (void)sys_.Keys->Delete(sys_.S->CLIName, kAccount);
  (void)FileDelete();
}

std::string Store::Source() {
  if (usable()) {
    auto got = sys_.Keys->Get(sys_.S->CLIName, kAccount);
    if (got && !got->empty()) return std::string(kSourceKeychain);
  }
  auto file = FileLoad();
  if (file && !file->empty()) return std::string(kSourceFile);
  return std::string(kSourceNone);
}

std::string Store::FilePath() const {
  const std::string dir = sys_.ConfigDir();
  return dir.empty() ? std::string() : base::fs::Join({dir, sys_.S->CLIName, "token.enc"});
}

std::string Store::DeriveKey() const {
  std::vector<std::string> parts;
  for (const auto& f : sys_.MachineIDFiles) {
    auto text = base::fs::ReadFile(f);
    if (!text) continue;
    const std::string_view id = base::TrimSpace(*text);
    if (!id.empty()) {
      parts.emplace_back(id);
      break;
    }
  }
  if (sys_.Getuid) {
    if (auto uid = sys_.Getuid()) parts.push_back(std::to_string(*uid));
  }
  parts.emplace_back(kKeyLabel);
  return encrypt::SHA256(base::Join(parts, ":"));
}

base::Result<std::string> Store::Encrypt(std::string_view plain) const {
  return encrypt::AESGCMEncrypt(plain, DeriveKey());
}

base::Result<std::string> Store::Decrypt(std::string_view sealed) const {
  if (sealed.size() < encrypt::GCMNonceSize) return std::unexpected(base::New("ciphertext too short"));
  return encrypt::AESGCMDecrypt(sealed, DeriveKey());
}

base::Error Store::FileSave(std::string_view token) {
  const std::string path = FilePath();
  if (path.empty()) return base::New("cannot determine config directory (HOME not set?)");
  auto sealed = Encrypt(token);
  if (!sealed) return base::Errorf("encrypt: %w", sealed.error());
  if (auto err = base::fs::MkdirAll(base::fs::Dir(path), 0700)) return err;
  return base::fs::WriteFileAtomic(path, encrypt::HexEncode(*sealed), 0600);
}

base::Result<std::string> Store::FileLoad() {
  const std::string path = FilePath();
  if (path.empty()) return std::unexpected(base::New("cannot determine config directory (HOME not set?)"));
  auto text = base::fs::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto sealed = hexDecode(base::TrimSpace(*text));
  if (!sealed) {
    (void)base::fs::Remove(path);
    return std::unexpected(base::Errorf("token file corrupted (removed): decode: %w", sealed.error()));
  }
  auto plain = Decrypt(*sealed);
  if (!plain) {
    (void)base::fs::Remove(path);
    return std::unexpected(
        base::Errorf("token file undecryptable (removed), please re-run: %s auth set-token: %w",
                     sys_.S->CLIName, plain.error()));
  }
  return plain;
}

base::Error Store::FileDelete() {
  const std::string path = FilePath();
  if (path.empty()) return {};
  auto err = base::fs::Remove(path);
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

}  // namespace papyra_cli::token
