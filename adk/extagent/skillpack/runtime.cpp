#include "adk/extagent/skillpack/runtime.h"

#include <chrono>
#include <set>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::skillpack {

namespace {

namespace em = extensionmanager;
namespace logs = rer_over::pkg::logs;

// Removals get their own limit and outlive the caller's cancellation.
constexpr auto removalLimit = std::chrono::seconds(5);

std::string slashes(std::string_view path) { return base::ReplaceAll(path, "\\", "/"); }

// absoluteInstallDir: a leading slash, or a drive letter with its colon followed by more.
bool absoluteInstallDir(std::string_view dir) { return dir.starts_with('/') || (dir.size() > 2 && dir[1] == ':'); }

Options copied(Options opts) {
  internal::resolvedEnv env = internal::resolveDefaults(opts.Env);
  opts.Env = std::move(env.Config);
  if (!env.Blank.empty()) {
    logs::Infof("[skillpack] environment keys unset or blank; using %s: %s", EnvDefault,
                base::Join(env.Blank, ", "));
  }
  return opts;
}

}  // namespace

void reportDiagnostics(const DiagnosticsFunc& fn, const std::vector<Diagnostic>& diags) {
  if (diags.empty()) return;
  if (fn) {
    fn(diags);
    return;
  }
  for (const Diagnostic& d : diags) logs::Warnf("[skillpack] %s %s: %s", d.Type, d.Path, d.Message);
}

Runtime::Runtime(std::shared_ptr<const Catalog> catalog, Options opts)
    : catalog_(std::move(catalog)), opts_(copied(std::move(opts))), id_(base::NewV4()) {}

std::shared_ptr<Runtime> NewRuntime(std::shared_ptr<const Catalog> catalog, Options opts) {
  return std::make_shared<Runtime>(std::move(catalog), std::move(opts));
}

void* Runtime::Offer(const std::type_info& t) { return t == typeid(Runtime) ? this : Provides::Offer(t); }

Selection Runtime::selected() const {
  if (!catalog_) return Selection{.Skills = {}, .Diagnostics = {}, .Err = base::New("skillpack: catalog is nil")};
  Listing view = catalog_->Enabled(std::nullopt);
  Selection sel = SelectSkills(view.Skills, SelectOptions{.IncludeBuiltin = opts_.IncludeBuiltin,
                                                          .EnabledNames = opts_.EnabledNames,
                                                          .OverrideNames = opts_.OverrideNames});
  view.Diagnostics.insert(view.Diagnostics.end(), sel.Diagnostics.begin(), sel.Diagnostics.end());
  sel.Diagnostics = std::move(view.Diagnostics);
  return sel;
}

base::Error Runtime::prepare(const base::Context& ctx, const em::SandboxPtr& sandbox) {
  if (released_) return base::New("skillpack: runtime has been released");
  if (auto err = ctx.Err()) return err;
  if (!sandbox) return base::New("skillpack: sandbox is not configured");
  if (ready_) {
    if (sandbox.get() == owner_.get()) return {};
    return base::New("skillpack: runtime is bound to a different sandbox");
  }
  if (!installedRoot_.empty()) return base::New("skillpack: incomplete installation; release it before rebuilding");
  if (!catalog_) return base::New("skillpack: catalog is nil");
  bool wrote = false;
  base::Error err = install(ctx, sandbox, wrote);
  if (!err || !wrote) return err;
  // Take back what was written, whatever the caller's context has come to.
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), removalLimit);
  base::Error removed = sandbox->Files().Remove(rctx, installedRoot_);
  cancel();
  if (!removed) {
    installedRoot_.clear();
    return err;
  }
  return base::Join(err, base::Errorf("skillpack rollback: %w", removed));
}

