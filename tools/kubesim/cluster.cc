/*
 * Carries out creates, updates, deletes and background passes on JSON objects in a transactional
 * store. Creates and full updates are decoded, completed with defaults and server-owned fields,
 * validated and shown to the admission hook; status-only updates take a shorter path. Changes land
 * through Commit, which stores an object under a new resourceVersion, or Erase, which removes one
 * and hands the store a tombstone. The registry of served resources changes only after the
 * CustomResourceDefinition write behind it has gone through. Reconcile finishes what deletes leave
 * open, emptying namespaces and dealing with objects whose owners are gone.
 */
#include "tools/kubesim/cluster.h"

#include <algorithm>
#include <cstdio>

#include "kube/core/format.h"
#include "kube/core/time.h"
#include "tools/kubesim/defaults.h"
#include "tools/kubesim/structural.h"
#include "tools/kubesim/typed.h"
#include "tools/kubesim/validation.h"

namespace kubesim {

namespace {

using kube::Json;

// The API server's text for a write against a stale resourceVersion.
constexpr const char* kOptimisticLockErrorMsg =
    "the object has been modified; please apply your changes to the latest version and try again";

// Returns a reference into `obj`, first replacing a missing or non-object metadata with an empty
// object so that callers can assign keys at once. The reference is valid only until `obj` is moved
// or its metadata erased.
Json& Meta(Json& obj) {
  Json& m = obj["metadata"];
  if (!m.is_object()) m = Json::object();
  return m;
}

// A missing metadata, a missing key and a value that is not a string all come back as "", so
// callers treat each of them as not set.
std::string MetaString(const Json& obj, const char* key) {
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return "";
  auto it = meta->find(key);
  return it != meta->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts a value of whatever type, unlike MetaString; a JSON null counts as absent.
bool HasMeta(const Json& obj, const char* key) {
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return false;
  auto it = meta->find(key);
  return it != meta->end() && !it->is_null();
}

bool IsNamespaces(const ResourceInfo& r) { return r.group.empty() && r.resource == "namespaces"; }
bool IsCRD(const ResourceInfo& r) {
  return r.group == "apiextensions.k8s.io" && r.resource == "customresourcedefinitions";
}

bool HasFinalizers(const Json& obj) {
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return false;
  auto f = meta->find("finalizers");
  return f != meta->end() && f->is_array() && !f->empty();
}

// What metadata.generation follows: everything but the metadata, and but
// the status where the status is a subresource of its own (for custom
// resources without one, a status change is a change like any other). A
// Deployment's annotations count too, as kube-apiserver has it: they are
// copied to its replica sets.
Json GenerationPart(const ResourceInfo& r, const Json& obj) {
  Json c = obj;
  if (r.group == "apps" && r.resource == "deployments") {
    auto meta = obj.find("metadata");
    if (meta != obj.end() && meta->is_object() && meta->contains("annotations")) {
      // Saved under a top-level key before metadata is erased below, so a changed annotation still
      // makes two such copies differ. The copy is only compared, never stored.
      c["annotations of the deployment"] = (*meta)["annotations"];
    }
  }
  c.erase("metadata");
  if (r.has_status) c.erase("status");
  c.erase("apiVersion");
  c.erase("kind");
  return c;
}

std::string Now() { return kube::Time::Now().String(); }

// A custom resource checked against its version's schema (the decode has
// pruned and defaulted it); no error for other resources.
kube::Error CheckSchema(const ResourceInfo& r, const std::string& name, const Json& obj) {
  if (!r.schema) return kube::Error();
  std::vector<kube::StatusCause> causes = ValidateAgainstSchema(*r.schema, obj);
  if (!causes.empty()) return InvalidObject(r, name, std::move(causes));
  return kube::Error();
}

// Copies `key` of `from` into `to`, or removes it from `to` when `from` has
// none.
void CopyField(const Json& from, Json& to, const char* key) {
  // The removal matters as much as the copy: when NextObject restores server-owned fields, a
  // deletionTimestamp that the request carries but the stored object lacks is erased.
  auto it = from.find(key);
  if (it != from.end()) {
    to[key] = *it;
  } else {
    to.erase(key);
  }
}

// Checks a CustomResourceDefinition's spec and name; fills `resources`.
void ValidateCRD(const Json& obj, std::vector<kube::StatusCause>& causes, std::vector<ResourceInfo>& resources) {
  auto parsed = ResourceRegistry::FromCRD(obj);
  if (!parsed.ok()) {
    const std::string& text = parsed.error().message();
    // The parse error is one string, split at the first ": " into field and detail. For
    // "spec.group: Required value: x" the field is spec.group, the detail is "Required value: x"
    // and the type FieldValueRequired. Without a separator the whole text becomes the detail and
    // the field stays empty.
    size_t colon = text.find(": ");
    if (colon == std::string::npos) {
      causes.push_back({"FieldValueInvalid", text, ""});
    } else {
      std::string detail = text.substr(colon + 2);
      const char* type = detail.rfind("Required value", 0) == 0 ? "FieldValueRequired" : "FieldValueInvalid";
      causes.push_back({type, detail, text.substr(0, colon)});
    }
    return;
  }
  // Filled before the name check, so a wrongly named definition yields both resources and a cause.
  // Create and update must therefore look at `causes` before they register anything.
  resources = std::move(parsed).value();
  const Json& spec = ObjectField(obj, "spec");
  // Plural "widgets" and group "example.com" require the name "widgets.example.com".
  std::string want = StringField(ObjectField(spec, "names"), "plural") + "." + StringField(spec, "group");
  std::string name = MetaString(obj, "name");
  if (name != want) {
    causes.push_back(InvalidValue("metadata.name", kube::Quote(name), "must be spec.names.plural+\".\"+spec.group"));
  }
}

}  // namespace

// The namespaces go through the ordinary Create and so get uids and timestamps like other objects.
// No admission hook is installed yet at this point. The lookup result is dereferenced unchecked,
// so the registry must serve v1 namespaces for whatever version the options name.
Cluster::Cluster(const ClusterOptions& options)
    : options_(options),
      store_(options.event_window),
      registry_(options.version),
      version_(options.version),
      rng_(std::random_device{}()) {
  auto tx = Begin();
  auto ns = registry_.Lookup("", "v1", "namespaces");
  for (const char* name : {"default", "kube-node-lease", "kube-public", "kube-system"}) {
    (void)Create(tx, *ns, Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
  }
}

bool Cluster::OwnerKindUnknown(const Store::Tx& tx, const StoredObject& obj) const {
  // Parsed without exceptions; text that does not parse counts as having no owner of unknown kind.
  kube::Json j = kube::Json::parse(obj.json, nullptr, false);
  if (j.is_discarded()) return false;
  const kube::Json refs = j["metadata"].value("ownerReferences", kube::Json::array());
  for (const kube::Json& ref : refs) {
    if (!ref.is_object() || tx.HasUID(ref.value("uid", ""))) continue;
    const std::string api_version = ref.value("apiVersion", "");
    // "apps/v1" splits into group "apps" and version "v1"; a plain "v1" has no slash and means the
    // core group, whose name is empty.
    const size_t slash = api_version.find('/');
    const std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
    const std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
    if (!registry_.LookupKind(group, version, ref.value("kind", ""))) return true;
  }
  return false;
}

// Objects are stored by group and resource, not by version, so whichever version comes first
// reaches the same ones. On nullopt the scans over tx.GroupResources() pass over the objects of
// that resource.
std::optional<ResourceInfo> Cluster::ResourceFor(const Store::Tx&, std::string_view group_resource) const {
  auto versions = registry_.Versions(group_resource);
  if (versions.empty()) return std::nullopt;
  return versions.front();
}

// A namespace passed for a cluster-scoped resource is ignored.
std::string Cluster::Key(const ResourceInfo& r, std::string_view ns, std::string_view name) {
  if (!r.namespaced) return std::string(name);
  std::string key;
  key.reserve(ns.size() + name.size() + 1);
  key.append(ns).append("/").append(name);
  return key;
}

// The apiVersion comes from `r`, not from the stored object, so one stored object can be read as
// any version of its resource.
Json Cluster::Decode(const StoredObject& obj, const ResourceInfo& r) {
  Json j = obj.Decode();
  if (!j.is_object()) j = Json::object();
  j["apiVersion"] = r.GroupVersion();
  j["kind"] = r.kind;
  return j;
}

std::string Cluster::Encode(const StoredObject& obj, const ResourceInfo& r) {
  std::string out = "{\"apiVersion\":";
  out += DumpJSON(Json(r.GroupVersion()));
  out += ",\"kind\":";
  out += DumpJSON(Json(r.kind));
  // Splices the stored text in behind the two keys by skipping its opening brace: {"metadata":{}}
  // becomes {"apiVersion":"v1","kind":"Pod","metadata":{}}. This needs stored text that starts
  // with the brace and does not hold the two keys itself. The text "{}" has size 2 and takes the
  // other branch, since a comma before the closing brace would be invalid JSON.
  if (obj.json.size() > 2) {
    out += ',';
    out.append(obj.json, 1, std::string::npos);
  } else {
    out += '}';
  }
  return out;
}

std::string Cluster::NewUID() {
  uint64_t a = rng_(), b = rng_();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char buf[40];
  // The text is 36 characters plus the terminator, which fits the 40 bytes. The variant bits set
  // above make the fourth group start with 8, 9, a or b.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string Cluster::NewClusterIP() {
  uint32_t n = 10 + next_ip_++;
  return kube::Format("10.96.%d.%d", (n >> 8) & 0xff, n & 0xff);
}

std::string Cluster::RandomSuffix() {
  static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::string s;
  // sizeof counts the terminating NUL, hence the minus 1: the index runs over the 27 characters
  // and never picks the NUL.
  for (int i = 0; i < 5; ++i) s += kAlphabet[rng_() % (sizeof(kAlphabet) - 1)];
  return s;
}

// The resourceVersion has to be set before StoredObject::From, so that the stored form carries it.
// The key is built from the new object's own ns and name, as `obj` has been moved by then.
ObjectPtr Cluster::Commit(Store::Tx& tx, const ResourceInfo& r, Json obj, EventType type) {
  Meta(obj)["resourceVersion"] = std::to_string(tx.NextResourceVersion());
  ObjectPtr p = StoredObject::From(std::move(obj));
  tx.Put(r.GroupResource(), Key(r, p->ns, p->name), p, type);
  return p;
}

// Removes the object at once, without looking at finalizers; callers decide beforehand that it may
// go. The tombstone is the last stored state under a fresh resourceVersion, which places the
// removal after all earlier writes.
ObjectPtr Cluster::Erase(Store::Tx& tx, const ResourceInfo& r, const ObjectPtr& existing) {
  Json t = existing->Decode();
  Meta(t)["resourceVersion"] = std::to_string(tx.NextResourceVersion());
  ObjectPtr tombstone = StoredObject::From(std::move(t));
  tx.Remove(r.GroupResource(), Key(r, existing->ns, existing->name), tombstone);
  if (IsCRD(r)) {
    std::vector<kube::StatusCause> causes;
    std::vector<ResourceInfo> served;
    // The served resources are worked out again from the stored definition, to find the custom
    // resources that must go with it. The versions of one definition share a group and plural, so
    // the front entry reaches them all. If the spec does not parse, `served` stays empty and only
    // the definition is removed.
    ValidateCRD(existing->Decode(), causes, served);
    registry_.RemoveCRD(existing->name);
    if (!served.empty()) {
      for (const ObjectPtr& cr : tx.List(served.front().GroupResource(), "")) Erase(tx, served.front(), cr);
    }
  }
  return tombstone;
}

// Commits directly instead of going through Update, so validation, admission and the generation
// step do not run for this change. The key is erased rather than left as an empty list when no
// reference is kept.
void Cluster::DropOwnerRefs(Store::Tx& tx, const ResourceInfo& r, const ObjectPtr& obj,
                            const std::function<bool(const std::string&)>& drop) {
  Json j = obj->Decode();
  Json& meta = Meta(j);
  Json kept = Json::array();
  const Json refs = meta["ownerReferences"].is_array() ? meta["ownerReferences"] : Json::array();
  for (const auto& ref : refs) {
    std::string uid = StringField(ref, "uid");
    if (!drop(uid)) kept.push_back(ref);
  }
  if (kept.empty()) {
    meta.erase("ownerReferences");
  } else {
    meta["ownerReferences"] = std::move(kept);
  }
  Commit(tx, r, std::move(j), EventType::kModified);
}

// Scans every served kind, using the owner_uids kept on each stored object to avoid decoding those
// that do not refer to the owner. An empty uid names no owner, so nothing is touched.
void Cluster::Orphan(Store::Tx& tx, const std::string& owner_uid) {
  if (owner_uid.empty()) return;
  for (const std::string& gr : tx.GroupResources()) {
    auto info = ResourceFor(tx, gr);
    if (!info) continue;
    for (const ObjectPtr& obj : tx.List(gr, "")) {
      if (std::find(obj->owner_uids.begin(), obj->owner_uids.end(), owner_uid) == obj->owner_uids.end()) continue;
      DropOwnerRefs(tx, *info, obj, [&](const std::string& uid) { return uid == owner_uid; });
    }
  }
}

kube::Error Cluster::CheckNamespace(Store::Tx& tx, const ResourceInfo& r, const std::string& ns,
                                    const std::string& name) {
  if (ns.empty()) return kube::NewBadRequest("the namespace of the provided object is empty");
  ObjectPtr nsobj = tx.Get("namespaces", ns);
  if (!nsobj) return kube::NewNotFound("", "namespaces", ns);
  if (!nsobj->deleting) return kube::Error();
  kube::Error err = kube::NewForbidden(
      r.group, r.resource, name,
      kube::Format("unable to create new content in namespace %s because it is being terminated", ns));
  // The error is taken apart and rebuilt to add a cause to its details. The NamespaceTerminating
  // cause lets a client tell this refusal from a Forbidden for missing permissions.
  kube::APIStatus status = *err.status();
  if (!status.details) status.details = kube::StatusDetails{};
  status.details->causes.push_back(
      {"NamespaceTerminating", kube::Format("namespace %s is being terminated", ns), "metadata.namespace"});
  return kube::Error::FromStatus(std::move(status));
}

namespace {

// The object a create's writer comes to own, as the API server's field
// manager sees it: the object as sent and defaulted, before the kind's
// create strategy and storage fill in what is theirs. So no status where it
// is a subresource (the strategy resets it), no finalizers of a namespace,
// and no cluster addresses or IP families of a service the writer did not
// send (the service storage allocates them).
Json AsTheCreatorWroteIt(const ResourceInfo& r, const Json& sent, Json obj) {
  if (r.has_status) obj.erase("status");
  const Json* sent_spec = sent.contains("spec") && sent["spec"].is_object() ? &sent["spec"] : nullptr;
  auto drop_unsent = [&](const std::vector<const char*>& keys) {
    if (!obj.contains("spec") || !obj["spec"].is_object()) return;
    for (const char* key : keys) {
      if (sent_spec == nullptr || !sent_spec->contains(key)) obj["spec"].erase(key);
    }
    // A spec that held nothing but dropped keys goes too, so the writer is not recorded as owner
    // of an empty spec it never sent.
    if (obj["spec"].empty()) obj.erase("spec");
  };
  if (r.group.empty() && r.resource == "namespaces") drop_unsent({"finalizers"});
  if (r.group.empty() && r.resource == "services") drop_unsent({"clusterIP", "clusterIPs", "ipFamilies", "ipFamilyPolicy"});
  return obj;
}

}  // namespace

kube::Error Cluster::CheckEscalation(const Store::Tx& tx, const ResourceInfo& r, const Json& obj, const Json* old,
                                     const WriteOptions& options) const {
  // Writes that name no requester, such as the cluster's own, are not subject to the escalation
  // check.
  if (!options.requester) return kube::Error();
  return kubesim::CheckEscalation(tx, *options.requester, r, obj, old);
}

kube::Result<WriteResult> Cluster::Create(Store::Tx& tx, const ResourceInfo& r, Json obj,
                                          const WriteOptions& options) {
  auto decoded = DecodeWrite(r, std::move(obj), options);
  if (!decoded.ok()) return decoded.error();
  // Comes before naming, validation and the lookup for an existing object, so an escalating writer
  // gets Forbidden rather than Invalid or AlreadyExists.
  if (kube::Error err = CheckEscalation(tx, r, decoded->object, nullptr, options)) return err;
  auto created = CreateDecoded(tx, r, std::move(decoded->object), decoded->sent_managed_fields, options);
  if (!created.ok()) return created.error();
  return WriteResult{std::move(created).value(), std::move(decoded->warnings)};
}

kube::Error Cluster::NameNewObject(const ResourceInfo& r, Json& obj) {
  Json& meta = Meta(obj);
  if (!MetaString(obj, "name").empty()) return kube::Error();
  std::string prefix = MetaString(obj, "generateName");
  if (prefix.empty()) {
    return InvalidObject(r, "", {RequiredValue("metadata.name", "name or generateName is required")});
  }
  // 58 characters plus the 5 of the suffix make 63, the longest a DNS label may be.
  if (prefix.size() > 58) prefix.resize(58);
  meta["name"] = prefix + RandomSuffix();
  return kube::Error();
}

kube::Result<ObjectPtr> Cluster::CreateDecoded(Store::Tx& tx, const ResourceInfo& r, Json obj,
                                               const Json& sent_managed_fields, const WriteOptions& options) {
  const WriteOwner& owner = options.owner;
  Json& meta = Meta(obj);
  if (!MetaString(obj, "resourceVersion").empty()) {
    return kube::NewInternalError("resourceVersion should not be set on objects to be created");
  }
  // An apply brings its managedFields ready made, and they are stored as given; for other writers
  // they are computed below from what was sent.
  Json applied_fields = owner.applied ? sent_managed_fields : Json();
  // These belong to the server, so a client's values are dropped, not refused. The resourceVersion
  // is listed too because an empty or non-string one passes the check above.
  for (const char* key : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
                          "generation", "selfLink", "managedFields", "resourceVersion"}) {
    meta.erase(key);
  }
  if (kube::Error err = NameNewObject(r, obj)) return err;
  const std::string name = MetaString(obj, "name");
  // Causes are gathered from all the validators before returning, so a client sees its mistakes
  // together instead of one per attempt.
  std::vector<kube::StatusCause> causes = ValidateMetadata(r, obj);
  ValidateSpec(r, obj, causes);
  std::vector<ResourceInfo> served;
  if (IsCRD(r)) ValidateCRD(obj, causes, served);
  if (!causes.empty()) return InvalidObject(r, name, std::move(causes));

  std::string ns;
  if (r.namespaced) {
    ns = MetaString(obj, "namespace");
    if (kube::Error err = CheckNamespace(tx, r, ns, name)) return err;
  } else {
    Meta(obj).erase("namespace");
  }
  if (tx.Get(r.GroupResource(), Key(r, ns, name))) return kube::NewAlreadyExists(r.group, r.resource, name);

  // Taken before defaulting, because afterwards a service address the writer chose looks the same
  // as one allocated here.
  const Json sent = obj;
  ApplyCreateDefaults(r, obj, r.group.empty() && r.resource == "services" ? NewClusterIP() : std::string());
  if (r.has_status && !obj.contains("status")) {
    if (auto zero = ZeroStatus(r)) obj["status"] = std::move(*zero);
  }
  // Replaces whatever status was there, so a new definition counts as established at once.
  if (IsCRD(r)) obj["status"] = EstablishedCRDStatus(obj, Now());
  if (kube::Error err = CheckSchema(r, name, obj)) return err;
  // The hook sees the object defaulted and validated, but without managedFields, uid,
  // creationTimestamp and generation, which are set below.
  if (admission_) {
    if (kube::Error err = admission_(tx, AdmissionRequest{r, "CREATE", obj, nullptr})) return err;
  }
  Json& m = Meta(obj);
  Json managed = owner.applied ? std::move(applied_fields)
                               : TrackUpdate(r, nullptr, AsTheCreatorWroteIt(r, sent, obj), Json(), owner, Now());
  if (managed.is_array() && !managed.empty()) m["managedFields"] = std::move(managed);
  m["uid"] = NewUID();
  m["creationTimestamp"] = Now();
  if (r.tracks_generation) m["generation"] = 1;
  // A dry run returns the finished object, uid included, but takes no resourceVersion and stores
  // nothing.
  if (options.dry_run) return StoredObject::From(std::move(obj));
  ObjectPtr p = Commit(tx, r, std::move(obj), EventType::kAdded);
  // Registered only after the commit, so a refused or dry-run definition never starts serving its
  // resources.
  if (IsCRD(r)) registry_.AddCRD(name, std::move(served));
  return p;
}

namespace {

// The resourceVersion and uid an update names, checked against the stored
// object's.
kube::Error CheckPreconditions(const ResourceInfo& r, const Json& obj, const StoredObject& existing,
                               const std::string& current_rv) {
  const std::string name = MetaString(obj, "name");
  std::string rv = MetaString(obj, "resourceVersion");
  if (rv.empty()) {
    // Without a resourceVersion the last writer wins, which only resources marked for it permit.
    if (!r.unconditional_update) {
      return kube::NewInvalid(r.group, r.resource, name,
                              {InvalidValue("metadata.resourceVersion", "0", "must be specified for an update")});
    }
  } else if (rv != current_rv) {
    return kube::NewConflict(r.group, r.resource, name, kOptimisticLockErrorMsg);
  }
  // The uid guards against writing to an object that was deleted and created again under the same
  // name.
  std::string uid = MetaString(obj, "uid");
  if (!uid.empty() && uid != existing.uid) {
    return kube::NewConflict(r.group, r.resource, name,
                             kube::Format("Precondition failed: UID in precondition: %s, UID in object meta: %s", uid,
                                          existing.uid));
  }
  return kube::Error();
}

// The managedFields an update starts from: the request's when it carries any
// (an empty list, or one empty entry, clears them), else the stored ones.
Json ManagedFieldsToStartFrom(Json managed, const Json& old, const WriteOptions& options) {
  // Both [] and [{}] mean reset; the result is an empty array, not null, so the stored entries are
  // not picked up again below.
  const bool reset = managed.is_array() && (managed.empty() || (managed.size() == 1 && managed[0] == Json::object()));
  if (reset) return Json::array();
  // A status-only write keeps the stored entries even if the request carries others; an apply
  // never falls back to them.
  if (!options.owner.applied && (!managed.is_array() || managed.empty() || options.status_only)) {
    return ObjectField(old, "metadata").value("managedFields", Json());
  }
  return managed;
}

// Sets the managedFields of the object an update stores: `managed` as it is
// for an apply or a write without a manager, else with the update of
// `owner` recorded.
void RecordManagedFields(const ResourceInfo& r, Json& next, const Json& old, Json managed, const WriteOwner& owner) {
  if (!owner.applied && !owner.manager.empty()) managed = TrackUpdate(r, &old, next, managed, owner, Now());
  if (managed.is_array() && !managed.empty()) {
    Meta(next)["managedFields"] = std::move(managed);
  } else {
    Meta(next).erase("managedFields");
  }
}

}  // namespace

// Unlike Create, this leaves the escalation check to UpdateDecoded, which has the stored object to
// compare with.
kube::Result<WriteResult> Cluster::Update(Store::Tx& tx, const ResourceInfo& r, Json obj,
                                          const WriteOptions& options) {
  auto decoded = DecodeWrite(r, std::move(obj), options);
  if (!decoded.ok()) return decoded.error();
  auto updated = UpdateDecoded(tx, r, std::move(decoded->object), decoded->sent_managed_fields, options);
  if (!updated.ok()) return updated.error();
  return WriteResult{std::move(updated).value(), std::move(decoded->warnings)};
}

// Builds the object a full update stores by laying the server's fields over the request. `served`
// is filled only for a CustomResourceDefinition, for the caller to register after its commit.
kube::Result<Json> Cluster::NextObject(Store::Tx& tx, const ResourceInfo& r, Json next, const Json& old,
                                       std::vector<ResourceInfo>& served) {
  const std::string name = MetaString(next, "name");
  Json& nm = Meta(next);
  // Reading a missing key of a const object is undefined, so `old` must have metadata; stored
  // objects do, since Commit writes the resourceVersion there.
  const Json& om = old["metadata"];
  for (const char* key : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
                          "generation"}) {
    CopyField(om, nm, key);
  }
  // Left out here and put back by RecordManagedFields, so validation and the admission hook do not
  // see them.
  nm.erase("managedFields");
  nm.erase("selfLink");
  if (!r.namespaced) nm.erase("namespace");
  // A full update cannot change a status that is a subresource: whatever the request says there is
  // replaced by the stored one.
  if (r.has_status) CopyField(old, next, "status");
  if (IsNamespaces(r)) CopyField(old, next, "spec");
  ApplyUpdateDefaults(r, next, old);
  if (kube::Error err = CheckSchema(r, name, next)) return err;
  std::vector<kube::StatusCause> causes = ValidateMetadata(r, next);
  ValidateSpec(r, next, causes);
  ValidateUpdate(r, next, old, causes);
  if (IsCRD(r)) ValidateCRD(next, causes, served);
  if (!causes.empty()) return InvalidObject(r, name, std::move(causes));
  if (admission_) {
    if (kube::Error err = admission_(tx, AdmissionRequest{r, "UPDATE", next, &old})) return err;
  }
  // Compared only after defaulting, or a request that leaves out defaulted fields would count as a
  // change. At generation 3 a new spec gives 4, while a new label on its own leaves 3.
  if (r.tracks_generation && GenerationPart(r, next) != GenerationPart(r, old)) {
    Meta(next)["generation"] = IntField(om, "generation", 0) + 1;
  }
  return next;
}

kube::Result<ObjectPtr> Cluster::UpdateDecoded(Store::Tx& tx, const ResourceInfo& r, Json obj,
                                               const Json& sent_managed_fields, const WriteOptions& options) {
  const std::string name = MetaString(obj, "name");
  const std::string ns = r.namespaced ? MetaString(obj, "namespace") : "";
  ObjectPtr existing = tx.Get(r.GroupResource(), Key(r, ns, name));
  if (!existing) return kube::NewNotFound(r.group, r.resource, name);
  Json old = Decode(*existing, r);
  // Comes before the precondition check, so an escalating writer gets Forbidden even with a stale
  // resourceVersion.
  if (kube::Error err = CheckEscalation(tx, r, obj, &old, options)) return err;
  const std::string current_rv = MetaString(old, "resourceVersion");
  if (kube::Error err = CheckPreconditions(r, obj, *existing, current_rv)) return err;
  Json managed = ManagedFieldsToStartFrom(sent_managed_fields, old, options);

  Json next;
  std::vector<ResourceInfo> served;
  if (options.status_only) {
    // Starting from the stored object means metadata, spec and generation stay as they are.
    // NextObject is bypassed, and with it the admission hook.
    next = old;
    CopyField(obj, next, "status");
    if (kube::Error err = CheckSchema(r, name, next)) return err;
  } else {
    auto built = NextObject(tx, r, std::move(obj), old, served);
    if (!built.ok()) return built.error();
    next = std::move(built).value();
  }
  RecordManagedFields(r, next, old, std::move(managed), options.owner);
  // The request may have left the resourceVersion out; with the current one filled in, the
  // comparison below sees only real changes. An equal object is returned as stored, with no new
  // resourceVersion and no event.
  Meta(next)["resourceVersion"] = current_rv;
  if (next == old) return existing;

  // This is how an object that Delete could only mark finally goes: the update that takes off its
  // last finalizer erases it. A client cannot trigger this with a timestamp of its own, as the
  // field is taken from the stored object.
  if (HasMeta(next, "deletionTimestamp") && !HasFinalizers(next)) {
    if (options.dry_run) return StoredObject::From(std::move(next));
    return Erase(tx, r, existing);
  }
  if (options.dry_run) return StoredObject::From(std::move(next));
  ObjectPtr p = Commit(tx, r, std::move(next), EventType::kModified);
  // A status-only write leaves `served` empty, so registering it would replace the definition's
  // resources with none.
  if (IsCRD(r) && !options.status_only) registry_.AddCRD(name, std::move(served));
  return p;
}

kube::Result<DeleteResult> Cluster::Delete(Store::Tx& tx, const ResourceInfo& r, const std::string& ns,
                                           const std::string& name, const DeleteOptions& options) {
  ObjectPtr existing = tx.Get(r.GroupResource(), Key(r, ns, name));
  if (!existing) return kube::NewNotFound(r.group, r.resource, name);
  if (!options.precondition_uid.empty() && options.precondition_uid != existing->uid) {
    return kube::NewConflict(r.group, r.resource, name,
                             kube::Format("Precondition failed: UID in precondition: %s, UID in object meta: %s",
                                          options.precondition_uid, existing->uid));
  }
  Json obj = Decode(*existing, r);
  std::string rv = MetaString(obj, "resourceVersion");
  if (!options.precondition_resource_version.empty() && options.precondition_resource_version != rv) {
    return kube::NewConflict(
        r.group, r.resource, name,
        kube::Format("Precondition failed: ResourceVersion in precondition: %s, ResourceVersion in object meta: %s",
                     options.precondition_resource_version, rv));
  }
  const bool deleting = HasMeta(obj, "deletionTimestamp");
  if (IsNamespaces(r)) {
    if (name == "default" || name == "kube-system" || name == "kube-public") {
      return kube::NewForbidden("", "namespaces", name, "this namespace may not be deleted");
    }
    // A repeated delete neither moves the deletionTimestamp nor restarts the termination time.
    if (deleting) return DeleteResult{existing, false};
    Meta(obj)["deletionTimestamp"] = Now();
    obj["status"] = {{"phase", "Terminating"}};
    if (options.dry_run) return DeleteResult{StoredObject::From(std::move(obj)), false};
    // The wait is measured on the steady clock, so changes to the wall clock behind
    // deletionTimestamp do not affect it.
    terminating_[name] = std::chrono::steady_clock::now();
    return DeleteResult{Commit(tx, r, std::move(obj), EventType::kModified), false};
  }
  // The object is only marked here; UpdateDecoded erases it once its finalizers are gone. Deleting
  // it again returns it unchanged.
  if (HasFinalizers(obj)) {
    if (deleting) return DeleteResult{existing, false};
    Meta(obj)["deletionTimestamp"] = Now();
    Meta(obj)["deletionGracePeriodSeconds"] = 0;
    if (options.dry_run) return DeleteResult{StoredObject::From(std::move(obj)), false};
    return DeleteResult{Commit(tx, r, std::move(obj), EventType::kModified), false};
  }
  if (options.dry_run) return DeleteResult{existing, true};
  // Done in the same transaction as the removal, so no garbage collection pass can find dependents
  // that still name the vanished owner and delete them.
  if (options.propagation_policy == "Orphan") Orphan(tx, existing->uid);
  return DeleteResult{Erase(tx, r, existing), true};
}

// The options keep the version the cluster started with; only version_ and the registry move.
void Cluster::SetVersion(Store::Tx&, std::string version) {
  version_ = std::move(version);
  registry_.SetServerVersion(version_);
}

// Namespaces come first, so the quota pass counts pods after terminating namespaces have been
// cleared.
void Cluster::Reconcile(Store::Tx& tx) {
  ReconcileNamespaces(tx);
  if (options_.quota_controller) ReconcileQuotas(tx);
  if (options_.garbage_collection && tx.ResourceVersion() != last_gc_rv_) CollectGarbage(tx);
}

void Cluster::ReconcileNamespaces(Store::Tx& tx) {
  const auto now = std::chrono::steady_clock::now();
  auto ns_info = registry_.Lookup("", "v1", "namespaces");
  for (const ObjectPtr& ns : tx.List("namespaces", "")) {
    auto it = terminating_.find(ns->name);
    // A namespace marked as deleting but not yet tracked starts its termination time now, at the
    // first pass that notices it.
    if (it == terminating_.end()) {
      if (!ns->deleting) continue;
      it = terminating_.emplace(ns->name, now).first;
    }
    // Any object seen clears this, even one whose delete succeeds at once, so the namespace goes
    // in a later pass at the earliest. With the default 2000 ms, one deleted at 0 and emptied at
    // 500 ms disappears in the first pass from 2000 ms on that finds it empty. Objects of
    // resources no longer served do not hold it back.
    bool empty = true;
    for (const std::string& gr : tx.GroupResources()) {
      auto info = ResourceFor(tx, gr);
      if (!info || !info->namespaced) continue;
      for (const ObjectPtr& obj : tx.List(gr, ns->name)) {
        empty = false;
        (void)Delete(tx, *info, obj->ns, obj->name, DeleteOptions{});
      }
    }
    if (empty && now - it->second >= options_.namespace_termination) {
      Erase(tx, *ns_info, ns);
      terminating_.erase(it);
    }
  }
  // Drops entries for namespaces that went another way. A leftover entry would make the loop above
  // treat a later namespace of the same name as terminating and delete its contents.
  for (auto it = terminating_.begin(); it != terminating_.end();) {
    if (!tx.Get("namespaces", it->first)) {
      it = terminating_.erase(it);
    } else {
      ++it;
    }
  }
}

void Cluster::CollectGarbage(Store::Tx& tx) {
  for (const std::string& gr : tx.GroupResources()) {
    auto info = ResourceFor(tx, gr);
    if (!info) continue;
    for (const ObjectPtr& obj : tx.List(gr, "")) {
      if (obj->owner_uids.empty()) continue;
      // Counts the owners that still exist. With two owners and one gone the object stays and
      // loses the dead reference; with none left it is deleted, though finalizers can still hold
      // it.
      size_t present = 0;
      for (const auto& uid : obj->owner_uids) present += tx.HasUID(uid) ? 1 : 0;
      if (present == obj->owner_uids.size()) continue;
      // Checked only once an owner is known to be missing, because it has to parse the stored
      // text.
      if (OwnerKindUnknown(tx, *obj)) continue;
      if (present == 0) {
        (void)Delete(tx, *info, obj->ns, obj->name, DeleteOptions{});
      } else {
        DropOwnerRefs(tx, *info, obj, [&](const std::string& uid) { return !tx.HasUID(uid); });
      }
    }
  }
  last_gc_rv_ = tx.ResourceVersion();
}

void Cluster::ReconcileQuotas(Store::Tx& tx) {
  // The quota controller: each quota's status carries its hard limits and
  // what is used of them (pods are counted; nothing else is tracked here).
  auto info = registry_.Lookup("", "v1", "resourcequotas");
  if (!info) return;
  for (const ObjectPtr& quota : tx.List("resourcequotas", "")) {
    Json obj = Decode(*quota, *info);
    auto spec = obj.find("spec");
    Json hard = spec != obj.end() && spec->is_object() ? spec->value("hard", Json::object()) : Json::object();
    if (!hard.is_object()) continue;
    Json used = Json::object();
    for (auto it = hard.begin(); it != hard.end(); ++it) {
      // A hard limit of pods "10" and cpu "4" with three pods in the namespace gives used pods "3"
      // and cpu "0".
      used[it.key()] = it.key() == "pods" ? std::to_string(tx.List("pods", quota->ns).size()) : "0";
    }
    Json status = Json::object();
    if (!hard.empty()) status = {{"hard", hard}, {"used", used}};
    // A status that already matches is skipped, so settled quotas are not written again on each
    // pass.
    if (obj.value("status", Json::object()) == status) continue;
    obj["status"] = std::move(status);
    (void)Update(tx, *info, std::move(obj), StatusWriteBy({}));
  }
}

}  // namespace kubesim
