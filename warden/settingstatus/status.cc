/*
 * Stores what each consumer reports about a setting as one JSON text inside that setting's
 * ConfigMap. Update and Patch share write, which fetches the ConfigMap, decodes the text into
 * typed records, builds the consumer's new entry and encodes the document again only when
 * EqualStatus sees a difference. Delete works on the parsed JSON itself and does not go through
 * the typed records. Both change the fetched object in place and hand that same object to the
 * writer. The decoding helpers pass a growing path along, so that an error names the exact member.
 */
#include "warden/settingstatus/status.h"

#include <exception>
#include <limits>
#include <utility>

#include "kube/core/format.h"
#include "kube/core/json_decode.h"
#include "warden/builtin_kinds.h"
#include "warden/platform.h"

namespace warden::settingstatus {

namespace {

// Marks the error as kDecode, which sets malformed stored content apart from failures to read or
// write the ConfigMap.
kube::Error decodeError(std::string text) { return kube::Error::New(std::move(text), kube::Error::Kind::kDecode); }

// "<where>: cannot read <type> as <want>". Unlike kube::jsondecode's, the
// text never quotes a number's value.
kube::Error wrongType(const std::string& where, const nlohmann::json& v, const char* want) {
  return decodeError(kube::Format("%s: cannot read %s as %s", where, kube::jsondecode::TypeName(v), want));
}

// The member `key` of `obj`, the key matched exactly (the entries' keys are
// the field names); null when missing or JSON null.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  // Treating JSON null like a missing member is what lets the decoders leave a field at its
  // default in both cases.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves `*out` untouched when the member is missing or null, so the caller's initial value
// stands. An empty error means success, also in that case.
kube::Error readString(const nlohmann::json& obj, const char* key, const std::string& where, std::string* out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(where + "." + key, *v, "a string");
  *out = v->get<std::string>();
  return {};
}

kube::Result<Condition> decodeCondition(const nlohmann::json& j, const std::string& where) {
  Condition c;
  if (j.is_null()) return c;
  if (!j.is_object()) return wrongType(where, j, "a condition object");
  // The first bad member ends the decoding; the assignment inside each condition is true only when
  // an error came back.
  kube::Error err;
  if ((err = readString(j, "type", where, &c.Type))) return err;
  if ((err = readString(j, "status", where, &c.Status))) return err;
  if ((err = readString(j, "severity", where, &c.Severity))) return err;
  if ((err = readString(j, "reason", where, &c.Reason))) return err;
  if ((err = readString(j, "message", where, &c.Message))) return err;
  // A missing or null time stays zero, and encodeCondition writes zero as null again, so the
  // absence of a time survives a round trip.
  if (const nlohmann::json* t = member(j, "lastUpdateTime")) {
    if (!t->is_string()) return wrongType(where + ".lastUpdateTime", *t, "a time");
    kube::Result<kube::Time> parsed = kube::Time::FromJSON(*t);
    if (!parsed.ok()) return decodeError(kube::Format("%s.lastUpdateTime: %s", where, parsed.error()));
    c.LastUpdateTime = *parsed;
  }
  return c;
}

kube::Result<ConsumerStatus> decodeConsumerStatus(const nlohmann::json& j, const std::string& where) {
  ConsumerStatus s;
  if (j.is_null()) return s;
  if (!j.is_object()) return wrongType(where, j, "a consumer status object");
  kube::Error err;
  if ((err = readString(j, "Phase", where, &s.Phase))) return err;
  if ((err = readString(j, "Message", where, &s.Message))) return err;
  if (const nlohmann::json* g = member(j, "ObservedGeneration")) {
    // The JSON library counts unsigned numbers as integers too, and its parser stores non-negative
    // integers as unsigned. So -1 takes this branch, 4 takes the next one, and
    // 9223372036854775808, one above the signed maximum, is refused along with fractions such as
    // 4.5. The range check must come before the cast, which would otherwise turn a large value
    // negative.
    if (g->is_number_integer() && !g->is_number_unsigned()) {
      s.ObservedGeneration = g->get<int64_t>();
    } else if (g->is_number_unsigned() &&
               g->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      s.ObservedGeneration = static_cast<int64_t>(g->get<uint64_t>());
    } else {
      return wrongType(where + ".ObservedGeneration", *g, "a 64-bit integer");
    }
  }
  // An absent or null member leaves the optional empty, while "{}" gives a map without entries.
  // encodeConsumerStatus keeps the two apart, as null and "{}".
  if (const nlohmann::json* conds = member(j, "Conditions")) {
    if (!conds->is_object()) return wrongType(where + ".Conditions", *conds, "an object");
    ConditionMap m;
    for (auto it = conds->begin(); it != conds->end(); ++it) {
      // The path grows by the condition's key, so a bad status in the condition Ready of
      // policy-warden is reported at "policy-warden".Conditions.Ready.status. The key itself is
      // not compared with the condition's own type.
      kube::Result<Condition> c = decodeCondition(it.value(), where + ".Conditions." + it.key());
      if (!c.ok()) return c.error();
      m.emplace(it.key(), std::move(*c));
    }
    s.Conditions = std::move(m);
  }
  return s;
}

// ordered_json keeps members in the order they are added, so the order of these assignments is the
// order in the stored text. Type and status are written even when empty.
nlohmann::ordered_json encodeCondition(const Condition& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = c.Type;
  j["status"] = c.Status;
  if (!c.Severity.empty()) j["severity"] = c.Severity;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (!c.Message.empty()) j["message"] = c.Message;
  if (c.LastUpdateTime.IsZero()) {
    j["lastUpdateTime"] = nullptr;
  } else {
    j["lastUpdateTime"] = c.LastUpdateTime.String();
  }
  return j;
}

nlohmann::ordered_json encodeConsumerStatus(const ConsumerStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Phase"] = s.Phase;
  j["ObservedGeneration"] = s.ObservedGeneration;
  j["Message"] = s.Message;
  // The map iterates in key order, so equal conditions give the same text.
  if (s.Conditions.has_value()) {
    nlohmann::ordered_json conds = nlohmann::ordered_json::object();
    for (const auto& [type, c] : *s.Conditions) conds[type] = encodeCondition(c);
    j["Conditions"] = std::move(conds);
  } else {
    j["Conditions"] = nullptr;
  }
  return j;
}

// The data map of a ConfigMap; null when it has none.
nlohmann::json* dataOf(kube::Object& cm) {
  // The pointer leads into `cm`, so a change made through it is part of the object that is written
  // back. It is valid only while `cm` lives and its data member stays in place.
  auto it = cm.json().find("data");
  if (it == cm.json().end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

kube::Result<ConsumerStatuses> DecodeConsumerStatuses(std::string_view text) {
  kube::Result<nlohmann::json> parsed = kube::jsondecode::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  ConsumerStatuses out;
  if (j.is_null()) return out;
  if (!j.is_object()) return wrongType("status", j, "an object of consumer statuses");
  // One bad entry fails the whole document. Skipping it instead would make write store the
  // document without that consumer's entry.
  for (auto it = j.begin(); it != j.end(); ++it) {
    kube::Result<ConsumerStatus> s = decodeConsumerStatus(it.value(), kube::Quote(it.key()));
    if (!s.ok()) return s.error();
    out.emplace(it.key(), std::move(*s));
  }
  return out;
}

kube::Result<std::string> EncodeConsumerStatuses(const ConsumerStatuses& statuses) {
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [consumer, status] : statuses) doc[consumer] = encodeConsumerStatus(status);
    // Indent -1 gives a single line, and `false` leaves non-ASCII characters as they are. The
    // replace handler keeps invalid UTF-8 in a message from throwing.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return kube::Error::New(kube::Format("encoding consumer statuses: %s", e.what()));
  }
}

bool EqualStatus(const ConsumerStatus* observed, const ConsumerStatus* desired) {
  // With at least one pointer null, comparing the pointers is enough: they are equal only when
  // both are null.
  if (observed == nullptr || desired == nullptr) return observed == desired;
  // Suppose the stored entry is Applied at generation 4. A report of Error at generation 4 counts
  // as equal and is dropped, while one at generation 5 goes on to the comparisons below. This must
  // stay ahead of the phase check, which would call the first pair different.
  if (observed->ObservedGeneration == desired->ObservedGeneration && observed->Phase == kSettingStateApplied) {
    return true;
  }
  if (observed->Phase != desired->Phase || observed->ObservedGeneration != desired->ObservedGeneration) return false;
  if (observed->Message != desired->Message) return false;
  if (!observed->Conditions.has_value() && !desired->Conditions.has_value()) return true;
  // An absent map counts as size 0, so null against "{}" is no difference and causes no write.
  // Past the size check, one absent map means that the other is absent or empty too, which makes
  // the dereferences in the loop valid.
  const size_t observedSize = observed->Conditions ? observed->Conditions->size() : 0;
  const size_t desiredSize = desired->Conditions ? desired->Conditions->size() : 0;
  if (observedSize != desiredSize) return false;
  if (!observed->Conditions.has_value() || !desired->Conditions.has_value()) return true;  // both empty
  for (const auto& [type, o] : *observed->Conditions) {
    auto it = desired->Conditions->find(type);
    if (it == desired->Conditions->end()) continue;
    const Condition& d = it->second;
    // LastUpdateTime is left out on purpose of the comparison: a report that repeats the same
    // outcome with a newer time costs no write.
    if (o.Type != d.Type || o.Status != d.Status || o.Severity != d.Severity || o.Reason != d.Reason ||
        o.Message != d.Message) {
      return false;
    }
  }
  return true;
}

kube::Result<kube::Object> getConfigMap(const kube::Context& ctx, kube::Reader& reader, std::string_view name) {
  kube::Result<kube::Object> cm = reader.Get(ctx, ConfigMapGVK(), kPlatformNamespace, name);
  if (!cm.ok()) return kube::Errorf("unable to get configmap: %s", name);
  return cm;
}

settingStatus::settingStatus(std::string consumerName, kube::Reader& reader, kube::Writer& writer,
                             std::string settingType)
    : consumerName_(std::move(consumerName)), reader_(&reader), writer_(&writer), settingType_(std::move(settingType)) {}

kube::Error settingStatus::Update(const kube::Context& ctx, const SettingState& phase, int64_t observedGeneration,
                                  const std::string& message, const std::optional<ConditionMap>& conditions) {
  return write(ctx, Mode::kUpdate, phase, observedGeneration, message, conditions);
}

kube::Error settingStatus::Patch(const kube::Context& ctx, const SettingState& phase, int64_t observedGeneration,
                                 const std::string& message, const std::optional<ConditionMap>& conditions) {
  return write(ctx, Mode::kPatch, phase, observedGeneration, message, conditions);
}

kube::Error settingStatus::write(const kube::Context& ctx, Mode mode, const SettingState& phase,
                                 int64_t observedGeneration, const std::string& message,
                                 const std::optional<ConditionMap>& conditions) {
  kube::Result<kube::Object> cm = getConfigMap(ctx, *reader_, settingType_);
  if (!cm.ok()) return kube::Errorf("no config map is present for the setting: %s", settingType_);
  // Points into `*cm`, which is why setting the status key further down is enough to change the
  // object passed to the writer.
  nlohmann::json* data = dataOf(*cm);
  if (data == nullptr || data->empty()) return kube::Errorf("no data is present in the configmap: %s", settingType_);
  if (phase == kSettingStateUnspecified) return kube::Errorf("phase cannot be set to unspecified: %s", settingType_);

  ConsumerStatuses statuses;
  // A ConfigMap without the key is simply one where no consumer has reported yet. A text that
  // cannot be decoded stops here, before anything is changed, so the stored document is left as it
  // was.
  if (auto it = data->find(kStatusKey); it != data->end()) {
    kube::Result<ConsumerStatuses> decoded =
        it->is_string() ? DecodeConsumerStatuses(it->get_ref<const std::string&>())
                        : kube::Result<ConsumerStatuses>(decodeError("status: not a text"));
    if (!decoded.ok()) return kube::Errorf("unable to unmarshal status to consumer statuses: %+v\n", decoded.error());
    statuses = std::move(*decoded);
  }

  // Stays a zero record when the consumer has no entry. Its empty phase cannot match Applied, so a
  // first report for generation 0 is not swallowed by that shortcut.
  ConsumerStatus observed;
  if (auto it = statuses.find(consumerName_); it != statuses.end()) observed = it->second;

  ConsumerStatus desired;
  if (mode == Mode::kUpdate) {
    desired = ConsumerStatus{phase, observedGeneration, message, conditions};
  } else {
    // Works on a copy because `observed` must keep the stored state for the comparison below.
    desired = observed;
    desired.Phase = phase;
    desired.ObservedGeneration = observedGeneration;
    desired.Message = message;
    // Merges by condition type. With Ready and Synced stored and only Ready given, Ready is
    // replaced and Synced stays; a new type raises the count from 2 to 3, which EqualStatus sees
    // as a difference. Without given conditions the stored ones stay as they are.
    if (conditions.has_value()) {
      if (!desired.Conditions.has_value()) desired.Conditions.emplace();
      for (const auto& [type, c] : *conditions) (*desired.Conditions)[type] = c;
    }
  }

  // Reports success without a write, also when the report was dropped because its generation is
  // already Applied.
  if (EqualStatus(&observed, &desired)) return {};

  // Replaces only this consumer's record in the map; the other decoded records are encoded along
  // with it, since the document is stored as one text.
  statuses[consumerName_] = std::move(desired);
  kube::Result<std::string> text = EncodeConsumerStatuses(statuses);
  if (!text.ok()) return text.error();
  (*data)[kStatusKey] = std::move(*text);
  if (kube::Error err = writer_->Update(ctx, *cm)) {
    return mode == Mode::kUpdate ? kube::Errorf("unable to update config map for setting: %s", settingType_)
                                 : kube::Errorf("unable to patch config map for setting: %s", settingType_);
  }
  return {};
}

kube::Error settingStatus::Delete(const kube::Context& ctx) {
  kube::Result<kube::Object> cm = getConfigMap(ctx, *reader_, settingType_);
  if (!cm.ok()) return kube::Errorf("no config map is present for the setting: %s", settingType_);
  nlohmann::json* data = dataOf(*cm);
  // Unlike write, missing data is no error here: there is no entry to remove, so the goal is
  // already met.
  if (data == nullptr) return {};
  auto it = data->find(kStatusKey);
  if (it == data->end()) return {};

  // The document is edited as stored, member order and members these records
  // do not know included, so that the other consumers' entries go back
  // exactly as their writers left them.
  kube::Result<nlohmann::ordered_json> doc =
      it->is_string() ? kube::jsondecode::ParseOrdered(it->get_ref<const std::string&>())
                      : kube::Result<nlohmann::ordered_json>(decodeError("status: not a text"));
  // Valid JSON may still be an array or a number. The message is built from the parsed value
  // before the assignment replaces it with the error, so this case leaves through the same return
  // as a parse failure.
  if (doc.ok() && !doc->is_null() && !doc->is_object()) {
    doc = decodeError(kube::Format("status: cannot read %s as an object of consumer statuses", kube::jsondecode::TypeName(*doc)));
  }
  if (!doc.ok()) return kube::Errorf("unable to unmarshal status to consumer statuses: %+v\n", doc.error());
  // Returning before any change makes a repeated Delete succeed without a write.
  if (doc->is_null() || !doc->contains(consumerName_)) return {};

  doc->erase(consumerName_);
  // When the last entry goes, the key goes with it instead of staying behind as "{}". write treats
  // a missing key as no entries, so a later report can start afresh.
  if (doc->empty()) {
    data->erase(kStatusKey);
  } else {
    try {
      (*data)[kStatusKey] = doc->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return kube::Error::New(kube::Format("encoding consumer statuses: %s", e.what()));
    }
  }
  // The writer's error is passed on as it is, where write replaces it with its own text.
  return writer_->Update(ctx, *cm);
}

}  // namespace warden::settingstatus
