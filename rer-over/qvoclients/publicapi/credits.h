// The credit records of the public API, shared by the user's own calls (Client) and by the
// developer-credit client (DMCClient), which names the user, or the user and a team, in each
// request and signs every request with its own signer.
//
//   publicapi::DMCClient dmc({.Host = host, .Signer = signer});
//   auto balance = dmc.GetCreditBalance(ctx, cred, userID, corpID);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/credit/consume.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/httputil/httputil.h"
#include "rer-over/qvoclients/publicapi/message_item.h"

namespace rer_over::qvoclients::publicapi {

// ErrDMCUnavailable: "publicapi: DMC credit client is unavailable without configcenter credentials".
extern const base::Error ErrDMCUnavailable;

struct CreditModelUse {
  std::string Model;
  int64_t InputTokens = 0, OutputTokens = 0;
  int64_t CachedTokens = 0;  // left out when 0

  static constexpr std::string_view kRecordName = "CreditModelUse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("cached_tokens", s.CachedTokens, base::record::OmitEmpty);
  }
};

struct CreditVideoUse {
  std::string Model;
  std::string Size;            // left out when empty
  bool InputHasVideo = false;  // left out when false
  int64_t Count = 0;
  int64_t PromptTokens = 0, CompletionTokens = 0;  // left out when 0
  int64_t TotalTokens = 0;

  static constexpr std::string_view kRecordName = "CreditVideoUse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("model", s.Model);
    v("size", s.Size, OmitEmpty);
    v("input_has_video", s.InputHasVideo, OmitEmpty);
    v("count", s.Count);
    v("prompt_tokens", s.PromptTokens, OmitEmpty);
    v("completion_tokens", s.CompletionTokens, OmitEmpty);
    v("total_tokens", s.TotalTokens);
  }
};

struct CreditTTSUse {
  std::string Model;
  int64_t Count = 0, TotalText = 0;

  static constexpr std::string_view kRecordName = "CreditTTSUse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("count", s.Count);
    v("total_text", s.TotalText);
  }
};

// CreditConsumeReq is one task's consumption. IntentionCode and ProductName never enter the body:
// they travel as the headers "AI-Gateway-Intention-Code" and "AI-Gateway-Product-Name".
struct CreditConsumeReq {
  std::string GroupID, SessionID, EntryPoint;
  std::string SourceTag, Mode, ExecEnv, PrivilegeType;  // left out when empty
  bool OnlyCalc = false;
  std::string TaskName;  // left out when empty
  base::record::JSONList<CreditModelUse> ModelUsages;  // null when absent
  int64_t SearchCount = 0, ImageCount = 0;
  std::map<std::string, int64_t> ImageUsages;
  int64_t ImageSearchCount = 0;
  std::map<std::string, int64_t> ImageSearchUsages;
  std::string IntentionCode, ProductName;
  int64_t VideoCount = 0, VideoTokens = 0;
  std::map<std::string, CreditVideoUse> VideoUsages;
  int64_t TTSCount = 0, TTSTotalText = 0;
  std::map<std::string, CreditTTSUse> TTSUsages;

  static constexpr std::string_view kRecordName = "CreditConsumeReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("group_id", s.GroupID);
    v("session_id", s.SessionID);
    v("entry_point", s.EntryPoint);
    v("source_tag", s.SourceTag, OmitEmpty);
    v("mode", s.Mode, OmitEmpty);
    v("exec_env", s.ExecEnv, OmitEmpty);
    v("privilege_type", s.PrivilegeType, OmitEmpty);
    v("only_calc", s.OnlyCalc);
    v("task_name", s.TaskName, OmitEmpty);
    v("model_usages", s.ModelUsages);
    v("search_count", s.SearchCount, OmitEmpty);
    v("image_count", s.ImageCount, OmitEmpty);
    v("image_usages", s.ImageUsages, OmitEmpty);
    v("image_search_count", s.ImageSearchCount, OmitEmpty);
    v("image_search_usages", s.ImageSearchUsages, OmitEmpty);
    v("video_count", s.VideoCount, OmitEmpty);
    v("video_tokens", s.VideoTokens, OmitEmpty);
    v("video_usages", s.VideoUsages, OmitEmpty);
    v("tts_count", s.TTSCount, OmitEmpty);
    v("tts_total_text", s.TTSTotalText, OmitEmpty);
    v("tts_usages", s.TTSUsages, OmitEmpty);
  }
};

