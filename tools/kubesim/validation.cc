/*
 * Checks decoded objects against naming, value and update rules, recording broken rules as
 * StatusCause entries so that one error can report several problems. ValidateMetadata returns a
 * new list, while ValidateSpec and ValidateUpdate append to the caller's list and choose their
 * checks by API group and resource name. InvalidObject then turns a finished list into the error
 * to send. No state is kept between calls; the static null values are constants that stand in for
 * absent fields, so absent and null compare as equal.
 */
#include "tools/kubesim/validation.h"

#include "kube/core/format.h"
#include "kube/core/labels.h"
#include "tools/kubesim/json_util.h"

namespace kubesim {

namespace {

// Upper case letters, dots and underscores fail here. The dash passes, which is why LabelProblems
// tests the first and last characters separately with IsAlnum.
bool IsLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An empty list gives an empty string, and the separator goes only between parts: {"a", "b"}
// becomes "a; b". This lets several problems with one value share a single cause.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

// RFC 1123 label (namespaces), or RFC 1035 label (services: a letter first).
std::vector<std::string> LabelProblems(std::string_view name, bool dns1035) {
  // Length and form are judged separately, so one name can earn both messages: 64 lower case
  // letters fail on length alone, while 64 upper case letters fail on both counts.
  std::vector<std::string> errs;
  if (name.size() > 63) errs.push_back("must be no more than 63 characters");
  // The emptiness test must come first, because front() and back() are undefined on an empty view.
  // An empty name therefore ends with ok false and gets the form message.
  bool ok = !name.empty() && IsAlnum(name.front()) && IsAlnum(name.back());
  // Only the first character is stricter here: "1abc" passes as an RFC 1123 label but fails as an
  // RFC 1035 one.
  if (dns1035 && ok) ok = name.front() >= 'a' && name.front() <= 'z';
  for (char c : name) ok = ok && IsLabelChar(c);
  if (!ok) {
    if (dns1035) {
      errs.push_back(
          "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
          "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
          "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')");
    } else {
      errs.push_back(
          "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start "
          "and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
          "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')");
    }
  }
  return errs;
}

}  // namespace

std::vector<std::string> NameProblems(ResourceInfo::NameRule rule, std::string_view name) {
  switch (rule) {
    case ResourceInfo::NameRule::kSubdomain:
      return kube::IsDNS1123Subdomain(name);
    case ResourceInfo::NameRule::kLabel:
      return LabelProblems(name, false);
    // The loosest rule: it rejects only what would break a URL path segment, so upper case, colons
    // and the like pass. The tests are independent, so "a/b%c" yields two problems. An empty name
    // yields none.
    case ResourceInfo::NameRule::kPathSegment: {
      std::vector<std::string> errs;
      if (name == "." || name == "..") errs.push_back(kube::Format("may not be '%s'", std::string(name)));
      if (name.find('/') != std::string_view::npos) errs.push_back("may not contain '/'");
      if (name.find('%') != std::string_view::npos) errs.push_back("may not contain '%'");
      return errs;
    }
  }
  return {};
}

// The value is inserted as given, so the caller must already have put it in printable form:
// kube::Quote for strings, dump() or std::to_string for other JSON values.
kube::StatusCause InvalidValue(std::string field, std::string_view quoted_value, std::string_view detail) {
  return {"FieldValueInvalid", kube::Format("Invalid value: %s: %s", std::string(quoted_value), std::string(detail)),
          std::move(field)};
}

kube::StatusCause RequiredValue(std::string field, std::string_view detail) {
  return {"FieldValueRequired", kube::Format("Required value: %s", std::string(detail)), std::move(field)};
}

std::vector<kube::StatusCause> ValidateMetadata(const ResourceInfo& resource, const kube::Json& obj) {
  std::vector<kube::StatusCause> causes;
  const kube::Json& meta = ObjectField(obj, "metadata");
  std::string name = StringField(meta, "name");
  // Services are named by the stricter RFC 1035 rule.
  std::vector<std::string> problems = resource.group.empty() && resource.resource == "services"
                                          ? LabelProblems(name, true)
                                          : NameProblems(resource.name_rule, name);
  // All problems with the name are joined into one cause, since they share one field path and one
  // value.
  if (!problems.empty()) causes.push_back(InvalidValue("metadata.name", kube::Quote(name), Join(problems)));
  auto labels = meta.find("labels");
  // Labels that are absent or not an object are passed over without a cause.
  if (labels != meta.end() && labels->is_object()) {
    for (const auto& [k, v] : labels->items()) {
      // Key and value are checked independently, so one label can add two causes, both under
      // "metadata.labels" and told apart by the quoted text. A value that is not a string skips
      // only the value check.
      auto key_errs = kube::IsQualifiedName(k);
      if (!key_errs.empty()) causes.push_back(InvalidValue("metadata.labels", kube::Quote(k), Join(key_errs)));
      if (!v.is_string()) continue;
      auto value_errs = kube::IsValidLabelValue(v.get<std::string>());
      if (!value_errs.empty()) {
        causes.push_back(InvalidValue("metadata.labels", kube::Quote(v.get<std::string>()), Join(value_errs)));
      }
    }
  }
  auto annotations = meta.find("annotations");
  if (annotations != meta.end() && annotations->is_object()) {
    // Annotations share the key rule with labels, but their values are free-form and are not
    // checked.
    for (const auto& [k, v] : annotations->items()) {
      auto key_errs = kube::IsQualifiedName(k);
      if (!key_errs.empty()) {
        causes.push_back(InvalidValue("metadata.annotations", kube::Quote(k), Join(key_errs)));
      }
    }
  }
  return causes;
}

namespace {

// Both parts must match exactly. The core API group is the empty string, as in the services and
// configmaps tests below.
bool Is(const ResourceInfo& r, std::string_view group, std::string_view resource) {
  return r.group == group && r.resource == resource;
}

// The cause naming a pod template whose labels the selector does not match
// (absent labels are named null, as the API server prints a nil map).
kube::StatusCause TemplateLabelsMismatch(const kube::Json& spec) {
  const kube::Json& meta = ObjectField(ObjectField(spec, "template"), "metadata");
  auto labels = meta.find("labels");
  return InvalidValue("spec.template.metadata.labels",
                      labels != meta.end() && labels->is_object() ? labels->dump() : "null",
                      "`selector` does not match template `labels`");
}

// A Deployment's selector is required, not empty, and selects its own pod
// template (a missing selector selects nothing, so it misses the template
// too).
void ValidateDeploymentSelector(const kube::Json& spec, std::vector<kube::StatusCause>& causes) {
  auto selector = spec.find("selector");
  const kube::Json& labels = ObjectField(ObjectField(ObjectField(spec, "template"), "metadata"), "labels");
  if (selector == spec.end() || selector->is_null()) {
    // Built by hand because RequiredValue would append ": " and a detail, and this message has
    // none.
    causes.push_back({"FieldValueRequired", "Required value", "spec.selector"});
    causes.push_back(TemplateLabelsMismatch(spec));
    return;
  }
  auto parsed = kube::SelectorFromJSON(*selector);
  if (!parsed.ok()) return;  // the label-selector checks are not modelled
  // An empty selector is reported by itself. In Kubernetes it matches every object, so the
  // template check below could not catch it.
  if (parsed->Empty()) {
    causes.push_back(InvalidValue("spec.selector", selector->dump(), "empty selector is invalid for deployment"));
    return;
  }
  // Labels whose value is not a string are left out, so a selector that needs one of them does not
  // match. Extra labels do no harm: a selector for app=web accepts a template with app=web and
  // tier=front, but not one with app=api.
  kube::StringMap have;
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (it.value().is_string()) have[it.key()] = it.value().get<std::string>();
  }
  if (!parsed->Matches(have)) causes.push_back(TemplateLabelsMismatch(spec));
}

// Every webhook in the array is checked, and its index goes into the field path, so a bad timeout
// in the second entry is reported at "webhooks[1].timeoutSeconds". Entries that are not objects
// are skipped but still count towards the index.
void ValidateWebhooks(const kube::Json& obj, std::vector<kube::StatusCause>& causes) {
  auto webhooks = obj.find("webhooks");
  if (webhooks == obj.end() || !webhooks->is_array()) return;
  for (size_t i = 0; i < webhooks->size(); ++i) {
    const kube::Json& webhook = (*webhooks)[i];
    if (!webhook.is_object()) continue;
    const std::string at = kube::Format("webhooks[%d]", i);
    auto timeout = webhook.find("timeoutSeconds");
    if (timeout != webhook.end() && timeout->is_number_integer()) {
      int64_t seconds = timeout->get<int64_t>();
      // Both bounds are allowed: 1 and 30 pass, 0 and 31 fail. An absent timeout is accepted,
      // because this test runs only when an integer is present.
      if (seconds < 1 || seconds > 30) {
        causes.push_back(InvalidValue(at + ".timeoutSeconds", std::to_string(seconds),
                                      "the timeout value must be between 1 and 30 seconds"));
      }
    }
    const std::string side_effects = StringField(webhook, "sideEffects");
    // An empty string is treated as a missing value and gets the "required" cause; other text,
    // such as "Some", gets the "not supported" cause instead.
    if (side_effects.empty()) {
      causes.push_back(RequiredValue(at + ".sideEffects", "must specify one of None, NoneOnDryRun"));
    } else if (side_effects != "None" && side_effects != "NoneOnDryRun") {
      causes.push_back(
          {"FieldValueNotSupported",
           "Unsupported value: " + kube::Quote(side_effects) + ": supported values: \"None\", \"NoneOnDryRun\"",
           at + ".sideEffects"});
    }
    auto versions = webhook.find("admissionReviewVersions");
    // Absent, not an array and empty all lead to the same cause. The entries themselves are not
    // examined.
    if (versions == webhook.end() || !versions->is_array() || versions->empty()) {
      causes.push_back(RequiredValue(at + ".admissionReviewVersions", "must specify one of v1, v1beta1"));
    }
  }
}

// `field` of `now` must equal that of `old` once `old` has one.
void Immutable(const kube::Json& now, const kube::Json& old, const std::string& field, const char* detail,
               std::vector<kube::StatusCause>& causes) {
  // A field that was null or absent may be set for the first time. Removing one that had a value
  // is a change and is reported with the value null.
  if (old.is_null() || now == old) return;
  causes.push_back(InvalidValue(field, now.is_string() ? kube::Quote(now.get<std::string>()) : now.dump(), detail));
}

// The value at obj.a.b, null when there is none.
const kube::Json& At(const kube::Json& obj, const char* a, const char* b) {
  // Static so that the returned reference stays valid when the field is absent. Otherwise the
  // reference points into the object, so it must not be used after that object is gone.
  static const kube::Json kNull;
  const kube::Json& parent = ObjectField(obj, a);
  auto it = parent.find(b);
  return it == parent.end() ? kNull : *it;
}

// Once a ConfigMap or Secret is immutable, it stays so and its `fields`
// keep their values.
void ValidateFrozenData(const kube::Json& obj, const kube::Json& old, const std::vector<const char*>& fields,
                        std::vector<kube::StatusCause>& causes) {
  auto frozen = [](const kube::Json& o) {
    auto it = o.find("immutable");
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  // Only the stored object decides. The update that first sets `immutable` to true may therefore
  // change the data as well, and the rule applies from the next update on. Anything but a boolean
  // true counts as not frozen.
  if (!frozen(old)) return;
  auto forbid = [&](const std::string& field) {
    causes.push_back({"FieldValueForbidden", "Forbidden: field is immutable when `immutable` is set", field});
  };
  // Covers both setting the flag to false and leaving it out. The data fields are still compared
  // afterwards, so one update can give several causes.
  if (!frozen(obj)) forbid("immutable");
  static const kube::Json kNull;
  for (const char* field : fields) {
    auto now = obj.find(field);
    auto was = old.find(field);
    // The whole field is compared, so adding, changing or removing a single key reports the field
    // once. Absent equals null, but absent and {} differ.
    if ((now == obj.end() ? kNull : *now) != (was == old.end() ? kNull : *was)) forbid(field);
  }
}

}  // namespace

void ValidateSpec(const ResourceInfo& resource, const kube::Json& obj, std::vector<kube::StatusCause>& causes) {
  if (Is(resource, "apps", "deployments")) {
    const kube::Json& spec = ObjectField(obj, "spec");
    auto replicas = spec.find("replicas");
    // Zero is valid and an absent count is accepted; -1 gives "Invalid value: -1: must be greater
    // than or equal to 0". The selector is checked whatever the result here.
    if (replicas != spec.end() && replicas->is_number_integer() && replicas->get<int64_t>() < 0) {
      causes.push_back(InvalidValue("spec.replicas", std::to_string(replicas->get<int64_t>()),
                                    "must be greater than or equal to 0"));
    }
    ValidateDeploymentSelector(spec, causes);
    return;
  }
  if (Is(resource, "admissionregistration.k8s.io", "validatingwebhookconfigurations") ||
      Is(resource, "admissionregistration.k8s.io", "mutatingwebhookconfigurations")) {
    ValidateWebhooks(obj, causes);
  }
}

void ValidateUpdate(const ResourceInfo& resource, const kube::Json& obj, const kube::Json& old,
                    std::vector<kube::StatusCause>& causes) {
  if (Is(resource, "apps", "deployments")) {
    Immutable(At(obj, "spec", "selector"), At(old, "spec", "selector"), "spec.selector", "field is immutable", causes);
  } else if (Is(resource, "", "services")) {
    const kube::Json& ip = At(obj, "spec", "clusterIP");
    const kube::Json& old_ip = At(old, "spec", "clusterIP");
    // The address is fixed only once a real one is stored: from absent, empty or "None" it may
    // still change. After that, a different value or a missing field, which compares as null, is
    // reported.
    if (old_ip.is_string() && !old_ip.get<std::string>().empty() && old_ip.get<std::string>() != "None" &&
        ip != old_ip) {
      causes.push_back(InvalidValue("spec.clusterIPs[0]", kube::Json::array({ip}).dump(), "may not change once set"));
    }
  } else if (Is(resource, "apiextensions.k8s.io", "customresourcedefinitions")) {
    Immutable(At(obj, "spec", "scope"), At(old, "spec", "scope"), "spec.scope", "field is immutable", causes);
  } else if (Is(resource, "", "configmaps")) {
    // Each kind lists the fields that its `immutable` flag freezes; a change to a field not listed
    // here passes without a cause.
    ValidateFrozenData(obj, old, {"data", "binaryData"}, causes);
  } else if (Is(resource, "", "secrets")) {
    ValidateFrozenData(obj, old, {"data"}, causes);
  }
}

// Takes over the causes and does not test whether there are any, so the caller decides if an error
// is due.
kube::Error InvalidObject(const ResourceInfo& resource, std::string_view name,
                          std::vector<kube::StatusCause> causes) {
  return kube::NewInvalid(resource.group, resource.kind, name, std::move(causes));
}

}  // namespace kubesim
