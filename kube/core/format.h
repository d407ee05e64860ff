// Printf-style formatting with the verbs the system's messages use:
//   %v %+v %s   a value's text (errors: their message; an empty error "<nil>")
//   %#v         a record with its field names (types that define GoString())
//   %q          a text in double quotes with Go's escapes; an integer as a quoted character
//   %d %x %X %o %b %c %t %e %f %g   numbers, booleans and characters
//   %T          a value's type name
//   %w          like %v; in Errorf the argument becomes the error's cause
//   %%          a literal percent sign
// Flags '+', '-', '#', ' ', '0', a width and a precision are accepted. A verb
// that does not fit its argument prints "%!verb(type=value)", a missing
// argument "%!verb(MISSING)", extra arguments "%!(EXTRA type=value, ...)".
//
// Types outside the built-in ones take part by defining `std::string String()
// const`, optionally `std::string GoString() const` (for %#v) and `static
// constexpr const char* kTypeName` (for %T).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "kube/core/error.h"

namespace kube {

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

class FormatArg {
 public:
  enum class Type { kString, kInt, kUint, kDouble, kBool, kError, kCustom };

  FormatArg(const char* s) : type_(Type::kString), text_(s ? s : ""), type_name_("string") {}
  FormatArg(std::string_view s) : type_(Type::kString), text_(s), type_name_("string") {}
  FormatArg(const std::string& s) : type_(Type::kString), text_(s), type_name_("string") {}
  FormatArg(bool b) : type_(Type::kBool), u_(b ? 1 : 0), type_name_("bool") {}
  FormatArg(double d) : type_(Type::kDouble), d_(d), type_name_("float64") {}
  FormatArg(float d) : type_(Type::kDouble), d_(d), type_name_("float32") {}
  FormatArg(const Error& e);
  FormatArg(const nlohmann::json& j);

  template <std::integral I>
    requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FormatArg(I v) : type_name_(IntTypeName<I>()) {
    if constexpr (std::is_signed_v<I>) {
      type_ = Type::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      type_ = Type::kUint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  FormatArg(char c) : type_(Type::kInt), i_(static_cast<unsigned char>(c)), type_name_("uint8") {}

  template <HasStringMethod T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  FormatArg(const T& v) : type_(Type::kCustom), text_(v.String()) {
    if constexpr (requires { v.GoString(); }) go_syntax_ = v.GoString();
    else go_syntax_ = text_;
    if constexpr (requires { T::kTypeName; }) type_name_ = T::kTypeName;
    else type_name_ = "object";
  }

  Type type() const { return type_; }
  const std::string& text() const { return text_; }
  const std::string& go_syntax() const { return go_syntax_; }
  const char* type_name() const { return type_name_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  const Error& error() const { return err_; }

 private:
  template <typename I>
  static constexpr const char* IntTypeName() {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) return "int8";
      else if constexpr (sizeof(I) == 2) return "int16";
      else if constexpr (sizeof(I) == 4) return std::is_same_v<I, int> ? "int" : "int32";
      else return std::is_same_v<I, int64_t> ? "int64" : "int";
    } else {
      if constexpr (sizeof(I) == 1) return "uint8";
      else if constexpr (sizeof(I) == 2) return "uint16";
      else if constexpr (sizeof(I) == 4) return "uint32";
      else return "uint64";
    }
  }

  Type type_ = Type::kString;
  std::string text_;
  std::string go_syntax_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  Error err_;
  const char* type_name_ = "";
};

// Formats `args` by `format`. When `wrapped` is not null it receives the index
// of the first argument consumed by %w that holds an error, or -1.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args, int* wrapped = nullptr);

template <typename... A>
std::string Format(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// An error whose text is Format(format, args...). The first error argument
// printed with %w stays reachable as the cause.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  int wrapped = -1;
  std::string text = FormatArgs(format, std::span<const FormatArg>(list, sizeof...(A)), &wrapped);
  if (wrapped >= 0) return Error::WithCause(std::move(text), list[wrapped].error());
  return Error::New(std::move(text));
}

// `s` in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN for
// bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other unprintable
// characters.
std::string Quote(std::string_view s);

}  // namespace kube
