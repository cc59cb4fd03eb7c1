// The add-on's side of the bridge's callback interfaces: the answer and event sink it hands the
// framework object, and the result sink of a synchronous call. Neither knows Node-API: what a
// callback does with a text is its delivery function, which the script functions make.
#pragma once

#include <functional>
#include <string>

#include "emberframework/core/ielectron_framework.h"

namespace emberframeworkspace {

class KElectronCallback : public IElectronCallback {
 public:
  // Called with a copy of the text and a release function; the release function deletes a one-shot
  // callback object (so it is called once, after the text was handed on) and does nothing otherwise.
  using Delivery = std::function<void(std::string text, std::function<void()> release)>;

  KElectronCallback(bool oneShot, Delivery delivery);
  ~KElectronCallback() override;

  // May run on any thread. A one-shot callback hands its delivery function over at the first call:
  // the release it passes on may delete this object on the script thread while the delivery
  // function still runs here, and a second call finds nothing to deliver.
  void callback(const char* text) override;

  bool isOneShot() const { return m_oneShot; }

 private:
  bool m_oneShot;
  Delivery m_delivery;
};

class KElectronCallResult : public IKElectronCallResult {
 public:
  KElectronCallResult() = default;
  ~KElectronCallResult() override;
  KElectronCallResult(const KElectronCallResult&) = delete;
  KElectronCallResult& operator=(const KElectronCallResult&) = delete;

  // A null pointer or a zero length keeps what the sink held; otherwise the sink holds a copy of at
  // most length bytes, up to the first zero byte.
  void setResult(const char* data, std::size_t length) override;
  // The text held, null while the sink holds nothing.
  const char* result() const { return m_result; }

 private:
  char* m_result = nullptr;
};

}  // namespace emberframeworkspace
