// The parent's ends of a child's pipes as closable streams. Close may be called from another task
// while a Read or Write is blocked: the blocked call returns base::ErrClosed and the descriptor is
// released once no call is inside any more, so it can never be reused under a running read.
#pragma once

#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>

#include "base/io.h"

namespace adk::sandbox::pty {

// WriteCloser is an output stream that can be closed.
class WriteCloser : public base::Writer, public base::Closer {
 public:
  // WriteReady writes what of data the stream takes now, without waiting; how much.
  virtual base::Result<size_t> WriteReady(std::string_view data) = 0;
  // Fd is the descriptor the process loop waits on until the stream takes more: -1 for a stream
  // it cannot wait on, and once closed.
  virtual int Fd() { return -1; }
};

namespace internal {

// fdGate guards one descriptor against a close during a call that uses it.
class fdGate {
 public:
  explicit fdGate(int fd);
  ~fdGate();
  fdGate(const fdGate&) = delete;
  fdGate& operator=(const fdGate&) = delete;

  // enter admits a call; false once the descriptor is closed.
  bool enter();
  void leave();
  // waitFor polls the descriptor for events; false when Close ended the wait.
  bool waitFor(short events);
  base::Error close();
  int fd() const { return fd_; }

 private:
  int fd_;
  int wake_ = -1;  // made by the first wait (under mu_); close writes it to end waits
  bool wakeFailed_ = false;
  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace internal

// ReadyReader is a stream the process loop reads: it waits on Fd, and ReadReady never waits.
class ReadyReader {
 public:
  virtual ~ReadyReader() = default;
  // Fd is the descriptor, for the process loop to wait on; -1 once closed.
  virtual int Fd() = 0;
  // ReadReady reads what the stream holds without waiting: 0 when it holds nothing now, ErrEOF
  // at its end, ErrClosed once closed.
  virtual base::Result<size_t> ReadReady(std::span<char> buf) = 0;
};

// PipeReader owns the read end of a pipe.
class PipeReader final : public base::ReadCloser, public ReadyReader {
 public:
  explicit PipeReader(int fd) : gate_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // Buffered is the number of bytes the pipe holds that no Read has taken yet; 0 once closed.
  size_t Buffered();
  int Fd() override { return gate_.fd(); }
  base::Result<size_t> ReadReady(std::span<char> buf) override;
  // Close releases the descriptor; a second Close does nothing.
  base::Error Close() override { return gate_.close(); }

 private:
  // read reads what the pipe holds; with nothing there it waits for data when wait is set, else
  // answers 0.
  base::Result<size_t> read(std::span<char> buf, bool wait);

  internal::fdGate gate_;
};

// PipeWriter owns the write end of a pipe. A write to a pipe whose reader is gone fails with
// "broken pipe" without raising SIGPIPE.
class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(int fd) : gate_(fd) {}
  int Fd() override { return gate_.fd(); }
  base::Error Write(std::string_view data) override;
  base::Result<size_t> WriteReady(std::string_view data) override;
  base::Error Close() override { return gate_.close(); }

 private:
  base::Result<size_t> write(std::string_view data, bool wait);

  internal::fdGate gate_;
};

}  // namespace adk::sandbox::pty