// The developer forms: one flat object, the user (and team) beside the consumption keys.
struct DMCCreditConsumeReq {
  std::string UserID;
  CreditConsumeReq Req;

  static constexpr std::string_view kRecordName = "DMCCreditConsumeReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("user_id", s.UserID);
    CreditConsumeReq::Fields(s.Req, v);
  }
};

struct DMCTeamCreditConsumeReq {
  std::string UserID, TeamID;
  CreditConsumeReq Req;

  static constexpr std::string_view kRecordName = "DMCTeamCreditConsumeReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("user_id", s.UserID);
    v("team_id", s.TeamID);
    CreditConsumeReq::Fields(s.Req, v);
  }
};

struct DMCSkillChargeFinalizeReq {
  std::string UserID, GroupID;
  std::string ClientType, VASSource;  // left out when empty
  bool Waive = false;
  std::string WaiveReason;  // left out when empty

  static constexpr std::string_view kRecordName = "DMCSkillChargeFinalizeReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("user_id", s.UserID);
    v("group_id", s.GroupID);
    v("client_type", s.ClientType, OmitEmpty);
    v("vas_source", s.VASSource, OmitEmpty);
    v("waive", s.Waive);
    v("waive_reason", s.WaiveReason, OmitEmpty);
  }
};

struct BatchAgentKey {
  std::string AgentID, CreatorID;

  static constexpr std::string_view kRecordName = "BatchAgentKey";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agent_id", s.AgentID);
    v("creator_id", s.CreatorID);
  }
};

struct BatchGetAgentsReq {
  std::vector<BatchAgentKey> Agents;

  static constexpr std::string_view kRecordName = "BatchGetAgentsReq";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agents", s.Agents);
  }
};

struct CreditConsumeResp {
  std::string Action;
  int64_t TaskConsumed = 0, ActualDeducted = 0, Balance = 0;
  bool IsOveruse = false;
  std::string Formula;
  int64_t SessionCreditConsumed = 0;

  static constexpr std::string_view kRecordName = "CreditConsumeResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("task_consumed", s.TaskConsumed);
    v("actual_deducted", s.ActualDeducted);
    v("balance", s.Balance);
    v("is_overuse", s.IsOveruse);
    v("formula", s.Formula);
    v("session_credit_consumed", s.SessionCreditConsumed);
  }
};

struct CreditBalanceItem {
  int64_t Balance = 0;
  std::string ExpireTime, PurchaseKey;

  static constexpr std::string_view kRecordName = "CreditBalanceItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("balance", s.Balance);
    v("expire_time", s.ExpireTime);
    v("purchase_key", s.PurchaseKey);
  }
};

struct CreditBalanceResp {
  bool Enabled = false;
  std::vector<CreditBalanceItem> BonusCredits, PurchasedCredits;
  int64_t TotalBonus = 0, TotalPurchased = 0, TotalBalance = 0;
  std::string ExtraGrantStatus;

  static constexpr std::string_view kRecordName = "CreditBalanceResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("bonus_credits", s.BonusCredits);
    v("purchased_credits", s.PurchasedCredits);
    v("total_bonus", s.TotalBonus);
    v("total_purchased", s.TotalPurchased);
    v("total_balance", s.TotalBalance);
    v("extra_grant_status", s.ExtraGrantStatus);
  }
};

struct TeamCreditBalanceResp {
  int64_t TotalPeriod = 0, TotalAdditional = 0, TotalBalance = 0;

  static constexpr std::string_view kRecordName = "TeamCreditBalanceResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total_period", s.TotalPeriod);
    v("total_additional", s.TotalAdditional);
    v("total_balance", s.TotalBalance);
  }
};

struct CreditTransactionItem {
  std::string Type;
  int64_t Amount = 0;
  std::string SessionID, TaskName, Source, Remark;
  std::string Time;

  static constexpr std::string_view kRecordName = "CreditTransactionItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("amount", s.Amount);
    v("session_id", s.SessionID);
    v("task_name", s.TaskName);
    v("source", s.Source);
    v("remark", s.Remark);
    v("time", s.Time);
  }
};

// CreditTransactionListResp pages by two cursors, one for income and one for expense entries.
struct CreditTransactionListResp {
  std::vector<CreditTransactionItem> List;
  int64_t IncomeCursor = 0, ExpenseCursor = 0;
  bool HasMore = false;

