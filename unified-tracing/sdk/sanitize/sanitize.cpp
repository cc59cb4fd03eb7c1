#include "unified-tracing/sdk/sanitize/sanitize.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace unified_tracing::sdk::sanitize {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string extractDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isDigit(c)) out.push_back(c);
  }
  return out;
}

bool hasDigitRun(std::string_view s, size_t n) {
  size_t run = 0;
  for (char c : s) {
    run = isDigit(c) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

size_t digitCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), isDigit));
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> subs) {
  for (auto sub : subs) {
    if (s.find(sub) != std::string_view::npos) return true;
  }
  return false;
}

// containsFold finds an ASCII word in s in any letter case.
bool containsFold(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    bool eq = true;
    for (size_t j = 0; eq && j < word.size(); ++j) {
      char c = s[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      eq = c == word[j];
    }
    if (eq) return true;
  }
  return false;
}

const std::vector<std::string_view>& platformWords() {
  static const std::vector<std::string_view> words = {
      "x",        "twitter",  "facebook", "fb",       "instagram", "ig",          "threads", "snapchat", "youtube",
      "yt",       "tiktok",   "whatsapp", "line",     "kakaotalk", "discord",     "telegram", "tg",      "reddit",
      "pinterest", "linkedin", "weibo",   "微博",     "douyin",    "抖音",        "kuaishou", "快手",    "xiaohongshu",
      "小红书",   "bilibili", "b站",      "zhihu",    "知乎",      "toutiao",     "头条"};
  return words;
}

// socialPlatformPresent is the quick test of the social account rule.
bool socialPlatformPresent(std::string_view text) {
  const std::string lower = base::ToLower(text);
  for (auto w : platformWords()) {
    if (w == "x") {
      if (containsAny(lower, {"x id", "x uid", "x user", "x 账号", "x 用户"})) return true;
      continue;
    }
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

class masker {
 public:
  explicit masker(char32_t c) { base::utf8::AppendRune(one_, c); }

  std::string mask(ptrdiff_t n) const {
    std::string out;
    for (ptrdiff_t i = 0; i < n; ++i) out += one_;
    return out;
  }

  // accountMask keeps 2 bytes at each end of a text longer than 6 bytes; else six mask characters.
  std::string accountMask(std::string_view s) const {
    if (s.size() <= 6) return mask(6);
    return std::string(s.substr(0, 2)) + mask(static_cast<ptrdiff_t>(s.size()) - 4) + std::string(s.substr(s.size() - 2));
  }

  std::string keepEnds(std::string_view s, size_t head, size_t tail) const {
    if (s.size() < head + tail) return mask(static_cast<ptrdiff_t>(s.size()));
    return std::string(s.substr(0, head)) + mask(static_cast<ptrdiff_t>(s.size() - head - tail)) +
           std::string(s.substr(s.size() - tail));
  }

  std::string mobile(std::string_view g) const {
    std::string d = extractDigits(g);
    if (d.size() == 13 && d.starts_with("86")) d = d.substr(2);
    if (d.size() < 7) return mask(static_cast<ptrdiff_t>(d.size()));
    return d.substr(0, 3) + mask(4) + d.substr(d.size() - 4);
  }

  std::string landline(std::string_view g) const {
    const std::string d = extractDigits(g);
    const size_t area = d.size() > 1 && (d[1] == '1' || d[1] == '2') ? 3 : 4;
    return keepEnds(d, area, 4);
  }

  std::string email(std::string_view g) const {
    const size_t at = g.rfind('@');
    if (at == std::string_view::npos || at == 0) return std::string(g);
    const std::string_view local = g.substr(0, at);
    const size_t first = base::utf8::DecodeRune(local).size;
    const ptrdiff_t rest = static_cast<ptrdiff_t>(base::utf8::RuneCount(local)) - 1;
    return std::string(local.substr(0, first)) + mask(std::max<ptrdiff_t>(rest, 3)) + std::string(g.substr(at));
  }

  std::string ipv4(std::string_view g) const {
    const size_t dot = g.rfind('.');
    return std::string(g.substr(0, dot + 1)) + mask(3);
  }

 private:
  std::string one_;
};

}  // namespace

PIIOption WithRegexEngine(RegexEngine engine) {
  return [engine](piiConfig& c) { c.regexEngine = engine; };
}

PIIOption WithMaskChar(char32_t c) {
  return [c](piiConfig& cfg) { cfg.maskChar = c; };
}

namespace internal {

const std::vector<std::string>& defaultContextTriggerWords() {
  static const std::vector<std::string> words = {
      "密码", "口令", "密钥", "秘钥", "令牌", "凭证", "授权码", "授权", "鉴权",
      "验证码", "校验码", "动态码", "提取码", "激活码", "短信码", "短信验证码",
      "一次性密码", "卡号", "银行卡", "信用卡", "借记卡", "银行卡号", "银行卡密码",
      "银行", "开户行", "转账", "收款", "付款", "支付", "打款", "汇款", "余额",
      "账单", "账单号", "账号", "帐号", "登录", "登录码", "支付密码", "交易密码",
      "刷卡", "cvv", "安全码", "微信", "微信号", "vx", "wx", "qq", "qq号", "tg", "电报",
      "小红书", "抖音", "微博", "password", "passwd", "pwd", "passcode", "pin", "pin code",
      "otp", "2fa", "mfa", "totp", "one-time password", "one-time code", "verification code",
      "sms code", "token", "access token", "refresh token", "bearer", "jwt", "session", "sessionid",
      "sid", "cookie", "set-cookie", "secret", "api key", "apikey", "api_key", "private key",
      "client secret", "authorization", "credential", "login code", "auth code", "bank", "card",
      "bank card", "card number", "credit card", "debit card", "cvv", "cvc", "iban", "swift",
      "payment", "pay", "transfer", "wire", "wallet", "billing", "wechat", "weixin", "telegram",
      "discord", "whatsapp", "line", "facebook", "instagram", "twitter", "x"};
  return words;
}

std::vector<std::string> dedupeTriggerWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& w : words) {
    const std::string_view t = base::TrimSpace(w);
    if (t.empty()) continue;
    if (seen.insert(base::ToLower(t)).second) out.emplace_back(t);
  }
  return out;
}

