// Structured logging: one JSON object per record, one record per line.
//
//   {"level":"info","ts":1714557600.123456,"logger":"controllers.gatekeeper-controller",
//    "msg":"successful createOrUpdate","status":"created","name":"gatekeeper-system"}
//
// Keys in this order: "level" (lower-case name), "ts" (seconds since the
// Unix epoch, to the microsecond), "logger" (the dotted name; absent for an
// unnamed logger), "msg", then the logger's own values (WithValues), then the
// call's fields, both in the order given (a key given twice appears twice);
// error records end with "error" (the error's text, left out for an empty
// error) and "stacktrace" (the calling thread's frames, one per line).
// Invalid UTF-8 in any text is replaced by U+FFFD.
//
// A Logger is an immutable handle on a shared core (threshold, sink, clock,
// sampler): cheap to copy, and safe to use from any number of threads.
// Records below the core's threshold are dropped before anything is
// formatted; the rest pass a sampler that lets through, per second and per
// level and message, the first 100 records and then every 100th. Logging
// never throws and never fails its caller.
//
// Verbosity follows the convention of Kubernetes controllers: Info on V(n)
// logs at level -n (V(1) is debug); Error always logs at error level.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/core/clock.h"
#include "kube/core/error.h"
#include "kube/log/level.h"
#include "kube/log/sink.h"

namespace kube::log {

// One key-value pair of a record. The key is only read during the call.
using Field = std::pair<std::string_view, nlohmann::json>;
using Fields = std::vector<Field>;

// The time source of a logger: stamps records and drives the sampler's
// ticks. Called from any thread that logs.

class Logger {
 public:
  // A logger that drops everything (Enabled() is false).
  Logger() = default;

  // A logger whose records carry `name` after this logger's name, joined by
  // a dot ("controllers" then "gatekeeper-controller" gives
  // "controllers.gatekeeper-controller"). An empty `name` changes nothing.
  Logger WithName(std::string_view name) const;
  // A logger whose records carry `fields` after this logger's own values.
  Logger WithValues(std::initializer_list<Field> fields) const;
  Logger WithValues(const Fields& fields) const;
  // A logger `verbosity` steps more verbose than this one: Info logs at
  // level -(total verbosity). Negative values count as 0.
  Logger V(int verbosity) const;

  // True when Info records of this logger pass the threshold.
  bool Enabled() const;

  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const noexcept;
  void Info(std::string_view msg, const Fields& fields) const noexcept;
  // An error record at error level, whatever the verbosity; `err` may be
  // empty, then the record has no "error" key.
  void Error(const kube::Error& err, std::string_view msg,
             std::initializer_list<Field> fields = {}) const noexcept;
  void Error(const kube::Error& err, std::string_view msg, const Fields& fields) const noexcept;

 private:
  struct Core;
  struct Context;
  struct Target;
  friend Logger NewJSONLogger(Level, std::shared_ptr<Sink>, WallClock);
  friend void SetRootLogger(Logger);
  friend Logger RootLogger();

  Target Resolve() const;
  void Emit(const Target& t, std::string_view msg, std::span<const Field> fields) const;

  // Null for a logger that drops everything or one that follows the root.
  std::shared_ptr<const Core> core_;
  // Name and values; null when there are none.
  std::shared_ptr<const Context> context_;
  int verbosity_ = 0;
  // True for loggers derived from RootLogger(): they write through whatever
  // root logger is installed at the time of each call.
  bool follows_root_ = false;
};

// A logger writing JSON records at `threshold` and above to `sink` (null:
// standard error), stamped by `clock` (null: the system clock).
Logger NewJSONLogger(Level threshold, std::shared_ptr<Sink> sink = nullptr, WallClock clock = nullptr);

// Installs the process-wide root logger. Loggers obtained from RootLogger(),
// before or after this call, write through the installed logger from then
// on, its name and values coming first.
void SetRootLogger(Logger logger);

// The process-wide root logger, unnamed. Until SetRootLogger is called it
// writes to standard error at info level.
Logger RootLogger();

}  // namespace kube::log
