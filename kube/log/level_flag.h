// A command-line flag value holding a log level, read with ParseLevel
// ("debug", "INFO", ...). Its type is shown as "value" in usage texts, and a
// default of info (the zero level) is not shown. Not thread-safe, like the
// flag set it belongs to.
#pragma once

#include "kube/flags/flags.h"
#include "kube/log/level.h"

namespace kube::log {

class LevelFlag : public flags::FlagValue {
 public:
  // Stores `default_level` into `*target`, which must outlive the flag.
  LevelFlag(Level* target, Level default_level);

  // On a bad name the error is ParseLevel's: `unrecognized level: "verbose"`.
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::string ZeroString() const override;

 private:
  Level* target_;
};

}  // namespace kube::log
