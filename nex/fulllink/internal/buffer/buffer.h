// Pooled byte buffers: small ones (1 KiB) for stack texts, large ones (16 KiB) for queued lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nex::fulllink::internal::buffer {

// MaxLogLineBytes is the most a queued line keeps.
inline constexpr size_t MaxLogLineBytes = 16384;

// AppendLogLine appends at most MaxLogLineBytes of line to dst and returns how many bytes it
// appended. A cut line keeps its final line feed, so the next line does not run into it.
size_t AppendLogLine(std::string& dst, std::string_view line);

class Pool;

class Buffer {
 public:
  void AppendBytes(std::string_view b) { bs_.append(b); }
  void AppendString(std::string_view s) { bs_.append(s); }
  void AppendByte(char c) { bs_.push_back(c); }
  size_t AppendLogBytes(std::string_view line) { return AppendLogLine(bs_, line); }
  std::string_view Bytes() const { return bs_; }
  const std::string& String() const { return bs_; }
  size_t Len() const { return bs_.size(); }
  void Reset() { bs_.clear(); }
  // Free resets the buffer and returns it to its pool; the buffer must not be used afterwards.
  void Free();

 private:
  friend class Pool;
  explicit Buffer(Pool* pool, size_t room) : pool_(pool) { bs_.reserve(room); }
  std::string bs_;
  Pool* pool_;
};

// Pool hands out buffers of one starting size. Each thread keeps its own short free list, so Get
// and Free take no lock; a buffer freed on another thread joins that thread's list.
class Pool {
 public:
  explicit Pool(size_t room) : room_(room) {}
  Buffer* Get();
  void Put(Buffer* b);
  size_t Room() const { return room_; }

 private:
  size_t room_;
};

Pool& SmallPool();  // 1,024 bytes
Pool& LargePool();  // 16,384 bytes

inline Buffer* GetSmall() { return SmallPool().Get(); }
inline Buffer* GetLarge() { return LargePool().Get(); }

}  // namespace nex::fulllink::internal::buffer
