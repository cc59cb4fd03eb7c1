// The four records of a signed-in account, as the account library hands them out (IAccount): the
// sign-in record, the user, the company and one entry of the account list. Plain values; a caller
// keeps copies. The field names are the keys of the stored and exchanged maps.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tallylite {

// AuthInfo is the sign-in record, built from the cookies of a sign-in reply; its texts are
// credentials.
struct AuthInfo {
  bool bSession = false;   // the qvo_sid cookie was a session cookie: no automatic sign-in
  quint64 expire = 0;      // lifetime of the sign-in, seconds
  quint64 nearExpire = 0;  // seconds after the last refresh at which a token refresh is due
  QDateTime nextExpiredDateTime;
  QDateTime lastRefreshDateTime;
  QString userId;
  QString veloSid;
  QString qvoSid;
  QString idToken;
  QString refreshToken;
  QString companyId;
  QString challengeValue;
  QString _ku;
  QString kwtId;  // 8 hexadecimal characters naming this sign-in
  QString coaId;
  QVariantMap refreshTokenList;  // every sign-in cookie whose name holds "rtk_", name to value
};

struct UserInfo {
  bool is_plus = false;
  bool is_company_account = false;
  qint32 account_num = 0;
  QString email;
  QString phonenumber;
  QString status;
  QString firstname;
  QString lastname;
  QString sex;
  QString loginmode;
  QString country;
  QString province;
  QString city;
  QString address;
  QString postal;
  QStringList role;
  QString companyid;
  QString current_companyid;
  QString departmentid;
  QString regtime;
  QString nickname;
  QString account;
  QString userid;
  QString pic;
  QString thumbnailLocalPath;
  QString thumbnailMd5;
};

struct CompanyInfo {
  QString name;
  QString email;
  QString phonenumber;
  QString description;
  QString address;
  QString city;
  QString country;
  QString province;
  QString postal;
  QString fax;
  QString companyid;
  QString adminid;
};

// AccountListItem is one account of the account list, identified by userid.
struct AccountListItem {
  bool is_company_account = false;
  bool is_current = false;
  bool is_login = false;
  bool need_tfa = false;
  qint32 login_account_limit = 10;
  QString userid;
  QString nickname;
  QString avatar_url;
  QString company_id;
  QString company_name;
  QString company_logo;
  QString company_custom_domain;
  QString status;
  QString session_status;
  QString reason;
  QString loginmode;
  QString logout_reason;
  QString link_text;
  QString link_url;

  bool operator==(const AccountListItem& other) const = default;
};

}  // namespace tallylite
