#include "unified-tracing/sdk/sanitize/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "base/utf8.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::sanitize {

ParsedEngine ParseRegexEngine(std::string_view text) {
  const std::string v = base::ToLower(base::TrimSpace(text));
  if (v.empty() || v == "re2" || v == "libre2") return {RegexEngineRE2, true};
  if (v == "std" || v == "regexp" || v == "stdlib" || v == "pcre2") return {RegexEngineStdlib, true};
  return {RegexEngineRE2, false};
}

namespace internal {
namespace {

// The alternations the patterns share.
constexpr std::string_view kEnglishSecret =
    "password|passwd|pwd|passcode|pin|secret[_-]?key|client[_-]?secret|app[_-]?secret|secret|"
    "(?:access|refresh|auth|id|session|bearer)[_-]?token|token|jwt|api[_-]?key|access[_-]?key|private[_-]?key|"
    "signing[_-]?key|encryption[_-]?key|session(?:[_-]?id)?|sid|cookie|set[_-]?cookie|credential|authorization|"
    "otp|one[_-]?time[_-]?(?:code|password)|mfa[_-]?(?:code|token)";
constexpr std::string_view kChineseSecret = "密码|口令|密钥|秘钥|令牌|凭证|授权码|验证码|校验码|动态码|提取码|激活码";
constexpr std::string_view kValue = R"re([A-Za-z0-9@#$%^&*!_=+\-./\\|~])re";
constexpr std::string_view kPlatform =
    "x|twitter|facebook|fb|instagram|ig|threads|snapchat|youtube|yt|tiktok|whatsapp|line|kakaotalk|discord|"
    "telegram|tg|reddit|pinterest|linkedin|weibo|微博|douyin|抖音|kuaishou|快手|xiaohongshu|小红书|bilibili|b站|"
    "zhihu|知乎|toutiao|头条";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

class re2Matcher final : public patternMatcher {
 public:
  explicit re2Matcher(std::unique_ptr<RE2> re) : re_(std::move(re)), groups_(re_->NumberOfCapturingGroups()) {}

  bool match(std::string_view text, size_t pos, std::vector<ptrdiff_t>& groups) const override {
    const int n = groups_ + 1;
    std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
    const re2::StringPiece whole(text.data(), text.size());
    if (!re_->Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), n)) return false;
    groups.assign(2 * static_cast<size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
      if (sub[i].data() == nullptr) continue;
      groups[2 * i] = sub[i].data() - text.data();
      groups[2 * i + 1] = groups[2 * i] + static_cast<ptrdiff_t>(sub[i].size());
    }
    return true;
  }
  int groupCount() const override { return groups_; }

 private:
  std::unique_ptr<RE2> re_;
  int groups_;
};

// The match data of a thread, large enough for every pattern here.
constexpr uint32_t kMaxPairs = 32;
pcre2_match_data* threadMatchData() {
  struct holder {
    pcre2_match_data* md = pcre2_match_data_create(kMaxPairs, nullptr);
    ~holder() { pcre2_match_data_free(md); }
  };
  thread_local holder h;
  return h.md;
}

class pcre2Matcher final : public patternMatcher {
 public:
  pcre2Matcher(pcre2_code* code, int groups) : code_(code), groups_(groups) {}
  ~pcre2Matcher() override { pcre2_code_free(code_); }

  bool match(std::string_view text, size_t pos, std::vector<ptrdiff_t>& groups) const override {
    pcre2_match_data* md = threadMatchData();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md, nullptr);
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const int n = groups_ + 1;
    groups.assign(2 * static_cast<size_t>(n), -1);
    for (int i = 0; i < n && i < rc; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      groups[2 * i] = static_cast<ptrdiff_t>(ov[2 * i]);
      groups[2 * i + 1] = static_cast<ptrdiff_t>(ov[2 * i + 1]);
    }
    return true;
  }
  int groupCount() const override { return groups_; }

 private:
  pcre2_code* code_;
  int groups_;
};

class re2CompilerImpl final : public patternCompiler {
 public:
  base::Result<MatcherPtr> Compile(std::string_view pattern) const override {
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
    if (!re->ok()) return std::unexpected(base::Errorf("re2: %s", re->error()));
    return std::make_shared<re2Matcher>(std::move(re));
  }
};

