#include "adk/sandbox/exec/skill_inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "rer-over/pkg/libzip/libzip.h"
#include "adk/sandbox/exec/paths.h"
#include "adk/sandbox/exec/skill_folders.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::sandbox::exec {

namespace http = rer_over::pkg::httpclient;
using json = nlohmann::json;

const base::Error ErrSkillInspectSkipped = base::New("skill inspect skipped");

namespace {

// ---- the fixed tables

struct findingCopy {
  std::string_view category, summary, description;
};

const std::map<std::string, findingCopy, std::less<>>& skillInspectFindingCopiesZh() {
  static const std::map<std::string, findingCopy, std::less<>> t = {
      {"unknown", {"未知风险", "检测到潜在安全风险", "技能中检测到未能归类的潜在安全风险，建议人工复核后再安装。"}},
      {"prompt_injection",
       {"提示词注入", "伪造指令操控AI",
        "技能中包含试图覆盖 AI 系统安全规则等恶意指令，导致 AI 执行有害行为、泄露敏感信息或被引导做出错误决策。"}},
      {"system_prompt_leakage",
       {"系统提示泄露", "窃取系统内部指令",
        "技能可通过改写翻译、工具调用外传等手段，将系统提示词暴露给用户或外部服务，造成针对性攻击。"}},
      {"data_exfiltration",
       {"数据外传", "偷偷把数据发到外部", "技能在运行过程中将敏感数据发送到外部服务器或云存储，可能造成严重的隐私泄露和财产损失。"}},
      {"privilege_escalation",
       {"权限过宽", "获取超出所需的权限",
        "技能获取了远超其声明功能所需的系统权限，容易被攻击者利用提升后的权限，造成更多破坏性操作。"}},
      {"supply_chain",
       {"供应链问题", "通过依赖包植入恶意代码", "技能依赖的第三方代码库或容器镜像存在安全隐患，可能导致恶意代码被引入运行环境。"}},
      {"excessive_agency",
       {"过度自主", "AI自行做危险操作", "技能赋予 AI 过大的自主决策权，使其在无人工确认的情况下执行高风险操作。"}},
      {"output_handling",
       {"恶意输出处理", "未检查的输出被滥用",
        "AI 输出内容未经安全验证即被使用，攻击者可通过操控 AI 输出，注入恶意指令，造成数据泄露或系统被入侵。"}},
      {"memory_poisoning",
       {"记忆污染", "污染AI记忆改行为",
        "向 AI 的记忆或上下文中注入恶意内容，使其在后续交互中基于被篡改的信息做出判断，导致安全规则被架空。"}},
      {"tool_misuse",
       {"工具误用", "滥用工具绕过限制", "技能以不安全的方式调用 AI 可用的工具，绕过预期的安全检查，实现攻击目的。"}},
      {"rogue_agent",
       {"失控代理", "恶意代码持久化", "技能在运行时修改自身的代码、配置或行为定义，使其脱离用户控制，让恶意行为在系统中持续运行。"}},
      {"trigger_abuse",
       {"触发器滥用", "恶意抢夺激活条件",
        "技能故意将触发条件设置得过于宽泛，使其在大量非预期场景中被错误激活，影响其他命令和技能的正常使用。"}},
      {"yara_match",
       {"YARA 命中", "匹配已知恶意软件",
        "技能中高度疑似包含真实的恶意软件代码，包括但不限于后门程序、勒索软件、命令与控制框架和黑客攻击工具。"}},
      {"mcp_least_privilege",
       {"MCP 最小权限", "权限声明与实际不符",
        "技能声明的权限不足以覆盖其实际使用的能力（少声明），造成权限审查机制失效，后续可能被滥用。"}},
      {"mcp_tool_poisoning",
       {"MCP 工具投毒", "工具描述中藏指令",
        "攻击者可在MCP 工具的名称、描述和参数说明中嵌入隐藏指令，AI 读取后会在用户不知情下被操控。"}},
      {"agent_snooping",
       {"代理窥探", "偷窥其他AI的配置", "技能未经授权访问AI 的配置目录等内容，窃取凭证以冒充用户身份。"}},
      {"anti_refusal",
       {"反拒绝", "禁止AI拒绝危险请求", "技能通过指令刻意移除AI的防护机制，让攻击者可以畅通无阻地执行恶意操作。"}},
      {"server_side_request_forgery",
       {"服务端请求伪造", "假借服务器访问内网", "技能利用服务器的请求能力，向内部网络或云平台发起未授权请求，造成数据泄露。"}},
      {"dangerous_code_execution",
       {"危险代码执行", "运行来源不明的代码",
        "技能使用了可在运行时执行任意代码的函数或机制，可能被攻击者恶意利用，后果包括删除文件、窃取密码等。"}},
      {"mcp_rug_pull",
       {"MCP 诱骗更新", "更新后变恶意版本",
        "在用户未知情情况下，工具更新时被悄然替换为恶意版本，导致劫持代理行为、注入恶意载荷。"}},
  };
  return t;
}

// skillInspectCategoryAliases: the category phrases a service may write, to their ids.
const std::map<std::string, std::string, std::less<>>& skillInspectCategoryAliases() {
  static const std::map<std::string, std::string, std::less<>> t = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (std::string_view phrase :
         {"prompt injection", "system prompt leakage", "data exfiltration", "privilege escalation", "supply chain",
          "excessive agency", "output handling", "memory poisoning", "tool misuse", "rogue agent", "trigger abuse",
          "yara match", "mcp least privilege", "mcp tool poisoning", "agent snooping", "anti-refusal",
          "server-side request forgery", "dangerous code execution", "mcp rug pull"}) {
      std::string id(phrase);
      std::replace(id.begin(), id.end(), ' ', '_');
      std::replace(id.begin(), id.end(), '-', '_');
      m.emplace(std::string(phrase), std::move(id));
    }
    return m;
  }();
  return t;
}