  static constexpr std::string_view kRecordName = "CreditTransactionListResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("list", s.List);
    v("income_cursor", s.IncomeCursor);
    v("expense_cursor", s.ExpenseCursor);
    v("has_more", s.HasMore);
  }
};

// CreditTransactionListOpts only shape the query: type when not empty, the cursors and the limit
// when above 0.
struct CreditTransactionListOpts {
  std::string Type;
  int64_t IncomeCursor = 0, ExpenseCursor = 0, Limit = 0;
};

struct DMCSkillChargeFinalizeResp {
  std::string Status;
  int64_t SettledCredits = 0;

  static constexpr std::string_view kRecordName = "DMCSkillChargeFinalizeResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status);
    v("settled_credits", s.SettledCredits);
  }
};

struct BatchAgentBrief {
  std::string AgentID, ExpectModel;

  static constexpr std::string_view kRecordName = "BatchAgentBrief";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agent_id", s.AgentID);
    v("expect_model", s.ExpectModel);
  }
};

struct BatchGetAgentsResp {
  std::vector<BatchAgentBrief> Agents;

  static constexpr std::string_view kRecordName = "BatchGetAgentsResp";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agents", s.Agents);
  }
};

struct DMCClientOptions {
  // Host is the base URL; trailing slashes are dropped.
  std::string Host;
  // Signer signs every request (none: unsigned).
  httputil::RequestSignerPtr Signer;
  // HTTPClient carries every call; the package's traced client when null.
  pkg::httpclient::HTTPClientPtr HTTPClient;
  const base::Clock* Clock = nullptr;
};

// DMCClient calls the developer endpoints under "/api/public/v1/dev/". It sends neither the public
// client's default query nor its runtime signature, only the credential's extra headers and query
// values and its own signature. Its failures keep the underlying error as their cause.
class DMCClient {
 public:
  explicit DMCClient(DMCClientOptions opts);

  // ConsumeCredits: "dmc credit consume: %w".
  base::Result<CreditConsumeResp> ConsumeCredits(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                 const DMCCreditConsumeReq& req) const;
  // FinalizeSkillCharges: "dmc skill charge finalize: %w".
  base::Result<DMCSkillChargeFinalizeResp> FinalizeSkillCharges(const base::Context& ctx,
                                                                const credentials::CredentialPtr& cred,
                                                                const DMCSkillChargeFinalizeReq& req) const;
  // ConsumeTeamCredits returns failures unchanged.
  base::Result<CreditConsumeResp> ConsumeTeamCredits(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                     const DMCTeamCreditConsumeReq& req) const;
  // GetCreditBalance sends "user_id" always and "corp_id" when not empty: "dmc credit balance: %w".
  base::Result<CreditBalanceResp> GetCreditBalance(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                   const std::string& userID, const std::string& corpID) const;
  // GetTeamCreditBalance refuses an empty team id before sending: a coded "InternalError" whose
  // details say "team_id is required". Other failures come back unchanged.
  base::Result<TeamCreditBalanceResp> GetTeamCreditBalance(const base::Context& ctx,
                                                           const credentials::CredentialPtr& cred,
                                                           const std::string& teamID) const;
  // BatchGetAgents asks in chunks of 20, one after another; the first failing chunk ends the call
  // ("dmc batch get agents: %w") and the agents gathered so far are dropped. No keys: an empty
  // answer, nothing sent.
  base::Result<BatchGetAgentsResp> BatchGetAgents(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                  const std::vector<BatchAgentKey>& keys) const;

 private:
  httputil::HTTPRequest newRequest(const credentials::Credential& cred, std::string method, std::string path) const;
  base::Result<std::string> send(const base::Context& ctx, const credentials::Credential& cred,
                                 httputil::HTTPRequest& req) const;

  std::string host_;
  httputil::RequestSignerPtr signer_;
  httputil::HTTPClient http_;
};

namespace internal {

// CreditReqToPublicAPI turns a task's consumption into the public API's request: texts and counts
// by name, the per-model usages as a list that is present even when empty; the request's own
// token totals are not carried over.
CreditConsumeReq CreditReqToPublicAPI(const credit::ConsumeReq& req, bool onlyCalc);

}  // namespace internal

}  // namespace rer_over::qvoclients::publicapi
