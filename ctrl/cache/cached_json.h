// Decoding the JSON text that the cache keeps of each object.
//
// Every cached read decodes an object's whole text again (ctrl/cache/store.h),
// so the decoder's speed is the read's: nlohmann's parser takes its input a
// character at a time, through a reader that counts lines and columns for
// its error messages, and spent about half of the CPU of a reconcile's reads
// in that reader. This one walks the text directly and builds the same
// document (the same value types: unsigned, signed and floating numbers as
// nlohmann tells them apart). It accepts JSON text, well-formed or not
// decided by its grammar; on anything it does not decode, the caller falls
// back to nlohmann's parser, whose answer and error then stand.
#pragma once

#include <optional>
#include <string_view>

#include "kube/core/object.h"

namespace ctrl {

// The document of `text`, or nullopt when `text` is not a JSON value (or
// nests deeper than 256 levels).
std::optional<kube::Json> DecodeCachedJSON(std::string_view text);

}  // namespace ctrl
