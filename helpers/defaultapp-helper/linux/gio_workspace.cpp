#include "helpers/defaultapp-helper/linux/gio_workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "helpers/defaultapp-helper/linux/icons.h"

namespace helpers::defaultapp_helper::linux {

namespace {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, Unref>;
using DesktopAppInfoPtr = std::unique_ptr<GDesktopAppInfo, Unref>;

struct FreeText {
  void operator()(gchar* p) const { g_free(p); }
};
using Text = std::unique_ptr<gchar, FreeText>;

std::optional<ApplicationRef> refOf(GAppInfo* app) {
  if (!app || !G_IS_DESKTOP_APP_INFO(app)) return std::nullopt;
  const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app));
  if (!file) return std::nullopt;
  const char* id = g_app_info_get_id(app);
  return ApplicationRef{.path = base::fs::Clean(file), .bundleId = id ? id : ""};
}

class GioWorkspace final : public Workspace {
 public:
  std::optional<std::vector<ApplicationRef>> ApplicationsToOpen(const std::string& path) override {
    std::vector<ApplicationRef> apps;
    auto abs = base::fs::Abs(path);
    if (!abs || !base::fs::Exists(*abs)) return apps;
    std::unique_ptr<GFile, Unref> file(g_file_new_for_path(abs->c_str()));
    std::unique_ptr<GFileInfo, Unref> info(g_file_query_info(
        file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    const char* type = info ? g_file_info_get_content_type(info.get()) : nullptr;
    if (!type) return apps;
    // The default application first, as the system would open the file with it; then every one
    // that can (the default again among them).
    if (AppInfoPtr def{g_app_info_get_default_for_type(type, FALSE)}) {
      if (auto ref = refOf(def.get())) apps.push_back(*ref);
    }
    GList* all = g_app_info_get_all_for_type(type);
    for (GList* l = all; l; l = l->next) {
      if (auto ref = refOf(G_APP_INFO(l->data))) apps.push_back(*ref);
    }
    g_list_free_full(all, g_object_unref);
    return apps;
  }

  std::string DisplayName(const std::string& appPath) override {
    DesktopAppInfoPtr app{g_desktop_app_info_new_from_filename(appPath.c_str())};
    const char* name = app ? g_app_info_get_display_name(G_APP_INFO(app.get())) : nullptr;
    return name ? name : base::fs::Base(appPath);
  }

  std::optional<std::string> PngBase64Icon(const std::string& appPath) override {
    DesktopAppInfoPtr app{g_desktop_app_info_new_from_filename(appPath.c_str())};
    if (!app) return std::nullopt;
    Text icon{g_desktop_app_info_get_string(app.get(), G_KEY_FILE_DESKTOP_KEY_ICON)};
    if (!icon) return std::nullopt;
    auto file = FindIcon(icon.get(), SystemIconDirs());
    if (!file) return std::nullopt;
    return RenderPngBase64(*file);
  }

  std::optional<std::string> ContentType(std::string_view extension) override {
    // The type the file name alone says; the generic type of unknown data is no type (a default
    // set for it would open every unknown file).
    const std::string name = "file." + std::string(extension);
    Text type{g_content_type_guess(name.c_str(), nullptr, 0, nullptr)};
    if (!type || g_content_type_is_unknown(type.get())) return std::nullopt;
    return std::string(type.get());
  }

  std::optional<std::string> DefaultHandler(const std::string& contentType) override {
    AppInfoPtr app{g_app_info_get_default_for_type(contentType.c_str(), FALSE)};
    const char* id = app ? g_app_info_get_id(app.get()) : nullptr;
    if (!id || !*id) return std::nullopt;
    return std::string(id);
  }

  std::optional<ApplicationRef> ApplicationFor(const std::string& bundleId) override {
    if (bundleId.empty()) return std::nullopt;
    DesktopAppInfoPtr app{g_desktop_app_info_new(bundleId.c_str())};
    if (!app) return std::nullopt;
    return refOf(G_APP_INFO(app.get()));
  }

  void SetDefaultApplication(const ApplicationRef& app, const std::string& contentType,
                             std::function<void(std::optional<SystemError>)> done) override {
    // GIO writes the user's mimeapps.list before it returns: the answer is there at once.
    DesktopAppInfoPtr info{g_desktop_app_info_new(app.bundleId.c_str())};
    if (!info) {
      done(SystemError{.domain = g_quark_to_string(G_IO_ERROR),
                       .code = G_IO_ERROR_NOT_FOUND,
                       .description = "No application with the desktop id " + app.bundleId});
      return;
    }
    GError* error = nullptr;
    if (g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), contentType.c_str(), &error)) {
      done(std::nullopt);
      return;
    }
    SystemError failure{.domain = error ? g_quark_to_string(error->domain) : "",
                        .code = error ? error->code : 0,
                        .description = error && error->message ? error->message : ""};
    if (error) g_error_free(error);
    done(std::move(failure));
  }

  void RunLoopStep(base::Duration most) override {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(most);
  }

  base::Duration Uptime() override { return std::chrono::steady_clock::now().time_since_epoch(); }
};

}  // namespace

std::unique_ptr<Workspace> NewSystemWorkspace() { return std::make_unique<GioWorkspace>(); }

}  // namespace helpers::defaultapp_helper::linux
