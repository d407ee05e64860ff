/*
 * Turns a PATCH request's content type and body into the patched JSON value.
 * PatchTypeFromContentType picks the format; ApplyPatch parses the text, checks that its top level
 * has the shape the format needs and dispatches on it. Strategic merging is mutually recursive:
 * StrategicValue chooses by the patch value's type, StrategicObject walks the keys and
 * MergeKeyedList pairs up list elements. Each step builds a new value from a const original, so a
 * patch that fails leaves the target as it was.
 */
#include "tools/kubesim/patch.h"

#include <algorithm>
#include <set>

#include "kube/core/error.h"
#include "kube/core/format.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

// Drops parameters, so "application/json-patch+json; charset=utf-8" gives
// "application/json-patch+json". Without a semicolon, find returns npos and substr keeps the whole
// text.
std::string_view MediaType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  std::string_view t = content_type.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return t;
}

// The key that identifies the elements of a keyed list, chosen by the list's
// field name and, for "ports", by what its elements hold. Empty: the list is
// replaced as a whole.
std::string MergeKey(const std::string& field, const kube::Json& elements) {
  static const std::set<std::string> kByName = {
      "containers", "initContainers", "ephemeralContainers", "volumes", "env", "imagePullSecrets", "webhooks",
      "resourceClaims"};
  // Only the field's own name is looked at, not its path, so a list with one of these names merges
  // this way at any depth.
  if (kByName.count(field)) return "name";
  if (field == "volumeMounts") return "mountPath";
  if (field == "volumeDevices") return "devicePath";
  if (field == "conditions") return "type";
  if (field == "ownerReferences") return "uid";
  if (field == "hostAliases") return "ip";
  if (field == "topologySpreadConstraints") return "topologyKey";
  if (field == "ports") {
    // The elements come from the patch, not the stored object. One element with containerPort
    // settles the key for the whole list; otherwise, and for an empty list, the key is port.
    for (const auto& e : elements) {
      if (e.is_object() && e.contains("containerPort")) return "containerPort";
    }
    return "port";
  }
  return "";
}

bool IsDirective(const std::string& key) { return !key.empty() && key[0] == '$'; }

// Used where patch content is taken over without merging. Directives and null members are
// instructions to the merge, so neither may end up in the stored object; null elements of an array
// are kept.
kube::Json StripDirectives(const kube::Json& v) {
  if (v.is_object()) {
    kube::Json out = kube::Json::object();
    for (const auto& [k, e] : v.items()) {
      if (IsDirective(k)) continue;
      if (e.is_null()) continue;
      out[k] = StripDirectives(e);
    }
    return out;
  }
  if (v.is_array()) {
    kube::Json out = kube::Json::array();
    for (const auto& e : v) out.push_back(StripDirectives(e));
    return out;
  }
  return v;
}

kube::Json StrategicValue(const std::string& field, const kube::Json* original, const kube::Json& patch);

kube::Json MergeKeyedList(const std::string& key, const kube::Json& original, const kube::Json& patch) {
  // Starting from the original keeps its order and the elements the patch doesn't mention, so an
  // empty patch list changes nothing.
  kube::Json out = original.is_array() ? original : kube::Json::array();
  for (const auto& p : patch) {
    if (!p.is_object() || !p.contains(key)) {
      out.push_back(StripDirectives(p));
      continue;
    }
    const kube::Json& id = p[key];
    // Searches the result so far, not the original, so a second patch element with the same key
    // value merges into the first. The iterator is looked up afresh each time because push_back
    // and erase invalidate it.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const kube::Json& e) { return e.is_object() && e.contains(key) && e[key] == id; });
    auto directive = p.find("$patch");
    if (directive != p.end() && directive->is_string() && directive->get<std::string>() == "delete") {
      if (it != out.end()) out.erase(it);
      continue;
    }
    if (it == out.end()) {
      out.push_back(StripDirectives(p));
    } else {
      *it = StrategicValue("", &*it, p);
    }
  }
  return out;
}

kube::Json StrategicObject(const kube::Json* original, const kube::Json& patch) {
  auto directive = patch.find("$patch");
  if (directive != patch.end() && directive->is_string()) {
    std::string d = directive->get<std::string>();
    // The patch becomes the whole value and the original is dropped: {"$patch":"replace","a":1}
    // over {"b":2} gives {"a":1}.
    if (d == "replace") return StripDirectives(patch);
    // Null tells the caller to remove the value: the key loop below erases the field, and
    // StrategicMergePatch turns it into an empty object.
    if (d == "delete") return kube::Json();
  }
  kube::Json out = original != nullptr && original->is_object() ? *original : kube::Json::object();
  for (const auto& [k, v] : patch.items()) {
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      // sizeof counts the terminating NUL, hence the minus one:
      // "$deleteFromPrimitiveList/finalizers" gives "finalizers". If the target field is missing
      // or not an array, the directive has no effect.
      std::string field = k.substr(sizeof("$deleteFromPrimitiveList/") - 1);
      auto target = out.find(field);
      if (target != out.end() && target->is_array() && v.is_array()) {
        kube::Json kept = kube::Json::array();
        for (const auto& e : *target) {
          if (std::find(v.begin(), v.end(), e) == v.end()) kept.push_back(e);
        }
        *target = std::move(kept);
      }
      continue;
    }
    if (IsDirective(k)) continue;
    if (v.is_null()) {
      out.erase(k);
      continue;
    }
    auto existing = out.find(k);
    kube::Json merged = StrategicValue(k, existing == out.end() ? nullptr : &*existing, v);
    // Explicit nulls were handled above, so a null here comes from a nested "$patch": "delete".
    if (merged.is_null()) {
      out.erase(k);
    } else {
      out[k] = std::move(merged);
    }
  }
  // Runs after the merge, so it also drops fields the patch has just set unless they are listed.
  // With ["type"], {"type":"A","x":1} patched by {"type":"B"} ends as {"type":"B"}.
  auto retain = patch.find("$retainKeys");
  if (retain != patch.end() && retain->is_array()) {
    std::set<std::string> keep;
    for (const auto& e : *retain) {
      if (e.is_string()) keep.insert(e.get<std::string>());
    }
    for (auto it = out.begin(); it != out.end();) {
      if (!keep.count(it.key())) {
        it = out.erase(it);
      } else {
        ++it;
      }
    }
  }
  return out;
}

