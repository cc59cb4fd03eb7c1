// Encrypted configuration fields: the walk that opens every encrypted field of a freshly decoded
// record into its plain-text twin with the "config" work key, and the small record operations the
// sources use around decoding.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/configcenter/configs/value.h"

namespace rer_over::configcenter::utils {

// ErrKeyManagementOff: key management is not configured, so a ciphertext cannot be opened. The
// ciphertext is never taken for the secret itself.
extern const base::Error ErrKeyManagementOff;

// DecryptFromBase64 opens Base64 ciphertext with the work key "config".
base::Result<std::string> DecryptFromBase64(const base::Context& ctx, std::string_view data);

// Decrypt opens one ciphertext under a 10-second deadline; empty text fails with
// "empty decryption key".
base::Result<std::string> Decrypt(const base::Context& ctx, std::string_view text);
base::Result<std::string> Decrypt(std::string_view text);

// DecryptObject opens, in place, every encrypted field of the record and of its nested records (also
// records in lists, not map values) into the field its annotation names. A field that cannot be opened is
// logged, leaves its target unchanged and does not stop the walk; the failures are returned joined,
// so callers never publish a record with a secret missing. The caller owns the record exclusively.
base::Error DecryptObject(const base::Context& ctx, configs::DefaultValue& value);
base::Error DecryptObject(configs::DefaultValue& value);

// IsEmptyValue: every field of the record holds its zero value.
bool IsEmptyValue(const configs::DefaultValue& value);

// GetNewPointer returns a new all-zero record of the value's type.
configs::DefaultValuePtr GetNewPointer(const configs::DefaultValue& value);

}  // namespace rer_over::configcenter::utils
