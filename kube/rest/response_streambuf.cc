#include "kube/rest/response_streambuf.h"

namespace kube {

ResponseStreamBuf::int_type ResponseStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (ended_) return traits_type::eof();
  auto next = stream_.Read();
  if (!next.ok()) {
    error_ = next.error();
    ended_ = true;
    return traits_type::eof();
  }
  if (next->empty()) {
    ended_ = true;
    return traits_type::eof();
  }
  // The previous chunk is no longer referenced by the get area.
  chunk_ = std::move(*next);
  bytes_ += chunk_.size();
  setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
  return traits_type::to_int_type(*gptr());
}

}  // namespace kube
