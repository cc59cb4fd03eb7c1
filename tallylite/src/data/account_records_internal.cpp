#include "tallylite/src/data/account_records_internal.h"

#include <type_traits>
#include <variant>
#include <vector>

namespace tallylite {

namespace {

// A record's fields, listed once in declaration order, drive all four operations.
template <class R>
using RecordMember = std::variant<bool R::*, qint32 R::*, quint64 R::*, QString R::*, QStringList R::*,
                                  QDateTime R::*, QVariantMap R::*>;

template <class R>
struct RecordField {
  const char* key;
  RecordMember<R> member;
};

template <class T>
T variantAs(const QVariant& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v.toBool();
  } else if constexpr (std::is_same_v<T, qint32>) {
    return v.toInt();
  } else if constexpr (std::is_same_v<T, quint64>) {
    return v.toULongLong();
  } else if constexpr (std::is_same_v<T, QString>) {
    return v.toString();
  } else if constexpr (std::is_same_v<T, QStringList>) {
    return v.toStringList();
  } else if constexpr (std::is_same_v<T, QDateTime>) {
    return v.toDateTime();
  } else {
    return v.toMap();
  }
}

template <class T>
QVariant variantOf(const T& value) {
  if constexpr (std::is_same_v<T, quint64>) {
    return QVariant(qulonglong{value});
  } else {
    return QVariant::fromValue(value);
  }
}

template <class R>
QVariantMap recordToMap(const R& record, const std::vector<RecordField<R>>& fields) {
  QVariantMap map;
  for (const auto& f : fields) {
    std::visit([&](auto member) { map.insert(QString::fromLatin1(f.key), variantOf(record.*member)); },
               f.member);
  }
  return map;
}

template <class R>
void recordFromMap(R& record, const QVariantMap& map, const std::vector<RecordField<R>>& fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(record.*member)>;
          record.*member = variantAs<T>(map.value(QString::fromLatin1(f.key)));
        },
        f.member);
  }
}

template <class R>
bool recordUpdate(R& record, const QVariantMap& map, const std::vector<RecordField<R>>& fields) {
  bool changed = false;
  for (const auto& f : fields) {
    const auto it = map.constFind(QString::fromLatin1(f.key));
    if (it == map.constEnd() || !it->isValid()) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(record.*member)>;
          T value = variantAs<T>(*it);
          if (!(record.*member == value)) {
            record.*member = std::move(value);
            changed = true;
          }
        },
        f.member);
  }
  return changed;
}

template <class R>
bool recordEquals(const R& a, const R& b, const std::vector<RecordField<R>>& fields) {
  for (const auto& f : fields) {
    const bool same = std::visit([&](auto member) { return a.*member == b.*member; }, f.member);
    if (!same) return false;
  }
  return true;
}

const std::vector<RecordField<AuthInfo>>& authFields() {
  static const std::vector<RecordField<AuthInfo>> fields = {
      {"bSession", &AuthInfo::bSession},
      {"expire", &AuthInfo::expire},
      {"nearExpire", &AuthInfo::nearExpire},
      {"nextExpiredDateTime", &AuthInfo::nextExpiredDateTime},
      {"lastRefreshDateTime", &AuthInfo::lastRefreshDateTime},
      {"userId", &AuthInfo::userId},
      {"veloSid", &AuthInfo::veloSid},
      {"qvoSid", &AuthInfo::qvoSid},
      {"idToken", &AuthInfo::idToken},
      {"refreshToken", &AuthInfo::refreshToken},
      {"companyId", &AuthInfo::companyId},
      {"challengeValue", &AuthInfo::challengeValue},
      {"_ku", &AuthInfo::_ku},
      {"kwtId", &AuthInfo::kwtId},
      {"coaId", &AuthInfo::coaId},
      {"refreshTokenList", &AuthInfo::refreshTokenList},
  };
  return fields;
}

const std::vector<RecordField<UserInfo>>& userFields() {
  static const std::vector<RecordField<UserInfo>> fields = {
      {"is_plus", &UserInfo::is_plus},
      {"is_company_account", &UserInfo::is_company_account},
      {"account_num", &UserInfo::account_num},
      {"email", &UserInfo::email},
      {"phonenumber", &UserInfo::phonenumber},
      {"status", &UserInfo::status},
      {"firstname", &UserInfo::firstname},
      {"lastname", &UserInfo::lastname},
      {"sex", &UserInfo::sex},
      {"loginmode", &UserInfo::loginmode},
      {"country", &UserInfo::country},
      {"province", &UserInfo::province},
      {"city", &UserInfo::city},
      {"address", &UserInfo::address},
      {"postal", &UserInfo::postal},
      {"role", &UserInfo::role},
      {"companyid", &UserInfo::companyid},
      {"current_companyid", &UserInfo::current_companyid},
      {"departmentid", &UserInfo::departmentid},
      {"regtime", &UserInfo::regtime},
      {"nickname", &UserInfo::nickname},
      {"account", &UserInfo::account},
      {"userid", &UserInfo::userid},
      {"pic", &UserInfo::pic},
      {"thumbnailLocalPath", &UserInfo::thumbnailLocalPath},
      {"thumbnailMd5", &UserInfo::thumbnailMd5},
  };
  return fields;
}