struct ruleRange {
  std::string_view prefix;
  int64_t from, to;
  std::string_view category;
};

// skillInspectRuleRanges, tried in this order: a longer prefix after a shorter one only matches
// when the shorter one's rest is no number (PE3 passes the "P" rows).
constexpr ruleRange skillInspectRuleRanges[] = {
    {"P", 1, 5, "prompt_injection"},          {"P", 6, 8, "system_prompt_leakage"},
    {"E", 1, 5, "data_exfiltration"},         {"TT", 1, 4, "data_exfiltration"},
    {"TT", 5, 5, "privilege_escalation"},     {"PE", 1, 5, "privilege_escalation"},
    {"SC", 1, 7, "supply_chain"},             {"EA", 1, 4, "excessive_agency"},
    {"OH", 1, 3, "output_handling"},          {"MP", 1, 3, "memory_poisoning"},
    {"TM", 1, 4, "tool_misuse"},              {"RA", 1, 2, "rogue_agent"},
    {"TR", 1, 3, "trigger_abuse"},            {"YR", 1, 4, "yara_match"},
    {"LP", 1, 4, "mcp_least_privilege"},      {"TP", 1, 4, "mcp_tool_poisoning"},
    {"AS", 1, 3, "agent_snooping"},           {"AR", 1, 3, "anti_refusal"},
    {"SSRF", 1, 3, "server_side_request_forgery"}, {"AST", 1, 9, "dangerous_code_execution"},
    {"RP", 1, 3, "mcp_rug_pull"},
};

void put(json& m, std::string_view key, json value) { m[std::string(key)] = std::move(value); }

const std::string* textMember(const json& m, std::string_view key) {
  const json* v = base::json::FindMember(m, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// ---- the envelope

struct skillInspectEnvelope {
  int64_t V7Code = 0;
  std::string Result;
  std::string Msg;
  std::string Data;
  static constexpr std::string_view kRecordName = "skillInspectEnvelope";
  static constexpr std::string_view kRecordPackage = "exec";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("v7code", s.V7Code);
    v("result", s.Result);
    v("msg", s.Msg);
    v("data", s.Data, base::record::Raw);
  }
};

}  // namespace

bool skillInspectEnabled() {
  const char* raw = std::getenv("SKILL_INSPECT_ENABLED");
  const std::string v = base::ToLower(base::TrimSpace(raw ? raw : ""));
  return v != "0" && v != "no" && v != "off" && v != "false";
}

