#include "tallylite/src/data/account_data_manager.h"

#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_notify.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/process_mutex.h"
#include "tallylite/src/helper/utility.h"
#include "tallylite/src/storage/account_storage.h"

namespace tallylite {

KAccountDataManager::KAccountDataManager(QObject* parent)
    : QObject(parent),
      m_notify(new KAccountNotify(this)),
      m_defaultStorage(std::make_unique<KDefaultAccountStorage>()) {
  (void)setCurrentAccount(ensureNullAccount(), false);
}

KAccountDataManager::~KAccountDataManager() { releaseLoginMutex(); }

bool KAccountDataManager::init() {
  if (m_initialised) return false;
  m_initialised = true;
  (void)m_notify->addWatch(m_defaultStorage->fileName(true), this, [this] { onDefaultAccountChanged(); });
  onDefaultAccountChanged();
  return true;
}

bool KAccountDataManager::uninit() {
  if (!m_initialised) return false;
  m_initialised = false;
  (void)m_notify->removeWatch(m_defaultStorage->fileName(false));
  if (KAccountData* current = getCurrentAccount()) (void)m_notify->removeWatch(current->storagePath());
  return true;
}

void KAccountDataManager::onDefaultAccountChanged() {
  (void)setCurrentAccount(ensureAccount(m_defaultStorage->getUserId()), false);
}

bool KAccountDataManager::setCurrentAccount(KAccountData* account, bool saveAsDefault) {
  if (account == nullptr || m_notify == nullptr) return false;
  KAccountData* previous = getCurrentAccount();
  if (account == previous) return true;
  if (previous != nullptr) {
    QObject::disconnect(previous, nullptr, nullptr, nullptr);
    (void)m_notify->removeWatch(previous->storagePath());
  }
  const QString userId = account->getUserId();
  if (!userId.isEmpty()) {
    // Watched before it is read: a version written after the read then comes as a change, where a
    // watch taken after the read would start from that version unread.
    (void)m_notify->addWatch(account->storagePath(), account, [account] { account->loadAll(); });
    account->loadAll();
  }
  if (saveAsDefault) m_defaultStorage->setUserId(userId);
  {
    QWriteLocker locker(&m_lock);
    m_currentAccount = account;
  }
  if (account->isLoggedIn()) {
    (void)ensureLoginMutex();
  } else {
    releaseLoginMutex();
  }
  emit currentAccountChanged();
  return true;
}

bool KAccountDataManager::setCurrentAccount(const QList<QNetworkCookie>& cookies) {
  return setCurrentAccount(ensureAccount(cookies), true);
}

KAccountData* KAccountDataManager::ensureAccount(const QString& userId) {
  QWriteLocker locker(&m_lock);
  auto it = m_accounts.find(userId);
  if (it == m_accounts.end()) it = m_accounts.insert(userId, new KAccountData(this, userId));
  return it.value();
}

KAccountData* KAccountDataManager::ensureAccount(const QList<QNetworkCookie>& cookies) {
  QString userId;
  for (const QNetworkCookie& cookie : cookies) {
    if (cookie.name() == QByteArrayLiteral("uid")) {
      userId = QString::fromUtf8(cookie.value().constData());
      break;
    }
  }
  KAccountData* account = ensureAccount(userId);
  account->setAuthInfo(cookies);
  return account;
}

KAccountData* KAccountDataManager::ensureNullAccount() { return ensureAccount(QString()); }

KAccountData* KAccountDataManager::getAccountByUserId(const QString& userId) { return ensureAccount(userId); }

KAccountData* KAccountDataManager::getCurrentAccount() const {
  QReadLocker locker(&m_lock);
  return m_currentAccount;
}

bool KAccountDataManager::ensureLoginMutex() {
  if (m_loginMutex) return true;
  m_loginMutex = std::make_unique<KAccountProcessMutex>(getLoginedMutexName());
  m_anotherHolder = m_loginMutex->isAnotherProcessRunning();
  KLOG_INFO(QStringLiteral("isAnotherProcessRunning=%1")
                .arg(m_anotherHolder ? QStringLiteral("true") : QStringLiteral("false")));
  return true;
}

void KAccountDataManager::releaseLoginMutex() {
  m_loginMutex.reset();
  m_anotherHolder = false;
}

bool KAccountDataManager::isLoginedMutexAleadyExists() const { return m_anotherHolder; }

QByteArray KAccountDataManager::getLoginedMutexName() const {
  // Fixed for the process once an account is current, as the application's name is by then.
  static QByteArray name;
  if (name.isEmpty() && getCurrentAccount() != nullptr) name = utility::getLoginedMutexName();
  return name;
}

}  // namespace tallylite