const std::vector<RecordField<CompanyInfo>>& companyFields() {
  static const std::vector<RecordField<CompanyInfo>> fields = {
      {"name", &CompanyInfo::name},
      {"email", &CompanyInfo::email},
      {"phonenumber", &CompanyInfo::phonenumber},
      {"description", &CompanyInfo::description},
      {"address", &CompanyInfo::address},
      {"city", &CompanyInfo::city},
      {"country", &CompanyInfo::country},
      {"province", &CompanyInfo::province},
      {"postal", &CompanyInfo::postal},
      {"fax", &CompanyInfo::fax},
      {"companyid", &CompanyInfo::companyid},
      {"adminid", &CompanyInfo::adminid},
  };
  return fields;
}

const std::vector<RecordField<AccountListItem>>& accountListFields() {
  static const std::vector<RecordField<AccountListItem>> fields = {
      {"is_company_account", &AccountListItem::is_company_account},
      {"is_current", &AccountListItem::is_current},
      {"is_login", &AccountListItem::is_login},
      {"need_tfa", &AccountListItem::need_tfa},
      {"login_account_limit", &AccountListItem::login_account_limit},
      {"userid", &AccountListItem::userid},
      {"nickname", &AccountListItem::nickname},
      {"avatar_url", &AccountListItem::avatar_url},
      {"company_id", &AccountListItem::company_id},
      {"company_name", &AccountListItem::company_name},
      {"company_logo", &AccountListItem::company_logo},
      {"company_custom_domain", &AccountListItem::company_custom_domain},
      {"status", &AccountListItem::status},
      {"session_status", &AccountListItem::session_status},
      {"reason", &AccountListItem::reason},
      {"loginmode", &AccountListItem::loginmode},
      {"logout_reason", &AccountListItem::logout_reason},
      {"link_text", &AccountListItem::link_text},
      {"link_url", &AccountListItem::link_url},
  };
  return fields;
}

}  // namespace

AuthInfoInternal::AuthInfoInternal() { kwtId = QStringLiteral("9b3e71a4"); }

AuthInfoInternal::AuthInfoInternal(const QVariantMap& map) { fromMap(map); }

QVariantMap AuthInfoInternal::toMap() const { return recordToMap<AuthInfo>(*this, authFields()); }

void AuthInfoInternal::fromMap(const QVariantMap& map) { recordFromMap<AuthInfo>(*this, map, authFields()); }

bool AuthInfoInternal::compare(const AuthInfo& other) const {
  return recordEquals<AuthInfo>(*this, other, authFields());
}

UserInfoInfoInternal::UserInfoInfoInternal(const QVariantMap& map) { fromMap(map); }

QVariantMap UserInfoInfoInternal::toMap() const { return recordToMap<UserInfo>(*this, userFields()); }

void UserInfoInfoInternal::fromMap(const QVariantMap& map) {
  recordFromMap<UserInfo>(*this, map, userFields());
}

bool UserInfoInfoInternal::compare(const UserInfo& other) const {
  return recordEquals<UserInfo>(*this, other, userFields());
}

bool UserInfoInfoInternal::update(const QVariantMap& map) {
  return recordUpdate<UserInfo>(*this, map, userFields());
}

CompanyInfoInternal::CompanyInfoInternal(const QVariantMap& map) { fromMap(map); }

QVariantMap CompanyInfoInternal::toMap() const { return recordToMap<CompanyInfo>(*this, companyFields()); }

void CompanyInfoInternal::fromMap(const QVariantMap& map) {
  recordFromMap<CompanyInfo>(*this, map, companyFields());
}

bool CompanyInfoInternal::compare(const CompanyInfo& other) const {
  return recordEquals<CompanyInfo>(*this, other, companyFields());
}

bool CompanyInfoInternal::update(const QVariantMap& map) {
  return recordUpdate<CompanyInfo>(*this, map, companyFields());
}

AccountListItemInternal::AccountListItemInternal(const AccountListItem& item) : AccountListItem(item) {}

AccountListItemInternal::AccountListItemInternal(const QVariantMap& map) { fromMap(map); }

QVariantMap AccountListItemInternal::toMap() const {
  return recordToMap<AccountListItem>(*this, accountListFields());
}

void AccountListItemInternal::fromMap(const QVariantMap& map) {
  recordFromMap<AccountListItem>(*this, map, accountListFields());
}

bool AccountListItemInternal::update(const QVariantMap& map) {
  return recordUpdate<AccountListItem>(*this, map, accountListFields());
}

}  // namespace tallylite
