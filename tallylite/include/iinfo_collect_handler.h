// IInfoCollectHandler posts the account library's monitoring events. Its operations come with the
// monitoring events.
#pragma once

namespace tallylite {

class IInfoCollectHandler {
 protected:
  ~IInfoCollectHandler() = default;
};

}  // namespace tallylite
