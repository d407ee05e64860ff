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

With --descriptions FILE it also writes FILE (tools/kubesim/api_descriptions.cc,
which only kubesim links, so the table the operator links stays small): the
description of every struct type of the table and of each of its fields,
indexed as the table is (type index, and field index within the type), for
kubesim's OpenAPI documents. A description is the Go doc comment cleaned as
kube-openapi cleans it for the API server: marker lines (starting with "+")
and one-line TODOs dropped, nothing kept from a line "---" on, lines joined
by spaces, a line indented with a space or tab kept on a line of its own, an
empty line kept as a paragraph break; a field whose type is an enum (a string
type marked +enum) gets a paragraph "Possible enum values:" listing its
constants. Fields of an embedded (inlined) struct bring their descriptions.

Usage:
  scripts/gen-api-types.py [--descriptions tools/kubesim/api_descriptions.cc] \
      API_REPO APIMACHINERY_REPO APIEXTENSIONS_REPO > kube/core/api_types_table.cc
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
        self.constants = {}  # package: {type name: {value: (constant name, doc lines)}}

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
        """{type name: ("struct", [(field name, type expr, tag, markers, doc)], doc) or ("named", type expr,
        doc)}, and the imports. A `doc` is a doc comment's lines, as go/ast's CommentGroup.Text gives them."""
        if pkg in self.packages:
            return self.packages[pkg]
        types, imports = {}, {}
        for text in self._files(pkg):
            text = _prepare(text)
            for m in re.finditer(r'^\s*(\w+)?\s*"([^"]+)"\s*$', _import_block(text), re.M):
                path = m.group(2)
                imports[m.group(1) or path.rsplit("/", 1)[-1]] = path
            for m in re.finditer(r"^type (\w+) struct \{\n(.*?)^\}", text, re.M | re.S):
                fields = []
                markers = []
                doc = []
                for line in m.group(2).splitlines():
                    if line.startswith("#"):
                        doc.append(line[1:])
                        continue
                    line = line.strip()
                    if not line:
                        doc = []  # a blank line ends a comment group: what came before is no doc
                        continue
                    if line.startswith("@"):
                        markers.append(line[1:])
                        continue
                    fm = re.match(r"^(?:(\w+)\s+)?([\w.\[\]*{}]+(?:\[[\w.]+\][\w.*\[\]]+)?)\s*(`.*`)?$", line)
                    if not fm:
                        raise SystemExit(f"{pkg}.{m.group(1)}: cannot read field line: {line}")
                    fields.append((fm.group(1), fm.group(2), fm.group(3) or "", markers, _doc_text(doc)))
                    markers = []
                    doc = []
                type_markers = []
                for line in reversed(text[:m.start()].splitlines()):
                    if line.startswith("@"):
                        type_markers.append(line[1:])
                    elif line.strip() and not line.startswith("#"):
                        break
                types[m.group(1)] = ("struct", fields, _type_doc(text, m.start()))
                self.atomic_structs.update(
                    f"{pkg}.{m.group(1)}" for mk in type_markers if mk == "structType=atomic")
            for m in re.finditer(r"^type (\w+) struct\s*\{\s*\}", text, re.M):
                types[m.group(1)] = ("struct", [], _type_doc(text, m.start()))
            for m in re.finditer(r"^type (\w+) =? ?([^\s{(]+)\s*$", text, re.M):
                if m.group(1) not in types:
                    types[m.group(1)] = ("named", m.group(2), _type_doc(text, m.start()))
            self._read_constants(pkg, text)
        self.packages[pkg] = (types, imports)
        return self.packages[pkg]

    def _read_constants(self, pkg, text):
        """Records the typed string constants of `text` ("Foo Type = \"value\""), the values of enum types,
        with their doc comments. Of two constants with one value the one with the longer comment stays."""
        consts = self.constants.setdefault(pkg, {})
        blocks = [m.group(1) for m in re.finditer(r"^const \((.*?)^\)", text, re.M | re.S)]
        blocks += [m.group(0) for m in re.finditer(r"(?:^#.*\n)*^const \w+ .*$", text, re.M)]
        for block in blocks:
            doc = []
            for line in block.splitlines():
                if line.startswith("#"):
                    doc.append(line[1:])
                    continue
                m = re.match(r'^\s*(?:const\s+)?(\w+)\s+(\w+)\s*=\s*"((?:[^"\\]|\\.)*)"\s*$', line)
                if m:
                    name, type_name, value = m.group(1), m.group(2), m.group(3)
                    comment = " ".join(_doc_text(doc))
                    values = consts.setdefault(type_name, {})
                    old = values.get(value)
                    if old is None or len(old[1]) < len(comment) or (len(old[1]) == len(comment) and old[1] > comment):
                        values[value] = (name, comment)
                doc = []

    def enum_lines(self, pkg, expr):
        """The lines kube-openapi adds to the description of a field of type `expr` when that type is an
        enum (a string type marked +enum): a paragraph "Possible enum values:" and one line per value,
        " - `\"value\"` " and the value's comment (without the constant's name), sorted."""
        expr = expr[1:] if expr.startswith("*") else expr
        if not re.fullmatch(r"\w+(\.\w+)?", expr):
            return []
        target, name = pkg, expr
        if "." in expr:
            alias, name = expr.split(".", 1)
            target = self.package(pkg)[1].get(alias)
            if target is None:
                return []
            if pkg.startswith("legacy:") and target.startswith(API):
                target = "legacy:" + target
        if target not in self.packages:
            return []  # a package never read holds no type of the table's fields but the special ones
        entry = self.packages[target][0].get(name)
        if not entry or entry[0] != "named" or entry[1] != "string":
            return []
        if not any(re.match(r"\+enum(=|$)", line.strip(" ")) for line in entry[2]):
            return []
        values = self.constants.get(target, {}).get(name, {})
        if not values:
            return []
        lines = []
        for value, (const, comment) in values.items():
            comment = re.sub(r"\s+", " ", comment.strip().removeprefix(const).strip())
            lines.append(f" - `{_go_quote(value)}` {comment}")
        return ["", "Possible enum values:"] + sorted(lines)


