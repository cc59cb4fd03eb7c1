// ILoginService starts the account operations that talk to the account service: each copies the
// parameter map, puts the callback under "callbackTask" and "apiCall" under "source", and starts
// one account controller. True when it started; the callback then answers once, on the library's
// thread, with {"result","msg"[,"code","data"]}. False, the callback never called, when the
// operation was refused (no kernel, a required parameter missing).
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QVariantMap>

#include "tallylite/include/callback_function.h"

namespace tallylite {

class ILoginService {
 public:
  // Sign-in by authorization code ("authCode", "codeVerifier"), by session id ("loginType" "ssid",
  // "ssid", "userIds") or by random code ("loginType" "randcode", "randcode").
  virtual bool loginCallback(const QVariantMap& params, const CallbackFunction& callback) = 0;
  // Sign-out of "userIds" (comma-separated) or of all ("logoutAll").
  virtual bool logout(const QVariantMap& params, const CallbackFunction& callback) = 0;
  // Makes "dstUserId" current.
  virtual bool switchAccount(const QVariantMap& params, const CallbackFunction& callback) = 0;
  // Upgrades "velo_sid" and "velo_sids" to a full sign-in.
  virtual bool upgradeAccount(const QVariantMap& params, const CallbackFunction& callback) = 0;
  virtual bool downgradeAccount(const QVariantMap& params, const CallbackFunction& callback) = 0;
  // Refreshes the user, company and account-list records.
  virtual bool updateAccountInfo(const QVariantMap& params, const CallbackFunction& callback) = 0;
  // A sign-in URL for "url" carrying a fresh authorization code.
  virtual bool getUrlWithAuthorizeCode(const QVariantMap& params, const CallbackFunction& callback) = 0;

 protected:
  ~ILoginService() = default;
};

}  // namespace tallylite
