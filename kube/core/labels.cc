/*
 * Parses, validates, evaluates and prints label and field selectors. Label text goes through Lexer
 * into tokens and through Parser into requirements, while label maps and JSON have their own entry
 * points; all three routes build each requirement with NewLabelRequirement, then pass the list to
 * the LabelSelector constructor, which sorts it and drops repeats. Field text is split on
 * unescaped commas, cut at the operator and only then unescaped, before the FieldSelector
 * constructor does the same sorting. Evaluation depends on this preparation, since label matching
 * searches sorted values. Validators return lists of problem texts, which are folded into a single
 * error carried back in a Result.
 */
#include "kube/core/labels.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "kube/core/format.h"

namespace kube {

namespace {

// ---- validation -------------------------------------------------------------

constexpr size_t kQualifiedNameMaxLength = 63;
// Lengths are compared with string_view sizes, so these limits count bytes.
constexpr size_t kLabelValueMaxLength = 63;
constexpr size_t kDNS1123SubdomainMaxLength = 253;

// The patterns here are only quoted in error texts. The matching itself is hand-written in
// MatchesQualifiedName and MatchesDNS1123Subdomain, so a change to a pattern needs the same change
// there, or messages and behaviour drift apart.
constexpr const char* kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr const char* kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character";
constexpr const char* kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr const char* kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character";
constexpr const char* kDNS1123SubdomainFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr const char* kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character";

std::string MaxLenError(size_t length) { return Format("must be no more than %d characters", length); }

// The API server's explanation of a failed pattern, with examples.
std::string RegexError(std::string msg, const char* fmt, std::initializer_list<const char*> examples) {
  msg += " (e.g. ";
  bool first = true;
  for (const char* e : examples) {
    // Each example already ends in a comma and a blank, so two blanks stand before "or":
    // "'MyName',  or 'my.name',  or '123-abc', regex used ...". Tidying this changes the error
    // text that callers see.
    if (!first) msg += " or ";
    first = false;
    msg += "'";
    msg += e;
    msg += "', ";
  }
  msg += "regex used for validation is '";
  msg += fmt;
  msg += "')";
  return msg;
}

// Plain ASCII ranges keep the answer independent of the locale and reject every byte of a
// multi-byte UTF-8 character.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchesQualifiedName(std::string_view s) {
  // The empty check must come first, because front() and back() are undefined on an empty view.
  // Testing both ends here lets the scan below accept '-', '_' and '.' anywhere.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// [a-z0-9]([-a-z0-9]*[a-z0-9])? per dot-separated label.
bool MatchesDNS1123Subdomain(std::string_view s) {
  // Walks label by label. "a..b", "a." and "" each produce an empty label and fail; after a
  // trailing dot `start` equals the size, which substr still accepts and turns into an empty view.
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsLowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The text of an "Invalid value" field error: "path: Invalid value: value: detail".
std::string InvalidValue(std::string_view path, std::string_view rendered_value, std::string_view detail) {
  std::string out(path);
  out += ": Invalid value: ";
  out += rendered_value;
  out += ": ";
  out += detail;
  return out;
}

// A list of texts rendered as JSON ("null" for an empty list), as bad values
// of list type are shown.
std::string RenderList(const std::vector<std::string>& values) {
  if (values.empty()) return "null";
  Json arr = Json::array();
  for (const auto& v : values) arr.push_back(v);
  // The replace handler puts a replacement character where a value holds invalid UTF-8. The
  // default handler would throw, and these are exactly the unchecked values an error message has
  // to show.
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Several problems read "[a, b]", one reads as itself; repeats are dropped.
Error Aggregate(const std::vector<std::string>& errs) {
  // The set only detects repeats; the vector keeps the order in which problems were found, so the
  // message follows the order of the checks.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& e : errs) {
    if (seen.insert(e).second) unique.push_back(e);
  }
  if (unique.size() == 1) return Error::New(unique[0]);
  return Error::New("[" + Join(unique, ", ") + "]");
}

// strconv.ParseInt(s, 10, 64): optional sign, decimal digits, no overflow.
bool ParseInt64(std::string_view s, int64_t& out) {
  // from_chars accepts a leading '-' but not '+', so the plus is stripped by hand. The next test
  // then rejects "+-5", which would otherwise be read as -5, and a lone "+".
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  // Requiring ptr to reach the end rejects trailing text such as "5a", and ec reports overflow. In
  // the "5a" case `out` has already been written, so callers must look at the result before using
  // it.
  return ec == std::errc() && ptr == end;
}

// ---- selector text lexer and parser ----------------------------------------

enum class Tok {
  kError,
  kEnd,
  kClosePar,
  kComma,
  kNot,
  kDoubleEquals,
  kEquals,
  kGreaterThan,
  kIdentifier,
  kIn,
  kLessThan,
  kNotEquals,
  kNotIn,
  kOpenPar,
};

// The literal keeps the source spelling even for keywords. Parser needs it to turn "in" back into
// an identifier and to quote the token in errors; the end token has an empty literal, hence
// messages like "found ''".
struct Token {
  Tok tok;
  std::string literal;
};

// Compares the whole text and is case-sensitive, so "IN" and "inn" are identifiers. `tok` is left
// unset when nothing matches.
bool KeywordToken(std::string_view s, Tok& tok) {
  static const std::pair<std::string_view, Tok> kWords[] = {
      {")", Tok::kClosePar},    {",", Tok::kComma},   {"!", Tok::kNot},       {"==", Tok::kDoubleEquals},
      {"=", Tok::kEquals},      {">", Tok::kGreaterThan}, {"in", Tok::kIn},   {"<", Tok::kLessThan},
      {"!=", Tok::kNotEquals},  {"notin", Tok::kNotIn}, {"(", Tok::kOpenPar},
  };
  for (const auto& [word, t] : kWords) {
    if (word == s) {
      tok = t;
      return true;
    }
  }
  return false;
}

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpecialSymbol(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

// Cuts selector text into tokens, one per call of Lex(). It holds only a view, so the text must
// outlive the lexer; the tokens own their strings and may outlive both.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token Lex() {
    char ch = Read();
    while (IsWhitespace(ch)) ch = Read();
    if (ch == 0) return {Tok::kEnd, ""};
    // Gives the first byte back so that the chosen scanner reads its token from the start.
    Unread();
    if (IsSpecialSymbol(ch)) return ScanSpecialSymbol();
    return ScanIdentifierOrKeyword();
  }

 private:
  // The next byte, or 0 at the end (a NUL byte also ends the text).
  char Read() {
    if (pos_ < s_.size()) return s_[pos_++];
    // The position moves even past the end, so that Unread() undoes a Read() in every case.
    ++pos_;
    return 0;
  }
  void Unread() { --pos_; }

  // Takes everything up to a blank or a special symbol, so "example.com/tier" is one token and
  // "notin(a" stops before the parenthesis. Odd characters are accepted here and rejected later,
  // when the key or value is validated.
  Token ScanIdentifierOrKeyword() {
    std::string buffer;
    while (true) {
      char ch = Read();
      if (ch == 0) break;
      if (IsSpecialSymbol(ch) || IsWhitespace(ch)) {
        Unread();
        break;
      }
      buffer += ch;
    }
    Tok tok;
    if (KeywordToken(buffer, tok)) return {tok, buffer};
    return {Tok::kIdentifier, buffer};
  }

  // The longest operator spelled by the symbols at the current position.
  Token ScanSpecialSymbol() {
    std::string buffer;
    // Holds the longest keyword recognised so far; kError means none yet.
    Token last{Tok::kError, ""};
    while (true) {
      char ch = Read();
      if (ch == 0) break;
      if (!IsSpecialSymbol(ch)) {
        Unread();
        break;
      }
      buffer += ch;
      Tok tok;
      // For "!=a" the buffer grows from "!" to "!=", both keywords, and the longer one wins. For
      // "(,a" the "(" is recognised, "(," is not, so the comma is given back and becomes the next
      // token.
      if (KeywordToken(buffer, tok)) {
        last = {tok, buffer};
      } else if (last.tok != Tok::kError) {
        Unread();
        break;
      }
    }
    if (last.tok == Tok::kError) return {Tok::kError, "error expected: keyword found '" + buffer + "'"};
    return last;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// In a value position the words "in" and "notin" are plain identifiers.
enum class Context { kKeyAndOperator, kValues };

// Recursive-descent parser with one token of lookahead over a fully lexed token list. Its methods
// share pos_: Lookahead() peeks, Consume() advances, and each parsing method leaves the token that
// follows its part unread for the caller.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    Lexer lexer(text);
    // The end token is stored as well, so the parsing methods can treat the end of the text like
    // any other token.
    while (true) {
      tokens_.push_back(lexer.Lex());
      if (tokens_.back().tok == Tok::kEnd) break;
    }
  }

  Result<std::vector<LabelRequirement>> Parse() {
    std::vector<LabelRequirement> requirements;
    while (true) {
      // Only peeks, because ParseRequirement() has to see the "!" or the key itself. Empty text
      // reaches the kEnd case at once and yields no requirements, whereas a leading comma falls to
      // the default case and fails.
      auto [tok, lit] = Lookahead(Context::kValues);
      switch (tok) {
        case Tok::kIdentifier:
        case Tok::kNot: {
          auto r = ParseRequirement();
          if (!r.ok()) return Errorf("unable to parse requirement: %v", r.error());
          requirements.push_back(std::move(r).value());
          auto [t, l] = Consume(Context::kValues);
          switch (t) {
            case Tok::kEnd:
              return requirements;
            case Tok::kComma: {
              // A comma promises another requirement. Without this check "a," would go round the
              // loop, meet the end and be accepted; with it the result is "found '', expected:
              // identifier after ','".
              auto [t2, l2] = Lookahead(Context::kValues);
              if (t2 != Tok::kIdentifier && t2 != Tok::kNot) {
                return Errorf("found '%s', expected: identifier after ','", l2);
              }
              break;
            }
            default:
              return Errorf("found '%s', expected: ',' or 'end of string'", l);
          }
          break;
        }
        case Tok::kEnd:
          return requirements;
        default:
          return Errorf("found '%s', expected: !, identifier, or 'end of string'", lit);
      }
    }
  }

 private:
  // The lexer cannot know whether "in" is an operator or a name, so the caller's context decides.
  // This makes "in in (notin)" valid: key "in", operator in, value "notin".
  static Tok InContext(Tok tok, Context ctx) {
    if (ctx == Context::kValues && (tok == Tok::kIn || tok == Tok::kNotIn)) return Tok::kIdentifier;
    return tok;
  }
  std::pair<Tok, std::string> Lookahead(Context ctx) const {
    // Reading past the list keeps answering with the end token, so Consume() may step beyond the
    // last token without harm.
    if (pos_ >= tokens_.size()) return {Tok::kEnd, ""};
    return {InContext(tokens_[pos_].tok, ctx), tokens_[pos_].literal};
  }
  std::pair<Tok, std::string> Consume(Context ctx) {
    auto t = Lookahead(ctx);
    ++pos_;
    return t;
  }

  // Parses one requirement and stops before the comma or end token that follows it, which Parse()
  // then consumes. A set `op` means the requirement takes no values.
  Result<LabelRequirement> ParseRequirement() {
    std::optional<SelectorOperator> op;
    auto [tok, key] = Consume(Context::kValues);
    if (tok == Tok::kNot) {
      op = SelectorOperator::kDoesNotExist;
      std::tie(tok, key) = Consume(Context::kValues);
    }
    if (tok != Tok::kIdentifier) return Errorf("found '%s', expected: identifier", key);
    // The key is checked before the operator is read, so a bad key is reported even if the rest is
    // malformed too. NewLabelRequirement would reject the same key, but with the path "key" in
    // place of "<nil>".
    if (auto errs = IsQualifiedName(key); !errs.empty()) {
      return Error::New(InvalidValue("<nil>", Quote(key), Join(errs, "; ")));
    }
    // A key directly followed by a comma or the end is an existence test, unless "!" has already
    // made it the opposite.
    auto [next, unused] = Lookahead(Context::kValues);
    if (next == Tok::kEnd || next == Tok::kComma) {
      if (!op) op = SelectorOperator::kExists;
    }
    // Returns without looking at an operator when "!" was given. For "!a=b" this yields the
    // requirement "!a", and Parse() then fails on the "=" it finds where a comma or the end should
    // be.
    if (op) return NewLabelRequirement(key, *op, {});

    // The one place that reads "in" and "notin" as operators; every other read uses the values
    // context.
    auto [op_tok, op_lit] = Consume(Context::kKeyAndOperator);
    switch (op_tok) {
      case Tok::kIn: op = SelectorOperator::kIn; break;
      case Tok::kNotIn: op = SelectorOperator::kNotIn; break;
      case Tok::kEquals:
      case Tok::kDoubleEquals: op = SelectorOperator::kEquals; break;
      case Tok::kNotEquals: op = SelectorOperator::kNotEquals; break;
      case Tok::kGreaterThan: op = SelectorOperator::kGreaterThan; break;
      case Tok::kLessThan: op = SelectorOperator::kLessThan; break;
      default:
        return Errorf("found '%s', expected: in, notin, =, ==, !=, gt, lt", op_lit);
    }
    Result<std::set<std::string>> values =
        (*op == SelectorOperator::kIn || *op == SelectorOperator::kNotIn) ? ParseValues() : ParseExactValue();
    if (!values.ok()) return values.error();
    // Iterating the set hands over sorted, distinct values, so an index in an error refers to that
    // order: in "a in (z,-b)" the bad value "-b" is reported as values[0].
    return NewLabelRequirement(key, *op, std::vector<std::string>(values->begin(), values->end()));
  }

  // "(a,b,c)"; empty entries are the empty value.
  Result<std::set<std::string>> ParseValues() {
    auto [tok, lit] = Consume(Context::kValues);
    if (tok != Tok::kOpenPar) return Errorf("found '%s' expected: '('", lit);
    std::tie(tok, lit) = Lookahead(Context::kValues);
    switch (tok) {
      case Tok::kIdentifier:
      case Tok::kComma: {
        auto s = ParseIdentifiersList();
        if (!s.ok()) return s;
        // ParseIdentifiersList() stops in front of the closing parenthesis, which is taken here.
        if (Consume(Context::kValues).first != Tok::kClosePar) return Errorf("found '%s', expected: ')'", lit);
        return s;
      }
      case Tok::kClosePar:
        // "()" stands for one empty value, not for no values, so it passes NewLabelRequirement's
        // check that the set is not empty.
        Consume(Context::kValues);
        return std::set<std::string>{""};
      default:
        return Errorf("found '%s', expected: ',', ')' or identifier", lit);
    }
  }

  // Reads entries up to the closing parenthesis and leaves that unread. An empty entry shows only
  // as a comma with no identifier beside it, so the comma case adds "" for it. "(a,,b)" goes:
  // insert "a", read a comma, see and take a second one, insert "", insert "b". The set drops
  // repeated entries.
  Result<std::set<std::string>> ParseIdentifiersList() {
    std::set<std::string> s;
    while (true) {
      auto [tok, lit] = Consume(Context::kValues);
      switch (tok) {
        case Tok::kIdentifier: {
          s.insert(lit);
          auto [tok2, lit2] = Lookahead(Context::kValues);
          // Leaves the comma for the next round, where the comma case checks what follows it.
          if (tok2 == Tok::kComma) continue;
          if (tok2 == Tok::kClosePar) return s;
          return Errorf("found '%s', expected: ',' or ')'", lit2);
        }
        case Tok::kComma: {
          if (s.empty()) s.insert("");  // "(,"
          Tok tok2 = Lookahead(Context::kValues).first;
          if (tok2 == Tok::kClosePar) {
            s.insert("");  // ",)"
            return s;
          }
          if (tok2 == Tok::kComma) {
            Consume(Context::kValues);
            s.insert("");  // ",,"
          }
          break;
        }
        default:
          return Errorf("found '%s', expected: ',', or identifier", lit);
      }
    }
  }

  // The one value after "=", "==", "!=", ">" or "<"; nothing is the empty value.
  Result<std::set<std::string>> ParseExactValue() {
    // The end or comma is left unread because Parse() expects it next: "a=,b" gives a the empty
    // value and then continues with b.
    Tok next = Lookahead(Context::kValues).first;
    if (next == Tok::kEnd || next == Tok::kComma) return std::set<std::string>{""};
    auto [tok, lit] = Consume(Context::kValues);
    if (tok == Tok::kIdentifier) return std::set<std::string>{lit};
    return Errorf("found '%s', expected: identifier", lit);
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// The blanks around "in" and "notin" are part of the text: without them the key, operator and
// values would run together as "kin(a)".
const char* OperatorText(SelectorOperator op) {
  switch (op) {
    case SelectorOperator::kEquals: return "=";
    case SelectorOperator::kNotEquals: return "!=";
    case SelectorOperator::kIn: return " in ";
    case SelectorOperator::kNotIn: return " notin ";
    case SelectorOperator::kGreaterThan: return ">";
    case SelectorOperator::kLessThan: return "<";
    case SelectorOperator::kExists:
    case SelectorOperator::kDoesNotExist: return "";
  }
  return "";
}

// ---- field selectors ---------------------------------------------------------

// Length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  // Judges by the lead byte alone and checks no continuation bytes, so a caller must clip the
  // length to the bytes it has. 0xE2 gives 3; a continuation byte such as 0x80, or 0xF8 and above,
  // gives 1.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

Result<std::string> UnescapeFieldValue(std::string_view s) {
  // Nothing to unescape and nothing to reject, so the value is returned as it is.
  if (s.find_first_of("\\,=") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_slash = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_slash) {
      if (c == '\\' || c == ',' || c == '=') {
        out += c;
        in_slash = false;
        continue;
      }
      // Quotes the whole character after the backslash so the message does not cut it in half. The
      // min keeps a sequence truncated at the end of the value within bounds.
      size_t n = std::min(SequenceLength(static_cast<unsigned char>(c)), s.size() - i);
      return Errorf("invalid field selector: invalid escape sequence: \\%s", s.substr(i, n));
    }
    if (c == '\\') {
      in_slash = true;
    } else if (c == ',' || c == '=') {
      return Errorf("invalid field selector: unescaped character in value: %d", static_cast<int>(c));
    } else {
      out += c;
    }
  }
  // The value ended right after a backslash, so there is no character left for it to escape.
  if (in_slash) return Error::New("invalid field selector: invalid escape sequence: \\");
  return out;
}

// Splits on commas not preceded by a backslash escape.
std::vector<std::string_view> SplitFieldTerms(std::string_view s) {
  // The terms are views into `s` with their backslashes still in place, since unescaping before
  // the split would make "\," look like a separator. `a=b\,c,d=e` gives `a=b\,c` and `d=e`. A
  // comma after a double backslash does split, because the second backslash completes the escape.
  std::vector<std::string_view> terms;
  if (s.empty()) return terms;
  size_t start = 0;
  bool in_slash = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (in_slash) {
      in_slash = false;
    } else if (s[i] == '\\') {
      in_slash = true;
    } else if (s[i] == ',') {
      terms.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last comma is a term too, and is empty for "a=b,". ParseFieldSelector skips
  // such terms.
  terms.push_back(s.substr(start));
  return terms;
}

// The string form of a JSON leaf for field matching.
std::optional<std::string> FieldText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  // Numbers and booleans compare by their JSON spelling, so 3 matches "3" and true matches "true".
  // Null, arrays and objects have no text and count as absent.
  if (j.is_number() || j.is_boolean()) return j.dump();
  return std::nullopt;
}

}  // namespace

std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name;
  // The number of slashes decides the split: none means a bare name, one means prefix and name,
  // and more leave no single way to divide the text, so that case returns with one general
  // problem.
  size_t slashes = std::count(value.begin(), value.end(), '/');
  if (slashes == 0) {
    name = value;
  } else if (slashes == 1) {
    size_t slash = value.find('/');
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    // An empty prefix, as in "/a", gets its own message and skips the subdomain check, which would
    // only add a second complaint.
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (auto& m : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + m);
    }
  } else {
    errs.push_back("a qualified name " +
                   RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                   " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    return errs;
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // Runs even when the name is empty or too long, so "a/" reports both "must be non-empty" and the
  // pattern problem.
  if (!MatchesQualifiedName(name)) {
    errs.push_back("name part " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kLabelValueMaxLength) errs.push_back(MaxLenError(kLabelValueMaxLength));
  // The shared matcher rejects empty text, but an empty label value is allowed, so it is tested
  // apart.
  if (!value.empty() && !MatchesQualifiedName(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!MatchesDNS1123Subdomain(value)) {
    errs.push_back(RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {"example.com"}));
  }
  return errs;
}

// ---- LabelRequirement --------------------------------------------------------

Result<LabelRequirement> NewLabelRequirement(std::string key, SelectorOperator op, std::vector<std::string> values) {
  // Problems are collected rather than returned at the first one, so a bad key and a bad value
  // appear together. All problems with the key are joined into a single entry.
  std::vector<std::string> errs;
  if (auto key_errs = IsQualifiedName(key); !key_errs.empty()) {
    errs.push_back(InvalidValue("key", Quote(key), Join(key_errs, "; ")));
  }
  switch (op) {
    case SelectorOperator::kIn:
    case SelectorOperator::kNotIn:
      if (values.empty()) {
        errs.push_back(InvalidValue("values", RenderList(values), "for 'in', 'notin' operators, values set can't be empty"));
      }
      break;
    case SelectorOperator::kEquals:
    case SelectorOperator::kNotEquals:
      if (values.size() != 1) {
        errs.push_back(InvalidValue("values", RenderList(values), "exact-match compatibility requires one single value"));
      }
      break;
    case SelectorOperator::kExists:
    case SelectorOperator::kDoesNotExist:
      if (!values.empty()) {
        errs.push_back(
            InvalidValue("values", RenderList(values), "values set must be empty for exists and does not exist"));
      }
      break;
    case SelectorOperator::kGreaterThan:
    case SelectorOperator::kLessThan:
      if (values.size() != 1) {
        errs.push_back(
            InvalidValue("values", RenderList(values), "for 'Gt', 'Lt' operators, exactly one value is required"));
      }
      // The integer check runs for each value even when their number is wrong, so both kinds of
      // problem are reported.
      for (size_t i = 0; i < values.size(); ++i) {
        int64_t unused;
        if (!ParseInt64(values[i], unused)) {
          errs.push_back(InvalidValue(Format("values[%d]", i), Quote(values[i]),
                                      "for 'Gt', 'Lt' operators, the value must be an integer"));
        }
      }
      break;
  }
  // Applies to every operator, bounds of ">" and "<" included. "-5" passes the integer check above
  // and is still rejected here, because a label value must start with an alphanumeric character.
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto value_errs = IsValidLabelValue(values[i]); !value_errs.empty()) {
      errs.push_back(InvalidValue(Format("values[%d][%s]", i, key), Quote(values[i]), Join(value_errs, "; ")));
    }
  }
  if (!errs.empty()) return Aggregate(errs);
  // Sorting comes after validation, so error indexes refer to the order the caller passed. It must
  // come before unique(), which removes only neighbouring repeats, and Matches() needs the sorted
  // order for its binary search.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return LabelRequirement{std::move(key), op, std::move(values)};
}

bool LabelRequirement::Matches(const StringMap& labels) const {
  auto it = labels.find(key);
  bool has = it != labels.end();
  // Dereferences `it`, so it may run only once the key is known to be present; the cases below
  // ensure this by testing `has` first.
  auto has_value = [&]() { return std::binary_search(values.begin(), values.end(), it->second); };
  switch (op) {
    case SelectorOperator::kEquals:
    case SelectorOperator::kIn:
      return has && has_value();
    case SelectorOperator::kNotEquals:
    case SelectorOperator::kNotIn:
      return !has || !has_value();
    case SelectorOperator::kExists:
      return has;
    case SelectorOperator::kDoesNotExist:
      return !has;
    case SelectorOperator::kGreaterThan:
    case SelectorOperator::kLessThan: {
      int64_t label_value, bound;
      // A missing key or a label value that is not a 64-bit integer makes both ">" and "<" false,
      // so the two are not opposites of each other. An equal value matches neither.
      if (!has || values.size() != 1 || !ParseInt64(it->second, label_value) || !ParseInt64(values[0], bound)) {
        return false;
      }
      return op == SelectorOperator::kGreaterThan ? label_value > bound : label_value < bound;
    }
  }
  return false;
}

std::string LabelRequirement::String() const {
  std::string out;
  if (op == SelectorOperator::kDoesNotExist) out += '!';
  out += key;
  if (op == SelectorOperator::kExists || op == SelectorOperator::kDoesNotExist) return out;
  out += OperatorText(op);
  bool set = op == SelectorOperator::kIn || op == SelectorOperator::kNotIn;
  if (set) out += '(';
  // An empty value prints as nothing: {"", "a"} under "in" gives "k in (,a)" and {""} gives "k in
  // ()". ParseValues() reads both back to the same sets.
  out += Join(values, ",");
  if (set) out += ')';
  return out;
}

// ---- LabelSelector -----------------------------------------------------------

LabelSelector::LabelSelector(std::vector<LabelRequirement> requirements) : requirements_(std::move(requirements)) {
  // Orders by the members in their declared order: key, operator, values. Operators compare by
  // their position in SelectorOperator, so reordering that enum changes the canonical text.
  // unique() depends on the sort to bring equal requirements together.
  std::sort(requirements_.begin(), requirements_.end());
  requirements_.erase(std::unique(requirements_.begin(), requirements_.end()), requirements_.end());
}

bool LabelSelector::Matches(const StringMap& labels) const {
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const LabelRequirement& r) { return r.Matches(labels); });
}

