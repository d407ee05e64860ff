// The field readers (warden/apis/json_fields.h) under the names this API
// group's decoders use.
#pragma once

#include "warden/apis/json_fields.h"

namespace warden::clusters::internal {

using apis::ReadInt32;
using apis::ReadString;
using apis::ReadTime;
using apis::TypeError;

}  // namespace warden::clusters::internal
