/*
 * Builds JSON log lines and hands them to a sink. A call first resolves its logger to a Target,
 * merging in the installed root if the logger follows it, then passes the threshold, the clock and
 * the sampler before any text is formatted. Derived loggers share one Core and replace their
 * Context with an extended copy, so existing handles do not change. The root is the one piece of
 * process-wide state here; a mutex guards it, and it is copied out before use.
 */
#include "kube/log/logger.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kube/log/sampler.h"

namespace kube::log {

// Shared by a logger and those derived from it, so they also share sampling counts: two names
// logging the same message at the same level draw on one quota.
struct Logger::Core {
  Core(Level threshold, std::shared_ptr<Sink> sink, WallClock clock)
      : threshold(threshold),
        sink(std::move(sink)),
        clock(std::move(clock)),
        sampler(std::chrono::seconds(1), 100, 100) {}

  const Level threshold;
  const std::shared_ptr<Sink> sink;
  const WallClock clock;
  // Mutable because loggers hold the core as const, yet Admit has to update its counts.
  mutable Sampler sampler;
};

// Not modified once a logger holds it. WithName, WithValues and Resolve copy it first, then extend
// the copy.
struct Logger::Context {
  std::string name;
  // The encoded values, each as `,"key":value`.
  std::string values;
};

// What one call writes through: the core and the complete name, values and
// verbosity, after following the root when the logger does.
struct Logger::Target {
  std::shared_ptr<const Core> core;
  std::shared_ptr<const Context> context;
  int verbosity = 0;
};

namespace {

// Negated, this gives level -127, which still fits the int8_t behind Level.
constexpr int kMaxVerbosity = 127;
constexpr int kMaxFrames = 64;

std::string JSONText(const nlohmann::json& value) {
  try {
    // The replace handler matters: with the default strict one, dump throws on invalid UTF-8 and
    // the value would end up as null.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // A failed value still yields valid JSON, so the rest of the record survives.
    return "null";
  }
}

std::string JSONString(std::string_view s) {
  try {
    return JSONText(nlohmann::json(std::string(s)));
  } catch (...) {
    return "\"\"";
  }
}

void AppendFields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    // The leading comma relies on something already standing in the object; RecordHead guarantees
    // that with "level". It also lets stored values be appended to a line as they are.
    out += ',';
    out += JSONString(f.first);
    out += ':';
    out += JSONText(f.second);
  }
}

// Seconds since the epoch with up to six decimals, trailing zeros dropped.
std::string EpochSeconds(int64_t nanos) {
  int64_t micros = nanos / 1000;
  // Division truncates toward zero, so negative times with a remainder are moved down to the
  // earlier microsecond: -1500 ns gives -1, then -2.
  if (nanos < 0 && nanos % 1000 != 0) --micros;
  std::string out;
  uint64_t magnitude = static_cast<uint64_t>(micros);
  if (micros < 0) {
    out = "-";
    // Negating in unsigned arithmetic avoids the signed overflow that negating the smallest
    // int64_t would cause.
    magnitude = ~magnitude + 1;
  }
  out += std::to_string(magnitude / 1000000);
  uint64_t frac = magnitude % 1000000;
  // A nonzero fraction has a digit other than 0, so the trimming loop stops before it reaches the
  // dot. For example 500000 prints as ".500000" and is cut to ".5"; a zero fraction prints
  // nothing.
  if (frac != 0) {
    // Exactly enough for the dot, six digits and the terminating null.
    char digits[8];
    std::snprintf(digits, sizeof(digits), ".%06llu", static_cast<unsigned long long>(frac));
    std::string_view d(digits);
    while (d.back() == '0') d.remove_suffix(1);
    out += d;
  }
  return out;
}

// One frame of backtrace_symbols ("module(mangled+0x1f) [0x...]") with the
// C++ name demangled.
std::string DemangleFrame(const char* frame) {
  std::string text(frame);
  size_t open = text.find('(');
  if (open == std::string::npos) return text;
  size_t end = text.find_first_of("+)", open + 1);
  // Frames without a symbol, such as "module(+0x1f)", have nothing to demangle and stay unchanged.
  if (end == std::string::npos || end == open + 1) return text;
  std::string mangled = text.substr(open + 1, end - open - 1);
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // Names that are not mangled C++, such as "main", give a nonzero status and keep their raw text.
  if (status == 0 && plain != nullptr) text = text.substr(0, open + 1) + plain + text.substr(end);
  std::free(plain);
  return text;
}