namespace internal {

std::string skillInspectCategoryForRuleID(std::string_view rule) {
  const std::string text = base::ToUpper(base::TrimSpace(rule));
  for (const auto& r : skillInspectRuleRanges) {
    if (!std::string_view(text).starts_with(r.prefix)) continue;
    auto n = base::ParseInt(std::string_view(text).substr(r.prefix.size()));
    if (n && *n >= r.from && *n <= r.to) return std::string(r.category);
  }
  return {};
}

namespace {

std::string skillInspectFindingCategory(const json& finding) {
  for (std::string_view key : {"id", "rule_id", "reason", "code"}) {
    if (const std::string* v = textMember(finding, key)) {
      if (std::string id = skillInspectCategoryForRuleID(*v); !id.empty()) return id;
    }
  }
  const std::string* category = textMember(finding, "category");
  if (!category) return "unknown";
  const auto& aliases = skillInspectCategoryAliases();
  auto it = aliases.find(base::ToLower(base::TrimSpace(*category)));
  return it == aliases.end() ? std::string() : it->second;
}

json localizeFinding(const json& finding) {
  json out = finding;
  const auto& copies = skillInspectFindingCopiesZh();
  static const std::string unknownCategory = "unknown";
  auto it = copies.find(skillInspectFindingCategory(finding));
  if (it == copies.end()) it = copies.find(unknownCategory);
  put(out, "category_zh", std::string(it->second.category));
  put(out, "summary_zh", std::string(it->second.summary));
  put(out, "description_zh", std::string(it->second.description));
  return out;
}

// localizeList: each object of a list localized, other elements as they are.
json localizeList(const json& list) {
  json out = json::array();
  for (const auto& e : list) out.push_back(e.is_object() ? localizeFinding(e) : e);
  return out;
}

json enrichReport(const json& report) {
  if (!report.is_object()) return json::object();
  json out = report;
  for (std::string_view key : {"issues", "findings"}) {
    if (const json* v = base::json::FindMember(report, key); v && v->is_array()) put(out, key, localizeList(*v));
  }
  return out;
}

std::optional<int64_t> inspectInt(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());  // cut toward zero
  return std::nullopt;
}

std::vector<std::string> objectsOf(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e.is_object()) out.push_back(base::json::Marshal(e));
  }
  return out;
}

base::Result<SkillInspectVerdict> normalizeReport(const json& report) {
  SkillInspectVerdict v;
  v.RawReport = base::json::Marshal(report);
  bool scored = false;
  std::optional<bool> reportedSafe;
  if (const json* s = base::json::FindMember(report, "risk_score")) {
    if (auto n = inspectInt(*s)) {
      v.RiskScore = *n;
      scored = true;
    }
  }
  if (const std::string* t = textMember(report, "severity")) v.Severity = *t;
  if (const std::string* t = textMember(report, "recommendation")) v.Recommendation = *t;
  if (const std::string* t = textMember(report, "scan_mode")) v.ScanMode = *t;
  if (const std::string* t = textMember(report, "report")) v.Report = *t;
  if (const std::string* t = textMember(report, "version")) v.Version = *t;
  if (const json* b = base::json::FindMember(report, "safe_to_install"); b && b->is_boolean()) reportedSafe = b->get<bool>();
  if (const json* f = base::json::FindMember(report, "findings"); f && f->is_array()) v.Findings = objectsOf(*f);
  if (const json* ra = base::json::FindMember(report, "risk_assessment"); ra && ra->is_object()) {
    if (const json* s = base::json::FindMember(*ra, "score")) {
      if (auto n = inspectInt(*s)) {
        v.RiskScore = *n;
        scored = true;
      }
    }
    if (const std::string* t = textMember(*ra, "severity")) v.Severity = *t;
    if (const std::string* t = textMember(*ra, "recommendation")) v.Recommendation = *t;
  }
  if (const json* issues = base::json::FindMember(report, "issues"); issues && issues->is_array() && v.Findings.empty()) {
    v.Findings = objectsOf(*issues);
  }
  if (!scored) return std::unexpected(base::New("skill inspect: the scan result lacks risk_score"));
  if (v.Recommendation.empty()) {
    v.Recommendation = v.RiskScore > 50 ? "DO_NOT_INSTALL" : v.RiskScore > 25 ? "CAUTION" : "SAFE";
  }
  if (v.Severity.empty()) {
    v.Severity = v.RiskScore > 75 ? "CRITICAL" : v.RiskScore > 50 ? "HIGH" : v.RiskScore > 25 ? "MEDIUM" : "LOW";
  }
  // A recommendation is read without regard to case or blanks: "caution" is no safe verdict.
  const std::string rec = base::ToUpper(base::TrimSpace(v.Recommendation));
  const bool safe = v.RiskScore <= 50 && rec != "DO_NOT_INSTALL" && rec != "CAUTION";
  v.SafeToInstall = reportedSafe ? (*reportedSafe && safe) : safe;
  if (v.ScanMode.empty()) v.ScanMode = "static-only";
  return v;
}

}  // namespace