// pcre2Syntax writes an RE2 pattern in PCRE2's syntax: \s stands for RE2's [\t\n\f\r ], which
// PCRE2's \s would widen by the vertical tab.
std::string pcre2Syntax(std::string_view p) {
  std::string out;
  bool inClass = false;
  bool classStart = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char next = p[++i];
      if (next == 's') {
        out += inClass ? "\\t\\n\\f\\r " : "[\\t\\n\\f\\r ]";
      } else if (next == 'S' && !inClass) {
        out += "[^\\t\\n\\f\\r ]";
      } else {
        out.push_back('\\');
        out.push_back(next);
      }
      classStart = false;
      continue;
    }
    if (!inClass && c == '[') {
      inClass = true;
      classStart = true;
      out.push_back(c);
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      continue;
    }
    if (inClass && c == ']' && !classStart) inClass = false;
    classStart = false;
    out.push_back(c);
  }
  return out;
}

class stdlibCompilerImpl final : public patternCompiler {
 public:
  base::Result<MatcherPtr> Compile(std::string_view pattern) const override {
    const std::string p = pcre2Syntax(pattern);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(code, msg, sizeof msg);
      return std::unexpected(
          base::Errorf("pcre2: %s at offset %d", std::string(reinterpret_cast<const char*>(msg)), offset));
    }
    (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches the same
    uint32_t groups = 0;
    pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &groups);
    if (groups + 1 > kMaxPairs) {
      pcre2_code_free(re);
      return std::unexpected(base::Errorf("pcre2: %d groups, at most %d", groups, kMaxPairs - 1));
    }
    return std::make_shared<pcre2Matcher>(re, static_cast<int>(groups));
  }
};

template <class K>
struct matcherCache {
  std::shared_mutex mu;
  std::map<K, MatcherPtr> entries;

  MatcherPtr find(const K& key) {
    std::shared_lock l(mu);
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second;
  }
  // store keeps the first matcher stored under a key and returns it.
  MatcherPtr store(const K& key, MatcherPtr m) {
    std::unique_lock l(mu);
    auto [it, inserted] = entries.emplace(key, std::move(m));
    return it->second;
  }
};

matcherCache<std::pair<RegexEngine, int>>& numberRunCache() {
  static auto* c = new matcherCache<std::pair<RegexEngine, int>>();
  return *c;
}

matcherCache<std::pair<RegexEngine, std::string>>& triggerCache() {
  static auto* c = new matcherCache<std::pair<RegexEngine, std::string>>();
  return *c;
}

struct setCache {
  std::shared_mutex mu;
  std::map<RegexEngine, std::shared_ptr<const patternSet>> sets;
};

setCache& patternSetCache() {
  static auto* c = new setCache();
  return *c;
}

}  // namespace

std::vector<std::vector<ptrdiff_t>> patternMatcher::FindAllStringSubmatchIndex(std::string_view text, int n) const {
  std::vector<std::vector<ptrdiff_t>> out;
  std::vector<ptrdiff_t> groups;
  size_t pos = 0;
  ptrdiff_t prevEnd = -1;
  while (pos <= text.size() && (n < 0 || static_cast<int>(out.size()) < n)) {
    if (!match(text, pos, groups)) break;
    bool accept = true;
    if (groups[1] == static_cast<ptrdiff_t>(pos)) {
      // An empty match: none right after the previous match; then step one character on.
      if (groups[0] == prevEnd) accept = false;
      pos += pos < text.size() ? base::utf8::DecodeRune(text.substr(pos)).size : 1;
    } else {
      pos = static_cast<size_t>(groups[1]);
    }
    prevEnd = groups[1];
    if (accept) out.push_back(groups);
  }
  return out;
}

bool patternMatcher::MatchString(std::string_view text) const {
  std::vector<ptrdiff_t> groups;
  return match(text, 0, groups);
}

namespace {

// replaceAll replaces every match by fn of it, with the stepping of an empty match that
// FindAllStringSubmatchIndex has; none when nothing matches.
std::optional<std::string> replaceAll(const patternMatcher& re, std::string_view text,
                                      const std::function<std::string(std::string_view)>& fn) {
  std::optional<std::string> out;
  std::vector<ptrdiff_t> g;
  size_t lastEnd = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.match(text, pos, g)) break;
    if (!out) out.emplace().reserve(text.size());
    const auto start = static_cast<size_t>(g[0]), end = static_cast<size_t>(g[1]);
    out->append(text.substr(lastEnd, start - lastEnd));
    // No replacement for an empty match right after another match.
    if (end > lastEnd || start == 0) *out += fn(text.substr(start, end - start));
    lastEnd = end;
    const size_t width = pos < text.size() ? base::utf8::DecodeRune(text.substr(pos)).size : 1;
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
  if (out) out->append(text.substr(std::min(lastEnd, text.size())));
  return out;
}

}  // namespace

