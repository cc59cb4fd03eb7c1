// Attribute injections that sibling contexts share: a run gives its lifecycle and its agent context
// the same attributes over the same ones below, and they need not hold two copies.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace rer_over::ollmagent::tracing::internal {

// AttributeLayer is one injection as the contexts carry it: its pairs over the attributes of the
// context it was made for; opaque outside this package.
using AttributeLayer = std::shared_ptr<const void>;

// injectAttributesSharing is injectAttributes, except that it puts last on ctx as it stands when last
// holds the same pairs over the same attributes that ctx has; otherwise it makes a new layer and
// stores it in last.
base::Context injectAttributesSharing(const base::Context& ctx, std::vector<AttrValue>&& kv,
                                      AttributeLayer& last);

}  // namespace rer_over::ollmagent::tracing::internal