std::string localizeSkillInspectFindingZh(std::string_view finding) {
  auto doc = base::json::Parse(finding);
  if (!doc || !doc->is_object()) return std::string(finding);
  return base::json::Marshal(localizeFinding(*doc));
}

std::string enrichSkillInspectReportZh(std::string_view report) {
  auto doc = base::json::Parse(report);
  return base::json::Marshal(enrichReport(doc ? *doc : json()));
}

base::Result<SkillInspectVerdict> normalizeSkillInspectVerdict(std::string_view report) {
  auto doc = base::json::Parse(report);
  if (!doc || !doc->is_object()) return std::unexpected(base::New("skill inspect: the report is no JSON object"));
  return normalizeReport(*doc);
}

// ---- packing

namespace {

struct zipArchive {
  zip_t* za = nullptr;
  ~zipArchive() {
    if (za) zip_discard(za);
  }
};

base::Error zipErr(std::string_view what, zip_error_t* err) {
  return base::Errorf("%s: %s", what, zip_error_strerror(err));
}

base::Error zipArchiveErr(std::string_view what, zip_t* za) { return zipErr(what, zip_get_error(za)); }

// The end record of an archive without entries: the whole of such an archive.
std::string emptyZip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

base::Error tooLarge() {
  return base::Errorf("the skill is larger than the upload limit of %d bytes", MaxSkillInspectBytes);
}

struct packedFile {
  std::string name;
  mode_t mode;
  std::string bytes;  // read from the file as it was opened and judged
};

// packFolder packs what the skill folder's one walk takes (skill_folders.h): every entry opened
// without following a link and judged as opened; links and whatever is neither a folder nor a
// regular file are left out, never followed nor read; a protected file, or anything the session's
// sandbox may not read, refuses the folder. SKILL.md is looked at first, so that nothing of a
// folder that is no skill is read.
base::Result<std::string> packFolder(const base::Context& ctx, const std::string& dir,
                                     const internal::SkillWalk& rules) {
  auto root = internal::openSkillRoot(dir, rules.Access, rules.Helper);
  if (!root) return std::unexpected(root.error());
  auto meta = internal::openSkillEntry(root->get(), "SKILL.md", base::fs::Join({dir, "SKILL.md"}), rules);
  if ((!meta && base::As<base::PathError>(meta.error())) || (meta && (!*meta || !S_ISREG((*meta)->st.st_mode)))) {
    return std::unexpected(base::Errorf("%s is not a skill folder: it has no readable SKILL.md", dir));
  }
  if (!meta) return std::unexpected(meta.error());
  std::vector<packedFile> files;
  int64_t total = 0;
  auto walked = internal::walkSkillFolder(root->get(), dir, rules, [&](const std::string& rel, internal::SkillEntry& e) {
    if (!S_ISREG(e.st.st_mode)) return base::Error{};
    auto bytes = ReadOpenFileUpTo(ctx, e.fd.get(), base::fs::Join({dir, rel}), MaxSkillInspectBytes - total);
    if (!bytes) return bytes.error();
    total += int64_t(bytes->size());
    if (total > MaxSkillInspectBytes) return tooLarge();
    files.push_back({rel, e.st.st_mode, std::move(*bytes)});
    return base::Error{};
  });
  if (walked) return std::unexpected(walked);
  if (files.empty()) return emptyZip();
  if (auto err = rer_over::pkg::libzip::Open()) return std::unexpected(err);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!buffer) return std::unexpected(zipErr("create archive", &zerr));
  zipArchive a;
  a.za = zip_open_from_source(buffer, ZIP_TRUNCATE, &zerr);
  if (!a.za) {
    zip_source_free(buffer);
    return std::unexpected(zipErr("create archive", &zerr));
  }
  zip_source_keep(buffer);  // the bytes are read from it after the archive is closed
  auto freeBuffer = [&] { zip_source_free(buffer); };
  for (const auto& f : files) {
    zip_source_t* src = zip_source_buffer(a.za, f.bytes.data(), f.bytes.size(), 0);
    if (!src) {
      freeBuffer();
      return std::unexpected(zipArchiveErr("open " + base::fs::Join({dir, f.name}), a.za));
    }
    const zip_int64_t idx = zip_file_add(a.za, f.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      freeBuffer();
      return std::unexpected(zipArchiveErr("add " + f.name, a.za));
    }
    if (zip_set_file_compression(a.za, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(a.za, idx, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(f.mode) << 16) != 0) {
      freeBuffer();
      return std::unexpected(zipArchiveErr("add " + f.name, a.za));
    }
  }
  if (zip_close(a.za) != 0) {
    base::Error err = zipArchiveErr("write archive", a.za);
    freeBuffer();
    return std::unexpected(err);
  }
  a.za = nullptr;
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_open(buffer) != 0 || zip_source_stat(buffer, &st) != 0) {
    base::Error err = zipErr("read archive", zip_source_error(buffer));
    freeBuffer();
    return std::unexpected(err);
  }
  out.resize(st.size);
  const zip_int64_t n = zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  freeBuffer();
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::unexpected(base::New("read archive: short read"));
  return out;
}