std::string patternMatcher::ReplaceAllStringFunc(std::string_view text,
                                                 const std::function<std::string(std::string_view)>& fn) const {
  auto out = replaceAll(*this, text, fn);
  return out ? std::move(*out) : std::string(text);
}

MatcherPtr patternCompiler::MustCompile(std::string_view pattern) const {
  auto m = Compile(pattern);
  if (!m) {
    log::Errorf("sanitize: pattern %q does not compile: %v", pattern, m.error());
    std::abort();
  }
  return *m;
}

std::string patternCompiler::QuoteMeta(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const patternCompiler& re2Compiler() {
  static const re2CompilerImpl c;
  return c;
}

const patternCompiler& stdlibCompiler() {
  static const stdlibCompilerImpl c;
  return c;
}

const patternCompiler& compilerFor(RegexEngine engine) {
  return engine == RegexEngineStdlib ? stdlibCompiler() : re2Compiler();
}

std::shared_ptr<const patternSet> compilePatternSet(const patternCompiler& c, RegexEngine engine) {
  auto s = std::make_shared<patternSet>();
  s->engine = engine;
  s->secretKey = c.MustCompile(cat({"(?i)\"(?:", kEnglishSecret, "|", kChineseSecret,
                                    R"re()"\s*:\s*"([^"\\]*(?:\\.[^"\\]*)*)")re"}));
  s->plainSecret = c.MustCompile(cat({"(?i)(?:", kEnglishSecret, R"re()\s*[=:]\s*()re", kValue, "+)"}));
  s->plainSecretSpace =
      c.MustCompile(cat({"(?i)(?:", kEnglishSecret, R"re()\s+()re", kValue, "*[0-9]", kValue, "*)"}));
  s->chineseSecret =
      c.MustCompile(cat({"(?:", kChineseSecret, R"re()(?:：|:|是|为|叫|就是|\s+)\s*()re", kValue, "+)"}));
  s->chineseSecretGlued = c.MustCompile(cat({"(?:", kChineseSecret, ")(", kValue, "*[0-9]", kValue, "*)"}));
  s->englishSecretGlued = c.MustCompile(cat({"(?i)(?:", kEnglishSecret, ")(", kValue, "*[0-9]", kValue, "*)"}));
  s->urlCred = c.MustCompile(R"re(://([^:@/\s]+):([^@\s]+)@)re");
  s->phone = c.MustCompile(R"re((?:^|[^\d+])((?:\+?86[-\s]?)?1[3-9]\d[-\s]?\d{4}[-\s]?\d{4}))re");
  s->landline = c.MustCompile(R"re((?:^|[^\d])(0\d{2,3}[-\s]?\d{7,8}))re");
  s->idCard = c.MustCompile(
      R"re((?:^|[^\dA-Za-z])([1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]))re");
  s->chineseBankCardLabel = c.MustCompile(R"re((?:银行卡号|卡号)(?:[：:是为\s]\s*)?(\d{4,19}))re");
  s->bankCard = c.MustCompile(R"re((?:^|[^\d])(\d{15,19}))re");
  s->email = c.MustCompile(R"re([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})re");
  s->wechatID = c.MustCompile(
      R"re((?i)(?:微信(?:号|账号)?|vx号|vx|v信|wx号|wx)(?:(?:：|:|是|为|叫|\s+))?\s*((?:wxid_[a-z0-9_]{5,}|[a-z0-9_-]*\d[a-z0-9_-]{4,31})))re");
  s->qqID = c.MustCompile(R"re((?:QQ(?:号|账号)?|qq(?:号|账号)?|企鹅号)(?:(?:：|:|是|为|叫|\s+))?\s*([1-9]\d{4,11}))re");
  s->socialHandle = c.MustCompile(cat({"(?i)(?:", kPlatform,
                                       R"re()(?:\s*(?:账号|id|handle|用户名|user(?:name)?))?(?:：|:|是|为|叫|\s+)\s*(@[A-Za-z0-9._-]{3,32}))re"}));
  s->socialAccountID = c.MustCompile(cat({"(?i)(?:", kPlatform,
                                          R"re()(?:\s*(?:账号|账号id|用户id|id|uid|用户名|user(?:name)?))(?:：|:|是|为|叫|\s+)\s*([A-Za-z0-9._-]{4,40}))re"}));
  s->ipv4 = c.MustCompile(R"re(\b(\d{1,3}\.\d{1,3}\.\d{1,3})\.(\d{1,3})\b)re");
  s->bearerToken = c.MustCompile(R"re((?i)\bbearer\s+([A-Za-z0-9\-._~+/]+=*))re");
  s->jwt = c.MustCompile(R"re(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re");
  s->compiler = &c;
  return s;
}

std::shared_ptr<const patternSet> patternSetFor(RegexEngine engine) {
  setCache& c = patternSetCache();
  {
    std::shared_lock l(c.mu);
    if (auto it = c.sets.find(engine); it != c.sets.end()) return it->second;
  }
  std::unique_lock l(c.mu);
  if (auto it = c.sets.find(engine); it != c.sets.end()) return it->second;
  auto set = compilePatternSet(compilerFor(engine), engine);
  c.sets.emplace(engine, set);
  return set;
}

MatcherPtr buildTriggerWordRegex(const patternSet& set, const std::vector<std::string>& words) {
  std::vector<std::string> prepared;
  for (const auto& w : words) {
    const std::string_view t = base::TrimSpace(w);
    if (t.empty()) continue;
    prepared.push_back(set.compiler->QuoteMeta(base::ToLower(t)));
  }
  if (prepared.empty()) return nullptr;
  std::pair<RegexEngine, std::string> key{set.engine, base::Join(prepared, std::string_view("\0", 1))};
  auto& cache = triggerCache();
  if (auto m = cache.find(key)) return m;
  MatcherPtr m = set.compiler->MustCompile("(?:" + base::Join(prepared, "|") + ")");
  return cache.store(key, std::move(m));
}

MatcherPtr buildNumberRunRegex(const patternSet& set, int minDigits) {
  if (minDigits < 1) minDigits = 1;
  std::pair<RegexEngine, int> key{set.engine, minDigits};
  auto& cache = numberRunCache();
  if (auto m = cache.find(key)) return m;
  MatcherPtr m = set.compiler->MustCompile("\\d{" + std::to_string(minDigits) + ",}");
  return cache.store(key, std::move(m));
}

std::optional<std::string> replaceGroupIfAny(const patternMatcher& re, std::string_view text, int group,
                                             const std::function<std::string(std::string_view)>& fn) {
  if (group == 0) return replaceAll(re, text, fn);
  const auto matches = re.FindAllStringSubmatchIndex(text, -1);
  if (matches.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const auto& m : matches) {
    if (2 * static_cast<size_t>(group) + 1 >= m.size()) continue;
    const ptrdiff_t start = m[2 * group], end = m[2 * group + 1];
    if (start < 0) continue;  // the group took no part: the match stays as it is
    out.append(text.substr(cursor, static_cast<size_t>(start) - cursor));
    out += fn(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    cursor = static_cast<size_t>(end);
  }
  out.append(text.substr(cursor));
  return out;
}

std::string replaceGroup(const patternMatcher& re, std::string_view text, int group,
                         const std::function<std::string(std::string_view)>& fn) {
  auto out = replaceGroupIfAny(re, text, group, fn);
  return out ? std::move(*out) : std::string(text);
}

std::string sanitizeRegexEngineEnv() {
  if (const char* v = std::getenv("ZEB_SANITIZE_REGEX_ENGINE"); v && *v) return v;
  const char* v = std::getenv("SANITIZE_REGEX_ENGINE");
  return v ? v : "";
}

RegexEngine regexEngineFromEnv() {
  const std::string v = sanitizeRegexEngineEnv();
  const ParsedEngine p = ParseRegexEngine(v);
  if (p.Ok || base::TrimSpace(v).empty()) return p.Engine;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    log::Warnf("sanitize: invalid %s/%s value %q, falling back to re2", "ZEB_SANITIZE_REGEX_ENGINE",
               "SANITIZE_REGEX_ENGINE", v);
  }
  return RegexEngineRE2;
}

}  // namespace internal
}  // namespace unified_tracing::sdk::sanitize
