// The setting status store: per-consumer status of a platform setting, kept in
// the setting's own ConfigMap in the platform namespace as a JSON document
// under the data key "status", one member per consumer:
//
//   {"policy-warden":{"Phase":"Applied","ObservedGeneration":4,"Message":"...",
//                     "Conditions":{"Ready":{"type":"Ready","status":"True",...}}}}
//
// Consumers are written in sorted order, the fields of an entry in the order
// of ConsumerStatus, those of a condition in the order of Condition.
//
// A settingStatus is one consumer's view of one setting. It keeps no state
// between calls: each call is one read-modify-write of the ConfigMap, and the
// API server's resource-version check keeps concurrent writers (in this
// process or another consumer) from overwriting each other unseen; such a
// write fails and the caller retries. It takes no lock; the reader and writer
// it uses must outlive it.
//
// Null in a stored document. The store itself never writes null for an entry
// or a condition, but another writer may. A null entry or a null condition
// reads as the zero value of its record (empty texts, generation 0, no
// conditions, zero time), exactly as an entry or condition with no members
// would: for the consumer's own entry that is the same as no stored entry.
// Other consumers' null entries and conditions survive a write as those zero
// records, so no consumer's entry is lost.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/client/client.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/time.h"

namespace warden::settingstatus {

// A consumer's phase.
using SettingState = std::string;
inline constexpr const char* kSettingStateUnspecified = "Unspecified";  // the store refuses to write it
inline constexpr const char* kSettingStatePending = "Pending";
inline constexpr const char* kSettingStateApplied = "Applied";
inline constexpr const char* kSettingStateError = "Error";

using ConditionType = std::string;
using ConditionStatus = std::string;
using ConditionSeverity = std::string;

// One step's outcome.
struct Condition {
  ConditionType Type;            // "type"
  ConditionStatus Status;        // "status"
  ConditionSeverity Severity;    // "severity", left out when empty
  std::string Reason;            // "reason", left out when empty
  std::string Message;           // "message", left out when empty
  kube::Time LastUpdateTime;     // "lastUpdateTime", null when zero

  bool operator==(const Condition&) const = default;
};

using ConditionMap = std::map<ConditionType, Condition>;

// One consumer's status; its JSON keys are the field names.
struct ConsumerStatus {
  SettingState Phase;                       // "Phase"
  int64_t ObservedGeneration = 0;           // "ObservedGeneration"
  std::string Message;                      // "Message"
  std::optional<ConditionMap> Conditions;   // "Conditions", null when absent

  bool operator==(const ConsumerStatus&) const = default;
};

// Consumer name to status.
using ConsumerStatuses = std::map<std::string, ConsumerStatus>;

// The data key of the document, in the setting's ConfigMap.
inline constexpr const char* kStatusKey = "status";

// Reads a "status" document. JSON null reads as no entries; see the file
// comment for null entries and conditions. Unknown members are ignored. Text
// that is not JSON (invalid UTF-8 included), nesting deeper than
// kube::kMaxDepth, a member of the wrong JSON type, a generation that is not
// an integer within the signed 64-bit range, or a time that is not RFC 3339
// is an error (Kind kDecode) naming the place.
kube::Result<ConsumerStatuses> DecodeConsumerStatuses(std::string_view text);
// Writes a "status" document. Invalid UTF-8 in a text is replaced by U+FFFD.
kube::Result<std::string> EncodeConsumerStatuses(const ConsumerStatuses& statuses);

// Whether the store regards `observed` and `desired` (either may be null) as
// the same, so that no write is needed:
//   - both null: equal; one null: not equal;
//   - the same generation with `observed` in phase "Applied": equal, whatever
//     else (a generation once applied is not overwritten by a later report
//     for the same generation);
//   - a different phase, generation or message: not equal;
//   - both condition maps absent: equal; different numbers of conditions: not
//     equal;
//   - a condition type present in both whose type, status, severity, reason
//     or message differ: not equal. Times are not compared, and a type in
//     only one of the maps is no difference by itself.
bool EqualStatus(const ConsumerStatus* observed, const ConsumerStatus* desired);

// The ConfigMap `name` in the platform namespace. Any failure, not-found
// included, gives "unable to get configmap: <name>" (the cause is not kept).
kube::Result<kube::Object> getConfigMap(const kube::Context& ctx, kube::Reader& reader, std::string_view name);

// One consumer's view of one setting.
class settingStatus {
 public:
  // `consumerName` is the consumer's entry ("policy-warden"); `settingType`
  // the setting's name, which is also its ConfigMap's name
  // ("policy-settings"). `reader` and `writer` must outlive this object.
  settingStatus(std::string consumerName, kube::Reader& reader, kube::Writer& writer, std::string settingType);

  // Replaces the consumer's entry with the four values, unless EqualStatus
  // finds the stored entry (or an empty status when there is none) equal to
  // them; then nothing is written. Entries of other consumers are kept.
  // Errors, checked in this order, <setting> being settingType:
  //   "no config map is present for the setting: <setting>"
  //   "no data is present in the configmap: <setting>"     (no data map, or an
//                                  empty one, which the API server leaves out)
  //   "phase cannot be set to unspecified: <setting>"
  //   "unable to unmarshal status to consumer statuses: <decoding error>\n"
  //   an encoding failure, unchanged
  //   "unable to update config map for setting: <setting>" (the write failed,
  //   a conflict included; the cause is not kept)
  kube::Error Update(const kube::Context& ctx, const SettingState& phase, int64_t observedGeneration,
                     const std::string& message, const std::optional<ConditionMap>& conditions);
  // Like Update, but the entry keeps its stored conditions that `conditions`
  // does not give; phase, generation and message are replaced. The stored
  // entry, before the merge, is what EqualStatus compares against. A failed
  // write gives "unable to patch config map for setting: <setting>".
  kube::Error Patch(const kube::Context& ctx, const SettingState& phase, int64_t observedGeneration,
                    const std::string& message, const std::optional<ConditionMap>& conditions);
  // Removes the consumer's entry and writes the ConfigMap back; the entries
  // of other consumers stay exactly as stored (members these records do not
  // know included), and the "status" key goes once no entry is left. Without
  // an entry of the consumer (no data, no "status" key, a null document, no
  // member of its name) nothing is written, so a consumer that clears its
  // entry on every pass costs no write and never disturbs the others.
  // Errors:
  //   "no config map is present for the setting: <setting>"
  //   "unable to unmarshal status to consumer statuses: <decoding error>\n"
  //   (a "status" value that is not a JSON object or null; nothing written)
  //   an encoding failure; the writer's error unchanged (a conflict included)
  kube::Error Delete(const kube::Context& ctx);

 private:
  enum class Mode { kUpdate, kPatch };
  kube::Error write(const kube::Context& ctx, Mode mode, const SettingState& phase, int64_t observedGeneration,
                    const std::string& message, const std::optional<ConditionMap>& conditions);

  std::string consumerName_;
  kube::Reader* reader_;
  kube::Writer* writer_;
  std::string settingType_;
};

}  // namespace warden::settingstatus
