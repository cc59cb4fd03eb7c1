#include "tallylite/src/storage/account_data_storage.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrl>

namespace tallylite {

namespace {

QJsonValue recordJsonValue(const QVariant& v);

QJsonObject recordJsonObject(const QVariantMap& map) {
  QJsonObject object;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    object.insert(it.key(), recordJsonValue(it.value()));
  return object;
}

// Date-times are written with milliseconds, in local time; the rest as the JSON module converts.
QJsonValue recordJsonValue(const QVariant& v) {
  if (v.userType() == QMetaType::QDateTime) {
    const QDateTime dt = v.toDateTime();
    return dt.isValid() ? QJsonValue(dt.toLocalTime().toString(Qt::ISODateWithMs))
                        : QJsonValue(QJsonValue::Null);
  }
  if (v.userType() == QMetaType::QVariantMap) return recordJsonObject(v.toMap());
  return QJsonValue::fromVariant(v);
}

QVariantMap recordMapOf(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
  return doc.object().toVariantMap();
}

QString compactText(const QJsonDocument& doc) {
  return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

const QString kAuthInfoKey = QStringLiteral("authInfo");
const QString kUserInfoKey = QStringLiteral("userInfo");
const QString kCompanyInfoKey = QStringLiteral("companyInfo");
const QString kAccountListInfoKey = QStringLiteral("accountListInfo");

}  // namespace

QString KAccountDataStorage::userFolder(const QString& userId) {
  if (userId != QStringLiteral(".") && userId != QStringLiteral("..") && !userId.contains(QLatin1Char('/')) &&
      !userId.contains(QLatin1Char('\\')) && !userId.contains(QChar(0))) {
    return userId;
  }
  return QString::fromLatin1(QUrl::toPercentEncoding(userId, QByteArray(), QByteArrayLiteral(".")));
}

KAccountDataStorage::KAccountDataStorage(const QString& userId)
    : KAccountStorage(userId.isEmpty()
                          ? QStringLiteral("data.ini")
                          : userFolder(userId) + QDir::separator() + QStringLiteral("data.ini")) {}

KAccountDataStorage::~KAccountDataStorage() = default;

void KAccountDataStorage::setAuthInfo(const AuthInfoInternal& info) {
  (void)setEncryData(kAuthInfoKey, compactText(QJsonDocument(recordJsonObject(info.toMap()))));
}

void KAccountDataStorage::setUserInfo(const UserInfoInfoInternal& info) {
  (void)setEncryData(kUserInfoKey, compactText(QJsonDocument(recordJsonObject(info.toMap()))));
}

void KAccountDataStorage::setCompanyInfo(const CompanyInfoInternal& info) {
  (void)setEncryData(kCompanyInfoKey, compactText(QJsonDocument(recordJsonObject(info.toMap()))));
}

void KAccountDataStorage::setAccountListInfo(const QList<AccountListItem>& items) {
  QJsonArray array;
  for (const AccountListItem& item : items)
    array.append(recordJsonObject(AccountListItemInternal(item).toMap()));
  (void)setEncryData(kAccountListInfoKey, compactText(QJsonDocument(array)));
}

AuthInfoInternal KAccountDataStorage::getAuthInfo() {
  return AuthInfoInternal(recordMapOf(getDecryData(kAuthInfoKey)));
}

UserInfoInfoInternal KAccountDataStorage::getUserInfo() {
  return UserInfoInfoInternal(recordMapOf(getDecryData(kUserInfoKey)));
}

CompanyInfoInternal KAccountDataStorage::getCompanyInfo() {
  return CompanyInfoInternal(recordMapOf(getDecryData(kCompanyInfoKey)));
}

QList<AccountListItem> KAccountDataStorage::getAccountListInfo() {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(getDecryData(kAccountListInfoKey).toUtf8(), &error);
  QList<AccountListItem> items;
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return items;
  const QJsonArray array = doc.array();
  for (const QJsonValue& entry : array)
    items.append(AccountListItemInternal(entry.toObject().toVariantMap()));
  return items;
}

}  // namespace tallylite
