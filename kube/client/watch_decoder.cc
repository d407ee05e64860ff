/*
 * Turns the bytes of a watch stream into events in two layers. Feed appends a chunk to a buffer;
 * Next cuts one line at a time out of it and passes it to DecodeWatchEvent, which checks the JSON
 * envelope and builds the object. A caller feeds a chunk, then calls Next until it gives nullopt
 * or an error. Finish changes how a tail without a newline is treated.
 */
#include "kube/client/watch_decoder.h"

#include "kube/core/format.h"

namespace kube {
namespace {

Error DecodeError(std::string text) {
  return Error::New("decoding watch event: " + std::move(text), Error::Kind::kDecode);
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

const char* WatchEventTypeName(WatchEventType type) {
  switch (type) {
    case WatchEventType::kAdded:
      return "ADDED";
    case WatchEventType::kModified:
      return "MODIFIED";
    case WatchEventType::kDeleted:
      return "DELETED";
    case WatchEventType::kBookmark:
      return "BOOKMARK";
  }
  return "UNKNOWN";
}

bool ShouldRelist(const Error& err) { return IsGone(err) || IsResourceExpired(err); }

Result<WatchEvent> DecodeWatchEvent(std::string_view line) {
  Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return DecodeError("not JSON");
  if (!j.is_object()) return DecodeError("not a JSON object");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return DecodeError("no event type");
  auto object = j.find("object");
  if (object == j.end() || !object->is_object()) return DecodeError("no object");
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "ERROR") {
    auto status = APIStatus::FromJSON(*object);
    if (!status) return DecodeError("ERROR event without a Status");
    return Error::FromStatus(std::move(*status));
  }
  WatchEvent ev;
  if (t == "ADDED") {
    ev.type = WatchEventType::kAdded;
  } else if (t == "MODIFIED") {
    ev.type = WatchEventType::kModified;
  } else if (t == "DELETED") {
    ev.type = WatchEventType::kDeleted;
  } else if (t == "BOOKMARK") {
    ev.type = WatchEventType::kBookmark;
  } else {
    return DecodeError(Format("unknown event type %q", t));
  }
  auto obj = Object::FromJSON(std::move(*object));
  if (!obj.ok()) return Errorf("decoding watch event: %w", obj.error());
  ev.object = std::move(*obj);
  return ev;
}

void WatchDecoder::Feed(std::string_view chunk) {
  // Dropping the used prefix only once it is about half the buffer keeps the bytes moved in
  // proportion to the bytes freed: with 100 bytes and start_ at 60, 40 are moved; at 40, nothing
  // is. scanned_ counts from start_, so it stays right.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(chunk);
}

Result<std::optional<WatchEvent>> WatchDecoder::Next() {
  for (;;) {
    // Resumes after the bytes already searched, so a long line that arrives in small chunks is not
    // scanned from its start each time.
    size_t nl = buffer_.find('\n', start_ + scanned_);
    if (nl == std::string::npos) {
      scanned_ = buffer_.size() - start_;
      if (scanned_ > kMaxEventBytes) {
        return DecodeError(Format("an event is longer than %d bytes", kMaxEventBytes));
      }
      if (!finished_) return std::optional<WatchEvent>();
      std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
      // Consumed before decoding, so a further call finds an empty tail, which counts as blank,
      // and gives nullopt.
      start_ = buffer_.size();
      scanned_ = 0;
      if (IsBlank(rest)) return std::optional<WatchEvent>();
      // A last line without its newline is an event only when it is whole.
      auto ev = DecodeWatchEvent(rest);
      if (!ev.ok() && ev.error().kind() == Error::Kind::kDecode) {
        return Error::New("watch stream ended in the middle of an event", Error::Kind::kDecode);
      }
      if (!ev.ok()) return ev.error();
      return std::optional<WatchEvent>(std::move(*ev));
    }
    std::string_view line(buffer_.data() + start_, nl - start_);
    // Moving on before decoding means a bad line is reported once and not again by the next call.
    start_ = nl + 1;
    scanned_ = 0;
    if (IsBlank(line)) continue;
    auto ev = DecodeWatchEvent(line);
    if (!ev.ok()) return ev.error();
    return std::optional<WatchEvent>(std::move(*ev));
  }
}

}  // namespace kube
