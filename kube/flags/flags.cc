/*
 * Binds named flags to variables the caller owns and fills them from an argument list. Each typed
 * definer stores the default in the target, wraps the target in a FlagValue and ends in Define,
 * which keeps the default's text for Usage. Parse and Set find the entry in an ordered map, hand
 * the text to the value and mark the entry as set only on success. Parse prints nothing;
 * HandleOutcome turns its result into output and an exit code. Flags must be defined before
 * parsing, because an unknown name ends the parse.
 */
#include "kube/flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "kube/core/duration.h"
#include "kube/core/format.h"

namespace kube::flags {
namespace {

const Error& ParseError() {
  static const Error kErr = Error::New("parse error");
  return kErr;
}

const Error& RangeError() {
  static const Error kErr = Error::New("value out of range");
  return kErr;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the underscores in `s` (an unsigned number, possibly with a base
// prefix) stand only between digits or between the prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  // Counting the prefix as a digit lets "0x_1F" pass, since the underscore then follows '0'.
  // Letters a to f count as digits only after "0x".
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // In "1__0" the character before the second underscore is '_', and in "_1" the state is
      // still '^', so both fail here.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumStatus { kOk, kSyntax, kRange };

// Reads an unsigned number with Go's base-0 rules into at most `bits` bits.
NumStatus ParseUnsigned(std::string_view s, int bits, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The size test demands something after the prefix. A bare "0x" therefore falls to the octal
    // branch, where 'x' counts as digit 33 and is a syntax error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "017" becomes "17" in base 8, which is 15. A lone "0" becomes empty text, so the loop does
      // not run and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so that width has its own case. For 32 bits the
  // limit is 4294967295.
  const uint64_t max_value = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // The smallest `n` whose product with `base` no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = ~uint64_t{0} / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return NumStatus::kSyntax;
    }
    if (digit >= base) return NumStatus::kSyntax;
    if (n >= cutoff) return NumStatus::kRange;
    n *= base;
    uint64_t next = n + digit;
    // `next < n` detects a sum that wrapped past 64 bits; the second test applies the limit of a
    // narrower type.
    if (next < n || next > max_value) return NumStatus::kRange;
    n = next;
  }
  // Needs the text with its prefix, which the branches above removed from `s`: "_1F" alone would
  // fail although "0x_1F" is valid.
  if (underscores && !UnderscoresOK(whole)) return NumStatus::kSyntax;
  out = n;
  return NumStatus::kOk;
}

// Reads a signed number of `bits` bits with Go's base-0 rules.
NumStatus ParseSigned(std::string_view s, int bits, int64_t& out) {
  out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // Reads the magnitude at full width because the lowest negative value needs it: for 32 bits,
  // 2147483648 is too large when positive but valid after a minus sign. A second sign is not a
  // digit and fails as syntax.
  NumStatus status = ParseUnsigned(s, bits, magnitude);
  if (status == NumStatus::kSyntax) return status;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (status == NumStatus::kRange) return status;
  if (!neg && magnitude >= cutoff) return NumStatus::kRange;
  if (neg && magnitude > cutoff) return NumStatus::kRange;
  // Negating in unsigned arithmetic avoids signed overflow at the lowest value: ~5 + 1 is the bit
  // pattern of -5, and a magnitude of 2^63 becomes the int64_t minimum.
  out = neg ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return NumStatus::kOk;
}

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Error Set(std::string_view text) override {
    target_->assign(text);
    return Error();
  }
  std::string String() const override { return *target_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* target_;
};

// TypeName is not overridden because Usage asks IsBoolFlag first and then prints no type name.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Error Set(std::string_view text) override {
    // Spellings must match exactly: "T" and "True" are accepted, "tRUE" and "yes" are not. On
    // failure the target keeps its value.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (std::string_view t : kTrue) {
      if (text == t) {
        *target_ = true;
        return Error();
      }
    }
    for (std::string_view f : kFalse) {
      if (text == f) {
        *target_ = false;
        return Error();
      }
    }
    return ParseError();
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* target_;
};

