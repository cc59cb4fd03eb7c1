#include "quillo/core/connectors/mail/mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "adk/sandbox/accessmap/open_read.h"
#include "adk/sandbox/accessmap/road_rows_testing.h"
#include "adk/sandbox/confined/road.h"
#include "base/fs.h"
#include "base/json.h"
#include "testsupport/mail_servers.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace quillo::core::connectors::mail {
namespace {

using json = nlohmann::json;
using testsupport::FakeMessage;

class NopLog final : public Logger {
 public:
  void Log(Level, std::string_view, const Fields&) override {}
  std::shared_ptr<Logger> With(Fields) override { return std::make_shared<NopLog>(); }
};

json account(const std::string& name, const std::string& code, const std::string& smtp,
             const std::string& imap) {
  return json{{"account", name}, {"auth_code", code}, {"smtp_addr", smtp}, {"imap_addr", imap}};
}

int mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string pathOf(const std::string& uri) { return uri.substr(std::string("file://").size()); }

class MailConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testsupport::TestCA::Make(dir_.path());
    ASSERT_TRUE(ca_);
    auto leaf = ca_->Issue("mail", {.IPs = {"127.0.0.1", "127.0.0.2"}});
    ASSERT_TRUE(leaf);
    leaf_ = *leaf;
    caEnv_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", ca_->CertFile().c_str());
    tmpEnv_ = std::make_unique<testsupport::ScopedEnv>("TMPDIR", dir_.path().c_str());
  }

  std::unique_ptr<testsupport::FakeIMAPServer> startIMAP(
      std::vector<std::pair<std::string, std::vector<FakeMessage>>> folders) {
    auto s = std::make_unique<testsupport::FakeIMAPServer>(leaf_, "a@x.test", "code-a");
    for (auto& [name, msgs] : folders) s->AddFolder(name, std::move(msgs));
    EXPECT_TRUE(s->Start());
    return s;
  }
  std::unique_ptr<testsupport::FakeSMTPServer> startSMTP(testsupport::FakeSMTPOptions o) {
    o.User = "a@x.test";
    o.Password = "code-a";
    auto s = std::make_unique<testsupport::FakeSMTPServer>(leaf_, o);
    EXPECT_TRUE(s->Start());
    return s;
  }
  std::shared_ptr<Connector> connector(json accounts, MailOptions opts = {}) {
    auto c = NewMailConnector("mail-1", json{{"accounts", accounts}}, std::make_shared<NopLog>(), opts);
    EXPECT_OK(c);
    return c.value_or(nullptr);
  }
  // call runs a tool and decodes its JSON answer.
  // session is a call of a session whose road acts on the host (full access): the connector's own
  // protected files alone are kept.
  static base::Context session() { return adk::sandbox::confined::WithRoad(base::Context::Background(), {}); }
  base::Result<json> call(Connector& c, const std::string& tool, const json& args) {
    auto r = c.CallTool(session(), tool, args);
    if (!r) return std::unexpected(r.error());
    EXPECT_FALSE(r->IsError);
    EXPECT_EQ(r->Content.size(), 1u);
    lastText_ = r->Content.at(0).Text;
    auto doc = base::json::Parse(lastText_);
    EXPECT_OK(doc);
    return doc.value_or(json());
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::TestCA> ca_;
  testsupport::Certificate leaf_;
  std::unique_ptr<testsupport::ScopedEnv> caEnv_, tmpEnv_;
  std::string lastText_;
};

