#include "quillo/core/connectors/mail/mcp_tools/imap.h"


#include <algorithm>
#include <cctype>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/core/connectors/mail/mcp_tools/mime.h"
#include "quillo/core/connectors/mail/mcp_tools/tools.h"

namespace quillo::core::connectors::mail::mcp_tools {

namespace {

bool needsLiteral(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c >= 0x80 || c == 0) return true;
  }
  return false;
}

std::string imapQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// literalSize reads the "{N}" (or "{N+}") at the end of a line; npos when there is none.
size_t literalSize(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::string_view::npos;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::string_view::npos;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 19) return std::string_view::npos;
  size_t n = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::string_view::npos;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  base::Result<std::vector<IMAPValue>> All() {
    std::vector<IMAPValue> out;
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return out;
      auto v = value();
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  base::Result<IMAPValue> value() {
    char c = s_[i_];
    if (c == '(') {
      ++i_;
      IMAPValue list{.kind = IMAPValue::List};
      for (;;) {
        skipSpace();
        if (i_ >= s_.size()) return std::unexpected(base::New("imap: unterminated list"));
        if (s_[i_] == ')') {
          ++i_;
          return list;
        }
        auto v = value();
        if (!v) return v;
        list.items.push_back(std::move(*v));
      }
    }
    if (c == '"') {
      ++i_;
      std::string text;
      while (i_ < s_.size() && s_[i_] != '"') {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        text += s_[i_++];
      }
      if (i_ >= s_.size()) return std::unexpected(base::New("imap: unterminated quoted string"));
      ++i_;
      return IMAPValue{.kind = IMAPValue::String, .text = std::move(text)};
    }
    if (c == '{') {
      size_t close = s_.find('}', i_);
      if (close == std::string_view::npos) return std::unexpected(base::New("imap: bad literal"));
      size_t n = literalSize(s_.substr(i_, close - i_ + 1));
      size_t start = close + 1;
      if (start < s_.size() && s_[start] == '\r') ++start;
      if (start < s_.size() && s_[start] == '\n') ++start;
      if (n == std::string_view::npos || start + n > s_.size())
        return std::unexpected(base::New("imap: bad literal"));
      i_ = start + n;
      return IMAPValue{.kind = IMAPValue::String, .text = std::string(s_.substr(start, n))};
    }
    // An atom; a section like BODY[HEADER.FIELDS (A B)] stays one atom.
    size_t start = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (d == '[') ++depth;
      if (d == ']') --depth;
      if (depth <= 0 && (d == ' ' || d == ')' || d == '(')) break;
      ++i_;
    }
    if (i_ == start) {
      ++i_;
      return IMAPValue{.kind = IMAPValue::Atom, .text = std::string(1, c)};
    }
    std::string text(s_.substr(start, i_ - start));
    if (base::EqualFold(text, "NIL")) return IMAPValue{.kind = IMAPValue::Nil};
    return IMAPValue{.kind = IMAPValue::Atom, .text = std::move(text)};
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string decodeHeader(const std::string& raw) {
  if (raw.find("=?") == std::string::npos) return raw;
  auto mime = Mime();
  return mime ? (*mime)->DecodeHeaderText(raw) : raw;
}

std::vector<Address> addresses(const IMAPValue& v) {
  std::vector<Address> out;
  if (v.kind != IMAPValue::List) return out;
  for (const auto& a : v.items) {
    if (a.kind != IMAPValue::List || a.items.size() < 4) continue;
    // A group's start and end markers have no host.
    if (a.items[3].IsNil()) continue;
    out.push_back({decodeHeader(a.items[0].text), a.items[2].text, a.items[3].text});
  }
  return out;
}

Envelope envelope(const IMAPValue& v) {
  Envelope e;
  if (v.items.size() < 10) return e;
  e.Date = v.items[0].text;
  e.Subject = decodeHeader(v.items[1].text);
  e.From = addresses(v.items[2]);
  e.To = addresses(v.items[5]);
  e.Cc = addresses(v.items[6]);
  return e;
}

std::string imapDate(base::Time t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The date is taken in UTC: the tools parse it as a calendar day at midnight UTC.
  std::string day = base::FormatRFC3339UTC(t).substr(0, 10);
  int month = std::stoi(day.substr(5, 2));
  return base::Sprintf("%d-%s-%s", std::stoi(day.substr(8, 2)), kMonths[month - 1], day.substr(0, 4));
}

}  // namespace