// The width of T sets the accepted range, so int and int64_t share this code. The target is
// written only after a complete read that is in range.
template <typename T>
class IntValue : public FlagValue {
 public:
  explicit IntValue(T* target) : target_(target) {}
  Error Set(std::string_view text) override {
    int64_t v = 0;
    switch (ParseSigned(text, static_cast<int>(sizeof(T) * 8), v)) {
      case NumStatus::kOk:
        *target_ = static_cast<T>(v);
        return Error();
      case NumStatus::kSyntax:
        return ParseError();
      case NumStatus::kRange:
        break;
    }
    return RangeError();
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  T* target_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* target) : target_(target) {}
  Error Set(std::string_view text) override {
    Result<std::chrono::nanoseconds> d = ParseDuration(text);
    // The cause given by ParseDuration is dropped, so a bad duration reads "parse error" just as a
    // malformed number does.
    if (!d.ok()) return ParseError();
    *target_ = *d;
    return Error();
  }
  std::string String() const override { return FormatDuration(*target_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* target_;
};

[[noreturn]] void DefinitionFailure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

// Registers the entry without taking ownership; definers that own the value move it into `owned`
// afterwards. The target must already hold its default, whose text is read here. The returned
// reference stays valid as flags are added, because std::map does not move its nodes.
FlagSet::Entry& FlagSet::Define(std::string_view name, FlagValue* value, std::string_view usage) {
  // Parse strips the dashes and splits at the first "=", so a name with a leading dash or an "="
  // could not be matched on the command line.
  if (!name.empty() && name[0] == '-') {
    DefinitionFailure(Format("flag %q begins with -", name));
  }
  if (name.find('=') != std::string_view::npos) {
    DefinitionFailure(Format("flag %q contains =", name));
  }
  if (flags_.find(name) != flags_.end()) {
    DefinitionFailure(program_name_.empty() ? Format("flag redefined: %s", name)
                                            : Format("%s flag redefined: %s", program_name_, name));
  }
  Entry& e = flags_[std::string(name)];
  e.flag.name = std::string(name);
  e.flag.usage = std::string(usage);
  e.flag.value = value;
  e.flag.default_value = value->String();
  return e;
}

void FlagSet::String(std::string_view name, std::string* target, std::string_view default_value,
                     std::string_view usage) {
  target->assign(default_value);
  auto value = std::make_unique<StringValue>(target);
  Entry& e = Define(name, value.get(), usage);
  e.owned = std::move(value);
  e.quote_default = true;
}

void FlagSet::Bool(std::string_view name, bool* target, bool default_value, std::string_view usage) {
  *target = default_value;
  Var(name, std::make_unique<BoolValue>(target), usage);
}

void FlagSet::Int(std::string_view name, int* target, int default_value, std::string_view usage) {
  *target = default_value;
  Var(name, std::make_unique<IntValue<int>>(target), usage);
}

void FlagSet::Int64(std::string_view name, int64_t* target, int64_t default_value,
                    std::string_view usage) {
  *target = default_value;
  Var(name, std::make_unique<IntValue<int64_t>>(target), usage);
}

void FlagSet::Duration(std::string_view name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds default_value, std::string_view usage) {
  *target = default_value;
  Var(name, std::make_unique<DurationValue>(target), usage);
}

void FlagSet::Var(std::string_view name, std::unique_ptr<FlagValue> value, std::string_view usage) {
  Entry& e = Define(name, value.get(), usage);
  e.owned = std::move(value);
}

void FlagSet::Var(std::string_view name, FlagValue* value, std::string_view usage) {
  // `owned` stays null here, so the set does not delete a borrowed value.
  Define(name, value, usage);
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  // Marked before anything can fail, so Parsed() is true after a failed parse too. Values and set
  // marks from an earlier call are kept; only the leftover arguments are cleared.
  parsed_ = true;
  args_.clear();
  size_t i = 0;
  auto fail = [](Error err) { return ParseOutcome{ParseStatus::kError, std::move(err)}; };
  while (i < args.size()) {
    const std::string& s = args[i];
    // Empty text, a lone "-" and anything without a leading dash end the flags. `i` is not
    // advanced, so that argument becomes the first of Args().
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // "---x" leaves "-x" once two dashes are removed, and "-=x" leaves "=x"; neither is a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // `i` still stands at the bad argument, hence the +1 to leave it out.
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return fail(Errorf("bad flag syntax: %s", s));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Only the first "=" splits, so "-s=a=b" gives the name "s" and the value "a=b". "-s=" gives
    // an empty value that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      // Reached only after the lookup failed, so a defined "h" or "help" flag takes precedence. A
      // value, as in "-help=yes", is ignored.
      if (name == "help" || name == "h") return ParseOutcome{ParseStatus::kHelp, Error()};
      return fail(Errorf("flag provided but not defined: -%s", name));
    }
    Entry& entry = it->second;
    FlagValue* fv = entry.flag.value;
    // A boolean does not take the next argument: "-b false" sets b to true, and "false" then ends
    // the flags.
    if (fv->IsBoolFlag()) {
      if (has_value) {
        if (Error err = fv->Set(value)) {
          args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
          return fail(Errorf("invalid boolean value %q for -%s: %v", value, name, err));
        }
      } else if (Error err = fv->Set("true")) {
        args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return fail(Errorf("invalid boolean flag %s: %v", name, err));
      }
    } else {
      // The next argument is taken whatever it looks like, so "-s -b" stores "-b" in s. Advancing
      // `i` also keeps it out of Args() if Set fails.
      if (!has_value && i < args.size()) {
        value = args[i];
        has_value = true;
        ++i;
      }
      if (!has_value) {
        args_.clear();
        return fail(Errorf("flag needs an argument: -%s", name));
      }
      if (Error err = fv->Set(value)) {
        args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return fail(Errorf("invalid value %q for flag -%s: %v", value, name, err));
      }
    }
    entry.set = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome{};
}

std::optional<int> FlagSet::HandleOutcome(const ParseOutcome& outcome, std::ostream& out) const {
  switch (outcome.status) {
    case ParseStatus::kOk:
      return std::nullopt;
    case ParseStatus::kHelp:
      out << Usage();
      out.flush();
      return 0;
    case ParseStatus::kError:
      break;
  }
  out << outcome.error.message() << '\n' << Usage();
  out.flush();
  return 2;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args, std::ostream& out) {
  if (std::optional<int> code = HandleOutcome(Parse(args), out)) std::exit(*code);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second.flag;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Errorf("no such flag -%v", name);
  // The early return leaves the set mark as it was. The value's error goes back without the flag's
  // name, which Parse would add.
  if (Error err = it->second.flag.value->Set(value)) return err;
  it->second.set = true;
  return Error();
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, entry] : flags_) fn(entry.flag);
}

