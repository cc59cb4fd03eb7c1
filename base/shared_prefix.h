// SharedPrefix is the first elements of a list that its maker shares and never changes: a holder
// that must keep a run of elements (a cache that knows a list by the elements it began with)
// keeps the list and a count instead of a copy of them, so that however many keep a long list, it
// is held once. A holder that goes on with a longer list of the same start holds that one instead.
//
//   auto list = std::make_shared<const std::vector<Ev>>(events);
//   base::SharedPrefix<Ev> held(list);            // all of it
//   base::SharedPrefix<Ev> first(list, 2);        // its first two
//   held.size(); held[i]; for (const Ev& e : held) ...;
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace base {

template <class T>
class SharedPrefix {
 public:
  using List = std::vector<T>;

  SharedPrefix() = default;
  explicit SharedPrefix(std::shared_ptr<const List> list) : SharedPrefix(list, list ? list->size() : 0) {}
  // The first n of list (n at most its size); an empty one holds no list.
  SharedPrefix(std::shared_ptr<const List> list, size_t n) : list_(n ? std::move(list) : nullptr), n_(n) {}

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const T& operator[](size_t i) const { return (*list_)[i]; }
  const T& front() const { return (*list_)[0]; }
  const T& back() const { return (*list_)[n_ - 1]; }
  const T* begin() const { return n_ ? list_->data() : nullptr; }
  const T* end() const { return begin() + n_; }
  std::span<const T> Span() const { return std::span<const T>(begin(), n_); }
  // List is the list held (null when empty), which may be longer than this.
  const std::shared_ptr<const List>& SharedList() const { return list_; }

 private:
  std::shared_ptr<const List> list_;
  size_t n_ = 0;
};

// AppendTo is list's vector to append more elements to: the list itself while its holder alone
// holds it, else a copy put in its place (those who hold the old one keep it unchanged), with room
// for them: a sixteenth more when it must grow, for lists that grow by a few elements at a time,
// where doubling would leave up to half of a long one unused.
template <class T>
std::vector<T>& AppendTo(std::shared_ptr<std::vector<T>>& list, size_t more) {
  const size_t need = list->size() + more;
  if (list.use_count() > 1) {
    auto copy = std::make_shared<std::vector<T>>();
    copy->reserve(need + need / 16);
    copy->assign(list->begin(), list->end());
    list = std::move(copy);
    return *list;
  }
  // The holder alone holds it: what one that let it go read of it is seen as read before the
  // change (the count is read relaxed).
  std::atomic_thread_fence(std::memory_order_acquire);
  if (list->capacity() < need) list->reserve(need + need / 16);
  return *list;
}

}  // namespace base