piiConfig newPIIConfig(const std::vector<PIIOption>& opts) {
  piiConfig c;
  c.contextTriggerWords = dedupeTriggerWords(defaultContextTriggerWords());
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

std::shared_ptr<PIISanitizer> buildPIISanitizer(const piiConfig& cfg, const patternSet& set) {
  auto s = std::make_shared<PIISanitizer>();
  s->maskChar = cfg.maskChar;
  const masker m(cfg.maskChar);
  const auto six = [m](std::string_view) { return m.mask(6); };
  const auto noQuote = [](std::string_view t) { return t.find('"') == std::string_view::npos; };
  const auto noDigit = [](std::string_view t) { return digitCount(t) == 0; };
  const auto noChineseSecret = [](std::string_view t) {
    return !containsAny(t, {"密", "口", "秘", "令", "凭", "授", "验", "校", "动", "提", "激"});
  };
  auto& r = s->rules;
  if (!cfg.disablePassword) {
    r.push_back({set.secretKey, 1, six, noQuote});
    if (!cfg.disableURLCred) {
      r.push_back({set.urlCred, 2, six, [](std::string_view t) { return t.find("://") == std::string_view::npos; }});
    }
    // Ahead of the key=value rule, which would take the word "Bearer" for the value and leave the
    // token after it in the clear.
    r.push_back({set.bearerToken, 1, six, [](std::string_view t) { return !containsFold(t, "bearer"); }});
    r.push_back({set.jwt, 0, six, [](std::string_view t) { return !base::Contains(t, "eyJ"); }});
    r.push_back({set.plainSecret, 1, six, [](std::string_view t) {
                   return t.find('=') == std::string_view::npos && t.find(':') == std::string_view::npos;
                 }});
    r.push_back({set.plainSecretSpace, 1, six, noDigit});
    r.push_back({set.chineseSecret, 1, six, noChineseSecret});
    r.push_back({set.chineseSecretGlued, 1, six, noChineseSecret});
    r.push_back({set.englishSecretGlued, 1, six, noDigit});
  }
  if (!cfg.disableIDCard) {
    r.push_back({set.idCard, 1,
                 [m](std::string_view g) {
                   if (g.size() < 14) return m.mask(static_cast<ptrdiff_t>(g.size()));
                   return std::string(g.substr(0, 3)) + m.mask(11) + std::string(g.substr(14));
                 },
                 [](std::string_view t) { return !hasDigitRun(t, 15); }});
  }
  if (!cfg.disablePhone) {
    r.push_back({set.phone, 1, [m](std::string_view g) { return m.mobile(g); },
                 [](std::string_view t) { return digitCount(t) < 11; }});
  }
  if (!cfg.disableLandline) {
    r.push_back({set.landline, 1, [m](std::string_view g) { return m.landline(g); },
                 [](std::string_view t) { return digitCount(t) < 10; }});
  }
  if (!cfg.disableBankCard) {
    r.push_back({set.chineseBankCardLabel, 1,
                 [m](std::string_view g) { return g.size() < 8 ? m.mask(6) : m.keepEnds(g, 4, 4); },
                 [](std::string_view t) { return t.find("卡号") == std::string_view::npos; }});
    r.push_back({set.bankCard, 1, [m](std::string_view g) { return m.keepEnds(g, 4, 4); },
                 [](std::string_view t) { return !hasDigitRun(t, 15); }});
  }
  if (!cfg.disableEmail) {
    r.push_back({set.email, 0, [m](std::string_view g) { return m.email(g); },
                 [](std::string_view t) { return t.find('@') == std::string_view::npos; }});
  }
  const auto account = [m](std::string_view g) { return m.accountMask(g); };
  r.push_back({set.wechatID, 1, account, [](std::string_view t) {
                 return !containsAny(t, {"微信", "微", "vx", "Vx", "VX", "wx", "Wx", "WX", "v信", "V信"});
               }});
  r.push_back({set.qqID, 1, account, [](std::string_view t) { return !containsAny(t, {"QQ", "qq", "Qq", "企鹅"}); }});
  r.push_back({set.socialHandle, 1,
               [m](std::string_view g) { return "@" + m.accountMask(g.substr(std::min<size_t>(1, g.size()))); },
               [](std::string_view t) { return t.find('@') == std::string_view::npos; }});
  r.push_back({set.socialAccountID, 1, account, [](std::string_view t) { return !socialPlatformPresent(t); }});
  if (!cfg.disableIPv4) {
    r.push_back({set.ipv4, 0, [m](std::string_view g) { return m.ipv4(g); },
                 [](std::string_view t) { return t.find('.') == std::string_view::npos; }});
  }
  r.insert(r.end(), cfg.extraRules.begin(), cfg.extraRules.end());
  if (cfg.contextNumberMaskEnabled && cfg.contextMinDigits > 0) {
    s->contextTriggerRe = buildTriggerWordRegex(set, cfg.contextTriggerWords);
    s->contextNumberMaskRe = buildNumberRunRegex(set, cfg.contextMinDigits);
  }
  return s;
}

}  // namespace internal

