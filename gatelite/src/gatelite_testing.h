// What the device library's tests share: the log lines the library wrote (one recording proxy for
// the process: the library's logger is never removed), a run on a new thread (the crypto objects
// are the thread's own), and a key store in memory.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gatelite/src/crypto.h"
#include "gatelite/src/log.h"

namespace gatelite::testing {

class RecordingLogProxy : public IBridgeLogProxy {
 public:
  void writeInfo(const std::wstring& module, const std::wstring& message) override {
    put("info", module, message);
  }
  void writeWarning(const std::wstring& module, const std::wstring& message) override {
    put("warning", module, message);
  }
  void writeError(const std::wstring& module, const std::wstring& message) override {
    put("error", module, message);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void put(const char* level, const std::wstring& module, const std::wstring& message) {
    std::string line = std::string(level) + " ";
    for (const wchar_t c : module) line += static_cast<char>(c < 0x80 ? c : '?');
    line += " ";
    for (const wchar_t c : message) line += static_cast<char>(c < 0x80 ? c : '?');
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Log is the process's recording proxy, installed as the library's logger on first use; a test
// clears it before what it checks.
inline RecordingLogProxy& Log() {
  static RecordingLogProxy* proxy = [] {
    auto* p = new RecordingLogProxy();
    setLogger(p);
    return p;
  }();
  return *proxy;
}

inline bool Logged(const std::string& line) {
  const auto lines = Log().Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::string LogText() {
  std::string text;
  for (const auto& l : Log().Lines()) text += l + "\n";
  return text;
}

// RsaPublicKeyShape is the modulus bits and the public exponent of a public key PEM text (PKCS#1
// or SubjectPublicKeyInfo); {0, 0} when it reads no key.
inline std::pair<int, unsigned long> RsaPublicKeyShape(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.c_str(), -1);
  RSA* rsa = pem.find("-----BEGIN RSA PUBLIC KEY-----") != std::string::npos
                 ? PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr)
                 : PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (rsa == nullptr) return {0, 0};
  const std::pair<int, unsigned long> shape{RSA_bits(rsa), BN_get_word(RSA_get0_e(rsa))};
  RSA_free(rsa);
  return shape;
}

// OnNewThread runs fn on a thread of its own and waits for it.
inline void OnNewThread(const std::function<void()>& fn) {
  std::thread t(fn);
  t.join();
}

class MemoryKeyStorage : public IKeyStorage {
 public:
  bool importKeyPair(const StdString& name, const StdString& publicKey,
                     const StdString& privateKey) override {
    ++imports;
    if (refuseImport) return false;
    pairs[name] = {publicKey, privateKey};
    return true;
  }
  bool exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) override {
    const auto it = pairs.find(name);
    if (it == pairs.end()) return false;
    publicKey = it->second.first;
    privateKey = it->second.second;
    return true;
  }

  std::map<std::string, std::pair<std::string, std::string>> pairs;
  bool refuseImport = false;
  int imports = 0;
};

}  // namespace gatelite::testing
