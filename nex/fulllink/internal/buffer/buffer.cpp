#include "nex/fulllink/internal/buffer/buffer.h"

#include <vector>

namespace nex::fulllink::internal::buffer {
namespace {

// Per-thread free lists, one per pool; a few pools at most exist, so a short list of pairs serves.
constexpr size_t kMaxFreePerThread = 64;
// A buffer that grew far beyond its pool's size is not kept.
constexpr size_t kMaxKeptRoomFactor = 4;

struct threadLists {
  std::vector<std::pair<Pool*, std::vector<Buffer*>>> lists;
  ~threadLists() {
    for (auto& [_, l] : lists) {
      for (Buffer* b : l) delete b;
    }
  }
  std::vector<Buffer*>& of(Pool* p) {
    for (auto& [pool, l] : lists) {
      if (pool == p) return l;
    }
    lists.emplace_back(p, std::vector<Buffer*>{});
    return lists.back().second;
  }
};

threadLists& local() {
  thread_local threadLists t;
  return t;
}

}  // namespace

size_t AppendLogLine(std::string& dst, std::string_view line) {
  if (line.size() <= MaxLogLineBytes) {
    dst.append(line);
    return line.size();
  }
  if (line.back() == '\n') {
    dst.append(line.substr(0, MaxLogLineBytes - 1));
    dst.push_back('\n');
  } else {
    dst.append(line.substr(0, MaxLogLineBytes));
  }
  return MaxLogLineBytes;
}

void Buffer::Free() {
  bs_.clear();
  pool_->Put(this);
}

Buffer* Pool::Get() {
  auto& l = local().of(this);
  if (l.empty()) return new Buffer(this, room_);
  Buffer* b = l.back();
  l.pop_back();
  return b;
}

void Pool::Put(Buffer* b) {
  auto& l = local().of(this);
  if (l.size() >= kMaxFreePerThread || b->bs_.capacity() > room_ * kMaxKeptRoomFactor) {
    delete b;
    return;
  }
  l.push_back(b);
}

Pool& SmallPool() {
  static auto* p = new Pool(1024);
  return *p;
}

Pool& LargePool() {
  static auto* p = new Pool(16384);
  return *p;
}

}  // namespace nex::fulllink::internal::buffer
