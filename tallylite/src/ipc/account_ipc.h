// KAccountIpc carries the library's messages between the processes of the suite over a
// cross-process channel. The channel, its client, server and dispatcher come with the cross-process
// messages; until then init makes none and channel answers null.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>

namespace tallylite {

// IAccountChannel is the cross-process channel.
class IAccountChannel {
 public:
  // The front-end applications attached to the channel now.
  virtual QStringList getElectronAppNames() const = 0;

 protected:
  ~IAccountChannel() = default;
};

class IAccountIpc {
 public:
  virtual IAccountChannel* channel() const = 0;

 protected:
  ~IAccountIpc() = default;
};

class KAccountIpc : public QObject, public IAccountIpc {
  Q_OBJECT

 public:
  explicit KAccountIpc(QObject* parent);
  ~KAccountIpc() override;

  // Sets up the channel; a second init logs "already init!". True.
  bool init();
  void uninit();
  IAccountChannel* channel() const override;

 private:
  bool m_initialised = false;
};

}  // namespace tallylite
