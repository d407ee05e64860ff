#!/usr/bin/env python3
"""Generates kube/core/api_types_table.cc: the JSON shape of the built-in
Kubernetes kinds this project reads, writes or serves, taken from the Go API
types themselves.

For every struct reachable from the kinds below it records each field's JSON
name, its Go type (reduced to a JSON shape: string, bool, integer, number,
bytes, list, map, struct, or one of the types with a JSON form of their own),
whether it is a pointer, and whether its tag says omitempty. That is what
decides how the API server's decode/encode round trip changes an object:
a non-pointer omitempty field holding its zero value is not stored, a field
the type lacks is dropped, a value of the wrong JSON type is refused.

It also records how server-side apply treats each field, from the types'
markers and patch tags: a list is a map keyed by some of its elements'
fields (+listType=map with +listMapKey, or patchStrategy merge with a
patchMergeKey), a set (+listType=set, or patchStrategy merge without a key),
or atomic (the default); a map or struct marked atomic (+mapType=atomic,
+structType=atomic on the field or the type) is owned as a whole. A list
map's key may carry a default (+default= on the element's field), which
stands in for the key when an element leaves it out.

Sources, at one Kubernetes version (VERSION below):
  k8s.io/api                     (github.com/kubernetes/api)
  k8s.io/apimachinery            (github.com/kubernetes/apimachinery)
  k8s.io/apiextensions-apiserver (github.com/kubernetes/apiextensions-apiserver)
PodSecurityPolicy (policy/v1beta1) left k8s.io/api after v1.24; it is taken
from LEGACY_VERSION.

Usage:
  scripts/gen-api-types.py API_REPO APIMACHINERY_REPO APIEXTENSIONS_REPO > kube/core/api_types_table.cc
Each *_REPO is a git clone (bare or not) holding the tags
"kubernetes-<version>".
"""

import re
import subprocess
import sys

VERSION = "1.36.3"
LEGACY_VERSION = "1.24.17"

API = "k8s.io/api/"
MACHINERY = "k8s.io/apimachinery/"
EXTENSIONS = "k8s.io/apiextensions-apiserver/"

# (group, version, kind) -> Go package and type.
ROOTS = [
    ("", "v1", "ConfigMap", "k8s.io/api/core/v1", "ConfigMap"),
    ("", "v1", "Endpoints", "k8s.io/api/core/v1", "Endpoints"),
    ("", "v1", "Event", "k8s.io/api/core/v1", "Event"),
    ("", "v1", "Namespace", "k8s.io/api/core/v1", "Namespace"),
    ("", "v1", "Pod", "k8s.io/api/core/v1", "Pod"),
    ("", "v1", "ResourceQuota", "k8s.io/api/core/v1", "ResourceQuota"),
    ("", "v1", "Secret", "k8s.io/api/core/v1", "Secret"),
    ("", "v1", "ServiceAccount", "k8s.io/api/core/v1", "ServiceAccount"),
    ("", "v1", "Service", "k8s.io/api/core/v1", "Service"),
    ("apps", "v1", "Deployment", "k8s.io/api/apps/v1", "Deployment"),
    ("events.k8s.io", "v1", "Event", "k8s.io/api/events/v1", "Event"),
    ("policy", "v1", "PodDisruptionBudget", "k8s.io/api/policy/v1", "PodDisruptionBudget"),
    ("policy", "v1beta1", "PodDisruptionBudget", "legacy:k8s.io/api/policy/v1beta1", "PodDisruptionBudget"),
    ("policy", "v1beta1", "PodSecurityPolicy", "legacy:k8s.io/api/policy/v1beta1", "PodSecurityPolicy"),
    ("rbac.authorization.k8s.io", "v1", "ClusterRole", "k8s.io/api/rbac/v1", "ClusterRole"),
    ("rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", "k8s.io/api/rbac/v1", "ClusterRoleBinding"),
    ("rbac.authorization.k8s.io", "v1", "Role", "k8s.io/api/rbac/v1", "Role"),
    ("rbac.authorization.k8s.io", "v1", "RoleBinding", "k8s.io/api/rbac/v1", "RoleBinding"),
    ("admissionregistration.k8s.io", "v1", "MutatingWebhookConfiguration", "k8s.io/api/admissionregistration/v1",
     "MutatingWebhookConfiguration"),
    ("admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration", "k8s.io/api/admissionregistration/v1",
     "ValidatingWebhookConfiguration"),
    ("apiextensions.k8s.io", "v1", "CustomResourceDefinition",
     "k8s.io/apiextensions-apiserver/pkg/apis/apiextensions/v1", "CustomResourceDefinition"),
    ("coordination.k8s.io", "v1", "Lease", "k8s.io/api/coordination/v1", "Lease"),
]

