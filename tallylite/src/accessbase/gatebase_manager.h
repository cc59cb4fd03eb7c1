// GateBaseManager is the process's one owner of the device library (libgatelite.so), which the
// account library does not link but loads at run time from the host's "prebuildsPath": it resolves
// the library's nine C functions, hands it the host's log proxy, and offers its device queries and
// string encodings as calls on Qt types. Every text the library answers goes back through its
// deletePtr. Safe from any thread: calls into the library run under the read lock, the table of
// functions is written once under the write lock.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QReadWriteLock>
#include <QtCore/QString>
#include <memory>

#include "gatelite/include/gatelite.h"

namespace emberframeworkspace {
class KLibrary;
}

namespace tallylite {

// The device library's functions, each null while unresolved.
struct GateBaseFunctions {
  GateliteGetDeviceInfoFunc getDeviceInfo = nullptr;
  GateliteGetDeviceNetworkStatusFunc getDeviceNetworkStatus = nullptr;
  GateliteGetDeviceHeaderFunc getDeviceHeader = nullptr;
  GateliteRsaEncodeStringFunc rsaEncodeString = nullptr;
  GateliteRsaDecodeStringFunc rsaDecodeString = nullptr;
  GateliteAesEncodeStringFunc aesEncodeString = nullptr;
  GateliteAesDecodeStringFunc aesDecodeString = nullptr;
  GateliteDeletePtrFunc deletePtr = nullptr;
  GateliteSetElectronLoggerFunc setElectronLogger = nullptr;
};

class GateBaseManager : public QObject {
 public:
  // The process's manager, made (and init run) on the first call.
  static GateBaseManager& getInstance();

  // A manager of the library fileName, loaded from the prebuilds folder by init; the process's own
  // is of "libgatelite.so".
  explicit GateBaseManager(QByteArray fileName);
  // A manager over functions already resolved (a device library of the tests' own).
  explicit GateBaseManager(const GateBaseFunctions& functions);
  ~GateBaseManager() override;

  // Loads the library (once; a failed load is tried again next time), then hands it the kernel's
  // log proxy; true when both are done. The four string encodings need it; the device queries work
  // as soon as the library is loaded.
  bool init();

  QString getDeviceInfo() const;
  QString getDeviceNetworkStatus() const;
  // Empty for an empty request, without calling the library.
  QString getDeviceHeader(const QString& request) const;
  // Each false, output untouched, for empty input, when init fails or the library answers null;
  // else the output holds the library's text.
  bool rsaEncodeString(const QByteArray& input, QByteArray& output);
  bool rsaDecodeString(const QByteArray& input, QByteArray& output);
  bool aesEncodeString(const QByteArray& input, QByteArray& output);
  bool aesDecodeString(const QByteArray& input, QByteArray& output);

 private:
  bool _loadLibrary();
  bool _setElectronLogger();
  void _deletePtr(char* text) const;
  // callText calls a text function of the table under the read lock and takes its answer.
  template <class Func, class... Args>
  QByteArray callText(Func GateBaseFunctions::*which, bool* answered, Args... args) const;
  bool encode(GateliteRsaEncodeStringFunc GateBaseFunctions::*which, const QByteArray& input,
              QByteArray& output);

  const QByteArray m_fileName;
  QMutex m_initMutex;  // one init at a time
  std::unique_ptr<emberframeworkspace::KLibrary> m_library;
  bool m_preloaded = false;  // functions given at construction
  mutable QReadWriteLock m_lock;
  bool m_initialised = false;
  GateBaseFunctions m_functions;
};

}  // namespace tallylite
