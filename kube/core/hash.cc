/*
 * Turns bytes, or a whole object, into a 32-bit FNV-1 hash. The rendered text of an object is
 * never built: a header line and then the JSON are fed piece by piece into one running state that
 * the helpers share by reference. Each step depends on the bytes before it, so the order of the
 * feeding calls is part of what defines the digest.
 */
#include "kube/core/hash.h"

#include <charconv>
#include <vector>

namespace kube {

namespace {

constexpr uint32_t kFnvOffsetBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

// Feeds bytes into a running FNV-1 state.
class Fnv1 {
 public:
  void Add(char c) {
    h_ *= kFnvPrime;
    // Where char is signed, a byte from 0x80 up would be sign-extended without the cast and would
    // flip the upper 24 bits of the state.
    h_ ^= static_cast<unsigned char>(c);
  }
  void Add(std::string_view s) {
    for (char c : s) Add(c);
  }
  uint32_t sum() const { return h_; }

 private:
  uint32_t h_ = kFnvOffsetBasis;
};

// Quotes and escapes keep text apart from structure: the single string a","b cannot give the same
// bytes as the two strings a and b.
void AddString(std::string_view s, Fnv1& out) {
  out.Add('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.Add('\\');
    out.Add(c);
  }
  out.Add('"');
}

template <typename N>
void AddNumber(N n, Fnv1& out) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
  if (ec == std::errc()) out.Add(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void AddScalar(const Json& v, Fnv1& out) {
  switch (v.type()) {
    case Json::value_t::null: out.Add("null"); break;
    case Json::value_t::boolean: out.Add(v.get<bool>() ? "true" : "false"); break;
    // A parsed 3 is stored unsigned and a 3 assigned from an int is signed; both end up as the
    // same digit, so they hash alike.
    case Json::value_t::number_integer: AddNumber(v.get<int64_t>(), out); break;
    case Json::value_t::number_unsigned: AddNumber(v.get<uint64_t>(), out); break;
    case Json::value_t::number_float: AddNumber(v.get<double>(), out); break;
    case Json::value_t::string: AddString(v.get_ref<const std::string&>(), out); break;
    case Json::value_t::binary: {
      out.Add("<binary:");
      for (uint8_t b : v.get_binary()) out.Add(static_cast<char>(b));
      out.Add('>');
      break;
    }
    default: out.Add("<invalid>"); break;
  }
}

// Renders `root` into `out` without recursion, so that nesting depth costs
// heap, not stack.
void AddValue(const Json& root, Fnv1& out) {
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (v.is_object()) {
      out.Add('{');
      stack.push_back({&v, v.cbegin(), true});
    } else if (v.is_array()) {
      out.Add('[');
      stack.push_back({&v, v.cbegin(), true});
    } else {
      AddScalar(v, out);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      out.Add(f.node->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.Add(',');
    f.first = false;
    const Json& child = *f.it;
    if (f.node->is_object()) {
      AddString(f.it.key(), out);
      out.Add(':');
    }
    // The step must come before open, whose push_back can move the frames and leave `f` dangling.
    // `child` refers into the JSON tree, not the stack, and stays valid.
    ++f.it;
    open(child);  // may grow the stack: `f` is not used after this
  }
}

}  // namespace

uint32_t Fnv1Hash32(std::string_view data) {
  Fnv1 h;
  h.Add(data);
  return h.sum();
}

std::string HashObject(const Object& obj) {
  Fnv1 h;
  h.Add(obj.GetGroupVersionKind().String());
  h.Add('\n');
  AddValue(obj.json(), h);
  return std::to_string(h.sum());
}

}  // namespace kube