base::Error Runtime::install(const base::Context& ctx, const em::SandboxPtr& sandbox, bool& wrote) {
  Selection sel = selected();
  if (sel.Err) return sel.Err;
  auto info = sandbox->Files().GetInfo(ctx, ".");
  if (!info) return base::Errorf("skillpack workspace: %w", info.error());
  if (info->Path.empty()) return base::New("skillpack: sandbox returned an empty workspace path");
  const std::string workspace = slashes(info->Path);
  std::string installDir = slashes(opts_.InstallDir.empty() ? std::string(DefaultInstallDir) : opts_.InstallDir);
  if (!absoluteInstallDir(installDir)) installDir = internal::joinRuntimePath({workspace, installDir});
  const std::string root = internal::joinRuntimePath({installDir, id_});

  std::vector<std::string> capabilities = opts_.Capabilities;
  if (sandbox->Kernel()) capabilities.emplace_back("python-state");
  internal::Availability avail = internal::compatible(sel.Skills, capabilities);
  std::vector<Diagnostic> diags = std::move(sel.Diagnostics);
  for (const auto& [name, reason] : avail.Unavailable) diags.push_back(Warning(reason, name));

  std::vector<SkillMeta> metas;
  std::map<std::string, std::string, std::less<>> bodies;
  for (SkillMeta& skill : avail.Install) {
    const std::string& name = skill.Name;
    auto owner = catalog_->resolve(name);
    if (!owner) return owner.error();
    if (const auto* onDisk = dynamic_cast<const DirSource*>(owner->Source.get());
        onDisk && onDisk->containsInstallDir(name, installDir)) {
      return base::Errorf("skillpack source %q overlaps install directory %q", name, installDir);
    }
    auto text = owner->Source->Read(ctx, name);
    if (!text) return base::Errorf("skillpack read %s: %w", name, text.error());
    std::map<std::string, std::string> files;
    if (const auto* assets = dynamic_cast<const AssetSource*>(owner->Source.get())) {
      auto got = assets->Assets(ctx, name);
      if (!got) return base::Errorf("skillpack assets %s: %w", name, got.error());
      files = std::move(*got);
    }
    files["SKILL.md"] = *text;
    auto parsed = ParseMeta(*text);
    if (!parsed) return parsed.error();
    for (const auto& [rel, data] : files) {
      if (auto err = internal::validRelPath(rel)) return err;
      const std::string file = slashes(rel);
      const std::string dest = internal::joinRuntimePath({root, name, file});
      if (!wrote) {
        owner_ = sandbox;
        installedRoot_ = root;
        wrote = true;
      }
      if (auto put = sandbox->Files().Write(ctx, dest, data); !put) {
        return base::Errorf("skillpack install %s/%s: %w", name, file, put.error());
      }
      if (auto seen = sandbox->Files().GetInfo(ctx, dest); !seen) {
        return base::Errorf("skillpack resource not readable %s/%s: %w", name, file, seen.error());
      }
    }
    skill.Location = internal::joinRuntimePath({root, name, "SKILL.md"});
    bodies[name] = std::move(parsed->Body);
    metas.push_back(std::move(skill));
  }
  env_ = StringMap{{"SKILL_PATH", root}, {"SKILL_PATH_BASH", root}, {"WORKSPACE_DIR", workspace}};
  metas_ = std::move(metas);
  bodies_ = std::move(bodies);
  unavailable_ = std::move(avail.Unavailable);
  owner_ = sandbox;
  ready_ = true;
  reportDiagnostics(opts_.OnDiagnostics, diags);
  return {};
}

base::Result<std::string> Runtime::Prompt(const base::Context& ctx, const em::SandboxPtr& sandbox) {
  std::lock_guard lock(mu_);
  if (auto err = prepare(ctx, sandbox)) return std::unexpected(err);
  return FormatSkillsForPrompt(metas_);
}

base::Result<StringMap> Runtime::Environment(const base::Context& ctx, const em::SandboxPtr& sandbox) {
  std::lock_guard lock(mu_);
  if (auto err = prepare(ctx, sandbox)) return std::unexpected(err);
  return env_;
}

base::Result<std::string> Runtime::Invoke(const base::Context& ctx, const em::SandboxPtr& sandbox,
                                          std::string_view name, const StringMap& args, std::string_view extra) {
  return InvokeFile(ctx, sandbox, InvokeFileRequest{.Name = std::string(name), .Args = args, .Extra = std::string(extra)});
}

