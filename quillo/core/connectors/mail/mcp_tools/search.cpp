// The search tool: matches of one mailbox, grouped by folder, from up to four connections.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "base/time.h"
#include "quillo/core/connectors/mail/mcp_tools/imap.h"
#include "quillo/core/connectors/mail/mcp_tools/tools.h"

namespace quillo::core::connectors::mail::mcp_tools {

namespace {

constexpr const char* kSearchSchema =
    R"({"type":"object","properties":{)"
    R"("account":{"type":"string","description":"邮箱账号（如 user@example.com），用于匹配对应的 IMAP 配置"},)"
    R"("folder":{"type":"string","description":"指定搜索的文件夹（如 INBOX），不传则搜索所有文件夹"},)"
    R"("query":{"type":"string","description":"搜索关键词，在邮件主题和正文中匹配"},)"
    R"("from":{"type":"string","description":"发件人邮箱地址"},)"
    R"("subject":{"type":"string","description":"按主题搜索"},)"
    R"("since":{"type":"string","description":"开始日期，格式 YYYY-MM-DD"},)"
    R"("before":{"type":"string","description":"结束日期，格式 YYYY-MM-DD"},)"
    R"("unread_only":{"type":"boolean","description":"仅搜索未读邮件，默认 false"}},)"
    R"("required":[ "account" ]})";

// parseDay reads YYYY-MM-DD as a calendar day at midnight UTC.
base::Result<base::Time> parseDay(const std::string& s) {
  auto bad = [&](std::string why) { return std::unexpected(base::Errorf("parsing time %q: %s", s, why)); };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad("want the form YYYY-MM-DD");
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return bad("want the form YYYY-MM-DD");
  }
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12) return bad("month out of range");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0);
  if (d < 1 || d > days) return bad("day out of range");
  auto t = base::ParseRFC3339(s + "T00:00:00Z");
  if (!t) return std::unexpected(t.error());
  return *t;
}

nlohmann::json addressList(const std::vector<Address>& list) {
  if (list.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list) out.push_back(FormatAddress(a));
  return out;
}

nlohmann::json messageRecord(const FetchedMessage& m) {
  nlohmann::json r = nlohmann::json::object();
  r["uid"] = m.UID;
  r["from"] = m.Env->From.empty() ? std::string() : FormatAddress(m.Env->From.front());
  r["to"] = addressList(m.Env->To);
  r["subject"] = m.Env->Subject;
  r["date"] = EnvelopeDate(m.Env->Date);
  r["flags"] = m.Flags;
  return r;
}

struct FolderOutcome {
  std::optional<nlohmann::json> messages;  // the folder's records when it matched
  bool emptyWithText = false;
  base::Error err;  // the folder could not be searched
};

FolderOutcome searchFolder(IMAPClient& c, const std::string& folder, const SearchCriteria& crit, bool text) {
  FolderOutcome out;
  if (base::Error err = c.Select(folder)) {
    out.err = err;
    return out;
  }
  auto uids = c.UIDSearch(crit);
  if (!uids) {
    out.err = uids.error();
    return out;
  }
  if (uids->empty()) {
    out.emptyWithText = text;
    out.messages = std::nullopt;
    return out;
  }
  auto msgs = c.UIDFetch(*uids, false);
  if (!msgs) {
    out.err = msgs.error();
    return out;
  }
  nlohmann::json records = nlohmann::json::array();
  for (const auto& m : *msgs) {
    if (m.Env) records.push_back(messageRecord(m));
  }
  if (records.empty()) {
    out.err = base::New("fetch returned no envelope");
    return out;
  }
  out.messages = std::move(records);
  return out;
}

nlohmann::json emptyResult() {
  nlohmann::json r = nlohmann::json::object();
  r["folders_searched"] = nlohmann::json::array();
  r["total_matched"] = 0;
  r["results"] = nlohmann::json::array();
  return r;
}

