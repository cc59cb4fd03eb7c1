#include <dlfcn.h>
#include <libsecret/secret.h>

#include "base/fmt.h"
#include "papyra-cli/keychain/keychain.h"

namespace papyra_cli::keychain {

const base::Error ErrNotFound = base::New("secret not found in keyring");

namespace {

// The library (and glib, gio and D-Bus behind it) is opened at the first use.
struct secretLibrary {
  void* handle = nullptr;
  base::Error err;
  decltype(&::secret_password_lookup_sync) lookup = nullptr;
  decltype(&::secret_password_store_sync) store = nullptr;
  decltype(&::secret_password_clear_sync) clear = nullptr;
  decltype(&::secret_password_free) free = nullptr;
  decltype(&::g_error_free) errorFree = nullptr;
};

const secretLibrary& library() {
  static const secretLibrary lib = [] {
    secretLibrary l;
    l.handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* why = dlerror();
      l.err = base::Errorf("keychain: open libsecret: %s", why ? why : "libsecret-1.so.0");
      return l;
    }
    l.lookup = reinterpret_cast<decltype(l.lookup)>(dlsym(l.handle, "secret_password_lookup_sync"));
    l.store = reinterpret_cast<decltype(l.store)>(dlsym(l.handle, "secret_password_store_sync"));
    l.clear = reinterpret_cast<decltype(l.clear)>(dlsym(l.handle, "secret_password_clear_sync"));
    l.free = reinterpret_cast<decltype(l.free)>(dlsym(l.handle, "secret_password_free"));
    l.errorFree = reinterpret_cast<decltype(l.errorFree)>(dlsym(l.handle, "g_error_free"));
    if (!l.lookup || !l.store || !l.clear || !l.free || !l.errorFree) {
      l.err = base::New("keychain: libsecret lacks the password functions");
    }
    return l;
  }();
  return lib;
}

// The item's attributes: the service (the program) and the account.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.papyra_cli.Token",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

base::Error taken(const secretLibrary& l, GError* e, std::string_view what) {
  base::Error err = base::Errorf("keychain: %s: %s", what, e && e->message ? e->message : "failed");
  if (e) l.errorFree(e);
  return err;
}

class secretService : public Keychain {
 public:
  base::Result<std::string> Get(std::string_view service, std::string_view account) override {
    const auto& l = library();
    if (l.err) return std::unexpected(l.err);
    const std::string s(service), a(account);
    GError* e = nullptr;
    gchar* got = l.lookup(schema(), nullptr, &e, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (e) return std::unexpected(taken(l, e, "read"));
    if (!got) return std::unexpected(ErrNotFound);
    std::string out(got);
    l.free(got);
    return out;
  }

  base::Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    const auto& l = library();
    if (l.err) return l.err;
    const std::string s(service), a(account), v(secret);
    const std::string label = s + " " + a;
    GError* e = nullptr;
    if (!l.store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &e, "service",
                 s.c_str(), "account", a.c_str(), nullptr)) {
      return taken(l, e, "store");
    }
    return {};
  }

  base::Error Delete(std::string_view service, std::string_view account) override {
    const auto& l = library();
    if (l.err) return l.err;
    const std::string s(service), a(account);
    GError* e = nullptr;
    if (!l.clear(schema(), nullptr, &e, "service", s.c_str(), "account", a.c_str(), nullptr) && e) {
      return taken(l, e, "delete");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Keychain> NewSecretService() { return std::make_unique<secretService>(); }

}  // namespace papyra_cli::keychain
