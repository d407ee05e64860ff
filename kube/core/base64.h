// Base64 (RFC 4648) in the three forms the API uses: the standard alphabet
// with padding (kubeconfig certificate data, Secret and ConfigMap binary
// values, YAML !!binary), and the URL-safe alphabet without padding (list
// continue tokens). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "kube/core/result.h"

namespace kube {

// Standard alphabet, padded (Go's base64.StdEncoding).
std::string Base64Encode(std::string_view data);
// URL-safe alphabet ('-' and '_'), unpadded (Go's base64.RawURLEncoding).
std::string Base64URLEncode(std::string_view data);

// Decodes the standard alphabet as people write it: whitespace (line breaks
// in long values) is skipped and padding may be left out.
Result<std::string> Base64Decode(std::string_view text);
// Decodes the standard alphabet as Go's base64.StdEncoding does: padding
// required, only line breaks ('\r', '\n') skipped.
Result<std::string> Base64DecodeStrict(std::string_view text);
// Decodes the URL-safe alphabet without padding, nothing skipped.
Result<std::string> Base64URLDecode(std::string_view text);

// Any of the decoders fails with "illegal base64 data at input byte N": a
// character outside the alphabet, padding where it may not stand, or a
// length that cannot come from an encoder.

}  // namespace kube
