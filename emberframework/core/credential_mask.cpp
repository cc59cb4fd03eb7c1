#include "emberframework/core/credential_mask.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

namespace emberframeworkspace {

namespace {

const QString& credentialMaskText() {
  static const QString s_mask = QStringLiteral("******");
  return s_mask;
}

// Member and query names compared without case, "_" and "-": proxyPassWord, code_verifier and
// codeverifier are one name each.
QString credentialKey(const QString& name) {
  QString key = name.toLower();
  key.remove(QLatin1Char('_'));
  key.remove(QLatin1Char('-'));
  return key;
}

bool isCredentialName(const QString& name) {
  static const QSet<QString> s_names{
      // passwords and access codes
      QStringLiteral("password"), QStringLiteral("passwd"), QStringLiteral("pwd"), QStringLiteral("proxypassword"),
      QStringLiteral("passcode"), QStringLiteral("accesscode"), QStringLiteral("meetingcode"),
      QStringLiteral("meetingpassword"), QStringLiteral("secret"), QStringLiteral("privatekey"),
      // tokens and session ids (the sign-in cookies among them)
      QStringLiteral("token"), QStringLiteral("accesstoken"), QStringLiteral("refreshtoken"), QStringLiteral("idtoken"),
      QStringLiteral("poptoken"), QStringLiteral("rtk"), QStringLiteral("rtks"), QStringLiteral("rtkc"),
      QStringLiteral("sid"), QStringLiteral("sids"), QStringLiteral("ssid"), QStringLiteral("sessionid"),
      QStringLiteral("qvosid"), QStringLiteral("velosid"), QStringLiteral("velosids"), QStringLiteral("kwtid"),
      QStringLiteral("cookie"), QStringLiteral("cookies"), QStringLiteral("setcookie"),
      QStringLiteral("authorization"),
      // authorisation codes, PKCE verifiers and signatures
      QStringLiteral("code"), QStringLiteral("authcode"), QStringLiteral("authorizecode"), QStringLiteral("randcode"),
      QStringLiteral("codeverifier"), QStringLiteral("verifier"), QStringLiteral("cv"), QStringLiteral("sign"),
      QStringLiteral("signature"), QStringLiteral("ssidsign"), QStringLiteral("codesign"), QStringLiteral("signdata"),
  };
  return s_names.contains(credentialKey(name));
}

QJsonValue maskJsonValue(const QJsonValue& value, bool& changed);

// Whether a member's value is a credential to hide. "code" is also the numeric status of the
// account library's answers: only a text code is an authorisation code.
bool hidesValue(const QString& name, const QJsonValue& value) {
  if (!isCredentialName(name)) return false;
  if (value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty())) return false;
  if (credentialKey(name) == QLatin1String("code") && !value.isString()) return false;
  return true;
}

QJsonObject maskJsonObject(const QJsonObject& object, bool& changed) {
  QJsonObject out;
  // A cookie record ({"name": "qvo_sid", "value": ...}, as the cookie queries answer): its value is
  // the credential whatever its name.
  const bool cookieRecord = object.contains(QLatin1String("name")) && object.contains(QLatin1String("value"));
  for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
    const QString& name = it.key();
    const QJsonValue value = it.value();
    if (hidesValue(name, value) || (cookieRecord && name == QLatin1String("value") && !value.toString().isEmpty())) {
      out.insert(name, credentialMaskText());
      changed = true;
    } else if (name == QLatin1String("session") && value.isObject()) {
      // The session map of a downgrade: every member but the user id is session data.
      QJsonObject session;
      const QJsonObject in = value.toObject();
      for (auto s = in.constBegin(); s != in.constEnd(); ++s) {
        if (s.key() == QLatin1String("userid") || s.value().isNull()) {
          session.insert(s.key(), s.value());
        } else {
          session.insert(s.key(), credentialMaskText());
          changed = true;
        }
      }
      out.insert(name, session);
    } else {
      out.insert(name, maskJsonValue(value, changed));
    }
  }
  return out;
}

// The text with the value group of every match of pattern whose name group is a credential name
// masked.
QString maskMatches(const QString& text, const QRegularExpression& pattern, int nameGroup, int valueGroup,
                    bool& changed) {
  QString out;
  qsizetype from = 0;
  auto matches = pattern.globalMatch(text);
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    if (!isCredentialName(match.captured(nameGroup)) || match.capturedLength(valueGroup) == 0) continue;
    out += text.mid(from, match.capturedStart(valueGroup) - from);
    out += credentialMaskText();
    from = match.capturedEnd(valueGroup);
    changed = true;
  }
  if (from == 0) return text;
  out += text.mid(from);
  return out;
}

// name=value pairs of a URL query or a cookie header: the values of credential names.
QString maskQueryPairs(const QString& text, bool& changed) {
  if (!text.contains(QLatin1Char('='))) return text;
  static const QRegularExpression s_pair(QStringLiteral("(^|[?&;#\\s,])([A-Za-z0-9_.\\-]+)=([^&;#\\s,\"]*)"));
  return maskMatches(text, s_pair, 2, 3, changed);
}

// A text that holds a JSON object or array is masked as JSON and written again compactly; any other
// text as query pairs.
QString maskText(const QString& text, bool& changed) {
  const QString trimmed = text.trimmed();
  if (trimmed.startsWith(QLatin1Char('{')) || trimmed.startsWith(QLatin1Char('['))) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError) {
      bool inner = false;
      QJsonDocument masked = doc.isObject() ? QJsonDocument(maskJsonObject(doc.object(), inner))
                                            : QJsonDocument(maskJsonValue(doc.array(), inner).toArray());
      if (!inner) return text;
      changed = true;
      return QString::fromUtf8(masked.toJson(QJsonDocument::Compact));
    }
  }
  return maskQueryPairs(text, changed);
}

QJsonValue maskJsonValue(const QJsonValue& value, bool& changed) {
  if (value.isString()) return maskText(value.toString(), changed);
  if (value.isObject()) return maskJsonObject(value.toObject(), changed);
  if (value.isArray()) {
    QJsonArray out;
    for (const QJsonValue& item : value.toArray()) out.append(maskJsonValue(item, changed));
    return out;
  }
  return value;
}

// Members a JSON text could not be parsed for: "name":"value" pairs of credential names.
QString maskQuotedMembers(const QString& text, bool& changed) {
  static const QRegularExpression s_member(QStringLiteral("\"([A-Za-z0-9_\\-]+)\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\""));
  return maskMatches(text, s_member, 1, 2, changed);
}

}  // namespace

QString maskCredentials(const QString& text) {
  bool changed = false;
  QString masked = maskText(text, changed);
  // Not JSON (cut off, or some other text): mask what can be told by name.
  return maskQuotedMembers(masked, changed);
}

QVariantMap maskCredentials(const QVariantMap& map) {
  bool changed = false;
  const QJsonObject masked = maskJsonObject(QJsonObject::fromVariantMap(map), changed);
  return changed ? masked.toVariantMap() : map;
}

QString maskCallAnswer(const QString& callName, const QString& text) {
  static const QSet<QString> s_signatureCalls{QStringLiteral("account.signPopToken"),
                                              QStringLiteral("account.signLoginData")};
  if (!s_signatureCalls.contains(callName)) return maskCredentials(text);
  QJsonObject answer = QJsonDocument::fromJson(text.toUtf8()).object();
  if (!answer.contains(QLatin1String("data"))) return maskCredentials(text);
  answer.insert(QStringLiteral("data"), credentialMaskText());
  return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

}  // namespace emberframeworkspace
