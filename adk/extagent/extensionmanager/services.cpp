#include "adk/extagent/extensionmanager/services.h"

#include "base/fmt.h"

namespace adk::extagent::extensionmanager {

const base::Error ErrServiceMissing = base::New("service not provided");

// Offer only hands out what the service already is; asking does not change it.
bool Service::Exclusive() const { return const_cast<Service*>(this)->Offer(typeid(ExclusiveService)) != nullptr; }

namespace internal {
base::Error serviceMissing(std::string_view name) { return base::Errorf("service %q: %w", name, ErrServiceMissing); }

base::Error serviceOfAnotherKind(std::string_view name, const std::type_info& wanted) {
  return base::Errorf("service %q does not offer %s", name, base::DemangleTypeName(wanted.name()));
}
}  // namespace internal

}  // namespace adk::extagent::extensionmanager
