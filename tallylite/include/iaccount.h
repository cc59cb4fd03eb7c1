// IAccount is the read-only view of the account library's current account. The host calls it from
// any thread: every getter returns a copy taken under the account's lock, never a reference into it.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include "tallylite/include/account_records.h"

namespace tallylite {

class IAccount {
 public:
  // A user id and a session (qvoSid) of the sign-in record.
  virtual bool isLoggedIn() const = 0;
  // Not a session-only sign-in (bSession clear).
  virtual bool isAutoLogin() const = 0;
  // Signed in, and the sign-in is within a second of its refresh moment or past it.
  virtual bool isNeedRefreshToken() const = 0;
  virtual QString getUserId() const = 0;
  virtual AuthInfo getAuthInfo() const = 0;
  virtual UserInfo getUserInfo() const = 0;
  virtual CompanyInfo getCompanyInfo() const = 0;
  virtual QList<AccountListItem> getAccountListInfo() const = 0;
  // The list's entry of userId, or a default entry when the list has none.
  virtual AccountListItem getAccountListItem(const QString& userId) const = 0;

 protected:
  ~IAccount() = default;  // never deleted through this view
};

}  // namespace tallylite
