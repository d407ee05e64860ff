// Decoding of watch streams: the API server writes one JSON event per line,
// {"type":"ADDED","object":{...}}, and the network hands them over in chunks
// that may split a line anywhere. WatchDecoder collects the chunks and gives
// back whole events.
//
// An ERROR event is returned as the error value of the Status it carries
// (410 with reason Expired or Gone when the resourceVersion is too old:
// ShouldRelist is then true). A line that is not a watch event, or a stream
// that ends in the middle of one, is an error of kind kDecode. One decoder
// per stream; not synchronised.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kube/core/object.h"
#include "kube/core/result.h"

namespace kube {

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK".
const char* WatchEventTypeName(WatchEventType type);

struct WatchEvent {
  WatchEventType type = WatchEventType::kAdded;
  Object object;
};

// Decodes one event line. ERROR events give their Status as the error.
Result<WatchEvent> DecodeWatchEvent(std::string_view line);

// True for errors that ask a watcher to list again from scratch: 410 Gone and
// reason Expired (a resourceVersion older than the server keeps).
bool ShouldRelist(const Error& err);

class WatchDecoder {
 public:
  // Longest event accepted; a longer line is an error.
  static constexpr size_t kMaxEventBytes = 64 << 20;

  // Adds bytes from the stream.
  void Feed(std::string_view chunk);
  // Marks the end of the stream.
  void Finish() { finished_ = true; }

  // The next event: nullopt when more bytes are needed (or, after Finish,
  // when the stream ended cleanly); an error for an ERROR event or a bad or
  // truncated line. Blank lines are skipped.
  Result<std::optional<WatchEvent>> Next();

 private:
  std::string buffer_;
  size_t start_ = 0;    // first byte not yet consumed
  size_t scanned_ = 0;  // bytes from start_ known to hold no newline
  bool finished_ = false;
};

}  // namespace kube