# Types that marshal themselves: their JSON shape, by package and name.
SPECIAL = {
    "k8s.io/apimachinery/pkg/apis/meta/v1.Time": "Time",
    "k8s.io/apimachinery/pkg/apis/meta/v1.MicroTime": "Time",
    "k8s.io/apimachinery/pkg/apis/meta/v1.Duration": "Duration",
    "k8s.io/apimachinery/pkg/apis/meta/v1.FieldsV1": "Raw",
    "k8s.io/apimachinery/pkg/api/resource.Quantity": "Quantity",
    "k8s.io/apimachinery/pkg/util/intstr.IntOrString": "IntOrString",
    "k8s.io/apimachinery/pkg/types.UID": "String",
    "k8s.io/apimachinery/pkg/runtime.RawExtension": "Raw",
    "k8s.io/apiextensions-apiserver/pkg/apis/apiextensions/v1.JSON": "Raw",
    "k8s.io/apiextensions-apiserver/pkg/apis/apiextensions/v1.JSONSchemaPropsOrArray": "SchemaOrArray",
    "k8s.io/apiextensions-apiserver/pkg/apis/apiextensions/v1.JSONSchemaPropsOrBool": "SchemaOrBool",
    "k8s.io/apiextensions-apiserver/pkg/apis/apiextensions/v1.JSONSchemaPropsOrStringArray": "SchemaOrStringArray",
}
# Special types that are structs in Go: omitempty never omits them.
STRUCT_SPECIALS = {"Time", "Duration", "Quantity", "IntOrString", "Raw"}
# The type the schema unions hold.
SCHEMA = "k8s.io/apiextensions-apiserver/pkg/apis/apiextensions/v1.JSONSchemaProps"

SCALARS = {
    "string": "String", "bool": "Bool", "float32": "Number", "float64": "Number",
    "int": "Int64", "int64": "Int64", "int32": "Int32", "int16": "Int32", "int8": "Int32",
    "uint": "Uint64", "uint64": "Uint64", "uint32": "Uint32", "uint16": "Uint32", "uint8": "Uint32",
    "interface{}": "Raw", "any": "Raw",
}


# The markers read from comments.
MARKERS = ["listType", "listMapKey", "mapType", "structType", "default"]


class Source:
    def __init__(self, api, machinery, extensions):
        self.repos = {API: api, MACHINERY: machinery, EXTENSIONS: extensions}
        self.packages = {}
        self.atomic_structs = set()  # "package.Type" marked +structType=atomic

    def _files(self, pkg):
        legacy = pkg.startswith("legacy:")
        path = pkg[len("legacy:"):] if legacy else pkg
        for prefix, repo in self.repos.items():
            if path.startswith(prefix):
                tag = "kubernetes-" + (LEGACY_VERSION if legacy else VERSION)
                sub = path[len(prefix):]
                names = subprocess.run(["git", "-C", repo, "ls-tree", "--name-only", f"{tag}:{sub}"],
                                       check=True, capture_output=True, text=True).stdout.split()
                for name in names:
                    if not name.endswith(".go") or name.endswith("_test.go") or name.startswith(("zz_", "generated")):
                        continue
                    yield subprocess.run(["git", "-C", repo, "show", f"{tag}:{sub}/{name}"], check=True,
                                         capture_output=True, text=True).stdout
                return
        raise SystemExit(f"no repository for package {pkg}")

    def package(self, pkg):
        """{type name: ("struct", [(field name, type expr, tag)]) or ("named", type expr)}, and the imports."""
        if pkg in self.packages:
            return self.packages[pkg]
        types, imports = {}, {}
        for text in self._files(pkg):
            text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
            # The markers apply needs survive the removal of comments as
            # lines of their own: "@listType=map".
            text = re.sub(r"^[ \t]*//[ \t]*\+(%s)=([^\n]*)$" % "|".join(MARKERS), r"@\1=\2", text, flags=re.M)
            text = re.sub(r"//[^\n]*", "", text)
            for m in re.finditer(r'^\s*(\w+)?\s*"([^"]+)"\s*$', _import_block(text), re.M):
                path = m.group(2)
                imports[m.group(1) or path.rsplit("/", 1)[-1]] = path
            for m in re.finditer(r"^type (\w+) struct \{\n(.*?)^\}", text, re.M | re.S):
                fields = []
                markers = []
                for line in m.group(2).splitlines():
                    line = line.strip()
                    if not line:
                        continue
                    if line.startswith("@"):
                        markers.append(line[1:])
                        continue
                    fm = re.match(r"^(?:(\w+)\s+)?([\w.\[\]*{}]+(?:\[[\w.]+\][\w.*\[\]]+)?)\s*(`.*`)?$", line)
                    if not fm:
                        raise SystemExit(f"{pkg}.{m.group(1)}: cannot read field line: {line}")
                    fields.append((fm.group(1), fm.group(2), fm.group(3) or "", markers))
                    markers = []
                type_markers = []
                for line in reversed(text[:m.start()].splitlines()):
                    if line.startswith("@"):
                        type_markers.append(line[1:])
                    elif line.strip():
                        break
                types[m.group(1)] = ("struct", fields)
                self.atomic_structs.update(
                    f"{pkg}.{m.group(1)}" for mk in type_markers if mk == "structType=atomic")
            for m in re.finditer(r"^type (\w+) struct\s*\{\s*\}", text, re.M):
                types[m.group(1)] = ("struct", [])
            for m in re.finditer(r"^type (\w+) =? ?([^\s{(]+)\s*$", text, re.M):
                if m.group(1) not in types:
                    types[m.group(1)] = ("named", m.group(2))
        self.packages[pkg] = (types, imports)
        return self.packages[pkg]


