#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "quillo/internal/errors/errors.h"

namespace quillo::internal::errors {
namespace {

TEST(Catalog, HoldsEveryEntryOnceInOrder) {
  const auto catalog = ServerErrorCatalog();
  ASSERT_EQ(catalog.size(), 121u);
  ASSERT_EQ(catalog.size(), CatalogSize);
  std::set<std::string> names;
  for (const auto& e : catalog) {
    EXPECT_TRUE(names.insert(e.Result).second) << "duplicate " << e.Result;
    const auto* found = LookupServerError(e.Result);
    ASSERT_NE(found, nullptr) << e.Result;
    EXPECT_EQ(*found, e);
  }
  EXPECT_EQ(catalog.front().Result, "InternalError");
  EXPECT_EQ(catalog[2].Result, "NotFount");
  EXPECT_EQ(catalog[14].Result, "ScriptNotExists");
  EXPECT_EQ(catalog[103].Result, "ResponseTooLarge");
  EXPECT_EQ(catalog.back().Result, "LocalOperationFailed");

  // A copy: changing it leaves the catalog alone.
  auto copy = ServerErrorCatalog();
  copy[0].Hint = "changed";
  EXPECT_EQ(LookupServerError("InternalError")->Hint, "网络异常，请检查网络后重试");
}

TEST(Catalog, EntriesFieldByField) {
  const ServerErrorDefinition cases[] = {
      {500000004, "InternalError", 50001, 500, "网络异常，请检查网络后重试"},
      {400000007, "InvalidArgument", 40001, 400, "请求参数异常，请稍后重试"},
      {404000001, "NotFount", 40402, 404, "未查询到可用资源"},
      {500000001, "Unavailable", 50002, 500, "网络异常，请检查网络后重试"},
      {500433001, "Timeout", 50003, 500, "服务异常"},
      {499000001, "ContextCanceled", 40058, 400, "请求已取消"},
      {500433001, "ContextDeadlineExceeded", 50006, 500, "服务异常"},
      {403433002, "SignFail", 40302, 403, ""},
      {400000001, "RateLimiter", 42901, 429, "服务异常"},
      {404353001, "linkNotExists", 40309, 403, ""},
      {400365006, "fileNotExists", 40310, 403, ""},
      {401020001, "UserUnauthorized", 40101, 401, "登录信息已失效，请重新登录"},
      {401433001, "UserIdentityNotVerified", 40331, 403, "请完成实名认证后重试"},
      {400433001, "SessionNotExisted", 40002, 400, "会话不存在"},
      {429433002, "PromptTokenExceedLimit", 42903, 429, "服务异常"},
      {400433084, "OutputInvalid", 40097, 400, "抱歉，本次回复异常，请重新发送"},
      {500433004, "FormatError", 40039, 400, "暂不支持此类型文件"},
      {403433035, "fileNameConflict", 40340, 403, ""},
      {400433044, "MaxGenerationExceeded", 40073, 400, "已达单条消息的最大运行轮数"},
      {409433001, "ResourceConflict", 40901, 409, ""},
      {403433039, "CreditInsufficient", 40337, 403, "权益不足"},
      {403433039, "TeamCreditInsufficient", 40916, 409, "团队积分不足"},
      {409433001, "CreditGrantPreconditionFailed", 40903, 409, ""},
      {403433038, "ExternalModelError", 40342, 403, "自定义模型调用失败，请稍后重试"},
      {400433044, "IMChannelNotFound", 40079, 400, ""},
      {413433001, "IMMessageTooLarge", 40089, 400, ""},
      {400433082, "CompactFailed", 40094, 400, "对话过长，请新建会话使用"},
      {400433083, "ResponseTooLarge", 40096, 400, "响应数据过大，无法加载，请减少请求的数据量后重试"},
      {500433023, "NetworkError", 50030, 500, "网络异常，请检查网络后重试"},
      {500433026, "NetworkConnectionRefused", 50033, 500, "网络异常，请检查网络后重试"},
      {500433030, "NetworkConnectionClosed", 50037, 500, "网络异常，请检查网络后重试"},
  };
  for (const auto& want : cases) {
    const auto* got = LookupServerError(want.Result);
    ASSERT_NE(got, nullptr) << want.Result;
    EXPECT_EQ(*got, want) << want.Result;
  }
}

TEST(Catalog, NumbersFollowTheirRules) {
  // The only entries whose v7code status digits differ from their status.
  const std::set<std::string> differing = {"ContextCanceled",
                                           "RateLimiter",
                                           "linkNotExists",
                                           "fileNotExists",
                                           "UserIdentityNotVerified",
                                           "FileTooLarge",
                                           "InvalidSignature",
                                           "SheetTypeNotSupport",
                                           "FormatError",
                                           "TeamCreditInsufficient",
                                           "IMMessageTooLarge"};
  const std::map<int64_t, std::set<std::string>> shared = {
      {500433001, {"Timeout", "ContextDeadlineExceeded"}},
      {400433044, {"MaxGenerationExceeded", "IMChannelNotFound"}},
      {403433039, {"CreditInsufficient", "TeamCreditInsufficient"}},
      {409433001, {"ResourceConflict", "CreditGrantPreconditionFailed"}},
  };
  const std::set<int> statuses = {400, 401, 403, 404, 409, 429, 500};
  const std::set<int> services = {433, 0, 20, 353, 365, 426};
  std::map<int64_t, std::set<std::string>> by_code;
  std::set<int> numbers;
  for (const auto& e : ServerErrorCatalog()) {
    SCOPED_TRACE(e.Result);
    EXPECT_TRUE(statuses.contains(e.HTTPStatus));
    EXPECT_GE(e.V7Code, 100000000);
    EXPECT_LE(e.V7Code, 999999999);
    EXPECT_TRUE(services.contains(static_cast<int>(e.V7Code / 1000 % 1000)));
    EXPECT_EQ(e.V7Code / 1000000 != e.HTTPStatus, differing.contains(e.Result));
    EXPECT_EQ(e.ErrNum / 100, e.HTTPStatus);
    EXPECT_TRUE(numbers.insert(e.ErrNum).second) << "error number " << e.ErrNum;
    by_code[e.V7Code].insert(e.Result);
  }
  for (const auto& [code, names] : by_code) {
    if (names.size() == 1) continue;
    auto it = shared.find(code);
    ASSERT_NE(it, shared.end()) << code;
    EXPECT_EQ(names, it->second);
  }
}

TEST(Catalog, NamesMatchExactly) {
  for (const char* name : {"NotFound", "notfount", "LinkNotExists", "internalerror", " Timeout", ""}) {
    EXPECT_EQ(LookupServerError(name), nullptr) << name;
  }
  for (const char* name : {"linkNotExists", "fileNotExists", "fileNameConflict", "NotFount"}) {
    EXPECT_NE(LookupServerError(name), nullptr) << name;
  }
}

TEST(Catalog, RPCErrorNamesAndNoChargeSet) {
  const auto names = RPCErrorNames();
  ASSERT_EQ(names.size(), 123u);
  EXPECT_EQ(names[0], "none");
  EXPECT_EQ(names[1], "other");
  EXPECT_EQ(names[2], "InternalError");
  EXPECT_EQ(names.back(), "LocalOperationFailed");

  const auto no_charge = NoChargeResults();
  EXPECT_EQ(no_charge.size(), 20u);
  for (const auto& n : no_charge) {
    EXPECT_NE(LookupServerError(n), nullptr) << n;
    EXPECT_TRUE(IsNoChargeResult(n)) << n;
  }
  for (const char* n : {"Unavailable", "InternalError", "SessionNotExisted", "aierror", ""}) {
    EXPECT_FALSE(IsNoChargeResult(n)) << n;
  }
}

}  // namespace
}  // namespace quillo::internal::errors