kube::Json StrategicValue(const std::string& field, const kube::Json* original, const kube::Json& patch) {
  if (patch.is_object()) return StrategicObject(original, patch);
  if (patch.is_array()) {
    std::string key = MergeKey(field, patch);
    if (!key.empty()) return MergeKeyedList(key, original ? *original : kube::Json::array(), patch);
    // Finalizers are plain strings with no merge key, so they merge as a set: existing ones stay
    // in order and only new ones are appended.
    if (field == "finalizers" && original != nullptr && original->is_array()) {
      kube::Json out = *original;
      for (const auto& e : patch) {
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
      }
      return out;
    }
    return StripDirectives(patch);
  }
  return patch;
}

}  // namespace

kube::Result<PatchType> PatchTypeFromContentType(std::string_view content_type, bool strategic_supported) {
  std::string_view t = MediaType(content_type);
  if (t == "application/merge-patch+json") return PatchType::kMerge;
  if (t == "application/apply-patch+yaml") return PatchType::kApply;
  // When strategic merge isn't supported, its media type falls through to the 415 below, whose
  // message then leaves it out of the accepted list.
  if (t == "application/strategic-merge-patch+json" && strategic_supported) return PatchType::kStrategicMerge;
  if (t == "application/json-patch+json") return PatchType::kJSON;
  kube::APIStatus s;
  s.code = 415;
  s.status = "Failure";
  s.reason = kube::reason::kUnsupportedMediaType;
  s.message =
      "the body of the request was in an unknown format - accepted media types include: "
      "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml";
  if (strategic_supported) s.message += ", application/strategic-merge-patch+json";
  return kube::Error::FromStatus(std::move(s));
}

kube::Json MergePatch(const kube::Json& target, const kube::Json& patch) {
  if (!patch.is_object()) return patch;
  kube::Json out = target.is_object() ? target : kube::Json::object();
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      out.erase(k);
    } else {
      auto existing = out.find(k);
      // A missing key merges against null instead of copying the patch value, so nulls nested in a
      // new object vanish too: {"a":{"b":null,"c":1}} onto {} gives {"a":{"c":1}}.
      out[k] = MergePatch(existing == out.end() ? kube::Json() : *existing, v);
    }
  }
  return out;
}

kube::Json StrategicMergePatch(const kube::Json& target, const kube::Json& patch) {
  if (!patch.is_object()) return patch;
  kube::Json out = StrategicObject(&target, patch);
  return out.is_null() ? kube::Json::object() : out;
}

kube::Result<kube::Json> ApplyPatch(PatchType type, const kube::Json& target, std::string_view patch_text) {
  kube::Json patch = ParseJSON(patch_text);
  if (patch.is_discarded()) {
    return kube::NewBadRequest("error decoding patch: invalid character in JSON input");
  }
  switch (type) {
    case PatchType::kMerge:
      if (!patch.is_object()) return kube::NewBadRequest("merge patch must be a JSON object");
      return MergePatch(target, patch);
    case PatchType::kStrategicMerge:
      if (!patch.is_object()) return kube::NewBadRequest("strategic merge patch must be a JSON object");
      return StrategicMergePatch(target, patch);
    case PatchType::kJSON: {
      if (!patch.is_array()) {
        return kube::NewBadRequest(
            "json: cannot unmarshal object into Go value of type jsonpatch.Patch");
      }
      try {
        // The library's patch works on a copy and throws when an operation can't be applied, such
        // as a failed test or a missing path. Catching it here turns that into a 422 and discards
        // the partial result.
        return target.patch(patch);
      } catch (const std::exception& e) {
        kube::APIStatus s;
        s.code = 422;
        s.status = "Failure";
        s.reason = kube::reason::kInvalid;
        s.message = kube::Format("the server rejected our request due to an error in our request: %s", e.what());
        return kube::Error::FromStatus(std::move(s));
      }
    }
    // Apply patches are recognised by content type but not carried out here; they leave the switch
    // and get the error below.
    case PatchType::kApply:
      break;
  }
  return kube::NewBadRequest("unknown patch type");
}

}  // namespace kubesim