TEST_F(MailConnectorTest, ConfigurationIsRefusedWithTheFirstMissingField) {
  struct Case {
    json config;
    std::string want;
  } cases[] = {
      {nullptr, "mail connector: parse config: config is required"},
      {json{{"accounts", json::array()}}, "mail connector: at least one account is required"},
      {json{{"accounts", {json{{"account", "a@x.test"}, {"imap_addr", "h:1"}}}}},
       "mail connector: parse config: accounts[0].auth_code is required"},
      {json{{"accounts",
             {account("a@x.test", "c", "h", "h:1"),
              json{{"account", "b@x.test"}, {"auth_code", "c"}, {"smtp_addr", "h"}}}}},
       "mail connector: parse config: accounts[1].imap_addr is required"},
      {json{{"accounts", "none"}}, ""},  // checked below: a decode error, wrapped
  };
  for (const auto& c : cases) {
    auto got = NewMailConnector("m", c.config, std::make_shared<NopLog>());
    ASSERT_FALSE(got) << c.config;
    if (c.want.empty()) {
      EXPECT_EQ(got.error().Text().rfind("mail connector: parse config: unmarshal config: ", 0), 0u)
          << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // Keys are matched without regard to case.
  auto ok = NewMailConnector(
      "m",
      json{{"Accounts",
            {json{{"ACCOUNT", "a@x.test"}, {"Auth_Code", "c"}, {"smtp_addr", "h"}, {"imap_addr", "h:1"}}}}},
      std::make_shared<NopLog>());
  EXPECT_OK(ok);
}

TEST_F(MailConnectorTest, ListingNamesTheAccountsInOrderEveryTime) {
  auto c = connector({account("a@x.test", "c", "h", "h:1"), account("b@x.test", "c", "h", "h:1")});
  ASSERT_TRUE(c);
  for (int round = 0; round < 2; ++round) {
    auto tools = c->ListTools(base::Context::Background());
    ASSERT_OK(tools);
    ASSERT_EQ(tools->size(), 3u);
    EXPECT_EQ((*tools)[0].Name, "read");
    EXPECT_EQ((*tools)[1].Name, "search");
    EXPECT_EQ((*tools)[2].Name, "send");
    for (const auto& t : *tools) {
      auto schema = base::json::Parse(t.InputSchema);
      ASSERT_OK(schema);
      const json& acct = (*schema)["properties"]["account"];
      EXPECT_EQ(acct["enum"], json({"a@x.test", "b@x.test"})) << t.Name;
      const std::string desc = acct["description"];
      const std::string suffix = "。 可用账号: a@x.test, b@x.test";
      ASSERT_GE(desc.size(), suffix.size());
      EXPECT_EQ(desc.substr(desc.size() - suffix.size()), suffix) << t.Name;
      EXPECT_EQ(desc.find("可用账号"), desc.rfind("可用账号")) << "the suffix is not repeated: " << desc;
    }
  }
  auto unknown = c->CallTool(base::Context::Background(), "forward", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "tool \"forward\" not found");
}

TEST_F(MailConnectorTest, CheckLogsInAndConnectsAndNamesOnlyTheFailedAccount) {
  auto imap = startIMAP({{"INBOX", {}}});
  auto smtp = startSMTP({.OfferSTARTTLS = true, .Auth = "PLAIN"});
  auto good = connector({account("a@x.test", "code-a", smtp->Addr(), imap->Addr())});
  auto* hc = good->Health();
  ASSERT_NE(hc, nullptr);
  EXPECT_OK(hc->Check(base::Context::Background()));
  EXPECT_EQ(imap->Logins(), 1);
  EXPECT_EQ(smtp->AuthMechanism(), "PLAIN");
  ASSERT_FALSE(imap->ALPNOffered().empty());
  EXPECT_EQ(imap->ALPNOffered()[0], "imap");
  const auto dialogue = smtp->Dialogue();
  EXPECT_NE(std::find(dialogue.begin(), dialogue.end(), "STARTTLS"), dialogue.end());
  for (const auto& l : dialogue) EXPECT_NE(l, "QUIT") << "no mail and no QUIT: the connection is closed";

  auto smtp2 = startSMTP({.Auth = "PLAIN"});
  auto mixed = connector({account("a@x.test", "wrong", smtp2->Addr(), imap->Addr()),
                          account("a@x.test", "code-a", smtp->Addr(), imap->Addr())});
  base::Error err = mixed->Health()->Check(base::Context::Background());
  ASSERT_TRUE(err);
  const std::string prefix = "mail connector check failed: account \"a@x.test\": imap: login failed: ";
  EXPECT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().find("; "), std::string::npos) << "one record: " << err.Text();
  EXPECT_EQ(smtp2->Connections(), 0) << "a failed login contacts no SMTP server";
}

std::vector<FakeMessage> inbox() {
  return {{.UID = 3,
           .Subject = "Quarterly report",
           .FromName = "Ann",
           .FromAddr = "ann@x.test",
           .To = {"a@x.test"},
           .Body = "numbers inside"},
          {.UID = 5,
           .Date = "Tue, 06 Jan 2026 08:00:00 +0000",
           .InternalDay = "2026-01-06",
           .Subject = "Lunch",
           .FromAddr = "bob@x.test",
           .Flags = {"\\Seen"},
           .Body = "noon?"}};
}

TEST_F(MailConnectorTest, SearchGroupsMatchesByFolderFromOneConnectionPerWorker) {
  auto imap = startIMAP({{"INBOX", inbox()},
                         {"Sent", {{.UID = 9, .Subject = "Re: Quarterly report", .FromAddr = "a@x.test"}}},
                         {"Junk", {}}});
  auto c = connector({account("a@x.test", "code-a", "h", imap->Addr())});
  auto r = call(*c, "search", {{"account", "a@x.test"}, {"subject", "quarterly"}});
  ASSERT_OK(r);
  EXPECT_EQ((*r)["folders_searched"], json({"INBOX", "Sent"}));
  EXPECT_EQ((*r)["total_matched"], 2);
  ASSERT_EQ((*r)["results"].size(), 2u);
  const json& m = (*r)["results"][0]["messages"][0];
  EXPECT_EQ((*r)["results"][0]["total"], 1);
  EXPECT_EQ(m["uid"], 3);
  EXPECT_EQ(m["from"], "Ann <ann@x.test>");
  EXPECT_EQ(m["to"], json({"a@x.test"}));
  EXPECT_EQ(m["date"], "2026-01-05T10:00:00+08:00");
  EXPECT_TRUE((*r)["results"][1]["messages"][0]["to"].is_null()) << "no To address reads as null";
  EXPECT_NE(lastText_.find("\"Ann \\u003cann@x.test\\u003e\""), std::string::npos) << lastText_;
  EXPECT_FALSE(r->contains("warning"));
  EXPECT_EQ(imap->Logins(), 3) << "three folders: the first connection and two more";

  struct Case {
    json args;
    bool warning;
    std::string bracket;
  } cases[] = {
      {{{"since", "2027-01-01"}}, false, ""},
      {{{"subject", "nothing"}, {"from", "nobody"}}, true, "（subject=nothing, from=nobody）"},
  };
  for (const auto& k : cases) {
    json args = k.args;
    args["account"] = "a@x.test";
    auto got = call(*c, "search", args);
    ASSERT_OK(got);
    EXPECT_EQ((*got)["total_matched"], 0) << args;
    EXPECT_EQ((*got)["folders_searched"], json::array());
    EXPECT_EQ(got->contains("warning"), k.warning) << args;
    if (k.warning) {
      EXPECT_NE((*got)["warning"].get<std::string>().find(k.bracket), std::string::npos) << *got;
    }
  }
  auto unread = call(*c, "search", {{"account", "a@x.test"}, {"folder", "INBOX"}, {"unread_only", true}});
  ASSERT_OK(unread);
  EXPECT_EQ((*unread)["total_matched"], 1);
  EXPECT_EQ(imap->Logins(), 3 + 6 + 1) << "one folder named: no further connection";
}

TEST_F(MailConnectorTest, SearchRefusesBadArgumentsBeforeConnectingAndReportsAFailingServer) {
  auto imap = startIMAP({{"INBOX", inbox()}});
  imap->FailSelect("INBOX");
  auto c = connector(
      {account("a@x.test", "code-a", "h", imap->Addr()), account("p@x.test", "c", "h", "127.0.0.1")});
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"subject", "x"}}, "account is required"},
      {{{"account", "z@x.test"}, {"since", "bad"}},
       "account \"z@x.test\" not found, available accounts: a@x.test, p@x.test"},
      {{{"account", "a@x.test"}, {"since", "2026-13-01"}},
       "invalid since date \"2026-13-01\", expected YYYY-MM-DD: "},
      {{{"account", "a@x.test"}, {"before", "2026-1-01"}},
       "invalid before date \"2026-1-01\", expected YYYY-MM-DD: "},
      {{{"account", "p@x.test"}}, "connect to IMAP \"127.0.0.1\": parse IMAP address \"127.0.0.1\": "},
  };
  for (const auto& k : cases) {
    auto got = c->CallTool(base::Context::Background(), "search", k.args);
    ASSERT_FALSE(got) << k.args;
    EXPECT_EQ(got.error().Text().rfind(k.want, 0), 0u) << got.error().Text();
  }
  EXPECT_EQ(imap->Connections(), 0);
  // Every folder failed: that is no empty mailbox.
  auto failed =
      c->CallTool(base::Context::Background(), "search", {{"account", "a@x.test"}, {"folder", "INBOX"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("search folder \"INBOX\": ", 0), 0u) << failed.error().Text();
}

std::string mime(const std::string& boundaryBody, const std::string& type = "multipart/mixed") {
  return "From: Ann <ann@x.test>\r\nTo: a@x.test\r\nSubject: parts\r\nDate: Mon, 05 Jan 2026 10:00:00 "
         "+0000\r\n"
         "MIME-Version: 1.0\r\nContent-Type: " +
         type + "; boundary=\"B\"\r\n\r\n" + boundaryBody + "--B--\r\n";
}
std::string part(const std::string& headers, const std::string& body) {
  return "--B\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

TEST_F(MailConnectorTest, ReadSavesThePlainBodyAndEachAttachmentPrivately) {
  const std::string html = part("Content-Type: text/html; charset=utf-8", "<p>hi</p>");
  const std::string plain =
      part("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable",
           "caf=E9");
  const std::string pdf = part(
      "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
      "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64",
      "JVBERg==");
  const std::string sneaky =
      part("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"../x/y.txt\"", "z");
  const std::string image =
      part("Content-Type: image/png\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: base64",
           "iVBORw==");
  auto imap = startIMAP({{"INBOX",
                          {{.UID = 11,
                            .FromName = "Ann",
                            .FromAddr = "ann@x.test",
                            .Raw = mime(html + plain, "multipart/alternative")},
                           {.UID = 12,
                            .FromName = "Ann",
                            .FromAddr = "ann@x.test",
                            .Raw = mime(plain + html, "multipart/alternative")},
                           {.UID = 13, .FromName = "Ann", .FromAddr = "ann@x.test", .Raw = mime(html)},
                           {.UID = 14,
                            .FromName = "Ann",
                            .FromAddr = "ann@x.test",
                            .Raw = mime(pdf + pdf + sneaky + image)}}}});
  auto c = connector({account("a@x.test", "code-a", "h", imap->Addr())});
  for (uint32_t uid : {11u, 12u}) {
    auto r = call(*c, "read", {{"account", "a@x.test"}, {"uid", uid}, {"folder", "INBOX"}});
    ASSERT_OK(r);
    EXPECT_EQ((*r)["body_type"], "text/plain") << uid;
    const std::string body = pathOf((*r)["body_path"]);
    EXPECT_EQ(base::fs::ReadFile(body).value_or(""), "café") << "converted to UTF-8";
    EXPECT_EQ(mode(body), 0600);
    EXPECT_EQ(mode(base::fs::Dir(body)), 0700);
    EXPECT_EQ(base::fs::Base(base::fs::Dir(body)).rfind("read-", 0), 0u);
    EXPECT_EQ((*r)["message"]["from"], "Ann <ann@x.test>");
    EXPECT_FALSE(r->contains("attachments"));
  }
  auto htmlOnly = call(*c, "read", {{"account", "a@x.test"}, {"uid", 13}, {"folder", "INBOX"}});
  ASSERT_OK(htmlOnly);
  EXPECT_EQ((*htmlOnly)["body_type"], "text/html");
  EXPECT_EQ(base::fs::ReadFile(pathOf((*htmlOnly)["body_path"])).value_or(""), "<p>hi</p>");

  auto att = call(*c, "read", {{"account", "a@x.test"}, {"uid", 14.9}, {"folder", "INBOX"}});
  ASSERT_OK(att);
  EXPECT_EQ((*att)["body_type"], "");
  EXPECT_FALSE(att->contains("body_path"));
  const json& list = (*att)["attachments"];
  ASSERT_EQ(list.size(), 3u) << *att;
  EXPECT_EQ(list[0]["filename"], "a.pdf");
  EXPECT_EQ(list[1]["filename"], "a.pdf");
  EXPECT_EQ(list[2]["filename"], "../x/y.txt");
  const std::string dir = base::fs::Dir(pathOf(list[0]["path"]));
  EXPECT_EQ(pathOf(list[0]["path"]), dir + "/att_14_a.pdf");
  EXPECT_EQ(pathOf(list[1]["path"]), dir + "/att_14_a_1.pdf");
  EXPECT_EQ(pathOf(list[2]["path"]), dir + "/att_14_.._x_y.txt");
  EXPECT_EQ(base::fs::ReadFile(dir + "/att_14_a.pdf").value_or(""), "%PDF");
  EXPECT_EQ(list[0]["size"], 4);
  EXPECT_EQ(mode(dir + "/att_14_a_1.pdf"), 0600);
}

// A part the reader cannot take apart fails the read with what was wrong with it; the parts before
// it were still saved.
TEST_F(MailConnectorTest, ReadFailsOnAPartThatCannotBeRead) {
  const std::string broken = part("Content-Type: multipart/alternative", "no boundary to split at");
  auto imap = startIMAP({{"INBOX",
                          {{.UID = 21,
                            .FromAddr = "ann@x.test",
                            .Raw = mime(part("Content-Type: text/plain", "first") + broken)}}}});
  auto c = connector({account("a@x.test", "code-a", "h", imap->Addr())});
  auto r = call(*c, "read", {{"account", "a@x.test"}, {"uid", 21}, {"folder", "INBOX"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "extract email content: read mail part: multipart/alternative without a boundary");
}

TEST_F(MailConnectorTest, ReadMarksSeenUnlessToldNotAndRefusesABadUID) {
  auto imap = startIMAP({{"INBOX",
                          {{.UID = 4, .Subject = "s", .FromAddr = "b@x.test", .Body = "x"},
                           {.UID = 6, .Subject = "t", .FromAddr = "b@x.test", .Body = "y"}}}});
  auto c = connector({account("a@x.test", "code-a", "h", imap->Addr())});
  auto kept =
      call(*c, "read", {{"account", "a@x.test"}, {"uid", 4}, {"folder", "INBOX"}, {"mark_seen", false}});
  ASSERT_OK(kept);
  EXPECT_TRUE(imap->Flags("INBOX", 4).empty());
  auto seen = call(*c, "read", {{"account", "a@x.test"}, {"uid", 6}, {"folder", "INBOX"}});
  ASSERT_OK(seen);
  EXPECT_EQ((*seen)["message"]["flags"], json::array()) << "the flags as fetched, before marking";
  EXPECT_EQ(imap->Flags("INBOX", 6), std::vector<std::string>{"\\Seen"});

  const int before = imap->Connections();
  for (const json& uid : {json(0), json(-1), json("7"), json(nullptr)}) {
    json args = {{"account", "a@x.test"}, {"folder", "INBOX"}};
    if (!uid.is_null()) args["uid"] = uid;
    auto got = c->CallTool(base::Context::Background(), "read", args);
    ASSERT_FALSE(got) << uid;
    EXPECT_EQ(got.error().Text(), "valid uid is required");
  }
  EXPECT_EQ(imap->Connections(), before);
  auto missing = c->CallTool(base::Context::Background(), "read",
                             {{"account", "a@x.test"}, {"uid", 99}, {"folder", "INBOX"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "message UID 99 not found in folder \"INBOX\"");
}

json sendArgs(json extra = json::object()) {
  json a = {{"account", "a@x.test"},
            {"to", "Bo <bo@x.test>, cy@x.test"},
            {"subject", "Hello"},
            {"body", "hi there"}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

TEST_F(MailConnectorTest, SendSecuresTheConnectionByPortAndKeepsBccOutOfTheMessage) {
  auto implicit = startSMTP({.ImplicitTLS = true, .Auth = "PLAIN"});
  auto c =
      connector({account("a@x.test", "code-a", "127.0.0.1", "h:1")}, {.ImplicitTLSPort = implicit->Port()});
  auto r = call(*c, "send", sendArgs({{"bcc", "dee@x.test"}, {"cc", "eve@x.test"}}));
  ASSERT_OK(r);
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["from"], "a@x.test");
  EXPECT_EQ((*r)["cc"], "eve@x.test");
  ASSERT_EQ(implicit->Mails().size(), 1u) << "no port: the implicit-TLS port";
  const auto mail = implicit->Mails()[0];
  EXPECT_EQ(mail.From, "a@x.test");
  EXPECT_EQ(mail.Rcpts, (std::vector<std::string>{"bo@x.test", "cy@x.test", "eve@x.test", "dee@x.test"}));
  EXPECT_EQ(mail.Data.find("dee@x.test"), std::string::npos) << mail.Data;
  EXPECT_NE(mail.Data.find("MIME-Version: 1.0"), std::string::npos);
  EXPECT_NE(mail.Data.find("\r\nSubject: Hello\r\n"), std::string::npos) << mail.Data;

  auto starttls = startSMTP({.OfferSTARTTLS = true, .Auth = "PLAIN"});
  auto c2 = connector({account("a@x.test", "code-a", starttls->Addr(), "h:1")});
  ASSERT_OK(call(*c2, "send", sendArgs()));
  const auto d = starttls->Dialogue();
  EXPECT_NE(std::find(d.begin(), d.end(), "STARTTLS"), d.end());
  ASSERT_EQ(starttls->Mails().size(), 1u);
}

TEST_F(MailConnectorTest, SendPicksTheMechanismFromTheOfferedList) {
  struct Case {
    std::string offered, want;
  } cases[] = {{"LOGIN", "LOGIN"}, {"PLAIN LOGIN", "PLAIN"}, {"LOGIN PLAIN CRAM-MD5", "CRAM-MD5"}};
  for (const auto& k : cases) {
    auto smtp = startSMTP({.Auth = k.offered});
    auto c = connector({account("a@x.test", "code-a", smtp->Addr(), "h:1")});
    ASSERT_OK(call(*c, "send", sendArgs())) << k.offered;
    EXPECT_EQ(smtp->AuthMechanism(), k.want) << k.offered;
  }
  auto smtp = startSMTP({.Auth = "PLAIN"});
  auto wrong = connector({account("a@x.test", "bad", smtp->Addr(), "h:1")});
  auto got = wrong->CallTool(base::Context::Background(), "send", sendArgs());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "send failed: 535 5.7.8 Authentication failed");
}

TEST_F(MailConnectorTest, SendComposesHTMLAsAnAlternativeAfterTheNotice) {
  auto smtp = startSMTP({.Auth = "PLAIN"});
  auto c = connector({account("a@x.test", "code-a", smtp->Addr(), "h:1")});
  ASSERT_OK(call(*c, "send", sendArgs({{"content_type", "text/html"}, {"body", "<b>bold</b>"}})));
  ASSERT_OK(call(*c, "send", sendArgs({{"content_type", "TEXT/HTML"}, {"body", "<b>plain</b>"}})));
  const auto mails = smtp->Mails();
  ASSERT_EQ(mails.size(), 2u);
  const std::string& alt = mails[0].Data;
  EXPECT_NE(alt.find("multipart/alternative"), std::string::npos) << alt;
  const size_t plainAt = alt.find("text/plain"), htmlAt = alt.find("text/html");
  ASSERT_NE(plainAt, std::string::npos);
  ASSERT_NE(htmlAt, std::string::npos);
  EXPECT_LT(plainAt, htmlAt) << "the notice comes first";
  EXPECT_EQ(mails[1].Data.find("multipart"), std::string::npos) << mails[1].Data;
  EXPECT_NE(mails[1].Data.find("text/plain"), std::string::npos);
}

TEST_F(MailConnectorTest, SendAttachesFilesAndRefusesMissingOrProtectedOnesBeforeConnecting) {
  auto smtp = startSMTP({.Auth = "PLAIN"});
  const std::string file = dir_.Join("report.pdf"), secret = dir_.Join("auth.json"),
                    link = dir_.Join("innocent.txt");
  ASSERT_OK(base::fs::WriteFile(file, "%PDF-1.4 data", 0600));
  ASSERT_OK(base::fs::WriteFile(secret, "{\"token\":\"t\"}", 0600));
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  auto c = connector({account("a@x.test", "code-a", smtp->Addr(), "h:1")}, {.Protected = adk::sandbox::protectedfiles::New({.Files = {secret}})});
  ASSERT_OK(call(*c, "send", sendArgs({{"attachments", {"file://" + file, 7, ""}}})));
  ASSERT_EQ(smtp->Mails().size(), 1u);
  const std::string data = smtp->Mails()[0].Data;
  EXPECT_NE(data.find("multipart/mixed"), std::string::npos);
  EXPECT_NE(data.find("application/pdf"), std::string::npos);
  EXPECT_NE(data.find("filename=report.pdf"), std::string::npos) << data;
  EXPECT_NE(data.find("JVBERi0xLjQgZGF0YQ=="), std::string::npos) << "base64 of the file";

  const int before = smtp->Connections();
  auto missing =
      c->CallTool(session(), "send", sendArgs({{"attachments", {dir_.Join("gone.txt")}}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "attachment file not found: " + dir_.Join("gone.txt"));
  for (const std::string& p : {secret, link}) {
    auto refused = c->CallTool(session(), "send", sendArgs({{"attachments", {p}}}));
    ASSERT_FALSE(refused) << p;
    EXPECT_NE(refused.error().Text().find("protected file"), std::string::npos) << refused.error().Text();
  }
  // A call that carries no session's road attaches nothing, never judging by the protected files alone.
  auto unjudged = c->CallTool(base::Context::Background(), "send", sendArgs({{"attachments", {file}}}));
  ASSERT_FALSE(unjudged);
  EXPECT_EQ(unjudged.error().Text(), "attachment " + file + " cannot be sent: no session's sandbox judges this call");
  EXPECT_EQ(smtp->Connections(), before);
}

// An attachment is judged by the sending session's access map, as the sandbox would see the file:
// each row is mailed or refused before any connection, as the map says.
TEST_F(MailConnectorTest, SendAttachesEveryRowAsTheSessionsMapSays) {
  adk::sandbox::accessmap::testing::RoadRows rows;
  auto smtp = startSMTP({.Auth = "PLAIN"});
  auto c = connector({account("a@x.test", "code-a", smtp->Addr(), "h:1")}, {.Protected = rows.Protected});
  const base::Context ctx = adk::sandbox::confined::WithRoad(base::Context::Background(), {.Map = rows.Map});
  for (const auto& row : rows.Rows()) {
    SCOPED_TRACE(row.Name);
    const size_t mailed = smtp->Mails().size();
    const int before = smtp->Connections();
    auto sent = c->CallTool(ctx, "send", sendArgs({{"attachments", {row.Path}}}));
    if (row.Read) {
      ASSERT_TRUE(sent.has_value()) << sent.error().Text();
      ASSERT_EQ(smtp->Mails().size(), mailed + 1);
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().Text(), "attachment " + row.Path + " is a protected file and cannot be sent");
      EXPECT_EQ(smtp->Connections(), before) << "refused before connecting";
    }
  }
  auto kernel = c->CallTool(ctx, "send", sendArgs({{"attachments", {"/proc/self/environ"}}}));
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().Text(), "open attachment /proc/self/environ: Not a regular file: /proc/self/environ");
}

TEST_F(MailConnectorTest, SendKeepsLineBreaksOutOfHeadersAndSecretsOffClearConnections) {
  auto smtp = startSMTP({.Auth = "PLAIN"});
  auto c = connector({account("a@x.test", "code-a", smtp->Addr(), "h:1")});
  ASSERT_OK(call(*c, "send", sendArgs({{"subject", "Hi\r\nBcc: evil@x.test"}, {"to", "bo@x.test"}})));
  const std::string data = smtp->Mails().at(0).Data;
  EXPECT_EQ(data.find("\r\nBcc:"), std::string::npos) << data;
  auto injected =
      c->CallTool(base::Context::Background(), "send", sendArgs({{"to", "bo@x.test\r\nBcc: evil@x.test"}}));
  if (injected) {
    EXPECT_EQ(smtp->Mails().back().Data.find("\r\nBcc:"), std::string::npos);
  }

  // A server that is not this machine and offers no STARTTLS gets neither the code nor the mail.
  auto clear = startSMTP({.OfferSTARTTLS = false, .Auth = "PLAIN", .Host = "127.0.0.2"});
  auto c2 = connector({account("a@x.test", "code-a", clear->Addr(), "h:1")});
  auto got = c2->CallTool(base::Context::Background(), "send", sendArgs());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "send failed: unencrypted connection");
  for (const auto& l : clear->Dialogue()) EXPECT_EQ(l.rfind("AUTH", 0), std::string::npos) << l;
  auto noAuth = startSMTP({.OfferSTARTTLS = false, .Auth = "", .Host = "127.0.0.2"});
  auto c3 = connector({account("a@x.test", "code-a", noAuth->Addr(), "h:1")});
  auto got3 = c3->CallTool(base::Context::Background(), "send", sendArgs());
  ASSERT_FALSE(got3);
  EXPECT_EQ(got3.error().Text(), "send failed: unencrypted connection");
  EXPECT_TRUE(noAuth->Mails().empty());
}

TEST_F(MailConnectorTest, SendRefusesBadArgumentsInOrder) {
  auto c = connector({account("a@x.test", "code-a", "127.0.0.1:bad", "h:1")});
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"to", "b@x.test"}}, "account is required"},
      {{{"account", "a@x.test"}, {"subject", "s"}}, "to is required"},
      {{{"account", "a@x.test"}, {"to", "b@x.test"}, {"body", "b"}}, "subject is required"},
      {{{"account", "a@x.test"}, {"to", "b@x.test"}, {"subject", "s"}}, "body is required"},
      {sendArgs({{"account", "q@x.test"}}), "account \"q@x.test\" not found, available accounts: a@x.test"},
      {sendArgs(), "parse SMTP address \"127.0.0.1:bad\": invalid port in SMTP addr \"127.0.0.1:bad\": "},
  };
  for (const auto& k : cases) {
    auto got = c->CallTool(base::Context::Background(), "send", k.args);
    ASSERT_FALSE(got) << k.args;
    EXPECT_EQ(got.error().Text().rfind(k.want, 0), 0u) << got.error().Text();
  }
}

}  // namespace
}  // namespace quillo::core::connectors::mail