namespace internal {

base::Result<std::vector<IMAPValue>> ParseIMAPValues(std::string_view text) { return Parser(text).All(); }

std::string UIDSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace internal

base::Result<std::string> IMAPClient::readResponse() {
  auto line = conn_->ReadLine();
  if (!line) return std::unexpected(line.error());
  std::string out = std::move(*line);
  for (size_t n = literalSize(out); n != std::string::npos; n = literalSize(out)) {
    if (n > MaxMessageBytes) {
      return std::unexpected(
          base::Errorf("imap: literal of %d bytes exceeds the limit of %d MiB", n, MaxMessageBytes >> 20));
    }
    if (out.size() + n > MaxMessageBytes) {
      return std::unexpected(
          base::Errorf("imap: response exceeds the limit of %d MiB", MaxMessageBytes >> 20));
    }
    // The literal is read into the line itself: a large message is held once here.
    out += "\r\n";
    if (base::Error err = conn_->ReadNInto(out, n)) return std::unexpected(err);
    auto rest = conn_->ReadLine();
    if (!rest) return std::unexpected(rest.error());
    if (out.size() + rest->size() > MaxMessageBytes) {
      return std::unexpected(
          base::Errorf("imap: response exceeds the limit of %d MiB", MaxMessageBytes >> 20));
    }
    out += *rest;
  }
  return out;
}

base::Error IMAPClient::send(const std::string& tag, const std::string& name,
                             const std::vector<IMAPArg>& args) {
  std::string pending = tag + " " + name;
  for (const auto& a : args) {
    pending += ' ';
    if (a.atom) {
      pending += a.text;
      continue;
    }
    if (!needsLiteral(a.text)) {
      pending += imapQuote(a.text);
      continue;
    }
    pending += "{" + std::to_string(a.text.size()) + "}\r\n";
    if (base::Error err = conn_->Write(pending)) return err;
    pending.clear();
    for (;;) {
      auto line = readResponse();
      if (!line) return line.error();
      if (line->starts_with("+")) break;
      if (line->starts_with(tag + " ")) return base::Errorf("imap: %s", line->substr(tag.size() + 1));
    }
    pending = a.text;
  }
  pending += "\r\n";
  return conn_->Write(pending);
}

base::Result<std::vector<std::vector<IMAPValue>>> IMAPClient::command(const std::string& name,
                                                                      const std::vector<IMAPArg>& args) {
  const std::string tag = "A" + std::to_string(next_++);
  if (base::Error err = send(tag, name, args)) return std::unexpected(err);
  std::vector<std::vector<IMAPValue>> untagged;
  for (;;) {
    auto line = readResponse();
    if (!line) return std::unexpected(line.error());
    if (line->starts_with("* ")) {
      auto vals = internal::ParseIMAPValues(std::string_view(*line).substr(2));
      if (vals) {
        // CAPABILITY answers tell whether the server searches in UTF-8 itself.
        if (!vals->empty() && base::EqualFold((*vals)[0].text, "CAPABILITY")) {
          for (const auto& v : *vals) {
            if (base::EqualFold(v.text, "IMAP4rev2")) utf8Search_ = true;
          }
        }
        untagged.push_back(std::move(*vals));
      }
      continue;
    }
    if (!line->starts_with(tag + " ")) continue;
    std::string_view rest = std::string_view(*line).substr(tag.size() + 1);
    if (rest.size() >= 2 && base::EqualFold(rest.substr(0, 2), "OK")) return untagged;
    return std::unexpected(base::Errorf("imap: %s", rest));
  }
}

base::Error IMAPClient::Greeting() {
  auto line = conn_->ReadLine();
  if (!line) return line.error();
  if (line->starts_with("* OK") || line->starts_with("* PREAUTH")) {
    if (base::Contains(*line, "IMAP4rev2")) utf8Search_ = true;
    return {};
  }
  if (line->starts_with("* BYE")) return base::Errorf("imap: server said: %s", line->substr(2));
  return base::Errorf("imap: unexpected greeting %q", *line);
}

base::Error IMAPClient::Login(const std::string& user, const std::string& password) {
  auto r = command("LOGIN", {Str(user), Str(password)});
  return r ? base::Error{} : r.error();
}

base::Error IMAPClient::ID(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string list = "(";
  for (const auto& [k, v] : pairs) {
    if (list.size() > 1) list += ' ';
    list += imapQuote(k) + " " + imapQuote(v);
  }
  list += ")";
  auto r = command("ID", {Atom(list)});
  return r ? base::Error{} : r.error();
}

base::Result<std::vector<std::string>> IMAPClient::ListFolders() {
  auto r = command("LIST", {Str(""), Str("*")});
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (const auto& vals : *r) {
    if (vals.size() < 4 || !base::EqualFold(vals[0].text, "LIST")) continue;
    bool noselect = false;
    for (const auto& attr : vals[1].items) {
      if (base::EqualFold(attr.text, "\\Noselect") || base::EqualFold(attr.text, "\\NonExistent"))
        noselect = true;
    }
    const std::string& name = vals[3].text;
    if (noselect || name.empty()) continue;
    out.push_back(name);
  }
  return out;
}

base::Error IMAPClient::Select(const std::string& folder) {
  auto r = command("SELECT", {Str(folder)});
  return r ? base::Error{} : r.error();
}

base::Result<std::vector<uint32_t>> IMAPClient::UIDSearch(const SearchCriteria& c) {
  std::vector<IMAPArg> args;
  bool nonASCII = false;
  for (const std::string* s : {&c.From, &c.Subject, &c.Body, &c.Text})
    nonASCII = nonASCII || needsLiteral(*s);
  if (nonASCII && !utf8Search_) {
    args.push_back(Atom("CHARSET"));
    args.push_back(Atom("UTF-8"));
  }
  if (c.Since) {
    args.push_back(Atom("SINCE"));
    args.push_back(Atom(imapDate(*c.Since)));
  }
  if (c.Before) {
    args.push_back(Atom("BEFORE"));
    args.push_back(Atom(imapDate(*c.Before)));
  }
  if (c.Unseen) args.push_back(Atom("UNSEEN"));
  auto pair = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    args.push_back(Atom(key));
    args.push_back(Str(v));
  };
  pair("FROM", c.From);
  pair("SUBJECT", c.Subject);
  pair("BODY", c.Body);
  pair("TEXT", c.Text);
  if (args.empty() || (args.size() == 2 && nonASCII && !utf8Search_)) args.push_back(Atom("ALL"));
  auto r = command("UID SEARCH", args);
  if (!r) return std::unexpected(r.error());
  std::vector<uint32_t> out;
  for (const auto& vals : *r) {
    if (vals.empty() ||
        !(base::EqualFold(vals[0].text, "SEARCH") || base::EqualFold(vals[0].text, "ESEARCH")))
      continue;
    for (size_t i = 1; i < vals.size(); ++i) {
      auto n = base::ParseUint(vals[i].text, 32);
      if (n) out.push_back(static_cast<uint32_t>(*n));
    }
  }
  return out;
}

