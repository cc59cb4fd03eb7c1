#include "adk/sandbox/pyruntime/program.h"

#include "adk/sandbox/pyruntime/embedded.h"
#include "adk/sandbox/pyruntime/policy.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::sandbox::pyruntime {

namespace internal {

std::string_view EmbeddedFile(std::string_view name) {
  auto got = PythonSources().ReadFile(name);
  return got ? *got : std::string_view{};
}

}  // namespace internal

std::string_view pythonWorkerProgramTemplate() { return internal::EmbeddedFile("worker.py"); }
std::string_view pythonCompatibilitySource() { return internal::EmbeddedFile("compat.py"); }

namespace {

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void replaceOnce(std::string& text, std::string_view what, std::string_view with) {
  if (size_t at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

base::Result<std::string> renderPythonBootstrap(std::string_view programTemplate, std::string_view compatSource,
                                                std::string_view workdir) {
  if (occurrences(programTemplate, CompatSourcePlaceholder) != 1 ||
      occurrences(programTemplate, BootstrapWorkdirPlaceholder) != 1) {
    return std::unexpected(base::New("python bootstrap compatibility placeholder mismatch"));
  }
  // A JSON string is a valid Python string literal; the quoting cannot fail on any text (invalid
  // UTF-8 becomes U+FFFD).
  std::string out(programTemplate);
  replaceOnce(out, CompatSourcePlaceholder, base::json::Quote(compatSource));
  replaceOnce(out, BootstrapWorkdirPlaceholder, base::json::Quote(workdir));
  return out;
}

base::Result<std::string> renderedPythonBootstrap(std::string_view workdir) {
  return renderPythonBootstrap(pythonWorkerProgramTemplate(), pythonCompatibilitySource(), workdir);
}

std::string pythonBootstrapLine(std::string_view program) { return rer_over::pkg::encrypt::StdEncode(program); }

std::string_view pythonWorkerLoader() {
  return "import base64 as _b64;exec(compile(_b64.b64decode(sys.stdin.buffer.readline().strip(),validate=True)"
         ".decode('utf-8'),'<embedded>','exec'),sys.modules['__main__'].__dict__)";
}

std::vector<std::string> pythonWorkerArgs(std::string_view purelib, std::string_view mode) {
  return pythonControlledPolicyArgs(purelib, pythonWorkerLoader(), mode);
}

}  // namespace adk::sandbox::pyruntime
