#include "velocli/sandboxaccess/sandboxaccess.h"

#include <thread>

#include "adk/sandbox/pty/spawner.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "velocli/discovery/discovery.h"
#include "velocli/suitecmd/suitecmd.h"

namespace velocli::sandboxaccess {

namespace pty = adk::sandbox::pty;
using error::VeloCliError;

namespace {

constexpr size_t kTailChars = 200;

// captured is what a finished grant run left.
struct captured {
  std::string out, err;
  bool exitedZero = false;
};

error::Result<captured> runSuite(const base::Context& ctx, const std::string& exe, std::string_view word,
                                 const std::string& path) {
  auto cwd = suitecmd::WorkingDir();
  if (!cwd) return std::unexpected(VeloCliError::Io(cwd.error()));
  // Standard input is the null device: the suite reads nothing.
  auto started =
      pty::Spawn({.Program = suitecmd::Program(exe),
                  .Args = {std::string(word), path},
                  .Cwd = *cwd,
                  .Env = suitecmd::Environ({})});
  if (!started) return std::unexpected(VeloCliError::Io(started.error()));
  std::unique_ptr<pty::SpawnedProcess> p = std::move(*started);
  captured got;
  {
    // Both streams are read at once, so that a full error pipe cannot stall the suite.
    std::jthread errReader([&] { got.err = base::ReadAll(*p->Stderr).value_or(""); });
    got.out = base::ReadAll(*p->Stdout).value_or("");
  }
  base::Error waited = p->Wait(ctx);
  if (waited && ctx.Err()) {
    (void)p->Kill();                  // given up on: it must not outlive the command
    (void)p->Wait(base::Detached());  // killed: its end comes at once
  }
  (void)p->CloseStreams();  // read to the end already
  if (ctx.Err()) return std::unexpected(VeloCliError::Io(ctx.Err()));
  got.exitedZero = !waited;
  got.out = base::utf8::ToValid(got.out);
  got.err = base::utf8::ToValid(got.err);
  return got;
}

}  // namespace

std::string tail_chars(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  const size_t n = base::utf8::RuneCount(t);
  if (n <= kTailChars) return std::string(t);
  size_t at = 0;
  for (size_t skip = n - kTailChars; skip > 0; --skip) at += base::utf8::DecodeRune(t.substr(at)).size;
  return "..." + std::string(t.substr(at));
}

error::Result<void> run_grant(const base::Context& ctx, std::string_view word, const std::string& path) {
  auto found = discovery::find_velocli_exe();
  if (!found) return std::unexpected(VeloCliError::VeloNotFound());
  auto ran = runSuite(ctx, found->path, word, path);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->exitedZero) {
    return std::unexpected(VeloCliError::Command(
        base::Sprintf("velooffice %s exited non-zero; stderr: %s", word, tail_chars(ran->err))));
  }
  const std::string_view answer = base::TrimSpace(ran->out);
  base::Error bad;
  GrantResponse r;
  if (auto decoded = base::record::Decode<GrantResponse>(answer)) {
    r = std::move(*decoded);
    if (!r.ok) bad = base::New(base::json::MismatchText("GrantResponse.ok", "bool", "nothing"));
  } else {
    bad = decoded.error();
  }
  if (bad) {
    return std::unexpected(VeloCliError::Command(
        base::Sprintf("invalid grant response from velooffice: %s; stdout=%s; stderr=%s", bad.Text(),
                      ran->out, tail_chars(ran->err))));
  }
  if (*r.ok) return {};
  return std::unexpected(VeloCliError::Command(r.error.value_or("access denied")));
}

}  // namespace velocli::sandboxaccess
