// Credentials out of run-log records: the values of credential members of a JSON text (also inside
// JSON held in strings, URL queries of string values) are replaced by a mask before the text is
// logged.
#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace emberframeworkspace {

// The text with every credential value masked; a text that is no JSON is masked as a URL query
// and by member name where it can be.
QString maskCredentials(const QString& text);
QVariantMap maskCredentials(const QVariantMap& map);
// The answer text of a call: maskCredentials, and the whole payload of the calls whose payload is
// itself a credential (a signature) masked too.
QString maskCallAnswer(const QString& callName, const QString& text);

}  // namespace emberframeworkspace
