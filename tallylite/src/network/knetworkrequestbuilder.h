// KNetworkRequestBuilder makes every request the library sends to the account service, ready to
// send: method, URL (the account domain's base and the operation's path), body, the "Date" and
// "X-CSRFToken" headers, and the "Cookie" header with the user-agent value, the CSRF token, the
// signed-in account's cookies and token (through the authorization service) and, for the two
// sign-in requests, the device values. A value that would break its cookie piece (";", a control
// character) is left out and its name logged. Nothing is sent here.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include "tallylite/src/network/knetworkrequest.h"

namespace tallylite {

class KNetworkRequestBuilder {
 public:
  // POST /passport/secure/api/grant_token: the sign-in by authorization code.
  static KNetworkRequestPtr buildGrantTokenRequest(const QString& code, const QString& codeVerifier,
                                                   const QVariantMap& deviceValues);
  // POST /passport/secure/api/grant_authorize_code.
  static KNetworkRequestPtr buildGrantAuthorizeCodeRequest(const QString& mode, const QString& codeChallenge,
                                                           const QString& persistent);
  // POST /passport/secure/api/logout, the current session.
  static KNetworkRequestPtr buildLogoutRequest();
  // POST /p/auth/check.
  static KNetworkRequestPtr buildGetUserInfoRequest();
  // GET /api/v3/mine/corp.
  static KNetworkRequestPtr buildCompanyInfoRequest();
  // POST /passport/secure/api/grant_token, a refresh of the current session.
  static KNetworkRequestPtr buildRefreshTokenRequest();
  // GET /passport/api/switch_users.
  static KNetworkRequestPtr buildAccountListInfoRequest();
  // POST /passport/secure/api/switch_user.
  static KNetworkRequestPtr buildSwitchAccountRequest(const QString& userId);
  // POST /passport/secure/api/logout of another signed-in user.
  static KNetworkRequestPtr buildRemoveAccountRequest(const QString& userId);
  static KNetworkRequestPtr buildRemoveAllAccountRequest();
  // POST /passport/secure/api/upgrade: token headers only, no account cookies.
  static KNetworkRequestPtr buildGetUpgradeAuthInfoRequest(const QString& challenge, const QByteArray& publicKey,
                                                           const QByteArray& signature);
  // GET /p/session/correlate?use_downgrade=true&keeponline=..&velosids=.. (sessionIds percent-encoded).
  static KNetworkRequestPtr buildDowngradeAuthInfoRequest(bool keepOnline, const QString& sessionIds);
  // GET /api/v3/session/app_exchange/<code> (code percent-encoded).
  static KNetworkRequestPtr buildExchangeLoginInfo(const QString& code);
  // POST /passport/secure/api/login: the sign-in by session id; null when the session id cannot be
  // signed.
  static KNetworkRequestPtr buildSecureLoginRequest(const QStringList& userIds, const QString& sessionId,
                                                    const QVariantMap& deviceValues);
  // GET /api/authorization/get_dst_sso_url?dst_url=<destination> (given percent-encoded).
  static KNetworkRequestPtr buildGetTargetUrlAreaHostRequest(const QString& destinationUrl);

  // The names of the device values, in the order they are added to the "Cookie" header.
  static const QStringList& deviceValueNames();
  // Adds the non-empty device values, each "name=value;", to the "Cookie" header in one piece.
  static void attachDeviceHeadersToRequest(const KNetworkRequestPtr& request, const QVariantMap& deviceValues);
};

namespace internal {

// The HTTP date of utc ("Fri, 06 Mar 2026 08:05:09 GMT"), whatever the locale.
QByteArray httpDate(const QDateTime& utc);
// The account base URL the requests go to: the domain manager's, else the build's default.
QString accountDomain();

}  // namespace internal

}  // namespace tallylite
