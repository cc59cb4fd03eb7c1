// What the account controllers share: their types, the keys of their parameter maps and the words of
// their result maps. A controller runs one account operation that talks to the account service and
// answers its caller once through the CallbackFunction under "callbackTask".
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include "tallylite/include/callback_function.h"

namespace tallylite {

enum ControlType : qint32 {
  LoginControl = 0,
  LogoutControl = 1,
  UpdateAccountInfoControl = 2,
  SwitchAccountControl = 3,
  ClearCacheControl = 4,
  RefreshTokenControl = 5,
  UpgradeAccountInfoControl = 6,
  DowngradeAuthInfoControl = 7,
  ScheduledUpdateTokenControl = 8,
  RandcodeLoginControl = 9,
  GetUrlWithAuthorizeCodeControl = 10,
};

// The records an account-information update fetches: a bit set.
enum AccountInfoUpdateOption : qint32 {
  UpdateAuthInfo = 1,
  UpdateUserInfo = 2,
  UpdateCompanyInfo = 4,
  UpdateAccountListInfo = 8,
};

using ExtParamsType = QVariantMap;

enum FillingType : qint32 { FillRequired = 0, FillOptional = 1 };

// One entry of a controller's parameter list: a required key must be present, of exactly the type
// (a QMetaType id) and, for text, not empty; optional keys are not checked.
struct ControllerParam {
  FillingType filling;
  int type;
  QString key;
};
using ControllerParamList = QList<ControllerParam>;

inline constexpr const char* k_userId = "userId";
inline constexpr const char* k_userIds = "userIds";
inline constexpr const char* k_authCode = "authCode";
inline constexpr const char* k_codeVerifier = "codeVerifier";
inline constexpr const char* k_callbackTask = "callbackTask";
inline constexpr const char* k_updateAccountInfoOption = "updateAccountInfoOption";
inline constexpr const char* k_switchDstUserId = "dstUserId";
inline constexpr const char* k_logoutAll = "logoutAll";
inline constexpr const char* k_source = "source";
inline constexpr const char* k_needInfoReady = "needInfoReady";
inline constexpr const char* k_forceRefreshToken = "forceRefreshToken";
inline constexpr const char* k_veloSid = "velo_sid";
inline constexpr const char* k_veloSids = "velo_sids";
inline constexpr const char* k_startTimerImmediately = "startTimerImmediately";
inline constexpr const char* k_ssid = "ssid";
inline constexpr const char* k_randcode = "randcode";
inline constexpr const char* k_loginType = "loginType";
inline constexpr const char* k_url = "url";

namespace kcallbackresult {
inline constexpr const char* k_cbResult = "result";
inline constexpr const char* k_cbMsg = "msg";
inline constexpr const char* k_cbCode = "code";
inline constexpr const char* k_cbData = "data";
inline constexpr const char* k_cbSuccess = "ok";
inline constexpr const char* k_cbFail = "fail";
inline constexpr const char* k_userNotLogined = "userNotLogined";
inline constexpr const char* k_veloSidNotExisted = "veloSidNotExisted";
inline constexpr const char* k_generatePKCEFail = "generatePKCEFail";
inline constexpr const char* k_signMessageFail = "signMessageFail";
inline constexpr const char* k_invalidParams = "invalidParams";
}  // namespace kcallbackresult

// registerCallbackFunction registers CallbackFunction under its name, "tallylite::CallbackFunction";
// the kernel does so when it is made.
void registerCallbackFunction();

}  // namespace tallylite
