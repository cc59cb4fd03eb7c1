#include "tallylite/src/storage/account_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QLockFile>
#include <cerrno>
#include <mutex>

#include "tallylite/kcodec/kcrypto.h"
#include "tallylite/src/context/account_context.h"

namespace tallylite {

namespace internal {

// settingsUse is taken by every read and write of these files in this process, before the file's
// lock. QSettings writes under the mutex of the file's shared state and then takes the file's lock;
// a read here takes the file's lock and then, reading, that mutex: two threads of one process doing
// each would wait for each other, and one at a time they never meet.
std::mutex& settingsUse() {
  static auto* use = new std::mutex;
  return *use;
}

// KSettingsReadLock holds the lock of a settings file's writers while it lives. A writer holds it
// for a few milliseconds; one that holds it longer (a stuck process) is waited for two seconds, and
// then the read goes on without it. A lock the folder cannot take (a missing folder) is none.
class KSettingsReadLock {
 public:
  explicit KSettingsReadLock(const QString& file)
      : m_use(settingsUse()), m_lock(file + QStringLiteral(".lock")) {
    (void)m_lock.tryLock(2000);
  }

 private:
  std::lock_guard<std::mutex> m_use;  // taken first, let go last
  QLockFile m_lock;
};

}  // namespace internal

namespace {

QString storagePath(const QString& relativeName) {
  return KAccountContext::getInstance().getAccountDataStorgePath() + QDir::separator() + relativeName;
}

// makePrivateDirs makes the missing folders of dir, each 0700.
void makePrivateDirs(const QString& dir) {
  const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString path;
  for (const QString& part : parts) {
    path += QLatin1Char('/') + part;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return;
  }
}

// makePrivateFile makes the file (never through a link) and its folders when missing, and takes the
// rights of others away from an existing one.
void makePrivateFile(const QString& path) {
  makePrivateDirs(QFileInfo(path).absolutePath());
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

// The lock, a temporary of the delegating call, is held until the constructor it delegates to ends.
KAccountStorage::KAccountStorage(const QString& relativeName)
    : KAccountStorage(storagePath(relativeName), internal::KSettingsReadLock(storagePath(relativeName))) {}

KAccountStorage::KAccountStorage(const QString& path, const internal::KSettingsReadLock&)
    : QSettings(path, QSettings::IniFormat) {}

KAccountStorage::~KAccountStorage() = default;

void KAccountStorage::setValue(const QString& key, const QVariant& value) {
  const std::lock_guard use(internal::settingsUse());
  QSettings::setValue(key, value);
  // A write holds the writers' lock itself (QSettings takes it) and reads a changed file first.
  sync();
}

void KAccountStorage::setValues(const QList<QPair<QString, QVariant>>& values) {
  if (values.isEmpty()) return;
  const std::lock_guard use(internal::settingsUse());
  for (const auto& [key, value] : values) QSettings::setValue(key, value);
  sync();
}

void KAccountStorage::readFile() {
  const internal::KSettingsReadLock held(QSettings::fileName());
  sync();
}

bool KAccountStorage::event(QEvent* event) {
  if (event->type() == QEvent::UpdateRequest) return true;
  return QSettings::event(event);
}

bool KAccountStorage::setEncryptValue(const QString& key, const QString& value) {
  QByteArray stored;
  if (!value.isEmpty() && !kcrypto::aesEncodeString(value.toUtf8(), stored)) return false;
  preparePrivateFile();
  setValue(key, stored);
  return true;
}

bool KAccountStorage::setEncryData(const QString& key, const QString& value) {
  return setEncryptValue(key, value);
}

bool KAccountStorage::getDecryptValue(const QString& key, QString& output) {
  const QByteArray stored = value(key).toByteArray();
  if (stored.isEmpty()) return false;
  QByteArray plain;
  if (!kcrypto::aesDecodeString(stored, plain)) return false;
  output = plain.isNull() ? QString() : QString::fromUtf8(plain.constData());
  return true;
}

QString KAccountStorage::getDecryData(const QString& key) {
  readFile();
  QString output;
  return getDecryptValue(key, output) ? output : QString();
}

QString KAccountStorage::fileName(bool create) const {
  const QString path = QSettings::fileName();
  if (create && !QFileInfo::exists(path)) makePrivateFile(path);
  return path;
}

void KAccountStorage::preparePrivateFile() const { makePrivateFile(QSettings::fileName()); }

KDefaultAccountStorage::KDefaultAccountStorage() : KAccountStorage(QStringLiteral("default.ini")) {}

void KDefaultAccountStorage::setUserId(const QString& userId) {
  preparePrivateFile();
  setValue(QStringLiteral("userId"), userId);
}

QString KDefaultAccountStorage::getUserId() {
  readFile();
  return value(QStringLiteral("userId")).toString();
}

QVariantMap fromRawData(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
  return doc.object().toVariantMap();
}

QJsonObject toObject(const QVariantMap& map) { return QJsonObject::fromVariantMap(map); }

QByteArray toRawData(const QVariantMap& map) {
  return QJsonDocument::fromVariant(QVariant(map)).toJson(QJsonDocument::Compact);
}

}  // namespace tallylite
