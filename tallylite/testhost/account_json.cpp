#include "tallylite/testhost/account_json.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "tallylite/include/iaccount.h"

namespace tallylite::testhost {

QByteArray accountJson(const IAccount& account) {
  const AuthInfo auth = account.getAuthInfo();
  const UserInfo user = account.getUserInfo();
  const CompanyInfo company = account.getCompanyInfo();
  QJsonArray list;
  const QList<AccountListItem> items = account.getAccountListInfo();
  for (const AccountListItem& item : items) list.append(item.userid);
  QJsonObject refreshTokens;
  for (auto it = auth.refreshTokenList.constBegin(); it != auth.refreshTokenList.constEnd(); ++it) {
    refreshTokens.insert(it.key(), it.value().toString());
  }
  const QJsonObject object{
      {"userId", account.getUserId()},
      {"isLoggedIn", account.isLoggedIn()},
      {"isAutoLogin", account.isAutoLogin()},
      {"isNeedRefreshToken", account.isNeedRefreshToken()},
      {"authInfo", QJsonObject{{"userId", auth.userId},
                               {"qvoSid", auth.qvoSid},
                               {"veloSid", auth.veloSid},
                               {"bSession", auth.bSession},
                               {"expire", static_cast<double>(auth.expire)},
                               {"nearExpire", static_cast<double>(auth.nearExpire)},
                               {"kwtId", auth.kwtId},
                               {"lastRefreshDateTime", auth.lastRefreshDateTime.toString(Qt::ISODateWithMs)},
                               {"refreshTokenList", refreshTokens}}},
      {"userInfo", QJsonObject{{"nickname", user.nickname}, {"userid", user.userid}}},
      {"companyInfo", QJsonObject{{"name", company.name}}},
      {"accountList", list},
  };
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace tallylite::testhost
