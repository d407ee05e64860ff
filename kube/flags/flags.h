// Command-line flags in the syntax and with the messages of Go programs.
//
// A FlagSet holds named flags, each bound to a FlagValue. Parse reads the
// arguments that follow the program name: a flag is written with one or two
// leading dashes, its value after "=" or as the next argument ("-n=5",
// "--n 5"); a boolean flag takes a value only after "=" ("-v", "-v=false").
// "--" ends the flags, and so does the first argument that is not a flag;
// Args() holds what remains. "-h", "-help" and "--help" ask for the usage
// text unless a flag of that name is defined.
//
// Usage() is the text Go's default usage function prints: "Usage of
// <program>:" and then one entry per flag in name order:
//
//   -name type
//     	usage text (default value)
//
// where the type is the first back-quoted word of the usage text, else the
// value's type name ("string", "int", "duration", "value"), and nothing for
// booleans. A default equal to the type's zero value is not shown; string
// defaults are shown quoted.
//
// Defining a flag twice, or a name that begins with "-" or contains "=", is a
// programming error: the message is written to standard error and the
// process aborts.
//
// A FlagSet is not safe for concurrent use: define and parse on one thread,
// before the values are read elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/error.h"

namespace kube::flags {

// The typed value behind a flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses `text` and stores it; on error the text is that of the cause
  // alone ("parse error"), the parser adds the flag's name.
  virtual Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // True for flags that need no value ("-v" means "-v=true").
  virtual bool IsBoolFlag() const { return false; }
  // The word shown after the flag's name in the usage text.
  virtual std::string TypeName() const { return "value"; }
  // What String() gives for the type's zero value; a default equal to it is
  // left out of the usage text.
  virtual std::string ZeroString() const { return ""; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;
  // The value's text when the flag was defined.
  std::string default_value;
};

enum class ParseStatus {
  kOk,     // all flags parsed
  kHelp,   // -h or -help given and not defined
  kError,  // see ParseOutcome::error
};

struct [[nodiscard]] ParseOutcome {
  ParseStatus status = ParseStatus::kOk;
  // For kError: "flag provided but not defined: -x", "flag needs an argument:
  // -x", "invalid value \"abc\" for flag -n: parse error", "invalid boolean
  // value \"maybe\" for -b: parse error", "bad flag syntax: ---x".
  Error error;
};

class FlagSet {
 public:
  // `program_name` is shown in the usage text; empty gives "Usage:".
  explicit FlagSet(std::string program_name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definers: each stores `default_value` into `*target` now and binds the
  // flag to `target`, which must outlive the set.
  void String(std::string_view name, std::string* target, std::string_view default_value,
              std::string_view usage);
  void Bool(std::string_view name, bool* target, bool default_value, std::string_view usage);
  // Integers in Go's notation: sign, "0x", "0o", "0b" or leading "0" for
  // octal, and "_" between digits; a value beyond the type's range fails
  // with "value out of range".
  void Int(std::string_view name, int* target, int default_value, std::string_view usage);
  void Int64(std::string_view name, int64_t* target, int64_t default_value,
             std::string_view usage);
  // Durations in the text of ParseDuration (kube/core/duration.h).
  void Duration(std::string_view name, std::chrono::nanoseconds* target,
                std::chrono::nanoseconds default_value, std::string_view usage);
  // A custom value, owned by the set; its current text is the default.
  void Var(std::string_view name, std::unique_ptr<FlagValue> value, std::string_view usage);
  // A custom value owned by the caller; it must outlive the set.
  void Var(std::string_view name, FlagValue* value, std::string_view usage);

  // Parses `args` (without the program name). Stops at the first error;
  // values set before it stay set. Prints nothing (see HandleOutcome).
  ParseOutcome Parse(const std::vector<std::string>& args);

  // What a program does with an outcome, as a Go program with exit-on-error
  // flags does: kHelp writes the usage text to `out` and gives 0; kError
  // writes the error line and then the usage text and gives 2; kOk writes
  // nothing and gives nullopt (the program goes on).
  std::optional<int> HandleOutcome(const ParseOutcome& outcome, std::ostream& out) const;
  // Parse, then HandleOutcome; exits the process with its status, if any.
  void ParseOrExit(const std::vector<std::string>& args, std::ostream& out);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  // The flag named `name`; nullptr when there is none.
  const Flag* Lookup(std::string_view name) const;
  // Sets the named flag as if given on the command line. Errors: "no such
  // flag -name", or the value's own error.
  Error Set(std::string_view name, std::string_view value);
  // True when the flag was given on the command line or through Set.
  bool IsSet(std::string_view name) const;
  // Every flag in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The usage text (see the header comment); ends with a newline.
  std::string Usage() const;

  const std::string& program_name() const { return program_name_; }
  void set_program_name(std::string name) { program_name_ = std::move(name); }

 private:
  struct Entry {
    Flag flag;
    std::unique_ptr<FlagValue> owned;
    bool quote_default = false;
    bool set = false;
  };
  Entry& Define(std::string_view name, FlagValue* value, std::string_view usage);

  std::string program_name_;
  std::map<std::string, Entry, std::less<>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// The process-wide flag set that the program's entry point parses and that
// libraries add their flags to (for instance the kubeconfig path).
FlagSet& CommandLine();

// Parses the process arguments into CommandLine(): the program name becomes
// argv[0]; help and errors go to standard error and end the process with 0
// and 2.
void ParseCommandLine(int argc, const char* const* argv);

}  // namespace kube::flags