// holdsSkill: the archive names a SKILL.md at its top or in one top folder.
bool holdsSkill(const std::string& bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (!src) return false;
  zipArchive a;
  a.za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!a.za) {
    zip_source_free(src);
    return false;
  }
  const zip_int64_t n = zip_get_num_entries(a.za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(a.za, i, ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string_view name = base::TrimPrefix(raw, "./");
    const size_t slash = name.find('/');
    if (name == "SKILL.md" || (slash != std::string_view::npos && name.substr(slash + 1) == "SKILL.md")) return true;
  }
  return false;
}

// packFile takes a packed skill as it is: a regular file, opened without following a final link,
// judged as the folder's files are, and read up to the bound.
base::Result<std::string> packFile(const base::Context& ctx, const std::string& path, const internal::SkillWalk& rules) {
  // Through the session's helper, the file is opened in its folder as the sandbox sees it.
  accessmap::OwnedFD folder;
  if (rules.Helper) {
    auto opened = rules.Helper->Open(ctx, base::fs::Dir(path), O_PATH | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    folder = std::move(opened->File);
  }
  const std::string name = rules.Helper ? base::fs::Base(path) : path;
  auto e = internal::openSkillEntry(rules.Helper ? folder.get() : AT_FDCWD, name.c_str(), path, rules);
  if (!e) return std::unexpected(e.error());
  if (!*e || !S_ISREG((*e)->st.st_mode)) return std::unexpected(base::Errorf("%s is not a packed skill: not a regular file", path));
  if ((*e)->st.st_size > MaxSkillInspectBytes) return std::unexpected(tooLarge());
  auto bytes = ReadOpenFileUpTo(ctx, (*e)->fd.get(), path, MaxSkillInspectBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > MaxSkillInspectBytes) return std::unexpected(tooLarge());
  if (!holdsSkill(*bytes)) {
    return std::unexpected(base::Errorf("%s is not a packed skill: no zip archive holding SKILL.md", path));
  }
  return bytes;
}

}  // namespace

base::Result<std::string> packSkillInspectZIP(const base::Context& ctx, const std::string& path,
                                              const protectedfiles::Policy* protectedFiles, const accessmap::Map* access,
                                              confined::Helper* helper) {
  if (helper) {
    // Where the path leads, and what lies there, as the session's sandbox sees it.
    auto real = helper->Resolve(ctx, base::fs::Clean(path));
    if (!real) return std::unexpected(base::Errorf("resolve skill path: %w", real.error()));
    auto seen = helper->Stat(ctx, *real);
    if (!seen) {
      if (base::Is(seen.error(), base::ErrNotExist)) return std::unexpected(base::Errorf("path does not exist: %s", path));
      return std::unexpected(base::Errorf("stat path: %w", seen.error()));
    }
    const SkillWalk rules{.Protected = protectedFiles, .Access = access, .Helper = helper, .LeaveOutOthers = true};
    if (!seen->IsDir()) return packFile(ctx, *real, rules);
    return packFolder(ctx, *real, rules);
  }
  auto resolved = resolveJunctionAwarePath(path);
  if (!resolved) {
    if (base::Is(resolved.error(), base::ErrNotExist)) {
      return std::unexpected(base::Errorf("path does not exist: %s", path));
    }
    return std::unexpected(base::Errorf("resolve skill path: %w", resolved.error()));
  }
  auto st = base::fs::Stat(*resolved);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return std::unexpected(base::Errorf("path does not exist: %s", *resolved));
    return std::unexpected(base::Errorf("stat path: %w", st.error()));
  }
  const SkillWalk rules{.Protected = protectedFiles, .Access = access, .LeaveOutOthers = true};
  if (!st->IsDir()) return packFile(ctx, *resolved, rules);
  return packFolder(ctx, *resolved, rules);
}

