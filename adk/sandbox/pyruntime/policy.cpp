#include "adk/sandbox/pyruntime/policy.h"

#include "adk/sandbox/pyruntime/embedded.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::sandbox::pyruntime {

std::string_view storedSiteCustomize() { return internal::EmbeddedFile("sitecustomize.py"); }

std::string siteCustomizeDigest(std::string_view bytes) {
  namespace enc = rer_over::pkg::encrypt;
  return enc::HexEncode(enc::SHA256(bytes));
}

const RenderedSiteCustomize& renderedSiteCustomize() {
  static const RenderedSiteCustomize rendered = [] {
    std::string_view stored = storedSiteCustomize();
    std::string digest = siteCustomizeDigest(stored);
    return RenderedSiteCustomize{.Text = base::ReplaceAll(stored, "{SOURCE_SHA256}", digest), .Digest = digest};
  }();
  return rendered;
}

std::string pythonControlledPolicyCommand(std::string_view purelib, std::string_view code, std::string_view mode) {
  // JSON string literals are Python string literals too.
  const std::string dir = base::json::Quote(purelib);
  const std::string modeText = base::json::Quote(mode == PolicyModeApplyACL ? PolicyModeApplyACL : PolicyModeStatic);
  std::string cmd;
  cmd += "import os,sys;os.environ[" + base::json::Quote(PolicyModeVariable) + "]=" + modeText + ";";
  // The interpreter starts isolated, with no folder of its own on the path: purelib goes first, in
  // the place of the folder it starts in, and the module is taken from there.
  cmd += "import site;sys.path.insert(0," + dir + ");import sitecustomize as _quillo_policy;";
  cmd += "_quillo_policy_file=getattr(_quillo_policy,'__file__','') or '';";
  cmd += "_quillo_policy_expected=os.path.join(" + dir + ",'sitecustomize.py');";
  cmd += "(_quillo_policy_file and os.path.exists(_quillo_policy_file) and os.path.exists(_quillo_policy_expected)"
         " and os.path.samefile(_quillo_policy_file,_quillo_policy_expected)) or sys.exit(1);";
  cmd += "_quillo_policy.ensure_policy_installed();";
  cmd += "site.addsitedir(" + dir + ");";
  cmd += "sys.modules.get('sitecustomize') is _quillo_policy or sys.exit(1);";
  cmd += "_quillo_policy.ensure_policy_installed();";
  cmd += code;
  return cmd;
}

std::vector<std::string> pythonControlledPolicyArgs(std::string_view purelib, std::string_view code,
                                                    std::string_view mode) {
  return {"-I", "-S", "-c", pythonControlledPolicyCommand(purelib, code, mode)};
}

}  // namespace adk::sandbox::pyruntime