base::Result<std::vector<FetchedMessage>> IMAPClient::UIDFetch(const std::vector<uint32_t>& uids,
                                                               bool withBody) {
  std::string items = withBody ? "(UID FLAGS ENVELOPE BODY.PEEK[])" : "(UID FLAGS ENVELOPE)";
  auto r = command("UID FETCH", {Atom(internal::UIDSet(uids)), Atom(items)});
  if (!r) return std::unexpected(r.error());
  std::vector<FetchedMessage> out;
  for (auto& vals : *r) {
    if (vals.size() < 3 || !base::EqualFold(vals[1].text, "FETCH") || vals[2].kind != IMAPValue::List)
      continue;
    FetchedMessage m;
    auto& kv = vals[2].items;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      const std::string key = base::ToUpper(kv[i].text);
      IMAPValue& v = kv[i + 1];
      if (key == "UID") {
        m.UID = static_cast<uint32_t>(base::ParseUint(v.text, 32).value_or(0));
      } else if (key == "FLAGS") {
        for (const auto& f : v.items) m.Flags.push_back(f.text);
      } else if (key == "ENVELOPE" && v.kind == IMAPValue::List) {
        m.Env = envelope(v);
      } else if (key.starts_with("BODY[")) {
        m.Body = std::move(v.text);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Error IMAPClient::StoreSeenSilent(uint32_t uid) {
  const std::string tag = "A" + std::to_string(next_++);
  return send(tag, "UID STORE", {Atom(std::to_string(uid)), Atom("+FLAGS.SILENT"), Atom("(\\Seen)")});
}

base::Error IMAPClient::Logout() {
  auto r = command("LOGOUT", {});
  return r ? base::Error{} : r.error();
}

base::Result<std::unique_ptr<IMAPClient>> DialIMAPContext(const base::Context& ctx, const std::string& addr,
                                                          const TLSContextPtr& tls) {
  auto hp = SplitHostPort(addr);
  if (!hp)
    return std::unexpected(base::Errorf("parse IMAP address %q: %w", addr,
                                        base::Errorf("address %s: missing port in address", addr)));
  auto port = base::ParseUint(hp->second, 16);
  if (!port)
    return std::unexpected(
        base::Errorf("parse IMAP address %q: %w", addr, base::Errorf("address %s: invalid port", addr)));
  auto conn = Conn::Dial(ctx, hp->first, static_cast<int>(*port));
  if (!conn) return std::unexpected(conn.error());
  if (base::Error err = (*conn)->StartTLS({.ServerName = hp->first, .ALPN = "imap", .Context = tls})) {
    (*conn)->Close();
    return std::unexpected(err);
  }
  auto client = std::make_unique<IMAPClient>(std::move(*conn));
  if (base::Error err = client->Greeting()) {
    base::Error cause = client->conn().Failure(err);
    client->Close();
    return std::unexpected(base::Errorf("IMAP greeting: %w", cause));
  }
  return client;
}

IMAPSession::~IMAPSession() {
  if (!client_) return;
  (void)client_->Logout();
  client_->Close();
}

base::Result<std::unique_ptr<IMAPSession>> OpenAuthenticatedIMAP(const base::Context& ctx,
                                                                 const MailAccount& acct,
                                                                 const TLSContextPtr& tls) {
  auto client = DialIMAPContext(ctx, acct.IMAPAddr, tls);
  if (!client) return std::unexpected(base::Errorf("connect to IMAP %q: %v", acct.IMAPAddr, client.error()));
  if (base::Error err = (*client)->Login(acct.Account, acct.AuthCode)) {
    (*client)->Close();
    return std::unexpected(base::Errorf("IMAP login failed for %s: %v", acct.Account, err));
  }
  if (base::Error err =
          (*client)->ID({{"name", "Quillo Mail Connector"}, {"version", "1.0.0"}, {"vendor", "Orvane"}})) {
    (void)(*client)->Logout();
    (*client)->Close();
    return std::unexpected(base::Errorf("IMAP ID command failed: %v", err));
  }
  return std::make_unique<IMAPSession>(std::move(*client));
}

std::string FormatAddress(const Address& a) {
  if (a.Mailbox.empty() && a.Host.empty()) return "";
  std::string addr = a.Mailbox + "@" + a.Host;
  if (!a.Name.empty()) return a.Name + " <" + addr + ">";
  return addr;
}

std::string EnvelopeDate(const std::string& date) {
  auto mime = Mime();
  std::string out = mime ? (*mime)->RFC3339Date(date) : std::string();
  return out.empty() ? "0001-01-01T00:00:00Z" : out;
}

}  // namespace quillo::core::connectors::mail::mcp_tools
