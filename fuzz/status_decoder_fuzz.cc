// Reads arbitrary bytes as the body of an error answer. Turning it into an
// error value must never crash, must always give an API error with a
// message, and must keep the HTTP code unless the body is a Status that
// names its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/rest/status_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the HTTP code (400-599) and the Content-Type.
  int code = 400 + (data[0] | (data[1] & 1) << 8) % 200;
  static const char* kTypes[] = {"application/json", "text/plain; charset=utf-8", "text/html", ""};
  kube::Headers headers;
  const char* type = kTypes[(data[1] >> 1) % 4];
  if (*type) headers.emplace_back("Content-Type", type);
  if (data[1] & 0x80) headers.emplace_back("Retry-After", std::to_string(data[0]));
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  kube::RequestInfo info{"GET", {"apps", "deployments"}, "web"};
  kube::Error err = kube::ErrorFromResponse(code, headers, body, info);
  if (!err || err.kind() != kube::Error::Kind::kAPI || err.message().empty()) std::abort();
  const kube::APIStatus* status = err.status();
  if (status == nullptr) std::abort();
  auto decoded = kube::DecodeStatus(body);
  bool own_status = decoded && decoded->status != "Success";
  if (!own_status && status->code != code) std::abort();
  if (own_status && decoded->code != 0 && status->code != decoded->code) std::abort();
  (void)kube::IsNotFound(err);
  (void)kube::SuggestsClientDelay(err);
  return 0;
}
