#include "kube/rest/gzip_decoder.h"

#include <zlib.h>

#include "kube/core/format.h"

namespace kube {

struct GzipDecoder::State {
  z_stream zs{};
  bool ok = false;        // inflateInit2 succeeded and no error since
  std::string input;      // what Feed queued
  bool member_ended = false;
  Error failed;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + window bits: gzip framing only, with its CRC and length checked.
  state_->ok = inflateInit2(&state_->zs, 16 + MAX_WBITS) == Z_OK;
  if (!state_->ok) state_->failed = Errorf("gzip: cannot start a decoder");
}

GzipDecoder::~GzipDecoder() {
  if (state_->ok) inflateEnd(&state_->zs);
}

void GzipDecoder::Feed(std::string compressed) {
  State& s = *state_;
  s.input = std::move(compressed);
  s.zs.next_in = reinterpret_cast<Bytef*>(s.input.data());
  s.zs.avail_in = static_cast<uInt>(s.input.size());
}

bool GzipDecoder::NeedsInput() const { return state_->zs.avail_in == 0; }

bool GzipDecoder::AtEnd() const { return state_->member_ended && state_->zs.avail_in == 0; }

Result<std::string> GzipDecoder::Next(size_t max_bytes) {
  State& s = *state_;
  if (s.failed) return s.failed;
  std::string out;
  if (s.zs.avail_in == 0 || max_bytes == 0) return out;
  out.resize(max_bytes);
  s.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  s.zs.avail_out = static_cast<uInt>(out.size());
  while (s.zs.avail_in > 0 && s.zs.avail_out > 0) {
    if (s.member_ended) {
      // Another member follows (a body may be several gzip members one
      // after the other, as gzip itself reads them).
      inflateReset(&s.zs);
      s.member_ended = false;
    }
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.member_ended = true;
      continue;
    }
    // Z_BUF_ERROR here (input and room both left, yet no progress) cannot
    // happen with sound input: counted as damage, never retried.
    if (rc != Z_OK) {
      s.failed = Errorf("gzip: %s", s.zs.msg != nullptr ? s.zs.msg : "damaged input");
      return s.failed;
    }
  }
  out.resize(max_bytes - s.zs.avail_out);
  if (s.zs.avail_in == 0) std::string().swap(s.input);
  return out;
}

}  // namespace kube
