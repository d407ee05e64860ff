// Base64 (RFC 4648): the standard alphabet with padding, as kubeconfigs use
// it, and the URL-safe alphabet without padding, as continue tokens use it.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kubesim {

std::string Base64Encode(std::string_view data);
// nullopt when `text` is not valid padded base64.
std::optional<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet ('-' and '_'), no padding.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace kubesim
