/*
 * Translates between level names and Level values. ParseLevel looks the text up as given, then
 * tries an ASCII lower-cased copy. LevelName answers the named levels with literals and takes the
 * rest from a static table filled on first use.
 */
#include "kube/log/level.h"

#include <array>
#include <string>

#include "kube/core/format.h"

namespace kube::log {
namespace {

constexpr std::pair<std::string_view, Level> kNames[] = {
    {"debug", Level::kDebug}, {"info", Level::kInfo},     {"warn", Level::kWarn},
    {"error", Level::kError}, {"dpanic", Level::kDPanic}, {"panic", Level::kPanic},
    {"fatal", Level::kFatal},
};

bool Lookup(std::string_view text, Level& level) {
  if (text.empty()) {
    level = Level::kInfo;
    return true;
  }
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      level = value;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  Level level = Level::kInfo;
  if (Lookup(text, level)) return level;
  // The copy is made only after the exact text missed: "warn" returns before it, while "wArN" is
  // lowered to "warn" and looked up again. The error below still quotes the original spelling.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (Lookup(lower, level)) return level;
  return Errorf("unrecognized level: %q", text);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  // Every other int8 value gets a name built once.
  static const std::array<std::string, 256> kOthers = [] {
    std::array<std::string, 256> names;
    for (int i = -128; i < 128; ++i) names[static_cast<size_t>(i + 128)] = "Level(" + std::to_string(i) + ")";
    return names;
  }();
  // Adding 128 turns -128..127 into the index range 0..255, so level -2 reads slot 126. The static
  // array keeps the returned pointer valid after the call.
  return kOthers[static_cast<size_t>(static_cast<int>(level) + 128)].c_str();
}

}  // namespace kube::log
