// The help pages, on standard error: the global page (services and commands), a service's actions,
// an action's parameters, examples and operation types, one operation type, and the auth page.
#pragma once

#include <string>

#include "papyra-cli/catalog/catalog.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::help {

struct GlobalSwitches {
  bool Login = false, Upgrade = false, JSAPI = false;
};
std::string RenderGlobalHelp(const sys::Settings& s, const std::vector<catalog::ServiceMeta>& services,
                             GlobalSwitches on);
void PrintGlobalHelp(const sys::System& sys, catalog::Catalog& c);
void PrintServiceHelp(const sys::System& sys, const catalog::ServiceMeta& s);
void PrintActionHelp(const sys::System& sys, const catalog::ServiceMeta& s, const catalog::ActionMeta& a);
void PrintVariantHelp(const sys::System& sys, const catalog::ServiceMeta& s, const catalog::ActionMeta& a,
                      const catalog::VariantMeta& v);
std::string RenderAuthHelp(const sys::Settings& s, bool login, bool envToken);
void PrintAuthHelp(const sys::System& sys);

}  // namespace papyra_cli::help
