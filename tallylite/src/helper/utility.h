// Names that every process of the suite builds the same way, and the one way cookies are added to an
// outgoing request.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QNetworkRequest;

namespace tallylite::utility {

// The names of the office suite's two applications as peers on the cross-process channel.
QString getLumoAppName();
QString getVeloOfficeAppName();
// The channel name of an application process: the prefix, then the application name of the moment.
QString getIpcNamePrefix();
QString getIpcName();

// The name of the signed-in lock of this application's processes:
// "__#_TALLYLITE_<application name>_LOGINED_KEY_#__" as UTF-8.
QByteArray getLoginedMutexName();

// The name of a lock that all processes keeping their accounts in this process's account folder
// share for key: the SHA-256 of the folder, "_" and key, in URL-safe Base64 (44 characters), so that
// it is a plain file name.
QByteArray getEncryptMutexName(const QByteArray& key);

}  // namespace tallylite::utility

namespace tallylite::network {

// Appends cookies ("name=value;" pieces) to request's "Cookie" header, a ";" between the old and
// the new when the old does not end with one; an empty header becomes cookies. False for a null
// request.
bool appendCookies(QNetworkRequest* request, const QByteArray& cookies);

// Whether value may stand in a "Cookie" header: no ";" and no control character (which would end
// the piece, or the header, early).
bool isSafeCookieValue(const QByteArray& value);

}  // namespace tallylite::network
