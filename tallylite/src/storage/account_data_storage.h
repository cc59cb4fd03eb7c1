// KAccountDataStorage keeps the four records of one account in its own settings file,
// <account data folder>/<user id>/data.ini, each as compact JSON stored encrypted under "authInfo",
// "userInfo", "companyInfo" and "accountListInfo". Date-times are ISO 8601 local time with
// milliseconds (a null one is JSON null), so a record read back compares equal to the one written.
// Every get reads the file afresh; a value that does not decrypt or parse reads as an empty record.
#pragma once

#include <QtCore/QList>

#include "tallylite/src/data/account_records_internal.h"
#include "tallylite/src/storage/account_storage.h"

namespace tallylite {

class KAccountDataStorage : public KAccountStorage {
 public:
  explicit KAccountDataStorage(const QString& userId);
  ~KAccountDataStorage() override;

  void setAuthInfo(const AuthInfoInternal& info);
  void setUserInfo(const UserInfoInfoInternal& info);
  void setCompanyInfo(const CompanyInfoInternal& info);
  void setAccountListInfo(const QList<AccountListItem>& items);

  AuthInfoInternal getAuthInfo();
  UserInfoInfoInternal getUserInfo();
  CompanyInfoInternal getCompanyInfo();
  QList<AccountListItem> getAccountListInfo();

  // The folder name of a user id: the id itself, or its percent-encoded form when the id would
  // not name one folder (a "/", "." or ".."), so that no id leads outside the account folder.
  static QString userFolder(const QString& userId);
};

}  // namespace tallylite
