// tallylite-peer: another process of the suite, for the whole-program tests. It writes the account
// files that every process shares with the account library's own code, as a process that signed in
// or switched would, and exits (the settings are written out as it ends):
//
//   tallylite-peer --storage DIR [--international] signin USERID [NAME=VALUE[;session]]...
//       a sign-in of USERID from its cookies (uid=USERID first; a cookie is persistent unless
//       ";session" follows it) saved to the account's data.ini
//   tallylite-peer --storage DIR set-default USERID     the current account's user id in default.ini
//   tallylite-peer --storage DIR set-user USERID JSON   a user record reply merged into data.ini
//   tallylite-peer --storage DIR show USERID            the account as its data.ini holds it
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>
#include <QtNetwork/QNetworkCookie>
#include <cstdio>

#include "tallylite/src/context/account_context.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/storage/account_storage.h"
#include "tallylite/testhost/account_json.h"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: tallylite-peer --storage DIR [--international] signin|set-default|set-user|show USERID "
      "[ARG]...\n");
  return 2;
}

void say(const QByteArray& line) {
  std::fwrite(line.constData(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  QVariantMap appGroup;
  while (!args.isEmpty() && args.first().startsWith(QStringLiteral("--"))) {
    const QString flag = args.takeFirst();
    if (flag == QStringLiteral("--storage") && !args.isEmpty()) {
      appGroup.insert(QStringLiteral("localStoragePath"), args.takeFirst());
    } else if (flag == QStringLiteral("--international")) {
      appGroup.insert(QStringLiteral("international"), true);
    } else {
      return usage();
    }
  }
  if (args.size() < 2 || !appGroup.contains(QStringLiteral("localStoragePath"))) return usage();
  (void)tallylite::KAccountContext::getInstance().init({{QStringLiteral("app"), appGroup}});
  const QString command = args.takeFirst();
  const QString userId = args.takeFirst();

  if (command == QStringLiteral("set-default")) {
    tallylite::KDefaultAccountStorage storage;
    storage.setUserId(userId);
    say("ok");
    return 0;
  }
  tallylite::KAccountData account(nullptr, userId);
  account.loadAll();
  if (command == QStringLiteral("signin")) {
    QList<QNetworkCookie> cookies{QNetworkCookie("uid", userId.toUtf8())};
    cookies.first().setExpirationDate(QDateTime::currentDateTime().addDays(1));
    for (const QString& arg : std::as_const(args)) {
      const bool session = arg.endsWith(QStringLiteral(";session"));
      const QString pair = session ? arg.chopped(8) : arg;
      const int eq = pair.indexOf(QLatin1Char('='));
      if (eq <= 0) return usage();
      QNetworkCookie cookie(pair.left(eq).toUtf8(), pair.mid(eq + 1).toUtf8());
      if (!session) cookie.setExpirationDate(QDateTime::currentDateTime().addDays(1));
      cookies.append(cookie);
    }
    account.setAuthInfo(cookies);
  } else if (command == QStringLiteral("set-user")) {
    if (args.size() != 1) return usage();
    account.updateUserInfo(QJsonDocument::fromJson(args.first().toUtf8()).toVariant().toMap());
  } else if (command != QStringLiteral("show")) {
    return usage();
  }
  say(tallylite::testhost::accountJson(account));
  return 0;
}
