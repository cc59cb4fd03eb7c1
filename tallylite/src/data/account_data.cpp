#include "tallylite/src/data/account_data.h"

#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QUuid>
#include <type_traits>

#include "tallylite/src/context/account_context.h"

namespace tallylite {

KAccountData::KAccountData(QObject* parent, const QString& userId)
    : QObject(parent), m_userId(userId), m_storage(userId) {}

KAccountData::~KAccountData() = default;

bool KAccountData::isLoggedIn() const { return !m_userId.isEmpty() && !getAuthInfo().qvoSid.isEmpty(); }

bool KAccountData::isAutoLogin() const { return !getAuthInfo().bSession; }

bool KAccountData::isNeedRefreshToken() const {
  if (!isLoggedIn()) return false;
  const AuthInfo info = getAuthInfo();
  if (!info.lastRefreshDateTime.isValid()) return true;
  const QDateTime deadline = info.lastRefreshDateTime.addSecs(static_cast<qint64>(info.nearExpire));
  // Whole seconds left, fractions dropped toward zero.
  const qint64 left = QDateTime::currentDateTime().msecsTo(deadline) / 1000;
  return left <= 0;
}

QString KAccountData::getUserId() const { return m_userId; }

AuthInfo KAccountData::getAuthInfo() const {
  QReadLocker locker(&m_lock);
  return m_authInfo;
}

UserInfo KAccountData::getUserInfo() const {
  QReadLocker locker(&m_lock);
  return m_userInfo;
}

CompanyInfo KAccountData::getCompanyInfo() const {
  QReadLocker locker(&m_lock);
  return m_companyInfo;
}

QList<AccountListItem> KAccountData::getAccountListInfo() const {
  QReadLocker locker(&m_lock);
  return m_accountList;
}

AccountListItem KAccountData::getAccountListItem(const QString& userId) const {
  const QList<AccountListItem> items = getAccountListInfo();
  for (const AccountListItem& item : items) {
    if (item.userid == userId) return item;
  }
  return AccountListItem();
}

void KAccountData::setAuthInfo(const AuthInfoInternal& info) {
  if (!replaceRecord(m_authInfo, info)) return;
  saveAuthInfo();
  emit authInfoChanged();
}

void KAccountData::setUserInfo(const UserInfoInfoInternal& info) {
  if (!replaceRecord(m_userInfo, info)) return;
  saveUserInfo();
  emit userInfoChanged();
}

void KAccountData::setCompanyInfo(const CompanyInfoInternal& info) {
  if (!replaceRecord(m_companyInfo, info)) return;
  saveCompanyInfo();
  emit companyInfoChanged();
}

void KAccountData::setAccountListInfo(const QList<AccountListItem>& items) {
  if (!replaceRecord(m_accountList, items)) return;
  saveAccountListInfo();
  emit accountListInfoChanged();
}

void KAccountData::setAuthInfo(const QList<QNetworkCookie>& cookies) {
  QMap<QString, QString> values;
  for (const QNetworkCookie& cookie : cookies) {
    if (cookie.name() == QByteArrayLiteral("qvo_sid")) {
      values.insert(QStringLiteral("bSession"),
                    cookie.isSessionCookie() ? QStringLiteral("1") : QStringLiteral("0"));
    }
    values.insert(QString::fromUtf8(cookie.name().constData()),
                  QString::fromUtf8(cookie.value().constData()));
  }
  const QString uid = values.value(QStringLiteral("uid"));
  if (uid.isEmpty()) return;

  AuthInfoInternal info;
  if (!KAccountContext::getInstance().isForbidVelosid())
    info.veloSid = values.value(QStringLiteral("velo_sid"));
  info.bSession = values.value(QStringLiteral("bSession")).toInt() != 0;
  info.userId = uid;
  info.qvoSid = values.value(QStringLiteral("qvo_sid"));
  info.refreshToken = values.value(QStringLiteral("rtk"));
  info.idToken = values.value(QStringLiteral("itk"));
  info.challengeValue = values.value(QStringLiteral("cv"));
  info.companyId = values.value(QStringLiteral("cid"));
  info.expire = values.value(QStringLiteral("exp")).toULongLong();
  info.nearExpire = values.value(QStringLiteral("nexp")).toULongLong();
  info._ku = values.value(QStringLiteral("_ku"));
  info.coaId = values.value(QStringLiteral("coa_id"));
  info.lastRefreshDateTime = QDateTime::currentDateTime();
  info.nextExpiredDateTime = info.lastRefreshDateTime.addSecs(static_cast<qint64>(info.expire));
  info.kwtId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
  for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
    if (it.key().contains(QStringLiteral("rtk_"), Qt::CaseInsensitive))
      info.refreshTokenList.insert(it.key(), it.value());
  }
  setAuthInfo(info);
}

void KAccountData::updateUserInfo(const QVariantMap& map) {
  if (!mergeRecord(m_userInfo, map)) return;
  saveUserInfo();
  emit userInfoChanged();
}

void KAccountData::updateCompanyInfo(const QVariantMap& map) {
  if (!mergeRecord(m_companyInfo, map)) return;
  saveCompanyInfo();
  emit companyInfoChanged();
}

void KAccountData::updateAccountListInfo(const QVariantList& entries, int limit) {
  QList<AccountListItem> items;
  for (const QVariant& entry : entries) {
    AccountListItemInternal item{AccountListItem()};
    (void)item.update(entry.toMap());
    item.login_account_limit = limit;
    items.append(item);
  }
  setAccountListInfo(items);
}

// A save writes the file: the record is copied under the lock and written outside it.
void KAccountData::saveAuthInfo() { m_storage.setAuthInfo(copyOf(m_authInfo)); }

void KAccountData::saveUserInfo() { m_storage.setUserInfo(copyOf(m_userInfo)); }

void KAccountData::saveCompanyInfo() { m_storage.setCompanyInfo(copyOf(m_companyInfo)); }

void KAccountData::saveAccountListInfo() { m_storage.setAccountListInfo(copyOf(m_accountList)); }

template <class Record>
Record KAccountData::copyOf(const Record& held) const {
  QReadLocker locker(&m_lock);
  return held;
}

void KAccountData::loadAll() {
  loadAuthInfo();
  loadUserInfo();
  loadCompanyInfo();
  loadAccountListInfo();
}

void KAccountData::loadAuthInfo() { setAuthInfo(m_storage.getAuthInfo()); }
void KAccountData::loadUserInfo() { setUserInfo(m_storage.getUserInfo()); }
void KAccountData::loadCompanyInfo() { setCompanyInfo(m_storage.getCompanyInfo()); }
void KAccountData::loadAccountListInfo() { setAccountListInfo(m_storage.getAccountListInfo()); }

template <class Record, class Given>
bool KAccountData::replaceRecord(Record& held, const Given& given) {
  QWriteLocker locker(&m_lock);
  bool same;
  if constexpr (std::is_same_v<Record, QList<AccountListItem>>) {
    same = held == given;
  } else {
    same = held.compare(given);
  }
  if (same) return false;
  held = given;
  return true;
}

template <class Record>
bool KAccountData::mergeRecord(Record& held, const QVariantMap& map) {
  QWriteLocker locker(&m_lock);
  return held.update(map);
}

QString KAccountData::storagePath() const { return m_storage.fileName(!m_userId.isEmpty()); }

}  // namespace tallylite