std::string FormatStack(void* const* frames, int count) {
  std::string out;
  if (count <= 0) return out;
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    // backtrace_symbols returns null when it cannot allocate; the trace then falls back to bare
    // addresses.
    if (symbols != nullptr) {
      out += DemangleFrame(symbols[i]);
    } else {
      char addr[32];
      std::snprintf(addr, sizeof(addr), "[%p]", frames[i]);
      out += addr;
    }
  }
  // The strings live in the same block as the pointer array, so one free releases everything and
  // the entries must not be freed separately.
  std::free(symbols);
  return out;
}

// The index of the frame whose return address is `caller`: the frame after
// the logger's own (and after any frames a sanitizer's backtrace interceptor
// adds). 1 when it is not found.
int CallerFrame(void* const* frames, int count, void* caller) {
  for (int i = 0; i < count; ++i) {
    if (frames[i] == caller) return i;
  }
  // Capped by count so that the callers' `count - first` cannot go negative when the backtrace is
  // empty.
  return std::min(count, 1);
}

int64_t NanosSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Logger Logger::WithName(std::string_view name) const {
  if (name.empty()) return *this;
  Logger out = *this;
  auto ctx = std::make_shared<Context>(context_ ? *context_ : Context{});
  if (!ctx->name.empty()) ctx->name += '.';
  ctx->name += name;
  out.context_ = std::move(ctx);
  return out;
}

Logger Logger::WithValues(std::initializer_list<Field> fields) const {
  return WithValues(Fields(fields));
}

Logger Logger::WithValues(const Fields& fields) const {
  if (fields.empty()) return *this;
  Logger out = *this;
  auto ctx = std::make_shared<Context>(context_ ? *context_ : Context{});
  AppendFields(ctx->values, fields);
  out.context_ = std::move(ctx);
  return out;
}

Logger Logger::V(int verbosity) const {
  Logger out = *this;
  // A negative step adds 0, and the sum is capped: V(100).V(100) ends at 127, not 200.
  out.verbosity_ = std::min(verbosity_ + std::max(verbosity, 0), kMaxVerbosity);
  return out;
}

namespace {

// The process-wide root: the installed logger, which never follows the root
// itself. Never destroyed, so that logging stays possible during exit.
struct RootState {
  std::mutex mu;
  Logger logger;
};

RootState& Root() {
  // Built on first use; the language makes this initialization safe when several threads arrive
  // together.
  static RootState* state = [] {
    auto* s = new RootState;
    s->logger = NewJSONLogger(Level::kInfo);
    return s;
  }();
  return *state;
}

}  // namespace

// Root verbosity and the logger's own are added under the same cap, and the root's name and values
// go first. A logger that does not follow the root is returned as it stands, without taking the
// lock.
Logger::Target Logger::Resolve() const {
  if (!follows_root_) return Target{core_, context_, verbosity_};
  Logger root;
  {
    RootState& state = Root();
    std::lock_guard<std::mutex> lock(state.mu);
    // Copying the handle keeps its core alive even if another thread installs a new root right
    // after, and the lock is not held while the record is merged, formatted or written.
    root = state.logger;
  }
  Target t{root.core_, root.context_, std::min(root.verbosity_ + verbosity_, kMaxVerbosity)};
  if (context_ == nullptr) return t;
  if (t.context == nullptr) {
    t.context = context_;
    return t;
  }
  // Merged into a fresh copy, since the root's context is shared with other loggers: root "op" and
  // own name "setup" give "op.setup".
  auto ctx = std::make_shared<Context>(*t.context);
  if (!ctx->name.empty() && !context_->name.empty()) ctx->name += '.';
  ctx->name += context_->name;
  ctx->values += context_->values;
  t.context = std::move(ctx);
  return t;
}

bool Logger::Enabled() const {
  Target t = Resolve();
  return t.core != nullptr && static_cast<Level>(-t.verbosity) >= t.core->threshold;
}

namespace {

// The part of a record up to and including the logger's values.
std::string RecordHead(Level level, int64_t now, const std::string* name, std::string_view msg) {
  std::string out = "{\"level\":\"";
  out += LevelName(level);
  out += "\",\"ts\":";
  out += EpochSeconds(now);
  if (name != nullptr && !name->empty()) {
    out += ",\"logger\":";
    out += JSONString(*name);
  }
  out += ",\"msg\":";
  out += JSONString(msg);
  return out;
}

}  // namespace

void Logger::Info(std::string_view msg, std::initializer_list<Field> fields) const noexcept {
  try {
    Emit(Resolve(), msg, std::span<const Field>(fields.begin(), fields.size()));
  } catch (...) {
  }
}

