#include "qvoframework/kelectron_callback.h"

#include <cstring>
#include <utility>

namespace emberframeworkspace {

KElectronCallback::KElectronCallback(bool oneShot, Delivery delivery)
    : m_oneShot(oneShot), m_delivery(std::move(delivery)) {}

KElectronCallback::~KElectronCallback() = default;

void KElectronCallback::callback(const char* text) {
  if (!m_delivery) return;
  std::string copy = text != nullptr ? text : "";
  if (!m_oneShot) {
    m_delivery(std::move(copy), [] {});
    return;
  }
  Delivery delivery = std::exchange(m_delivery, nullptr);
  delivery(std::move(copy), [this] { delete this; });
}

KElectronCallResult::~KElectronCallResult() { delete[] m_result; }

void KElectronCallResult::setResult(const char* data, std::size_t length) {
  if (data == nullptr || length == 0) return;
  delete[] m_result;
  m_result = new char[length + 1]();
  std::size_t n = 0;
  while (n < length && data[n] != '\0') ++n;
  std::memcpy(m_result, data, n);
}

}  // namespace emberframeworkspace
