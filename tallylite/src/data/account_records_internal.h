// The library's own forms of the four account records: each derives from its public form, adds no
// data, and adds the map form that the record storage keeps as JSON and the account service's
// replies arrive in (keys are the field names, case-sensitive), field-wise comparison, and the merge
// of a reply. Reading a map (fromMap) sets every field, a missing key resetting it; merging (update)
// changes only the fields whose key holds a valid value, and tells whether anything changed.
#pragma once

#include <QtCore/QVariantMap>

#include "tallylite/include/account_records.h"

namespace tallylite {

class AuthInfoInternal : public AuthInfo {
 public:
  // The defaults, with the fixed kwtId "9b3e71a4".
  AuthInfoInternal();
  // Every field empty (kwtId too), then fromMap.
  explicit AuthInfoInternal(const QVariantMap& map);

  QVariantMap toMap() const;
  void fromMap(const QVariantMap& map);
  bool compare(const AuthInfo& other) const;
};

class UserInfoInfoInternal : public UserInfo {
 public:
  UserInfoInfoInternal() = default;
  explicit UserInfoInfoInternal(const QVariantMap& map);

  QVariantMap toMap() const;
  void fromMap(const QVariantMap& map);
  bool compare(const UserInfo& other) const;
  bool update(const QVariantMap& map);
};

class CompanyInfoInternal : public CompanyInfo {
 public:
  CompanyInfoInternal() = default;
  explicit CompanyInfoInternal(const QVariantMap& map);

  QVariantMap toMap() const;
  void fromMap(const QVariantMap& map);
  bool compare(const CompanyInfo& other) const;
  bool update(const QVariantMap& map);
};

class AccountListItemInternal : public AccountListItem {
 public:
  explicit AccountListItemInternal(const AccountListItem& item);
  // The item defaults, then fromMap: a map without login_account_limit gives 0.
  explicit AccountListItemInternal(const QVariantMap& map);

  QVariantMap toMap() const;
  void fromMap(const QVariantMap& map);
  bool update(const QVariantMap& map);
};

}  // namespace tallylite