def _import_block(text):
    m = re.search(r"^import \((.*?)^\)", text, re.M | re.S)
    if m:
        return m.group(1)
    return "\n".join(re.findall(r'^import (.*)$', text, re.M))


class Generator:
    def __init__(self, source):
        self.source = source
        self.types = []  # dicts: name, shape, elem, fields
        self.index = {}

    def resolve(self, pkg, expr):
        """The type index of the Go type expression `expr` used in package `pkg`, and whether it is a pointer."""
        pointer = expr.startswith("*")
        return self.type_of(pkg, expr.lstrip("*")), pointer

    def intern(self, key, make):
        if key not in self.index:
            self.index[key] = len(self.types)
            self.types.append(None)
            self.types[self.index[key]] = make()
        return self.index[key]

    def shape(self, shape, name="", elem=-1):
        return self.intern(("shape", shape, elem), lambda: {"name": name, "shape": shape, "elem": elem, "fields": []})

    def type_of(self, pkg, expr):
        expr = expr.lstrip("*")
        if expr == "[]byte":
            return self.shape("Bytes")
        if expr.startswith("[]"):
            return self.shape("List", elem=self.type_of(pkg, expr[2:]))
        if expr.startswith("map["):
            depth, i = 0, 3
            while True:
                depth += {"[": 1, "]": -1}.get(expr[i], 0)
                if depth == 0:
                    break
                i += 1
            return self.shape("Map", elem=self.type_of(pkg, expr[i + 1:]))
        if expr in SCALARS:
            return self.shape(SCALARS[expr])
        if "." in expr:
            alias, name = expr.split(".", 1)
            _, imports = self.source.package(pkg)
            target = imports.get(alias)
            if target is None:
                raise SystemExit(f"{pkg}: unknown import {alias} in {expr}")
            if pkg.startswith("legacy:") and target.startswith(API):
                target = "legacy:" + target
            return self.named(target, name)
        return self.named(pkg, expr)

    def named(self, pkg, name):
        plain = pkg[len("legacy:"):] if pkg.startswith("legacy:") else pkg
        qualified = f"{plain}.{name}"
        if qualified in SPECIAL:
            shape = SPECIAL[qualified]
            if shape.startswith("Schema"):
                schema = self.named(pkg, "JSONSchemaProps")
                return self.intern(("special", qualified),
                                   lambda: {"name": name, "shape": shape, "elem": schema, "fields": []})
            return self.shape(shape)
        types, _ = self.source.package(pkg)
        if name not in types:
            raise SystemExit(f"{pkg}: no type {name}")
        kind, body = types[name]
        if kind == "named":
            return self.type_of(pkg, body)
        key = ("struct", pkg, name)
        if key in self.index:
            return self.index[key]
        idx = self.intern(key, lambda: {"name": name, "shape": "Struct", "elem": -1, "fields": []})
        self.types[idx]["fields"] = self.fields(pkg, body)
        return idx

    def apply_info(self, pkg, expr, tag, markers, idx):
        """How apply treats the field: "atomic", "set", "map" or "" (granular), and a list map's keys."""
        shape = self.types[idx]["shape"]
        marks = dict(m.split("=", 1) for m in markers if not m.startswith("listMapKey="))
        if shape == "List":
            list_type = marks.get("listType")
            keys = [m.split("=", 1)[1] for m in markers if m.startswith("listMapKey=")]
            if list_type is None:
                strategy = re.search(r'patchStrategy:"([^"]*)"', tag)
                if strategy and "merge" in strategy.group(1).split(","):
                    key = re.search(r'patchMergeKey:"([^"]*)"', tag)
                    list_type, keys = ("map", [key.group(1)]) if key else ("set", [])
                else:
                    list_type = "atomic"
            if list_type != "map":
                return list_type, ""
            elem = self.types[self.types[idx]["elem"]]
            defaults = {f[0]: f[6] for f in elem["fields"]}
            return "map", ",".join(k + ("=" + defaults[k] if defaults.get(k) else "") for k in keys)
        if shape == "Map" and marks.get("mapType") == "atomic":
            return "atomic", ""
        if shape == "Struct":
            name = expr.lstrip("*")
            qualified = f"{self.source.package(pkg)[1].get(name.split('.')[0], '')}.{name.split('.')[1]}" \
                if "." in name else f"{pkg}.{name}"
            if marks.get("structType") == "atomic" or qualified.removeprefix("legacy:") in {
                    a.removeprefix("legacy:") for a in self.source.atomic_structs}:
                return "atomic", ""
        return "", ""

    def fields(self, pkg, body):
        out = []
        for field_name, expr, tag, markers in body:
            jm = re.search(r'json:"([^"]*)"', tag)
            json_tag = jm.group(1) if jm else None
            if json_tag == "-" or (field_name and not field_name[0].isupper()):
                continue
            parts = (json_tag or "").split(",")
            json_name, opts = parts[0], parts[1:]
            embedded = field_name is None
            if embedded and (json_name == "" or "inline" in opts):
                inner, _ = self.resolve(pkg, expr)
                out.extend(self.types[inner]["fields"])
                continue
            if not json_name:
                json_name = field_name or expr.rsplit(".", 1)[-1]
            idx, pointer = self.resolve(pkg, expr)
            relation, keys = self.apply_info(pkg, expr, tag, markers, idx)
            default = next((m.split("=", 1)[1] for m in markers if m.startswith("default=")), "")
            out.append((json_name, idx, pointer, "omitempty" in opts, relation, keys, default, "omitzero" in opts))
        return out


