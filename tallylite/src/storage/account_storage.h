// KAccountStorage is a settings file (INI) in the account data folder whose values can be stored
// encrypted with the library's string cipher: "data.ini" of each account (KAccountDataStorage) and
// "default.ini", where KDefaultAccountStorage keeps the user id of the current account for every
// process of the suite. Several processes share these files: a read that must see another
// process's writes synchronises with the file first.
//
// QSettings reads a file and then notes the size and time of what stands at its path, and skips a
// later read while those stay the same: a version another process renamed over the file in between
// would be noted as read and never read. Every read here therefore holds the lock that every
// settings writer of the suite holds while it writes ("<file>.lock", a QLockFile), and every value
// set is written at once, so that no read ever finds values of this process waiting to be written
// (QSettings would then take that lock itself, behind the read's).
//
// The files hold credentials: the folders the library makes are private (0700) and so is every file
// it writes to (0600); their formats are those every process of the suite reads.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

class QEvent;

namespace tallylite {

namespace internal {
class KSettingsReadLock;
}  // namespace internal

class KAccountStorage : public QSettings {
 public:
  // Opens <account data folder>/<relativeName>.
  explicit KAccountStorage(const QString& relativeName);
  ~KAccountStorage() override;

  // Sets key and writes the file at once.
  void setValue(const QString& key, const QVariant& value);
  // Sets every key of values and writes the file once: another process, or this one after a crash,
  // reads all of them or none.
  void setValues(const QList<QPair<QString, QVariant>>& values);

  // Stores value encrypted under key (an empty value as an empty one); false, storing nothing, when
  // the encryption fails.
  bool setEncryptValue(const QString& key, const QString& value);
  bool setEncryData(const QString& key, const QString& value);
  // The decrypted value of key, without reading the file again; false, output untouched, when there
  // is none or it is empty.
  bool getDecryptValue(const QString& key, QString& output);
  // The decrypted value of key as the file holds it now; empty when there is none.
  QString getDecryData(const QString& key);
  // The file's full path; with create, a missing file is made (empty), its folders too.
  QString fileName(bool create) const;

 protected:
  // Makes the file and its folders, private, before a value is stored.
  void preparePrivateFile() const;
  // Reads the file again when it has changed, with its writers kept out.
  void readFile();
  // QSettings writes what is set in the next turn of the event loop, reading the file first: here
  // it is written already, and that read would be made without the lock.
  bool event(QEvent* event) override;

 private:
  // The first read, made as QSettings opens the file, under the lock held.
  KAccountStorage(const QString& path, const internal::KSettingsReadLock& held);
};

class KDefaultAccountStorage : public KAccountStorage {
 public:
  KDefaultAccountStorage();

  // Stores the current account's user id under "userId", in clear text.
  void setUserId(const QString& userId);
  // The stored user id as the file holds it now; empty when none.
  QString getUserId();
};

// The map of a JSON object text; empty for anything else.
QVariantMap fromRawData(const QByteArray& json);
QJsonObject toObject(const QVariantMap& map);
// The map as compact JSON text, keys in ascending order.
QByteArray toRawData(const QVariantMap& map);

}  // namespace tallylite