void Logger::Info(std::string_view msg, const Fields& fields) const noexcept {
  try {
    Emit(Resolve(), msg, std::span<const Field>(fields));
  } catch (...) {
  }
}

void Logger::Emit(const Target& t, std::string_view msg, std::span<const Field> fields) const {
  if (t.core == nullptr) return;
  const Level level = static_cast<Level>(-t.verbosity);
  // Comes before the clock and the sampler, so a record below the threshold uses up none of its
  // message's quota.
  if (level < t.core->threshold) return;
  const int64_t now = NanosSinceEpoch(t.core->clock());
  if (!t.core->sampler.Admit(level, msg, now)) return;
  std::string line = RecordHead(level, now, t.context ? &t.context->name : nullptr, msg);
  // These were encoded when WithValues ran and already begin with a comma, so they need no work
  // per record.
  if (t.context) line += t.context->values;
  AppendFields(line, fields);
  line += "}\n";
  // The line goes out in one Write, newline included, so the sink receives a complete record.
  t.core->sink->Write(line);
}

namespace {

// Writes an error record; `frames` starts at the caller of Logger::Error.
void EmitError(Sink& sink, int64_t now,
               const std::string* name, const std::string* values, const kube::Error& err,
               std::string_view msg, std::span<const Field> fields, void* const* frames, int count) {
  std::string line = RecordHead(Level::kError, now, name, msg);
  if (values != nullptr) line += *values;
  AppendFields(line, fields);
  if (err) {
    line += ",\"error\":";
    line += JSONString(err.message());
  }
  line += ",\"stacktrace\":";
  line += JSONString(FormatStack(frames, count));
  line += "}\n";
  sink.Write(line);
}

}  // namespace

// Both Error overloads take the backtrace in their own body and start the
// trace at the frame they return to, so that it begins in the caller.
void Logger::Error(const kube::Error& err, std::string_view msg,
                   std::initializer_list<Field> fields) const noexcept {
  try {
    Target t = Resolve();
    // Verbosity plays no part here, yet the threshold does: a core set to kDPanic or above drops
    // errors as well.
    if (t.core == nullptr || Level::kError < t.core->threshold) return;
    const int64_t now = NanosSinceEpoch(t.core->clock());
    if (!t.core->sampler.Admit(Level::kError, msg, now)) return;
    // Taken after sampling, so dropped errors do not pay for a backtrace.
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // Has to be evaluated in this body: inside a helper, the builtin would give the helper's own
    // return address.
    const int first = CallerFrame(frames, count, __builtin_return_address(0));
    EmitError(*t.core->sink, now, t.context ? &t.context->name : nullptr,
              t.context ? &t.context->values : nullptr, err, msg,
              std::span<const Field>(fields.begin(), fields.size()), frames + first, count - first);
  } catch (...) {
  }
}

void Logger::Error(const kube::Error& err, std::string_view msg, const Fields& fields) const noexcept {
  try {
    Target t = Resolve();
    if (t.core == nullptr || Level::kError < t.core->threshold) return;
    const int64_t now = NanosSinceEpoch(t.core->clock());
    if (!t.core->sampler.Admit(Level::kError, msg, now)) return;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // As in the other overload, the capture and the return address belong to this function; moving
    // them into shared code would change the first frame.
    const int first = CallerFrame(frames, count, __builtin_return_address(0));
    EmitError(*t.core->sink, now, t.context ? &t.context->name : nullptr,
              t.context ? &t.context->values : nullptr, err, msg, std::span<const Field>(fields),
              frames + first, count - first);
  } catch (...) {
  }
}

Logger NewJSONLogger(Level threshold, std::shared_ptr<Sink> sink, WallClock clock) {
  if (sink == nullptr) sink = StderrSink();
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  Logger out;
  out.core_ = std::make_shared<const Logger::Core>(threshold, std::move(sink), std::move(clock));
  return out;
}

void SetRootLogger(Logger logger) {
  // Resolved before the lock below is taken: Resolve locks the same non-recursive mutex when the
  // logger follows the root. The result is a logger fixed to a core, so installing one derived
  // from the root cannot make the root refer to itself.
  Logger::Target t = logger.Resolve();
  Logger fixed;
  fixed.core_ = std::move(t.core);
  fixed.context_ = std::move(t.context);
  fixed.verbosity_ = t.verbosity;
  RootState& state = Root();
  std::lock_guard<std::mutex> lock(state.mu);
  state.logger = std::move(fixed);
}

Logger RootLogger() {
  Logger out;
  out.follows_root_ = true;
  return out;
}

}  // namespace kube::log
