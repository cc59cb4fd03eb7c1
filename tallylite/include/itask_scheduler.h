// ITaskScheduler submits task groups to the other processes of the suite and collects their
// answers. Its operations come with the task scheduler.
#pragma once

namespace tallylite {

class ITaskScheduler {
 protected:
  ~ITaskScheduler() = default;
};

}  // namespace tallylite
