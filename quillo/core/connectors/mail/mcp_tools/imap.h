// The IMAP client of the mail tools: implicit TLS, tagged commands with quoted or literal
// arguments, responses parsed into values (atoms, strings, NIL, lists), and the commands the tools
// use: LOGIN, ID, LIST, SELECT, UID SEARCH, UID FETCH, UID STORE, LOGOUT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "quillo/core/connectors/mail/mcp_tools/net.h"

namespace quillo::core::connectors::mail::mcp_tools {

struct MailAccount;

// IMAPValue is one parsed item of a response.
struct IMAPValue {
  enum Kind { Atom, String, Nil, List } kind = Atom;
  std::string text;
  std::vector<IMAPValue> items;
  bool IsNil() const { return kind == Nil; }
};

// Address is one envelope address.
struct Address {
  std::string Name, Mailbox, Host;
};
struct Envelope {
  std::string Date;  // the Date header as sent
  std::string Subject;
  std::vector<Address> From, To, Cc;
};
struct FetchedMessage {
  uint32_t UID = 0;
  std::vector<std::string> Flags;
  std::optional<Envelope> Env;
  std::string Body;  // BODY[] when fetched
};

// SearchCriteria is a conjunction; empty parts are left out.
struct SearchCriteria {
  std::optional<base::Time> Since, Before;
  bool Unseen = false;
  std::string From, Subject, Body, Text;
};

// An IMAP argument: an atom written as it stands, or a string (quoted, or a literal when it holds
// CR, LF, a quote-unsafe or non-ASCII byte).
struct IMAPArg {
  std::string text;
  bool atom = false;
};
inline IMAPArg Atom(std::string s) { return {std::move(s), true}; }
inline IMAPArg Str(std::string s) { return {std::move(s), false}; }

class IMAPClient {
 public:
  explicit IMAPClient(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  // Greeting waits for the server's "* OK".
  base::Error Greeting();
  base::Error Login(const std::string& user, const std::string& password);
  base::Error ID(const std::vector<std::pair<std::string, std::string>>& pairs);
  // List is every selectable folder, in the server's order.
  base::Result<std::vector<std::string>> ListFolders();
  base::Error Select(const std::string& folder);
  base::Result<std::vector<uint32_t>> UIDSearch(const SearchCriteria& c);
  // UIDFetch fetches UID, FLAGS, ENVELOPE (and BODY.PEEK[] when withBody).
  base::Result<std::vector<FetchedMessage>> UIDFetch(const std::vector<uint32_t>& uids, bool withBody);
  // StoreSeenSilent sends UID STORE uid +FLAGS.SILENT (\Seen) without waiting for its answer.
  base::Error StoreSeenSilent(uint32_t uid);
  base::Error Logout();
  Conn& conn() { return *conn_; }
  void Close() { conn_->Close(); }

 private:
  // Command sends one tagged command and collects the untagged responses until its completion.
  base::Result<std::vector<std::vector<IMAPValue>>> command(const std::string& name,
                                                            const std::vector<IMAPArg>& args);
  base::Error send(const std::string& tag, const std::string& name, const std::vector<IMAPArg>& args);
  base::Result<std::string> readResponse();

  std::unique_ptr<Conn> conn_;
  int next_ = 1;
  bool utf8Search_ = false;
};

// DialIMAPContext connects to addr ("host:port") with implicit TLS and waits for the greeting.
// The caller closes the client (its Close also stops the watcher).
// tls is the connector's TLS context (null: one of the connection's own).
base::Result<std::unique_ptr<IMAPClient>> DialIMAPContext(const base::Context& ctx, const std::string& addr,
                                                          const TLSContextPtr& tls = nullptr);

// IMAPSession is an authenticated connection: its destructor logs out and closes.
class IMAPSession {
 public:
  explicit IMAPSession(std::unique_ptr<IMAPClient> c) : client_(std::move(c)) {}
  ~IMAPSession();
  IMAPClient* operator->() { return client_.get(); }
  IMAPClient& operator*() { return *client_; }

 private:
  std::unique_ptr<IMAPClient> client_;
};
// OpenAuthenticatedIMAP dials the account, logs in and sends ID.
base::Result<std::unique_ptr<IMAPSession>> OpenAuthenticatedIMAP(const base::Context& ctx,
                                                                 const MailAccount& acct,
                                                                 const TLSContextPtr& tls = nullptr);

// FormatAddress is "mailbox@host", or "Name <mailbox@host>"; ExtractAddresses applies it to a
// list (a null for none).
std::string FormatAddress(const Address& a);
// EnvelopeDate is the Date header as RFC 3339 in its own offset; the zero time when unreadable.
std::string EnvelopeDate(const std::string& date);

namespace internal {
// ParseIMAPValues parses one response (after the tag or "*") into its values.
base::Result<std::vector<IMAPValue>> ParseIMAPValues(std::string_view text);
std::string UIDSet(std::vector<uint32_t> uids);
}  // namespace internal

}  // namespace quillo::core::connectors::mail::mcp_tools
