// The user's keychain: one secret stored, read and deleted by service and account. On Linux it is
// the desktop's secret service (libsecret, opened on first use so that a run that never needs it
// never loads it); tests use a fake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace papyra_cli::keychain {

// ErrNotFound is Get's answer for an item that does not exist: "secret not found in keyring".
// Every other failure (no secret service, a locked keychain, ...) is an error of its own.
extern const base::Error ErrNotFound;

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual base::Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  virtual base::Error Set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  virtual base::Error Delete(std::string_view service, std::string_view account) = 0;
};

// SecretService is the keychain of the desktop session (libsecret).
std::unique_ptr<Keychain> NewSecretService();

}  // namespace papyra_cli::keychain