base::Result<std::string> Runtime::InvokeFile(const base::Context& ctx, const em::SandboxPtr& sandbox,
                                              const InvokeFileRequest& req) {
  std::unique_lock lock(mu_);
  if (!sandbox && !owner_ && !released_) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (!catalog_) return std::unexpected(base::New("skillpack: catalog is nil"));
    Selection sel = selected();
    if (sel.Err) return std::unexpected(sel.Err);
    for (const SkillMeta& m : sel.Skills) {
      if (m.Name != req.Name) continue;
      lock.unlock();
      return catalog_->InvokeFile(ctx, req);
    }
    return std::unexpected(base::Errorf("skill %q unavailable: not enabled or not found", req.Name));
  }
  if (auto err = prepare(ctx, sandbox)) return std::unexpected(err);
  auto body = bodies_.find(req.Name);
  if (body == bodies_.end()) {
    auto why = unavailable_.find(req.Name);
    return std::unexpected(base::Errorf("skill %q unavailable: %s", req.Name,
                                        why != unavailable_.end() ? why->second : "not enabled or not found"));
  }
  ++resourceUsers_;
  const std::string folder = internal::joinRuntimePath({env_.at("SKILL_PATH"), req.Name});
  const StringMap env = env_;
  std::string content = body->second;
  em::SandboxPtr owner = owner_;
  lock.unlock();

  base::Result<std::string> out = [&]() -> base::Result<std::string> {
    if (!req.File.empty() && req.File != "SKILL.md") {
      if (auto err = internal::validRelPath(req.File)) return std::unexpected(err);
      auto file = owner->Files().Read(ctx, internal::joinRuntimePath({folder, slashes(req.File)}));
      if (!file) return std::unexpected(file.error());
      content = std::move(*file);
    }
    auto lines = internal::selectLines(content, req.Start, req.End);
    if (!lines) return std::unexpected(lines.error());
    return RenderInvocation(req.Name, folder, *lines, &env, &req.Args, req.Extra);
  }();
  // The text stands as computed; a failed removal by the last user is reported in its place.
  if (base::Error removal = endUse(ctx)) return std::unexpected(out ? removal : base::Join(out.error(), removal));
  return out;
}

base::Result<Runtime::ReleaseFunc> Runtime::RetainBackground(const base::Context& ctx, const em::SandboxPtr& sandbox) {
  std::lock_guard lock(mu_);
  if (auto err = prepare(ctx, sandbox)) return std::unexpected(err);
  ++resourceUsers_;
  struct hold {
    std::once_flag once;
    base::Error err;
  };
  auto h = std::make_shared<hold>();
  // The release runs whenever its holder lets go, after the retaining call's context may have
  // ended: it keeps that context's values only.
  return ReleaseFunc([self = shared_from_this(), h, ctx = base::WithoutCancel(ctx)]() {
    std::call_once(h->once, [&] { h->err = self->endUse(ctx); });
    return h->err;
  });
}

base::Error Runtime::endUse(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  --resourceUsers_;
  if (!released_ || resourceUsers_ > 0) return {};
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), removalLimit);
  base::Error err = releaseLocked(rctx);
  cancel();
  return err;
}

base::Error Runtime::Release(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  released_ = true;
  if (resourceUsers_ > 0) return {};
  return releaseLocked(ctx);
}

base::Error Runtime::releaseLocked(const base::Context& ctx) {
  if (!installedRoot_.empty()) {
    if (auto err = owner_->Files().Remove(ctx, installedRoot_)) return err;
  }
  installedRoot_.clear();
  released_ = true;
  env_.clear();
  metas_.clear();
  bodies_.clear();
  return {};
}

namespace internal {

std::string joinRuntimePath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return joined;
  std::string out = base::fs::Clean(joined);
  if (parts.size() > 0 && parts.begin()->starts_with("//") && out.starts_with('/')) out.insert(0, "/");
  return out;
}

Availability compatible(const std::vector<SkillMeta>& skills, const std::vector<std::string>& capabilities) {
  std::set<std::string, std::less<>> have = {"files", "bash", "python"};
  have.insert(capabilities.begin(), capabilities.end());
  Availability out;
  for (const SkillMeta& s : skills) {
    for (const std::string& need : s.Requires) {
      if (!have.contains(need)) {
        out.Unavailable[s.Name] = "requires capability " + need;
        break;
      }
    }
  }
  // A skill that needs an unavailable skill is unavailable too, down every chain.
  for (bool changed = true; changed;) {
    changed = false;
    for (const SkillMeta& s : skills) {
      if (out.Unavailable.contains(s.Name)) continue;
      for (const std::string& need : s.RequiresSkills) {
        const bool present = std::any_of(skills.begin(), skills.end(), [&](const SkillMeta& o) { return o.Name == need; });
        if (!present || out.Unavailable.contains(need)) {
          out.Unavailable[s.Name] = "requires enabled skill " + need;
          changed = true;
          break;
        }
      }
    }
  }
  for (const SkillMeta& s : skills) {
    if (!out.Unavailable.contains(s.Name)) out.Install.push_back(s);
  }
  return out;
}

}  // namespace internal
}  // namespace adk::extagent::skillpack
