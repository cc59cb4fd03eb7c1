// KAccountData is one account in memory, keyed by its user id: its four records, kept on disk in the
// account's own storage and announced by a signal at every change. It is the IAccount the kernel
// hands out; its getters may be called from any thread and return copies taken under the lock.
// Changes are made on the kernel's thread.
#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QReadWriteLock>
#include <QtCore/QVariantList>
#include <QtNetwork/QNetworkCookie>

#include "tallylite/include/iaccount.h"
#include "tallylite/src/data/account_records_internal.h"
#include "tallylite/src/storage/account_data_storage.h"

namespace tallylite {

class KAccountData : public QObject, public IAccount {
  Q_OBJECT

 public:
  // Reads nothing from disk until loadAll.
  KAccountData(QObject* parent, const QString& userId);
  ~KAccountData() override;

  bool isLoggedIn() const override;
  bool isAutoLogin() const override;
  bool isNeedRefreshToken() const override;
  QString getUserId() const override;
  AuthInfo getAuthInfo() const override;
  UserInfo getUserInfo() const override;
  CompanyInfo getCompanyInfo() const override;
  QList<AccountListItem> getAccountListInfo() const override;
  AccountListItem getAccountListItem(const QString& userId) const override;

  // Each replaces its record when the given one differs, then saves it and emits its signal; an
  // equal record changes nothing.
  void setAuthInfo(const AuthInfoInternal& info);
  void setUserInfo(const UserInfoInfoInternal& info);
  void setCompanyInfo(const CompanyInfoInternal& info);
  void setAccountListInfo(const QList<AccountListItem>& items);
  // Builds a new sign-in record from the cookies of a sign-in reply and sets it; nothing happens
  // without a "uid" cookie. Every build differs (its time and kwtId are new), so it is saved and
  // announced even for the same cookies.
  void setAuthInfo(const QList<QNetworkCookie>& cookies);
  // Merge a reply of the account service into the record.
  void updateUserInfo(const QVariantMap& map);
  void updateCompanyInfo(const QVariantMap& map);
  // Rebuilds the account list from one map per account, every entry with the given limit.
  void updateAccountListInfo(const QVariantList& entries, int limit);

  void saveAuthInfo();
  void saveUserInfo();
  void saveCompanyInfo();
  void saveAccountListInfo();

  // Read the records from the storage; a stored record that differs from the one in memory
  // replaces it (and is announced).
  void loadAll();
  void loadAuthInfo();
  void loadUserInfo();
  void loadCompanyInfo();
  void loadAccountListInfo();

  // The full path of the account's settings file; for a real account (a user id) the file and its
  // folder are made when missing.
  QString storagePath() const;

 signals:
  void authInfoChanged();
  void userInfoChanged();
  void companyInfoChanged();
  void accountListInfoChanged();

 private:
  // replaceRecord copies given into held when they differ, under the write lock; true when it did.
  template <class Record, class Given>
  bool replaceRecord(Record& held, const Given& given);
  // copyOf copies held under the read lock.
  template <class Record>
  Record copyOf(const Record& held) const;
  // mergeRecord merges a reply into held under the write lock; true when anything changed.
  template <class Record>
  bool mergeRecord(Record& held, const QVariantMap& map);

  const QString m_userId;
  mutable QReadWriteLock m_lock;
  AuthInfoInternal m_authInfo;
  UserInfoInfoInternal m_userInfo;
  CompanyInfoInternal m_companyInfo;
  QList<AccountListItem> m_accountList;
  KAccountDataStorage m_storage;
};

}  // namespace tallylite