std::string LabelSelector::String() const {
  std::string out;
  for (size_t i = 0; i < requirements_.size(); ++i) {
    if (i > 0) out += ',';
    out += requirements_[i].String();
  }
  return out;
}

std::optional<std::string> LabelSelector::RequiresExactMatch(std::string_view key) const {
  for (const auto& r : requirements_) {
    // The first requirement on the key decides. The constructor sorts kEquals ahead of the other
    // operators, so for "k in (a,b),k=a" the "=" is seen first and "a" is returned.
    if (r.key != key) continue;
    if ((r.op == SelectorOperator::kEquals || r.op == SelectorOperator::kIn) && r.values.size() == 1) {
      return r.values[0];
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<LabelSelector> ParseSelector(std::string_view text) {
  Parser parser(text);
  auto requirements = parser.Parse();
  if (!requirements.ok()) return requirements.error();
  return LabelSelector(std::move(requirements).value());
}

Result<LabelSelector> SelectorFromSet(const StringMap& labels) {
  std::vector<LabelRequirement> requirements;
  for (const auto& [k, v] : labels) {
    // Stops at the first label that fails, so one bad entry means no selector at all.
    auto r = NewLabelRequirement(k, SelectorOperator::kEquals, {v});
    if (!r.ok()) return r.error();
    requirements.push_back(std::move(r).value());
  }
  return LabelSelector(std::move(requirements));
}

Result<LabelSelector> SelectorFromJSON(const Json& j) {
  // Tested ahead of the object check, which would otherwise report null as a wrong type.
  if (j.is_null()) return LabelSelector();
  if (!j.is_object()) return Errorf("label selector must be an object, got %s", j.type_name());
  // Both fields feed this one list, so matchLabels and matchExpressions must all hold together.
  std::vector<LabelRequirement> requirements;
  if (auto ml = j.find("matchLabels"); ml != j.end() && !ml->is_null()) {
    if (!ml->is_object()) return Error::New("label selector: matchLabels must be an object");
    for (const auto& [k, v] : ml->items()) {
      if (!v.is_string()) return Errorf("label selector: matchLabels[%q] must be a string", k);
      auto r = NewLabelRequirement(k, SelectorOperator::kEquals, {v.get<std::string>()});
      if (!r.ok()) return r.error();
      requirements.push_back(std::move(r).value());
    }
  }
  if (auto me = j.find("matchExpressions"); me != j.end() && !me->is_null()) {
    if (!me->is_array()) return Error::New("label selector: matchExpressions must be a list");
    for (size_t i = 0; i < me->size(); ++i) {
      const Json& expr = (*me)[i];
      if (!expr.is_object()) return Errorf("label selector: matchExpressions[%d] must be an object", i);
      std::string key, op_text;
      std::vector<std::string> values;
      // Reads both string fields with one type check. A missing or null field stays "", which
      // fails later: an empty operator matches none of the names below, and an empty key is
      // refused by NewLabelRequirement.
      for (auto [field, out] : {std::pair<const char*, std::string*>{"key", &key}, {"operator", &op_text}}) {
        auto it = expr.find(field);
        if (it == expr.end() || it->is_null()) continue;
        if (!it->is_string()) return Errorf("label selector: matchExpressions[%d].%s must be a string", i, field);
        *out = it->get<std::string>();
      }
      // Missing or null values leave the list empty, which suits Exists and DoesNotExist and is
      // refused for In and NotIn.
      if (auto it = expr.find("values"); it != expr.end() && !it->is_null()) {
        if (!it->is_array()) return Errorf("label selector: matchExpressions[%d].values must be a list", i);
        for (const auto& v : *it) {
          if (!v.is_string()) return Errorf("label selector: matchExpressions[%d].values must hold strings", i);
          values.push_back(v.get<std::string>());
        }
      }
      SelectorOperator op;
      // Only these four names are accepted, so the comparisons and exact matches of the text
      // syntax cannot be expressed as matchExpressions.
      if (op_text == "In") op = SelectorOperator::kIn;
      else if (op_text == "NotIn") op = SelectorOperator::kNotIn;
      else if (op_text == "Exists") op = SelectorOperator::kExists;
      else if (op_text == "DoesNotExist") op = SelectorOperator::kDoesNotExist;
      else return Errorf("%q is not a valid label selector operator", op_text);
      auto r = NewLabelRequirement(std::move(key), op, std::move(values));
      if (!r.ok()) return r.error();
      requirements.push_back(std::move(r).value());
    }
  }
  return LabelSelector(std::move(requirements));
}

// ---- FieldSelector -----------------------------------------------------------

std::string EscapeFieldValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // The inverse of UnescapeFieldValue: "a,b=c" becomes "a\,b\=c". Escaping the backslash itself
  // keeps a value that already contains "\," distinct from one holding just a comma.
  for (char c : value) {
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

std::string FieldRequirement::String() const {
  // Only the value is escaped; the field is written as it stands.
  return field + (op == SelectorOperator::kNotEquals ? "!=" : "=") + EscapeFieldValue(value);
}

FieldSelector::FieldSelector(std::vector<FieldRequirement> requirements) : requirements_(std::move(requirements)) {
  // Same scheme as for labels: sort by field, operator and value, then drop neighbours that are
  // equal.
  std::sort(requirements_.begin(), requirements_.end());
  requirements_.erase(std::unique(requirements_.begin(), requirements_.end()), requirements_.end());
}

bool FieldSelector::Matches(const FieldGetter& get) const {
  for (const auto& r : requirements_) {
    std::string actual = get(r.field).value_or("");
    bool equal = actual == r.value;
    // The test passes when equality agrees with what the operator wants. For "f!=x" on an object
    // without f, the actual text is "", equal is false and kEquals is not wanted, so the
    // requirement holds.
    if (equal != (r.op == SelectorOperator::kEquals)) return false;
  }
  return true;
}

bool FieldSelector::Matches(const Object& obj) const {
  // Supplies the getter for the other overload. The walk takes one key per dotted part and gives
  // up as absent when a part is missing or its parent is not an object, so list elements cannot be
  // reached, nor can keys that themselves contain a dot.
  return Matches([&obj](std::string_view path) -> std::optional<std::string> {
    const Json* node = &obj.json();
    size_t start = 0;
    while (true) {
      size_t dot = path.find('.', start);
      std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (!node->is_object()) return std::nullopt;
      auto it = node->find(key);
      if (it == node->end()) return std::nullopt;
      node = &*it;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return FieldText(*node);
  });
}

std::string FieldSelector::String() const {
  std::string out;
  for (size_t i = 0; i < requirements_.size(); ++i) {
    if (i > 0) out += ',';
    out += requirements_[i].String();
  }
  return out;
}

std::optional<std::string> FieldSelector::RequiresExactMatch(std::string_view field) const {
  for (const auto& r : requirements_) {
    // Goes on past "!=" requirements on the same field. If several "=" requirements name it, the
    // smallest value in sorted order is returned.
    if (r.field == field && r.op == SelectorOperator::kEquals) return r.value;
  }
  return std::nullopt;
}

Result<FieldSelector> ParseFieldSelector(std::string_view text) {
  std::vector<std::string_view> parts = SplitFieldTerms(text);
  // The constructor sorts the finished requirements anyway; sorting the raw terms here settles
  // which error is reported. For "z,a" the complaint names 'a', though 'z' comes first in the
  // text.
  std::sort(parts.begin(), parts.end());
  std::vector<FieldRequirement> requirements;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // The field ends at the first operator; "!=" and "==" win over "=".
    size_t at = std::string_view::npos;
    // Counts the operator's characters, so that the value starts right after it.
    size_t op_len = 0;
    SelectorOperator op = SelectorOperator::kEquals;
    // Stops at the leftmost operator. "a==b" is cut at index 1 with length 2, giving "b"; testing
    // "=" first would leave "=b", which the unescaping rejects. A "!" without "=" is part of the
    // field, so "a!b=c" has the field "a!b".
    for (size_t i = 0; i < part.size() && at == std::string_view::npos; ++i) {
      std::string_view rest = part.substr(i);
      if (rest.starts_with("!=")) {
        at = i, op_len = 2, op = SelectorOperator::kNotEquals;
      } else if (rest.starts_with("==")) {
        at = i, op_len = 2;
      } else if (rest.starts_with("=")) {
        at = i, op_len = 1;
      }
    }
    if (at == std::string_view::npos) {
      return Errorf("invalid selector: '%s'; can't understand '%s'", text, part);
    }
    // Unescaping waits until the operator has been found, so the value's own characters are judged
    // alone. "a=b=c" leaves "b=c", whose bare "=" is an error.
    auto value = UnescapeFieldValue(part.substr(at + op_len));
    if (!value.ok()) return value.error();
    std::string field(part.substr(0, at));
    // Skips "=", "==" and "!=" standing alone. With a value but no field, as in "=x", the
    // requirement is kept.
    if (field.empty() && value->empty()) continue;
    requirements.push_back(FieldRequirement{std::move(field), op, std::move(value).value()});
  }
  return FieldSelector(std::move(requirements));
}

}  // namespace kube
