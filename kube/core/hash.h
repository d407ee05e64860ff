// Content digests of objects.
//
// HashObject renders an object deterministically (its group/version/kind,
// then its whole JSON content with object keys in sorted order) and hashes
// the bytes with 32-bit FNV-1. Equal content gives equal digests in every run
// and every process; any change of any field changes the rendering. The
// functions are pure: safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kube/core/object.h"

namespace kube {

// 32-bit FNV-1 of `data`: start from 2166136261 and, for each byte, first
// multiply by 16777619 (mod 2^32), then exclusive-or the byte.
uint32_t Fnv1Hash32(std::string_view data);

// The digest of `obj` as unsigned decimal text without leading zeros (at most
// 10 digits). The rendering hashed is
//   "<group/version>, Kind=<kind>\n" followed by the JSON content,
// where object keys are sorted, strings are quoted with '"' and '\' escaped
// and their other bytes kept as they are, integers are decimal and other
// numbers the shortest text that reads back to the same double.
std::string HashObject(const Object& obj);

}  // namespace kube
