// ForwardingReadCloser: the forwarding base of base::ReadCloser (io.h). A stream over another
// that changes a call (counts, filters or watches what is read) derives from it and overrides that
// call alone. Kept out of io.h, which nearly every unit includes.
#pragma once

#include <memory>
#include <span>

#include "base/io.h"

namespace base {

// ForwardingReadCloser passes Read and Close on to the stream it owns.
class ForwardingReadCloser : public ReadCloser {
 public:
  explicit ForwardingReadCloser(std::unique_ptr<ReadCloser> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Error Close() override { return inner_->Close(); }

 protected:
  std::unique_ptr<ReadCloser> inner_;
};

}  // namespace base