std::string FlagSet::Usage() const {
  std::string out = program_name_.empty() ? "Usage:\n" : "Usage of " + program_name_ + ":\n";
  for (const auto& [name, entry] : flags_) {
    const Flag& flag = entry.flag;
    std::string line = "  -" + flag.name;
    // The type word: the first back-quoted word of the usage, which loses
    // its quotes, else the value's type name.
    std::string usage = flag.usage;
    std::string type_word;
    bool quoted = false;
    // Both quotes are required; a lone one stays in the text. In "number of `items` to keep", open
    // is 10 and close is 16, so the type word is "items".
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        type_word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type_word + usage.substr(close + 1);
        quoted = true;
      }
    }
    // `quoted` is kept apart from the word itself, so an empty pair of back quotes gives no type
    // word instead of the type's name.
    if (!quoted) type_word = flag.value->IsBoolFlag() ? "" : flag.value->TypeName();
    if (!type_word.empty()) line += " " + type_word;
    // A one-letter flag without a type keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line += c;
    }
    if (flag.default_value != flag.value->ZeroString()) {
      line += entry.quote_default ? " (default " + Quote(flag.default_value) + ")"
                                  : " (default " + flag.default_value + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

FlagSet& CommandLine() {
  // Never deleted, so it remains usable in the destructors of static objects. Creation on the
  // first call lets other files define flags during static initialization.
  static FlagSet* set = new FlagSet("");
  return *set;
}

void ParseCommandLine(int argc, const char* const* argv) {
  FlagSet& set = CommandLine();
  if (argc > 0 && argv[0] != nullptr) set.set_program_name(argv[0]);
  std::vector<std::string> args;
  // A null argument becomes empty text, which Parse treats as the end of the flags unless it is
  // consumed as a flag's value.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  set.ParseOrExit(args, std::cerr);
}

}  // namespace kube::flags