def _go_quote(value):
    """A Go string literal's source text, as %q writes it, for the plain values enums have."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _strip_block_comments(text):
    """`text` without its /* */ comments: those outside strings and line comments, as Go reads them (a
    line comment may well hold "/*", as in "'pods/*' means ...")."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif c in "\"'`":
            end = i + 1
            while end < n and text[end] != c and not (c != "`" and text[end] == "\n"):
                end += 2 if c != "`" and text[end] == "\\" else 1
            end = min(end + 1, n)
        else:
            end = i + 1
        out.append(text[i:end])
        i = end
    return "".join(out)


def _prepare(text):
    """The Go source `text` made easy to read with regular expressions: no /* */ comments; the markers
    apply needs as lines of their own ("@listType=map"); every other line holding only a // comment as
    "#" and the comment's text (without "//" and the one space after it, as go/ast gives doc comments;
    compiler directives such as "//go:generate" are no doc and go); other comments removed."""
    text = _strip_block_comments(text)
    lines = []
    marker = re.compile(r"^[ \t]*//[ \t]*\+(%s)=([^\n]*)$" % "|".join(MARKERS))
    for line in text.split("\n"):
        m = marker.match(line)
        if m:
            lines.append(f"@{m.group(1)}={m.group(2)}")
            continue
        m = re.match(r"^[ \t]*//(.*)$", line)
        if m:
            comment = m.group(1)
            if comment.startswith(" "):
                comment = comment[1:]
            elif re.match(r"(line |extern |export |[a-z0-9]+:[a-z0-9])", comment):
                lines.append("#\x00")  # a comment line without text: it keeps its group together
                continue
            lines.append("#" + comment)
            continue
        lines.append(re.sub(r"//[^\n]*", "", line))
    return "\n".join(lines)


def _type_doc(text, start):
    """The doc comment of the declaration at `start`: the comment lines right above it."""
    doc = []
    for line in reversed(text[:start].splitlines()):
        if line.startswith("#"):
            doc.append(line[1:])
        elif not line.startswith("@"):
            break
    return _doc_text(list(reversed(doc)))


def _doc_text(lines):
    """A comment group's lines as go/ast's CommentGroup.Text gives them: directives left out, trailing
    white space removed, no blank lines at either end and never two in a row."""
    out = []
    for line in lines:
        if line == "\x00":
            continue
        line = line.rstrip()
        if not line and (not out or not out[-1]):
            continue
        out.append(line)
    while out and not out[-1]:
        out.pop()
    return out