base::Result<CallToolResult> runSearch(const base::Context& ctx, const nlohmann::json& args,
                                       const ToolEnv& env) {
  const std::vector<MailAccount>& accounts = env.Accounts;
  const std::string account = internal::StringArg(args, "account");
  if (account.empty()) return std::unexpected(base::New("account is required"));
  auto acct = internal::FindAccount(accounts, account);
  if (!acct) return std::unexpected(acct.error());
  SearchCriteria crit;
  const std::string query = internal::StringArg(args, "query"), from = internal::StringArg(args, "from"),
                    subject = internal::StringArg(args, "subject"),
                    since = internal::StringArg(args, "since"), before = internal::StringArg(args, "before"),
                    folder = internal::StringArg(args, "folder");
  const bool text = !query.empty() || !from.empty() || !subject.empty();
  if (!since.empty()) {
    auto t = parseDay(since);
    if (!t)
      return std::unexpected(
          base::Errorf("invalid since date %q, expected YYYY-MM-DD: %v", since, t.error()));
    crit.Since = *t;
  }
  if (!before.empty()) {
    auto t = parseDay(before);
    if (!t)
      return std::unexpected(
          base::Errorf("invalid before date %q, expected YYYY-MM-DD: %v", before, t.error()));
    crit.Before = *t;
  }
  const nlohmann::json* unread = base::json::FindMember(args, "unread_only");
  crit.Unseen = unread && unread->is_boolean() && unread->get<bool>();
  crit.From = from;
  crit.Subject = subject;
  crit.Body = query;
  crit.Text = query;

  auto first = OpenAuthenticatedIMAP(ctx, **acct, env.TLS);
  if (!first) return std::unexpected(first.error());
  std::vector<std::string> folders;
  if (!folder.empty()) {
    folders.push_back(folder);
  } else {
    auto listed = (**first)->ListFolders();
    if (!listed) {
      first->reset();
      return std::unexpected(base::Errorf("list folders: %v", listed.error()));
    }
    folders = std::move(*listed);
  }
  if (folders.empty()) return SuccessResult(emptyResult());

  // Up to four workers, the first on the connection already open; each further one opens its own
  // and leaves its share to the others when it cannot.
  std::vector<FolderOutcome> outcomes(folders.size());
  std::atomic<size_t> next{0};
  auto work = [&](IMAPClient& c) {
    for (;;) {
      if (ctx.Err()) return;
      size_t i = next.fetch_add(1);
      if (i >= folders.size()) return;
      outcomes[i] = searchFolder(c, folders[i], crit, text);
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t extra = std::min<size_t>(folders.size(), 4) - 1;
    for (size_t w = 0; w < extra; ++w) {
      workers.emplace_back([&] {
        auto own = OpenAuthenticatedIMAP(ctx, **acct, env.TLS);
        if (!own) return;
        work(***own);
      });
    }
    work(***first);
  }
  first->reset();
  if (base::Error err = ctx.Err()) return std::unexpected(err);

  nlohmann::json result = emptyResult();
  bool anyEmptyText = false, anySearched = false;
  base::Error lastErr;
  std::string lastFolder;
  int total = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    const auto& o = outcomes[i];
    if (o.err) {
      lastErr = o.err;
      lastFolder = folders[i];
      continue;
    }
    anySearched = true;
    anyEmptyText = anyEmptyText || o.emptyWithText;
    if (!o.messages) continue;
    result["folders_searched"].push_back(folders[i]);
    nlohmann::json group = nlohmann::json::object();
    group["folder"] = folders[i];
    group["total"] = o.messages->size();
    group["messages"] = *o.messages;
    total += static_cast<int>(o.messages->size());
    result["results"].push_back(std::move(group));
  }
  // A server that fails every folder is not a mailbox without mail.
  if (!anySearched && lastErr)
    return std::unexpected(base::Errorf("search folder %q: %v", lastFolder, lastErr));
  result["total_matched"] = total;
  if (total == 0 && anyEmptyText) {
    std::vector<std::string> parts;
    if (!subject.empty()) parts.push_back("subject=" + subject);
    if (!from.empty()) parts.push_back("from=" + from);
    if (!query.empty()) parts.push_back("query=" + query);
    result["warning"] = "没有符合条件的邮件，或该邮箱服务器不支持当前搜索条件中的文本条件（" +
                        base::Join(parts, ", ") +
                        "）。建议使用 since、before、unread_only 等非文本条件缩小范围后重试。";
  }
  return SuccessResult(result);
}

}  // namespace

ToolDef internal::SearchTool() {
  return {
      .Name = "search",
      .Description =
          "搜索邮件。通过 IMAP 协议搜索符合条件的邮件，支持按主题、发件人、日期范围等条件搜索。不传 folder "
          "时搜索所有文件夹，结果按文件夹分组返回。",
      .InputSchema = kSearchSchema,
      .Handler = runSearch};
}

}  // namespace quillo::core::connectors::mail::mcp_tools
