/*
 * Parses JSON text under a nesting limit and copies single members of the result into typed
 * fields. Both parse entry points run the same template, so sorted and order-keeping documents get
 * the same limit and error texts. The readers find their member through Member and report a
 * mismatch through WrongType, with the path built by Join. They return an empty Error both when a
 * value was read and when there was none, so callers that must tell the two apart have to preset
 * the output.
 */
#include "kube/core/json_decode.h"

#include <exception>
#include <limits>

#include "kube/core/format.h"
#include "kube/core/json_keys.h"
#include "kube/core/quantity.h"
#include "kube/core/yaml.h"

namespace kube::jsondecode {

using Json = nlohmann::json;

namespace {

Error DecodeError(std::string text) { return Error::New(std::move(text), Error::Kind::kDecode); }

}  // namespace

namespace {

template <typename J>
const char* TypeNameOf(const J& v) {
  switch (v.type()) {
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    case J::value_t::null:
      return "null";
    // The library keeps signed, unsigned and floating numbers as separate kinds; all three land
    // here.
    default:
      return "number";
  }
}

template <typename J>
Result<J> ParseAs(std::string_view text) {
  struct TooDeep {};
  try {
    // Runs during parsing, so the throw stops a deep document before the rest of it is built.
    // TooDeep has no base class, so the std::exception handlers below cannot swallow it.
    typename J::parser_callback_t limit = [](int depth, typename J::parse_event_t, J&) {
      if (static_cast<size_t>(depth) > kMaxDepth) throw TooDeep{};
      return true;
    };
    return J::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return DecodeError(Format("JSON nested deeper than %d levels", kMaxDepth));
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();  // "[json.exception.parse_error.101] parse error at ..."
    // rfind at position 0 tests only the prefix. For the text above, "] " is found at 31, so 33
    // characters go and "parse error at ..." remains.
    if (size_t tag_end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
      what.erase(0, tag_end + 2);
    }
    return DecodeError(what);
  } catch (const std::exception& e) {
    return DecodeError(e.what());
  }
}

}  // namespace

const char* TypeName(const Json& v) { return TypeNameOf(v); }
const char* TypeName(const nlohmann::ordered_json& v) { return TypeNameOf(v); }

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return ParseAs<nlohmann::ordered_json>(text); }

Error WrongType(const std::string& path, const Json& v, const char* want) {
  if (v.is_number()) {
    return DecodeError(Format("%s: cannot read number %s as %s", path, JSONNumberText(v), want));
  }
  return DecodeError(Format("%s: cannot read %s as %s", path, TypeName(v), want));
}

const Json* Member(const Json& obj, const char* key) {
  const Json* found = FindKeyIgnoringCase(obj, key);
  // The pointer refers into `obj`, so it is good only while `obj` lives unchanged.
  return found == nullptr || found->is_null() ? nullptr : found;
}

std::string Join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

Error ReadString(const Json& obj, const char* key, const std::string& path, std::string* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(Join(path, key), *v, "a string");
  *out = v->get<std::string>();
  return {};
}

Error ReadInt64(const Json& obj, const char* key, const std::string& path, int64_t* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  // is_number_integer also holds for unsigned values, hence the second test. The parser stores -5
  // as signed and 5 as unsigned, so 5 takes the next branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return {};
  }
  // Compared as unsigned before the cast: 9223372036854775807 fits, while 9223372036854775808
  // falls through to the error, as does a float such as 1.0.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return WrongType(Join(path, key), *v, "an integer");
}

Error ReadStringList(const Json& obj, const char* key, const std::string& path, std::vector<std::string>* out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  const std::string where = Join(path, key);
  if (!v->is_array()) return WrongType(where, *v, "a list of strings");
  // Cleared only once the member is known to be an array. A bad item still leaves the earlier ones
  // behind: ["a", 1] fails at [1] with `out` holding "a".
  out->clear();
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (e.is_null()) {
      out->emplace_back();
    } else if (e.is_string()) {
      out->push_back(e.get<std::string>());
    } else {
      return WrongType(Format("%s[%d]", where, i), e, "a string");
    }
  }
  return {};
}

Result<const Json*> ReadObject(const Json& obj, const char* key, const std::string& path) {
  const Json* v = Member(obj, key);
  // Absence is a successful result holding null, so callers check for the error first and then for
  // null.
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return WrongType(Join(path, key), *v, "an object");
  return v;
}

}  // namespace kube::jsondecode