std::string PIISanitizer::applyRules(std::string text) const {
  for (const auto& rule : rules) {
    if (!rule.re || (rule.quickReject && rule.quickReject(text))) continue;
    if (auto replaced = internal::replaceGroupIfAny(*rule.re, text, rule.group, rule.maskFunc)) text = std::move(*replaced);
  }
  return text;
}

std::string PIISanitizer::sanitizeJSONStrings(std::string_view text, int depth) const {
  if (depth >= 3 || text.size() < 2 || text.find('"') == std::string_view::npos) return std::string(text);
  std::string out;
  bool replaced = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('"', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) {
      out.append(text.substr(open));
      break;
    }
    const std::string_view literal = text.substr(open, close - open + 1);
    const std::string_view body = literal.substr(1, literal.size() - 2);
    i = close + 1;
    if (body.size() >= 3 && body.find('\\') != std::string_view::npos) {
      if (auto decoded = base::json::Unquote(literal)) {
        std::string clean = sanitizeJSONStrings(applyRules(*decoded), depth + 1);
        if (clean != *decoded) {
          out += base::json::Quote(clean);
          replaced = true;
          continue;
        }
      }
    }
    out.append(literal);
  }
  return replaced ? out : std::string(text);
}

std::string PIISanitizer::Sanitize(std::string_view text) const {
  if (text.empty()) return {};
  std::string out = sanitizeJSONStrings(applyRules(std::string(text)), 0);
  if (contextTriggerRe && contextNumberMaskRe && contextTriggerRe->MatchString(base::ToLower(out))) {
    const masker m(maskChar);
    out = contextNumberMaskRe->ReplaceAllStringFunc(
        out, [&](std::string_view run) { return m.mask(static_cast<ptrdiff_t>(run.size())); });
  }
  return out;
}

SanitizerPtr NewPIISanitizer(std::vector<PIIOption> opts) {
  const piiConfig cfg = internal::newPIIConfig(opts);
  const RegexEngine engine = cfg.regexEngine ? *cfg.regexEngine : internal::regexEngineFromEnv();
  return internal::buildPIISanitizer(cfg, *internal::patternSetFor(engine));
}

}  // namespace unified_tracing::sdk::sanitize
