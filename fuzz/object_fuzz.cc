// Reads arbitrary bytes as a Kubernetes object. A text that parses must
// survive every accessor and setter, and its JSON text must parse back to an
// equal object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/core/object.h"

// Takes each libFuzzer input through one chain: parse it, read it through the getters, change a
// copy, then parse the text dumped before the change. Input that does not parse returns early, so
// the later steps work on an object. The values read from the original are the ones handed to the
// copy's setters. A broken expectation calls std::abort, which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kube::Object::Parse(text);
  if (!parsed.ok()) return 0;
  const kube::Object& o = *parsed;

  (void)o.GetAPIVersion();
  (void)o.GetKind();
  const kube::GroupVersionKind gvk = o.GetGroupVersionKind();
  (void)gvk.String();
  (void)o.GetName();
  (void)o.GetGenerateName();
  (void)o.GetNamespace();
  (void)o.GetUID();
  (void)o.GetResourceVersion();
  (void)o.GetGeneration();
  (void)o.GetCreationTimestamp().String();
  (void)o.GetDeletionTimestamp().String();
  const auto finalizers = o.GetFinalizers();
  const auto labels = o.GetLabels();
  const auto annotations = o.GetAnnotations();
  for (const auto& [k, v] : labels) {
    // The keys come from the object's own label map, so a key that HasLabel denies, or that
    // GetLabel reads differently, means the accessors disagree.
    if (!o.HasLabel(k) || o.GetLabel(k) != v) std::abort();
  }
  for (const auto& [k, v] : annotations) {
    if (!o.HasAnnotation(k) || o.GetAnnotation(k) != v) std::abort();
  }
  const auto refs = o.GetOwnerReferences();
  for (const auto& r : refs) (void)r.ToJSON();
  (void)o.HasValidMetadata();
  (void)kube::ObjectKey(o);
  // Taken before the copy is changed: the comparison after the setters and the final parse both
  // need the untouched text.
  const std::string dumped = o.Dump();

  kube::Object copy = o;
  if (!(copy == o)) std::abort();
  copy.SetGroupVersionKind(gvk);
  copy.SetName("fuzz");
  copy.SetNamespace("ns");
  copy.SetUID("uid");
  copy.SetResourceVersion("1");
  copy.SetGeneration(o.GetGeneration() + 1);
  copy.SetCreationTimestamp(kube::Time::FromUnix(0));
  copy.SetDeletionTimestamp(o.GetDeletionTimestamp());
  copy.SetFinalizers(finalizers);
  copy.SetLabels(labels);
  copy.SetLabel("fuzz", "yes");
  copy.SetAnnotations(annotations);
  copy.SetAnnotation("fuzz", "");
  copy.SetOwnerReferences(refs);
  if (copy.GetOwnerReferences() != refs || copy.GetLabel("fuzz") != std::optional<std::string>("yes")) std::abort();
  if (!(o.Dump() == dumped)) std::abort();  // the copy shares nothing with the original

  auto again = kube::Object::Parse(dumped);
  if (!again.ok() || !(*again == o)) std::abort();
  return 0;
}