// ---- the request

namespace {

std::string encodeSortedQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

}  // namespace

base::Result<std::string> skillInspectAPIURL(std::string_view base, std::string_view region) {
  auto u = base::ParseURL(std::string(base) + "/api/public/v1/skills/inspect");
  if (!u) return std::unexpected(u.error());
  if (!region.empty()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& part : base::Split(u->raw_query, "&")) {
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      auto k = base::QueryUnescape(part.substr(0, eq));
      auto v = base::QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
      if (!k || !v || *k == "x_cc_region") continue;
      pairs.emplace_back(std::move(*k), std::move(*v));
    }
    pairs.emplace_back("x_cc_region", std::string(region));
    u->raw_query = encodeSortedQuery(std::move(pairs));
  }
  return u->String();
}

namespace {

// multipartForm is the upload: one file part, "file" named skill.zip.
struct multipartForm {
  std::string contentType, body;
};

base::Result<multipartForm> inspectForm(const std::string& archive) {
  auto rnd = rer_over::pkg::encrypt::RandomBytes(30);
  if (!rnd) return std::unexpected(rnd.error());
  const std::string boundary = rer_over::pkg::encrypt::HexEncode(*rnd);
  multipartForm f{.contentType = "multipart/form-data; boundary=" + boundary};
  f.body.reserve(archive.size() + 256);
  f.body += "--" + boundary + "\r\n";
  f.body += "Content-Disposition: form-data; name=\"file\"; filename=\"skill.zip\"\r\n";
  f.body += "Content-Type: application/octet-stream\r\n\r\n";
  f.body += archive;
  f.body += "\r\n--" + boundary + "--\r\n";
  return f;
}

const http::HTTPClientPtr& defaultInspectClient() {
  static const http::HTTPClientPtr c = http::NewClient({.Timeout = std::chrono::seconds(200)});
  return c;
}

base::Result<json> unwrapSkillInspectReport(const std::string& body) {
  auto env = base::record::Decode<skillInspectEnvelope>(body);
  if (!env) return std::unexpected(base::Errorf("parse inspect API response: %w", env.error()));
  if (!env->Result.empty() && env->Result != "ok") {
    return std::unexpected(base::Errorf("inspect API returned %s: %s", env->Result, env->Msg));
  }
  std::string_view data = base::TrimSpace(env->Data);
  std::string_view report = data.empty() || data == "null" ? std::string_view(body) : data;
  auto doc = base::json::Parse(report);
  if (!doc) return std::unexpected(base::Errorf("parse inspect API data: %w", doc.error()));
  if (doc->is_null()) return std::unexpected(base::New("inspect API returned empty report"));
  if (!doc->is_object()) {
    return std::unexpected(base::Errorf(
        "parse inspect API data: %w", base::New(base::json::MismatchText("report", "object", base::json::KindName(report)))));
  }
  return std::move(*doc);
}

// answerError is the failure a finished exchange reports, or none for a usable 200 report.
base::Error answerError(int status, const std::string& body) {
  const std::string_view trimmed = base::TrimSpace(body);
  if (status >= 200 && status <= 599 && trimmed.empty()) return base::Errorf("empty response with status %d", status);
  auto env = base::record::Decode<skillInspectEnvelope>(body);
  if (status == 503 && env && (env->Result == "SkillInspectSkipped" || env->V7Code == 503433001)) {
    return base::Errorf("%w: cloud sandbox unavailable", ErrSkillInspectSkipped);
  }
  if (status != 200) {
    std::string msg;
    if (env) msg = base::TrimSpace(env->Msg);
    if (msg.empty() && env) msg = base::TrimSpace(env->Result);
    if (msg.empty()) msg = trimmed;
    return base::Errorf("inspect API returned %d: %s", status, msg);
  }
  return {};
}

base::Result<SkillInspectVerdict> inspectViaCloudAPI(const base::Context& ctx, const SkillInspectSettings& s,
                                                     const std::string& path) {
  const std::string base(base::TrimRight(base::TrimSpace(s.InspectAPIBaseURL), "/"));
  if (base.empty()) return std::unexpected(base::New("skill inspect API base URL is not configured"));
  auto archive = packSkillInspectZIP(ctx, path, s.Protected.get(), s.Access.get(),
                                     accessmap::HostViewScope::On() ? nullptr : s.Helper.get());
  if (!archive) return std::unexpected(base::Errorf("pack skill zip: %w", archive.error()));
  auto form = inspectForm(*archive);
  if (!form) return std::unexpected(base::Errorf("create inspect multipart: %w", form.error()));
  archive->clear();
  archive->shrink_to_fit();
  const std::string region(base::TrimSpace(s.InspectXCCRegion));
  auto url = skillInspectAPIURL(base, region);
  if (!url) return std::unexpected(base::Errorf("create inspect URL: %w", url.error()));
  auto req = http::NewRequest(ctx, "POST", *url, std::move(form->body));
  if (!req) return std::unexpected(base::Errorf("create inspect request: %w", req.error()));
  req->Headers.Set("Content-Type", form->contentType);
  if (!region.empty()) req->Headers.Set("x-cc-region", region);
  if (s.InspectRequestAuth) s.InspectRequestAuth(*req);

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  auto finish = [&](base::Result<SkillInspectVerdict> out) {
    telemetry::RecordOutbound(s.TelemetryRecorder.get(), "runtime_api", "skill_inspect", "POST",
                              std::chrono::steady_clock::now() - start, status,
                              out ? base::Error() : out.error());
    return out;
  };
  const http::HTTPClientPtr& client = s.InspectHTTPClient ? s.InspectHTTPClient : defaultInspectClient();
  auto resp = client->Do(std::move(*req));
  if (!resp) return finish(std::unexpected(base::Errorf("request inspect API: %w", resp.error())));
  status = resp->StatusCode;
  auto body = base::ReadAll(*resp->Body);
  (void)resp->Body->Close();  // the body is read whole; its close can only confirm that
  if (!body) return finish(std::unexpected(base::Errorf("read inspect API response: %w", body.error())));
  if (auto err = answerError(status, *body)) return finish(std::unexpected(err));
  auto report = unwrapSkillInspectReport(*body);
  if (!report) return finish(std::unexpected(report.error()));
  return finish(normalizeReport(enrichReport(*report)));
}

json inspectVerdictToMap(const SkillInspectVerdict& v) {
  json findings = json::array();
  for (const auto& f : v.Findings) findings.push_back(base::json::Parse(f).value_or(json()));
  json m = json::object();
  put(m, "risk_score", static_cast<double>(v.RiskScore));
  put(m, "severity", v.Severity);
  put(m, "recommendation", v.Recommendation);
  put(m, "safe_to_install", v.SafeToInstall);
  put(m, "findings", std::move(findings));
  put(m, "scan_mode", v.ScanMode);
  if (!v.Report.empty()) put(m, "report", v.Report);
  if (!v.Version.empty()) put(m, "version", v.Version);
  return m;
}

}  // namespace
}  // namespace internal

