// InternTable keeps one live instance of each distinct immutable value that some holder still
// holds: a value equal to a held one gets that one, and a value goes with its last holder. It is
// for what many objects have alike and keep long (what every session of one configuration shares).
//
//   static auto& table = *new base::InternTable<Settings>;  // never destroyed: holders may outlive it
//   std::shared_ptr<const Settings> s = table.Intern(std::move(settings), sameSettings);
//
// The table holds weak references only. An instance is made apart from its control block (not with
// make_shared), so that a weak reference left in the table until the next call sweeps it holds a
// control block, not the whole value.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

template <class T>
class InternTable {
 public:
  // Find is the held instance that same accepts (same(const T&) -> bool); none when none is.
  template <class Same>
  std::shared_ptr<const T> Find(const Same& same) {
    std::lock_guard g(mu_);
    sweepLocked();
    for (const auto& w : live_)
      if (auto held = w.lock(); held && same(*held)) return held;
    return nullptr;
  }

  // Keep is the held instance equal to *made by same (same(const T& held, const T& made) -> bool),
  // one kept meanwhile by another caller; else made, held from now on.
  template <class Same>
  std::shared_ptr<const T> Keep(std::shared_ptr<const T> made, const Same& same) {
    std::lock_guard g(mu_);
    sweepLocked();
    for (const auto& w : live_)
      if (auto held = w.lock(); held && same(*held, *made)) return held;
    live_.push_back(made);
    return made;
  }

  // Intern is the held instance equal to value by same, else one made of value and held from now on.
  template <class Same = std::equal_to<>>
  std::shared_ptr<const T> Intern(T value, const Same& same = {}) {
    std::lock_guard g(mu_);
    sweepLocked();
    for (const auto& w : live_)
      if (auto held = w.lock(); held && same(*held, value)) return held;
    std::shared_ptr<const T> made(new T(std::move(value)));
    live_.push_back(made);
    return made;
  }

  // Held counts the instances some holder holds.
  size_t Held() {
    std::lock_guard g(mu_);
    sweepLocked();
    return live_.size();
  }

 private:
  void sweepLocked() {
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
  }

  std::mutex mu_;  // guards live_
  // A handful of entries: one per distinct value held (a configuration, a language).
  std::vector<std::weak_ptr<const T>> live_;
};

}  // namespace base
