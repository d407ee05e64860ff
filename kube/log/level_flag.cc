/*
 * Connects a command-line flag to ParseLevel and LevelName, keeping the value in the caller's
 * Level.
 */
#include "kube/log/level_flag.h"

namespace kube::log {

LevelFlag::LevelFlag(Level* target, Level default_level) : target_(target) { *target_ = default_level; }

Error LevelFlag::Set(std::string_view text) {
  Result<Level> level = ParseLevel(text);
  // Returning before the write leaves the target's earlier level in place.
  if (!level.ok()) return level.error();
  *target_ = *level;
  return Error();
}

std::string LevelFlag::String() const { return LevelName(*target_); }

std::string LevelFlag::ZeroString() const { return LevelName(Level::kInfo); }

}  // namespace kube::log