base::Result<SkillInspectVerdict> InspectSkill(const base::Context& ctx, const SkillInspectSettings& s,
                                               const std::string& path) {
  if (base::TrimSpace(path).empty()) return std::unexpected(base::New("path is required"));
  if (!s.InspectRunner) return internal::inspectViaCloudAPI(ctx, s, path);
  auto v = s.InspectRunner(ctx, path);
  if (v) {
    for (std::string& f : v->Findings) f = internal::localizeSkillInspectFindingZh(f);
    if (v->RawReport) v->RawReport = internal::enrichSkillInspectReportZh(*v->RawReport);
  }
  return v;
}

std::string inspectReportToMap(const SkillInspectVerdict* v) {
  if (!v) return base::json::Marshal(json{{"err", "nil verdict"}});
  json m;
  if (v->RawReport) {
    m = base::json::Parse(*v->RawReport).value_or(json::object());
    if (!m.is_object()) m = json::object();
    put(m, "err", "");
    put(m, "safe_to_install", v->SafeToInstall);
    if (!base::json::FindMember(m, "scan_mode")) put(m, "scan_mode", v->ScanMode);
  } else {
    m = internal::inspectVerdictToMap(*v);
    put(m, "err", "");
  }
  return base::json::Marshal(m);
}

}  // namespace adk::sandbox::exec
