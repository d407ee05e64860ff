// GzipDecoder: decompresses a gzip body handed over in pieces, giving its
// output in pieces of a bounded size, so that a highly compressed answer
// (a list of near-identical large objects shrinks fiftyfold) never has to be
// held expanded at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kube/core/result.h"

namespace kube {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Queues compressed bytes; call only once NeedsInput() is true.
  void Feed(std::string compressed);
  // Whatever was fed is used up.
  bool NeedsInput() const;
  // At least one complete gzip member was decoded and nothing follows it
  // yet: the body may end here.
  bool AtEnd() const;
  // Up to `max_bytes` of output, empty when the queued input is used up.
  // Errors: input that is not gzip or is damaged (the decoder is unusable
  // afterwards).
  Result<std::string> Next(size_t max_bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kube
