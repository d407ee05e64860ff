// Standard base64 (RFC 4648 with padding), as kubeconfig files and exec
// credentials carry certificate data. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "kube/core/result.h"

namespace kube {

// Encodes `data` with padding.
std::string Base64Encode(std::string_view data);

// Decodes `text`. Whitespace (line breaks in long values) is skipped; padding
// may be omitted. Any other character outside the alphabet, or a length that
// cannot come from an encoder, is an error "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kube