def cpp_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    gen = Generator(Source(*sys.argv[1:]))
    roots = [(g, v, k, gen.named(pkg, name)) for g, v, k, pkg, name in ROOTS]

    out = []
    w = out.append
    w("// Generated by scripts/gen-api-types.py; do not edit.")
    w(f"// From the Go API types of Kubernetes v{VERSION} (k8s.io/api, k8s.io/apimachinery,")
    w(f"// k8s.io/apiextensions-apiserver); policy/v1beta1 from v{LEGACY_VERSION}.")
    w("#include \"kube/core/api_types.h\"")
    w("")
    w("namespace kube::api_types {")
    w("")
    w(f"const char* const kTypesVersion = \"v{VERSION}\";")
    w("")
    w("namespace {")
    w("")
    w("constexpr uint8_t P = kFieldPointer;")
    w("constexpr uint8_t O = kFieldOmitEmpty;")
    w("constexpr uint8_t A = kFieldAtomic;")
    w("constexpr uint8_t S = kFieldListSet;")
    w("constexpr uint8_t M = kFieldListMap;")
    w("constexpr uint8_t Z = kFieldOmitZero;")
    w("")
    w("const FieldInfo kFields[] = {")
    first = []
    n = 0
    for t in gen.types:
        first.append(n)
        for json_name, idx, pointer, omitempty, relation, keys, _, omitzero in t["fields"]:
            flags = " | ".join(f for f, on in (("P", pointer), ("O", omitempty), ("A", relation == "atomic"),
                                               ("S", relation == "set"), ("M", relation == "map"),
                                               ("Z", omitzero)) if on) or "0"
            if keys:
                w(f"    {{{cpp_string(json_name)}, {idx}, {flags}, {cpp_string(keys)}}},")
            else:
                w(f"    {{{cpp_string(json_name)}, {idx}, {flags}}},")
            n += 1
    w("    {nullptr, 0, 0, nullptr},")
    w("};")
    w("")
    w("const TypeInfo kTypes[] = {")
    for i, t in enumerate(gen.types):  # a type's index is its row's
        w(f"    {{{cpp_string(t['name'])}, Shape::k{t['shape']}, {t['elem']}, {first[i]}, {len(t['fields'])}}},")
    w("};")
    w("")
    w("const RootInfo kRoots[] = {")
    for g, v, k, idx in roots:
        w(f"    {{{cpp_string(g)}, {cpp_string(v)}, {cpp_string(k)}, {idx}}},")
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("const Table& Generated() {")
    w("  static const Table table{kTypes, sizeof(kTypes) / sizeof(kTypes[0]), kFields, kRoots,")
    w("                           sizeof(kRoots) / sizeof(kRoots[0])};")
    w("  return table;")
    w("}")
    w("")
    w("}  // namespace kube::api_types")
    print("\n".join(out))


if __name__ == "__main__":
    main()
