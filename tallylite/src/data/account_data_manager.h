// KAccountDataManager keeps one account object per user id and decides which is this process's
// current account. The current account's user id is shared by every process of the suite through
// "default.ini": a process that signs in or switches writes it there, and every process watches the
// file and follows. The current account's own "data.ini" is watched too, so records another process
// writes are reloaded. While the current account is signed in, the manager holds the application's
// signed-in lock, through which only the first of an application's processes refreshes the sign-in.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QReadWriteLock>
#include <QtNetwork/QNetworkCookie>
#include <memory>

namespace tallylite {

class KAccountData;
class KAccountNotify;
class KAccountProcessMutex;
class KDefaultAccountStorage;

class KAccountDataManager : public QObject {
  Q_OBJECT

 public:
  // Makes the null account (empty user id) current.
  explicit KAccountDataManager(QObject* parent);
  ~KAccountDataManager() override;

  // Watches "default.ini" (making it when missing) and makes its account current. False when
  // already initialised.
  bool init();
  // Ends the two file watches; false when not initialised.
  bool uninit();

  // Makes account current (writing its user id to "default.ini" when saveAsDefault), loads and
  // watches its records and emits currentAccountChanged. True without a signal when it already is
  // current; false for a null account.
  bool setCurrentAccount(KAccountData* account, bool saveAsDefault);
  // Makes the account of the cookies' "uid" current, its sign-in record built from them, and
  // remembers it in "default.ini".
  bool setCurrentAccount(const QList<QNetworkCookie>& cookies);
  // The account of userId, made and kept when there is none. Safe from any thread.
  KAccountData* ensureAccount(const QString& userId);
  KAccountData* ensureAccount(const QList<QNetworkCookie>& cookies);
  KAccountData* ensureNullAccount();
  KAccountData* getAccountByUserId(const QString& userId);
  // Safe from any thread.
  KAccountData* getCurrentAccount() const;

  bool ensureLoginMutex();
  void releaseLoginMutex();
  // True when another process of this application held the signed-in lock when this one took it.
  bool isLoginedMutexAleadyExists() const;
  QByteArray getLoginedMutexName() const;

 signals:
  void currentAccountChanged();

 private:
  // onDefaultAccountChanged follows the user id another process wrote to "default.ini".
  void onDefaultAccountChanged();

  bool m_initialised = false;
  std::unique_ptr<KAccountProcessMutex> m_loginMutex;
  bool m_anotherHolder = false;
  mutable QReadWriteLock m_lock;
  KAccountData* m_currentAccount = nullptr;
  QMap<QString, KAccountData*> m_accounts;
  KAccountNotify* m_notify = nullptr;
  std::unique_ptr<KDefaultAccountStorage> m_defaultStorage;
};

}  // namespace tallylite