def description(lines):
    """The description kube-openapi makes of a doc comment: nothing from a line "---" on; marker lines
    (starting with "+") and one-line TODOs dropped; lines joined by a space, except that a line indented
    with a space or tab stands on a line of its own, and an empty line separates paragraphs ("\n\n")."""
    text = ""
    for line in lines:
        if line == "---":
            break
        line = line.rstrip(" ")
        leading = line.lstrip(" ")
        if not line:
            text = text[:-1] + "\n\n"
        elif leading.startswith(("TODO", "+")):
            continue
        elif line.startswith((" ", "\t")):
            text = text[:-1] + "\n" + line + "\n"
        else:
            text += line + " "
    return text.strip()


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
        kind, body = types[name][:2]
        if kind == "named":
            return self.type_of(pkg, body)
        key = ("struct", pkg, name)
        if key in self.index:
            return self.index[key]
        doc = types[name][2]
        idx = self.intern(key, lambda: {"name": name, "shape": "Struct", "elem": -1, "fields": [], "doc": doc})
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
        for field_name, expr, tag, markers, doc in body:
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
            text = description(doc + self.source.enum_lines(pkg, expr))
            out.append((json_name, idx, pointer, "omitempty" in opts, relation, keys, default, text))
        return out


def cpp_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_literal(s):
    """`s` as a C++ string literal; UTF-8 text stays as it is."""
    out = []
    for c in s:
        if c in "\\\"":
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif ord(c) < 0x20 or ord(c) == 0x7f:
            out.append("\\%03o" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def descriptions_source(gen):
    """tools/kubesim/api_descriptions.cc: the description of every type and field of the table, by the
    table's type index and each field's index within its type."""
    out = []
    w = out.append
    w("// Generated by scripts/gen-api-types.py --descriptions; do not edit.")
    w("// The descriptions of the types and fields of kube/core/api_types_table.cc, from the doc comments of")
    w(f"// the Go API types of Kubernetes v{VERSION} (policy/v1beta1 from v{LEGACY_VERSION}).")
    w("// The texts are the Kubernetes Authors', under the Apache License 2.0.")
    w("// clang-format off")
    w("#include \"tools/kubesim/api_descriptions.h\"")
    w("")
    w("#include <iterator>")
    w("")
    w("namespace kubesim::api_descriptions {")
    w("")
    w("namespace {")
    w("")
    w("struct TypeRow {")
    w("  const char* description;")
    w("  int16_t first_field;  // its fields' descriptions begin at this row of kFields")
    w("  int16_t field_count;")
    w("};")
    w("")
    w("const char* const kFields[] = {")
    first = []
    n = 0
    for t in gen.types:
        first.append(n)
        for f in t["fields"]:
            w(f"    {c_literal(f[7]) if f[7] else 'nullptr'},")
            n += 1
    w("    nullptr,")
    w("};")
    w("")
    w("const TypeRow kTypes[] = {")
    for i, t in enumerate(gen.types):  # a type's index is its row's, as in the table
        text = description(t.get("doc", []))
        w(f"    {{{c_literal(text) if text else 'nullptr'}, {first[i]}, {len(t['fields'])}}},")
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("const char* TypeDescription(int16_t type) {")
    w("  if (type < 0 || static_cast<size_t>(type) >= std::size(kTypes)) return nullptr;")
    w("  return kTypes[type].description;")
    w("}")
    w("")
    w("const char* FieldDescription(int16_t type, int16_t field_index) {")
    w("  if (type < 0 || static_cast<size_t>(type) >= std::size(kTypes)) return nullptr;")
    w("  if (field_index < 0 || field_index >= kTypes[type].field_count) return nullptr;")
    w("  return kFields[kTypes[type].first_field + field_index];")
    w("}")
    w("")
    w("}  // namespace kubesim::api_descriptions")
    return "\n".join(out) + "\n"


def main():
    args = sys.argv[1:]
    descriptions = None
    if len(args) == 5 and args[0] == "--descriptions":
        descriptions, args = args[1], args[2:]
    if len(args) != 3:
        raise SystemExit(__doc__)
    gen = Generator(Source(*args))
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
    w("")
    w("const FieldInfo kFields[] = {")
    first = []
    n = 0
    for t in gen.types:
        first.append(n)
        for json_name, idx, pointer, omitempty, relation, keys, *_ in t["fields"]:
            flags = " | ".join(f for f, on in (("P", pointer), ("O", omitempty), ("A", relation == "atomic"),
                                               ("S", relation == "set"), ("M", relation == "map")) if on) or "0"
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
    if descriptions:
        with open(descriptions, "w", encoding="utf-8") as f:
            f.write(descriptions_source(gen))


if __name__ == "__main__":
    main()
