// Names that every process of the suite builds the same way, and the one way cookies are added to an
// outgoing request.
#pragma once

#include <QtCore/QByteArray>

class QNetworkRequest;

namespace tallylite::utility {

// The name of the signed-in lock of this application's processes:
// "__#_TALLYLITE_<application name>_LOGINED_KEY_#__" as UTF-8.
QByteArray getLoginedMutexName();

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
