// ResponseStreamBuf: a std::streambuf over a ResponseStream, so that a parser
// reading a std::istream takes the body chunk by chunk as it arrives instead
// of from a copy of the whole body.
#pragma once

#include <streambuf>
#include <string>

#include "kube/core/error.h"
#include "kube/rest/http.h"

namespace kube {

class ResponseStreamBuf : public std::streambuf {
 public:
  explicit ResponseStreamBuf(ResponseStream& stream) : stream_(stream) {}

  // Why the body ended early (a failed connection, a body cut short); none
  // after a clean end.
  const Error& error() const { return error_; }
  // Body bytes taken from the stream so far.
  size_t bytes() const { return bytes_; }

 protected:
  int_type underflow() override;

 private:
  ResponseStream& stream_;
  std::string chunk_;
  Error error_;
  size_t bytes_ = 0;
  bool ended_ = false;
};

}  // namespace kube
