// ITaskService is the account library's task market: the named tasks this process serves to the
// other processes of the suite. Its operations come with the task server.
#pragma once

namespace tallylite {

class ITaskService {
 protected:
  ~ITaskService() = default;
};

}  // namespace tallylite
