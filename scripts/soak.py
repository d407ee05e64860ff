#!/usr/bin/python3
"""The driver of scripts/soak.sh: sets up the platform's objects in kubesim or
on a real control plane, then churns OpaPolicies and the tuning ConfigMaps under
faults for a while, checks after every fault that the operator converges and
that nothing the platform owns changed, samples the operator process's memory,
descriptors, threads and TCP connections, and judges the targets.

  soak.py setup --url URL [--real-cluster --out DIR]
  soak.py run --url URL --warden-pid PID --log FILE --out DIR [--real-cluster] [options]

On a real control plane (inside scripts/real-cluster.sh, whose environment
names the admin kubeconfig, the audit log and the launcher's control) the
operator's requests are counted from the API server's audit log by its user
agent, and the faults are the control plane's own, played through the launcher.

Standard library only. Every request goes to 127.0.0.1, and every loop that
waits or retries has a bound.
"""

import argparse
import base64
import calendar
import csv
import http.client
import json
import os
import random
import re
import shlex
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ElementTree

PLATFORM_NS = "halden-system-zarn"
OWNER_NS = "platform-owner"
SCRATCH_NS = "soak-scratch"
GK_NS = "gatekeeper-system"
VWC = "gatekeeper-validating-webhook-configuration"
MWC = "gatekeeper-mutating-webhook-configuration"
GK_DEPLOYMENTS = ("gatekeeper-controller-manager", "gatekeeper-audit")
GK_VERSION = "v3.19.1"
IGNORE_LABEL = "admission.gatekeeper.sh/ignore"

FLAG_MANAGER_REPLICAS = "kvt.extension-flag.policy-warden.deployment.controller-manager.replicas"
FLAG_MANAGER_MEMORY = "kvt.extension-flag.policy-warden.deployment.controller-manager.limits.memory"

# The kinds churned policies target, with the resource the webhook rule names.
KIND_POOL = [
    ("apps", "Deployment", "deployments"),
    ("", "Pod", "pods"),
    ("", "Service", "services"),
    ("", "ConfigMap", "configmaps"),
    ("", "Secret", "secrets"),
    ("policy", "PodDisruptionBudget", "poddisruptionbudgets"),
    ("rbac.authorization.k8s.io", "Role", "roles"),
]
RESOURCE_OF = {(g, k): r for g, k, r in KIND_POOL}

# The state every checkpoint returns to, so that its readings compare.
REFERENCE_POLICIES = {
    "soak-ref-deployments": [("apps", "Deployment")],
    "soak-ref-pods-services": [("", "Pod"), ("", "Service")],
}
REFERENCE_TUNING = {"audit": 1, "timeout": 5, "manager": 2, "memory": "512Mi", "image": "ref"}
MAX_POLICIES = 6

# The informer records that mean a watch is down and waiting out its back-off.
REFLECTOR_FAILURES = {
    "watch failed",
    "failed to list",
    "watch ended: the resource version is too old, listing again",
}
RELIST_MSG = "watch ended: the resource version is too old, listing again"
# The longest back-off of an informer: 30 s doubled by jitter, and a margin.
INFORMER_BACKOFF_S = 62


class Interrupted(BaseException):
    pass


def on_term(_signum, _frame):
    # Once is enough: the script that started this one may send another
    # signal while this one winds down.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise Interrupted()


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------------------
# The API client


class ApiError(Exception):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {str(body)[:300]}")
        self.status = status
        self.body = body


class Api:
    """A client of the API server on 127.0.0.1, one kept-alive connection:
    kubesim in plain HTTP, or a real kube-apiserver in HTTPS with the client
    certificate of a kubeconfig (`tls`: an ssl.SSLContext)."""

    RETRYABLE = (429, 500, 502, 503, 504)

    def __init__(self, url, tls=None):
        u = urllib.parse.urlsplit(url)
        scheme = "https" if tls is not None else "http"
        if u.scheme != scheme or u.hostname != "127.0.0.1" or not u.port:
            raise SystemExit(f"soak: refusing to talk to {url}: only {scheme}://127.0.0.1:<port> is allowed")
        self.port = u.port
        self.tls = tls
        self.conn = None
        self.failed_attempts = 0  # of this client's own requests, answered with a fault or not at all

    def _once(self, method, path, body=None, content_type="application/json"):
        if self.conn is None:
            if self.tls is not None:
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=15, context=self.tls)
            else:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        headers = {"Accept": "application/json"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = content_type
        try:
            self.conn.request(method, path, body=data, headers=headers)
            resp = self.conn.getresponse()
            raw = resp.read()
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = None
            raise
        if resp.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = raw.decode(errors="replace")
        return resp.status, parsed

    def call(self, method, path, body=None, content_type="application/json", attempts=60):
        """One request, retried (at most `attempts` times, 0.25 s apart) while
        the server is unreachable or answers 429 or 5xx. Returns (status, body)
        of the first other answer."""
        last = None
        for _ in range(attempts):
            try:
                status, parsed = self._once(method, path, body, content_type)
            except (OSError, http.client.HTTPException) as e:
                self.failed_attempts += 1
                last = e
                time.sleep(0.25)
                continue
            if status in self.RETRYABLE:
                self.failed_attempts += 1
                last = ApiError(status, parsed)
                time.sleep(0.25)
                continue
            return status, parsed
        raise ApiError(0, f"no answer after {attempts} attempts: {last}")

    def get(self, path):
        """The object at `path`, or None when it does not exist."""
        status, body = self.call("GET", path)
        if status == 404:
            return None
        if status != 200:
            raise ApiError(status, body)
        return body

    def create(self, path, obj):
        """Creates `obj` in the collection `path`; an existing object is left alone
        (a retried create may have been served before its answer was lost)."""
        status, body = self.call("POST", path, obj)
        if status not in (200, 201, 409):
            raise ApiError(status, body)
        return body

    def delete(self, path):
        status, body = self.call("DELETE", path)
        if status not in (200, 202, 404):
            raise ApiError(status, body)

    def merge_patch(self, path, patch):
        status, body = self.call("PATCH", path, patch, "application/merge-patch+json")
        if status != 200:
            raise ApiError(status, body)
        return body

    def control(self, method, what, body=None):
        status, parsed = self.call(method, "/kubesim/control/" + what, body)
        if status not in (200, 202):
            raise ApiError(status, parsed)
        return parsed

    def update(self, path, obj):
        status, body = self.call("PUT", path, obj)
        if status != 200:
            raise ApiError(status, body)
        return body


def tls_context(kubeconfig, keep_dir):
    """An SSL context with the CA and the client certificate of `kubeconfig`
    (inline data, as the launcher writes it), the PEM files kept in
    `keep_dir`."""
    text = open(kubeconfig).read()

    def field(name):
        m = re.search(r"^\s*" + re.escape(name) + r":\s*(\S+)\s*$", text, re.M)
        if not m:
            raise SystemExit(f"soak: {kubeconfig} has no {name}")
        return base64.b64decode(m.group(1))

    os.makedirs(keep_dir, mode=0o700, exist_ok=True)
    files = {}
    for name in ("certificate-authority-data", "client-certificate-data", "client-key-data"):
        path = os.path.join(keep_dir, name.replace("-data", ".pem"))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(field(name))
        files[name] = path
    ctx = ssl.create_default_context(cafile=files["certificate-authority-data"])
    ctx.load_cert_chain(files["client-certificate-data"], files["client-key-data"])
    return ctx, field("certificate-authority-data")


def admin_api(url, out):
    """The admin client of the real control plane scripts/real-cluster.sh runs."""
    kubeconfig = os.environ.get("KUBECONFIG", "")
    if not kubeconfig:
        raise SystemExit("soak: KUBECONFIG is not set (scripts/real-cluster.sh sets it)")
    ctx, _ = tls_context(kubeconfig, os.path.join(out, "admin-pki"))
    return Api(url, ctx)


def ns_path(ns=""):
    return "/api/v1/namespaces" + (f"/{ns}" if ns else "")


def cm_path(ns, name=""):
    return f"/api/v1/namespaces/{ns}/configmaps" + (f"/{name}" if name else "")


def policy_path(name=""):
    return "/apis/intents.zarn.halden.io/v1alpha1/opapolicies" + (f"/{name}" if name else "")


def ei_path():
    return f"/apis/clusters.zarn.halden.io/v1alpha1/namespaces/{PLATFORM_NS}/extensionintegrations/policy-warden"


def deployment_path(name):
    return f"/apis/apps/v1/namespaces/{GK_NS}/deployments/{name}"


def admission_path(kind, name):
    return f"/apis/admissionregistration.k8s.io/v1/{kind}/{name}"


def crd_path(name):
    return f"/apis/apiextensions.k8s.io/v1/customresourcedefinitions/{name}"


def rbac_path(kind, name):
    return f"/apis/rbac.authorization.k8s.io/v1/{kind}/{name}"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def gatekeeper_crds():
    """The names of the CustomResourceDefinitions the embedded manifest installs."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    text = open(os.path.join(root, "warden/controllers/assets/gatekeeper.yaml")).read()
    names = []
    for doc in re.split(r"^---", text, flags=re.M):
        if re.search(r"^kind: CustomResourceDefinition\s*$", doc, re.M):
            m = re.search(r"^metadata:\n(?:[ #].*\n)*?  name: (\S+)", doc, re.M)
            if m:
                names.append(m.group(1))
    return names


# ---------------------------------------------------------------------------
# What the cluster should look like


def policy_text(kinds):
    by_group = {}
    for group, kind in kinds:
        by_group.setdefault(group, []).append(kind)
    return json.dumps({"spec": {"match": {"kinds": [{"apiGroups": [g], "kinds": ks} for g, ks in by_group.items()]}}})


def tuning_patches(t, generation):
    """The merge patches of the three tuning ConfigMaps for tuning `t`."""
    setting = {"gatekeeper": {"audit": {"replicas": t["audit"]}, "validatingWebhook": {"timeoutSeconds": t["timeout"]}}}
    return {
        "policy-warden-dependent-images": {
            "data": {"dependent-images.yaml": f"gatekeeper: {image_of(t)}\n"}
        },
        "kvt-feature-flags": {
            "binaryData": {FLAG_MANAGER_REPLICAS: b64(str(t["manager"])), FLAG_MANAGER_MEMORY: b64(t["memory"])}
        },
        "policy-settings": {"data": {"setting": json.dumps(setting), "generation": str(generation)}},
    }


def image_of(t):
    return f"registry.example.com/soak/gatekeeper:{GK_VERSION}-{t['image']}"


class Desired:
    def __init__(self):
        self.policies = {}  # name -> [(group, kind)]
        self.tuning = dict(REFERENCE_TUNING)
        self.generation = 1

    def targets(self):
        return {(g, RESOURCE_OF[(g, k)]) for kinds in self.policies.values() for g, k in kinds}


def condition(obj, ctype):
    for c in ((obj or {}).get("status") or {}).get("applicationConditions") or []:
        if c.get("type") == ctype:
            return c
    return {}


def container(dep, name):
    for c in ((((dep or {}).get("spec") or {}).get("template") or {}).get("spec") or {}).get("containers") or []:
        if c.get("name") == name:
            return c
    return {}


def settings_status(api):
    cm = api.get(cm_path(PLATFORM_NS, "policy-settings")) or {}
    text = (cm.get("data") or {}).get("status")
    if text is None:
        return None
    try:
        return json.loads(text).get("policy-warden")
    except (ValueError, AttributeError):
        return {"unreadable": text}


def unconverged(api, desired, crds):
    """The first difference between the cluster and what the operator should
    have made of `desired`; "" once there is none."""
    ei = api.get(ei_path())
    if desired.policies:
        ns = api.get(ns_path(GK_NS))
        if ns is None:
            return "no namespace gatekeeper-system"
        if (ns.get("status") or {}).get("phase") == "Terminating":
            return "namespace gatekeeper-system terminating"
        t = desired.tuning
        deps = {name: api.get(deployment_path(name)) for name in GK_DEPLOYMENTS}
        for name, dep in deps.items():
            if dep is None:
                return f"no deployment {name}"
        cm = deps["gatekeeper-controller-manager"]
        if cm["spec"].get("replicas") != t["manager"]:
            return f"controller-manager replicas {cm['spec'].get('replicas')}, want {t['manager']}"
        manager = container(cm, "manager")
        if manager.get("image") != image_of(t):
            return f"controller-manager image {manager.get('image')}, want {image_of(t)}"
        memory = ((manager.get("resources") or {}).get("limits") or {}).get("memory")
        if memory != t["memory"]:
            return f"controller-manager memory limit {memory}, want {t['memory']}"
        if deps["gatekeeper-audit"]["spec"].get("replicas") != t["audit"]:
            return f"audit replicas {deps['gatekeeper-audit']['spec'].get('replicas')}, want {t['audit']}"
        available = [c for c in (cm.get("status") or {}).get("conditions") or [] if c.get("type") == "Available"]
        if not available or available[0].get("status") != "True":
            return "controller-manager not available"
        vwc = api.get(admission_path("validatingwebhookconfigurations", VWC))
        if vwc is None:
            return "no validating webhook configuration"
        hooks = [w for w in vwc.get("webhooks") or [] if w.get("name") == "validation.gatekeeper.sh"]
        if not hooks:
            return "no webhook validation.gatekeeper.sh"
        got = {(g, r) for rule in hooks[0].get("rules") or [] for g in rule.get("apiGroups") or []
               for r in rule.get("resources") or []}
        if got != desired.targets():
            return f"webhook targets {sorted(got)}, want {sorted(desired.targets())}"
        if hooks[0].get("timeoutSeconds") != t["timeout"]:
            return f"webhook timeout {hooks[0].get('timeoutSeconds')}, want {t['timeout']}"
        if api.get(admission_path("mutatingwebhookconfigurations", MWC)) is None:
            return "no mutating webhook configuration"
        for name in ("kube-system", PLATFORM_NS):
            labels = ((api.get(ns_path(name)) or {}).get("metadata") or {}).get("labels") or {}
            if IGNORE_LABEL not in labels:
                return f"namespace {name} not exempt"
        if ((ei or {}).get("status") or {}).get("applicationVersion") != GK_VERSION:
            return "ExtensionIntegration version not " + GK_VERSION
        for ctype in ("Ready", "Healthy"):
            if condition(ei, ctype).get("status") != "True":
                return f"ExtensionIntegration {ctype} {condition(ei, ctype).get('status')}: {condition(ei, ctype).get('message')}"
        readiness = condition(ei, "Gatekeeper Readiness")
        if readiness.get("message") != "gatekeeper is ready":
            return f"Gatekeeper Readiness: {readiness.get('message')}"
        status = settings_status(api)
        if not status or status.get("Phase") != "Applied" or status.get("ObservedGeneration") != desired.generation:
            return f"settings status {status}, want Applied at generation {desired.generation}"
        for name in crds:
            if api.get(crd_path(name)) is None:
                return f"no CRD {name}"
        return ""
    if api.get(ns_path(GK_NS)) is not None:
        return "namespace gatekeeper-system still there"
    for kind, name in (("validatingwebhookconfigurations", VWC), ("mutatingwebhookconfigurations", MWC)):
        if api.get(admission_path(kind, name)) is not None:
            return f"{name} still there"
    for kind in ("clusterroles", "clusterrolebindings"):
        name = "gatekeeper-manager-role" if kind == "clusterroles" else "gatekeeper-manager-rolebinding"
        if api.get(rbac_path(kind, name)) is not None:
            return f"{kind} {name} still there"
    readiness = condition(ei, "Gatekeeper Readiness")
    if readiness.get("message") != "gatekeeper disabled" or condition(ei, "Ready").get("status") != "True":
        return f"Gatekeeper Readiness: {readiness.get('message')}, Ready {condition(ei, 'Ready').get('status')}"
    if settings_status(api) is not None:
        return "settings status still holds the operator's entry"
    for name in crds:
        if api.get(crd_path(name)) is not None:
            return f"CRD {name} still there"
    return ""


# ---------------------------------------------------------------------------
# The operator process and its log


def read_proc(pid):
    """rss_kb, fds, threads, tcp of process `pid`; None once it is gone. TCP
    connections are the process's sockets found in the TCP tables of its
    network namespace."""
    try:
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        inodes = set()
        fds = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            fds += 1
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        threads = len(os.listdir(f"/proc/{pid}/task"))
        tcp = 0
        for table in ("tcp", "tcp6"):
            try:
                with open(f"/proc/{pid}/net/{table}") as f:
                    next(f, None)
                    for line in f:
                        fields = line.split()
                        if len(fields) > 9 and fields[9] in inodes:
                            tcp += 1
            except FileNotFoundError:
                pass
        return rss, fds, threads, tcp
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][:1] not in ("Z", "X")
    except FileNotFoundError:
        return False


class OperatorLog:
    """Follows the operator's JSON log: counts messages, remembers the last
    informer failure and keeps the first error records."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = []  # first error records, as logged
        self.last_informer_failure = 0.0
        self.relists = 0
        self.reconcile_errors = 0
        self.forbidden = 0  # records that quote a refusal of the API server
        self.lines = 0

    def poll(self):
        with self.lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read()
            except FileNotFoundError:
                return
            self.offset += len(chunk)
            data = self.rest + chunk
            *complete, self.rest = data.split(b"\n")
            for raw in complete:
                self.lines += 1
                try:
                    rec = json.loads(raw)
                except ValueError:
                    continue
                msg = rec.get("msg", "")
                level = rec.get("level", "")
                key = f"{level}: {msg}"
                self.counts[key] = self.counts.get(key, 0) + 1
                if "reflector" in rec.get("logger", "") and msg in REFLECTOR_FAILURES:
                    self.last_informer_failure = max(self.last_informer_failure, float(rec.get("ts", time.time())))
                if msg == RELIST_MSG:
                    self.relists += 1
                if msg == "Reconciler error":
                    self.reconcile_errors += 1
                if b"forbidden" in raw:
                    self.forbidden += 1
                if level == "error" and len(self.errors) < 40:
                    self.errors.append(raw.decode(errors="replace")[:600])


# ---------------------------------------------------------------------------
# The two clusters: what each counts and which faults each plays


class Kubesim:
    """kubesim: the operator's requests from its request counter, faults from
    its control API."""

    real = False
    faults = ["close-watches", "burst-429", "restart", "watch-expiry", "burst-5xx", "conflict"]

    def __init__(self, api):
        self.api = api

    def clear_faults(self):
        self.api.control("DELETE", "faults")

    def request_total(self):
        counts = (self.api.control("GET", "requests") or {}).get("counts", {})
        return sum(counts.values())

    def mark_requests(self):
        self.api.control("DELETE", "requests")

    def requests_since_mark(self, _seconds):
        return (self.api.control("GET", "requests") or {}).get("counts", {})


def audit_micros(text):
    """Microseconds since the epoch of an audit timestamp ("2027-01-04T13:17:28.059739Z")."""
    try:
        secs = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))
        frac = text[19:].rstrip("Z")
        return int(secs) * 1000000 + (int((frac[1:] + "000000")[:6]) if frac.startswith(".") else 0)
    except (ValueError, IndexError):
        return -1


class AuditLog:
    """Follows kube-apiserver's audit log (JSON lines at Metadata level, no
    RequestReceived stage) and keeps the operator's requests, by user agent,
    each once (its stages share an auditID): (received µs, "verb resource", code)."""

    def __init__(self, path, agent="policy-warden/"):
        self.path = path
        self.agent = agent
        self.offset = 0
        self.inode = None
        self.rest = b""
        self.seen = set()
        self.requests = []
        self.lock = threading.Lock()

    def poll(self):
        with self.lock:
            try:
                st = os.stat(self.path)
                if self.inode is not None and (st.st_ino != self.inode or st.st_size < self.offset):
                    # Rotated: the new file from its start.
                    self.offset, self.rest = 0, b""
                self.inode = st.st_ino
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read()
            except FileNotFoundError:
                return
            self.offset += len(chunk)
            *complete, self.rest = (self.rest + chunk).split(b"\n")
            for raw in complete:
                if self.agent.encode() not in raw:
                    continue
                try:
                    e = json.loads(raw)
                except ValueError:
                    continue  # a line the killed server left incomplete
                if not e.get("userAgent", "").startswith(self.agent) or e.get("auditID") in self.seen:
                    continue
                self.seen.add(e.get("auditID"))
                ref = e.get("objectRef") or {}
                self.requests.append((audit_micros(e.get("requestReceivedTimestamp", "")),
                                      f"{e.get('verb', '')} {ref.get('resource', '')}",
                                      (e.get("responseStatus") or {}).get("code", 0)))

    def total(self):
        self.poll()
        return len(self.requests)

    def created(self, start, end):
        """Creates received within [start, end) µs and answered 201 Created."""
        self.poll()
        return sum(1 for w, what, code in self.requests if start <= w < end and what.startswith("create ") and code == 201)

    def since(self, micros):
        """The operator's requests received from `micros` on, by "verb resource"."""
        self.poll()
        counts = {}
        for when, what, _ in self.requests:
            if when >= micros:
                counts[what] = counts.get(what, 0) + 1
        return counts

    def peak(self, start, end):
        """The most requests received within any one second of [start, end) µs."""
        self.poll()
        times = sorted(w for w, _, _ in self.requests if start <= w < end)
        best, first = 0, 0
        for last in range(len(times)):
            while times[last] - times[first] >= 1000000:
                first += 1
            best = max(best, last - first + 1)
        return best


class RealCluster:
    """A real control plane run by scripts/real-cluster.sh: the operator's
    requests from the audit log, faults through the launcher's control."""

    real = True
    faults = ["apiserver-kill", "etcd-stop", "compaction", "manager-stop-removal", "apiserver-kill-install",
              "silent-traffic", "binding-deleted", "gatekeeper-pods-deleted"]

    def __init__(self, api):
        self.api = api
        path = os.environ.get("PW_REAL_CLUSTER_AUDIT_LOG", "")
        ctl = os.environ.get("PW_REAL_CLUSTER_CTL", "")
        if not path or not ctl:
            raise SystemExit("soak: PW_REAL_CLUSTER_AUDIT_LOG and PW_REAL_CLUSTER_CTL are not set "
                             "(scripts/real-cluster.sh sets them)")
        self.audit = AuditLog(path)
        self.ctl_prefix = shlex.split(ctl)
        self.mark = 0

    def ctl(self, *verb):
        """The launcher's control; returns once the action is complete."""
        r = subprocess.run(self.ctl_prefix + list(verb), capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise ApiError(0, f"ctl {' '.join(verb)}: {r.stderr.strip() or r.stdout.strip()}")
        return r.stdout.strip()

    def clear_faults(self):
        pass

    def request_total(self):
        return self.audit.total()

    def mark_requests(self):
        self.audit.poll()
        self.mark = int(time.time() * 1000000)

    def requests_since_mark(self, seconds):
        """The requests received within `seconds` from the mark, by "verb resource"."""
        counts = self.audit.since(self.mark)
        late = self.audit.since(self.mark + int(seconds * 1000000))
        return {k: v - late.get(k, 0) for k, v in counts.items() if v > late.get(k, 0)}


# ---------------------------------------------------------------------------
# What the platform owns


def platform_view(obj):
    """The text of a platform object to compare byte for byte: all of it,
    except in the ConfigMap "policy-settings" what the operator may write (its
    own entry of the status document, and the metadata that write moves)."""
    obj = json.loads(json.dumps(obj))
    meta = obj.get("metadata") or {}
    if obj.get("kind") == "ConfigMap" and meta.get("name") == "policy-settings":
        meta.pop("resourceVersion", None)
        meta.pop("managedFields", None)
        data = obj.get("data") or {}
        if "status" in data:
            try:
                status = json.loads(data["status"])
                if isinstance(status, dict):
                    status.pop("policy-warden", None)
                    data["status"] = json.dumps(status, sort_keys=True)
            except ValueError:
                pass
    return json.dumps(obj, sort_keys=True)


PLATFORM_KINDS = {
    "OpaPolicy": ("/apis/intents.zarn.halden.io/v1alpha1/opapolicies", ""),
    "DetachConfig": ("/apis/intents.zarn.halden.io/v1alpha1/detachconfigs", ""),
    "Extension": (f"/apis/clusters.zarn.halden.io/v1alpha1/namespaces/{PLATFORM_NS}/extensions", PLATFORM_NS),
}
PLATFORM_CONFIGMAPS = ("kvt-feature-flags", "policy-warden-dependent-images", "policy-settings")


class Platform:
    """The platform's objects as the driver last wrote them, to compare with
    the cluster: the OpaPolicy, DetachConfig and Extension objects and the
    three ConfigMaps (outside the operator's status entry)."""

    def __init__(self, api):
        self.api = api
        self.expected = {}

    def key(self, obj):
        meta = obj.get("metadata") or {}
        return f"{obj.get('kind')} {meta.get('namespace', '')}/{meta.get('name')}"

    def record(self, obj):
        self.expected[self.key(obj)] = platform_view(obj)

    def forget(self, kind, ns, name):
        self.expected.pop(f"{kind} {ns}/{name}", None)

    def current(self):
        objects = {}
        for kind, (path, ns) in PLATFORM_KINDS.items():
            listed = self.api.get(path) or {}
            for item in listed.get("items") or []:
                name = item["metadata"]["name"]
                one = self.api.get(f"{path}/{name}")
                if one is not None:
                    objects[f"{kind} {ns}/{name}"] = platform_view(one)
        for name in PLATFORM_CONFIGMAPS:
            cm = self.api.get(cm_path(PLATFORM_NS, name))
            if cm is not None:
                objects[f"ConfigMap {PLATFORM_NS}/{name}"] = platform_view(cm)
        return objects

    def snapshot(self):
        self.expected = self.current()

    def differences(self):
        now = self.current()
        diffs = []
        for key, text in sorted(self.expected.items()):
            if key not in now:
                diffs.append(f"{key} is gone")
            elif now[key] != text:
                diffs.append(f"{key} changed: was {text[:300]} now {now[key][:300]}")
        diffs += [f"{key} appeared" for key in sorted(set(now) - set(self.expected))]
        return diffs


# ---------------------------------------------------------------------------
# The soak run


class Soak:
    def __init__(self, args):
        self.args = args
        if args.real_cluster:
            self.api = admin_api(args.url, args.out)
            self.server = RealCluster(self.api)
        else:
            self.api = Api(args.url)
            self.server = Kubesim(self.api)
        self.platform = Platform(self.api)
        self.platform_diffs = []  # (when, what) of every check that found a change
        self.fault_rates = {}  # fault -> [peak requests per second of each of its steps]
        self.pid = args.warden_pid
        self.log = OperatorLog(args.log)
        self.rng = random.Random(args.seed)
        self.desired = Desired()
        self.crds = gatekeeper_crds()
        self.t0 = time.monotonic()
        self.duration = args.minutes * 60
        self.samples = []
        self.checkpoints = []
        self.steps = []
        self.stop = threading.Event()
        self.operator_died_at = None
        self.policy_serial = 0
        self.image_serial = 0
        out = args.out
        self.samples_file = open(os.path.join(out, "samples.csv"), "w", newline="")
        self.samples_csv = csv.writer(self.samples_file)
        self.samples_csv.writerow(["elapsed_s", "rss_kb", "fds", "threads", "tcp"])
        self.checkpoints_file = open(os.path.join(out, "checkpoints.csv"), "w", newline="")
        self.checkpoints_csv = csv.writer(self.checkpoints_file)
        self.checkpoints_csv.writerow(["elapsed_s", "label", "rss_kb", "fds", "threads", "tcp"])
        self.heap_rows = []
        if args.heap:
            self.heap_file = open(os.path.join(out, "heap.csv"), "w", newline="")
            self.heap_csv = csv.writer(self.heap_file)
            self.heap_csv.writerow(["elapsed_s", "label", "arenas_kb", "free_kb", "mmap_kb", "in_use_kb", "arenas"])
        self.faults_file = open(os.path.join(out, "faults.csv"), "w", newline="")
        self.faults_csv = csv.writer(self.faults_file)
        self.faults_csv.writerow(["step", "start_s", "fault", "change", "policies", "expect", "disturbance_s",
                                  "converge_s", "converged", "relists", "reconcile_errors", "detail"])

    def elapsed(self):
        return time.monotonic() - self.t0

    # -- sampling --------------------------------------------------------

    def sampler(self):
        n = 0
        while not self.stop.is_set():
            due = self.t0 + n * self.args.interval
            if self.stop.wait(max(0.0, due - time.monotonic())):
                break
            reading = read_proc(self.pid)
            if reading is None or not alive(self.pid):
                if self.operator_died_at is None:
                    self.operator_died_at = self.elapsed()
                break
            row = [round(self.elapsed(), 1), *reading]
            self.samples.append(row)
            self.samples_csv.writerow(row)
            self.samples_file.flush()
            n += 1

    # -- changes ---------------------------------------------------------

    def apply_policy(self, name, kinds):
        written = self.api.create(policy_path(), {
            "apiVersion": "intents.zarn.halden.io/v1alpha1", "kind": "OpaPolicy",
            "metadata": {"name": name}, "spec": {"policy": policy_text(kinds)}})
        if not (written or {}).get("metadata", {}).get("uid"):
            # A retried create whose first answer was lost: the object as it is.
            written = self.api.get(policy_path(name))
        self.platform.record(written)
        self.desired.policies[name] = kinds

    def delete_policy(self, name):
        self.api.delete(policy_path(name))
        self.platform.forget("OpaPolicy", "", name)
        self.desired.policies.pop(name, None)

    def apply_tuning(self, t):
        self.desired.generation += 1
        self.desired.tuning = dict(t)
        # The image first: only the other two ConfigMaps make the operator
        # reconcile, and by then its cache holds the new image.
        for name, patch in tuning_patches(t, self.desired.generation).items():
            self.platform.record(self.api.merge_patch(cm_path(PLATFORM_NS, name), patch))

    def change(self, kind):
        """Makes one churn change; returns its description."""
        if kind == "create" and len(self.desired.policies) >= MAX_POLICIES:
            kind = "delete"
        if kind == "delete" and not self.desired.policies:
            kind = "create"
        if kind == "create":
            self.policy_serial += 1
            name = f"soak-p{self.policy_serial}"
            # Kinds no policy targets yet where there are any, so that the
            # webhook's rules change and the change can be seen.
            covered = self.desired.targets()
            fresh = [(g, k) for g, k, r in KIND_POOL if (g, r) not in covered]
            pool = fresh or [(g, k) for g, k, _ in KIND_POOL]
            kinds = self.rng.sample(pool, min(len(pool), self.rng.randint(1, 2)))
            self.apply_policy(name, kinds)
            return f"create {name} ({', '.join((g or 'core') + '/' + k for g, k in kinds)})"
        if kind == "delete":
            # A policy that alone targets one of its kinds where there is one.
            def alone(name):
                others = {kd for n, ks in self.desired.policies.items() if n != name for kd in ks}
                return any(kd not in others for kd in self.desired.policies[name])
            names = sorted(self.desired.policies)
            name = self.rng.choice([n for n in names if alone(n)] or names)
            self.delete_policy(name)
            return f"delete {name}"
        if kind == "delete-all":
            names = sorted(self.desired.policies)
            for name in names:
                self.delete_policy(name)
            return f"delete all ({len(names)})"
        if kind == "tuning":
            self.image_serial += 1
            t = {"audit": self.rng.randint(1, 3), "timeout": self.rng.randint(3, 9),
                 "manager": self.rng.randint(1, 3), "memory": self.rng.choice(["384Mi", "512Mi", "768Mi"]),
                 "image": f"r{self.image_serial}"}
            self.apply_tuning(t)
            return (f"tuning gen {self.desired.generation} (audit {t['audit']}, timeout {t['timeout']}, "
                    f"manager {t['manager']}, memory {t['memory']}, image {t['image']})")
        raise ValueError(kind)

    # -- faults ----------------------------------------------------------

    def wait_consumed(self, before, count, limit=30.0):
        """Waits until `count` requests have reached the server since the
        total was `before` (a burst of failures is then used up), at most
        `limit` seconds; returns how many did."""
        deadline = time.monotonic() + limit
        seen = 0
        while time.monotonic() < deadline:
            seen = self.server.request_total() - before
            if seen >= count:
                break
            time.sleep(0.1)
        return seen

    def fault(self, kind, change):
        """Injects fault `kind` around churn change `change`; returns a
        description of both."""
        api = self.api
        if kind == "none":
            return self.change(change)
        if self.server.real:
            return self.real_fault(kind, change)
        if kind == "close-watches":
            api.control("POST", "close-watches")
            # A change made while the watches are down must not be lost.
            return self.change(change)
        if kind in ("burst-429", "burst-5xx"):
            if kind == "burst-429":
                code, count, retry = 429, 20, 1
            else:
                code, count, retry = self.rng.choice([500, 503, 504]), 15, 0
            before = self.server.request_total()
            mine = api.failed_attempts
            api.control("POST", "fail", {"code": code, "count": count, "retryAfterSeconds": retry})
            api.control("POST", "close-watches")
            text = self.change(change)
            seen = self.wait_consumed(before, count)
            api.control("DELETE", "faults")
            return (f"{count}x {code}{' retry-after 1s' if retry else ''}, {seen} requests during it "
                    f"({api.failed_attempts - mine} failed attempts of the driver's own); {text}")
        if kind == "restart":
            api.control("POST", "restart")
            # Retried until the server is back: the change lands during or
            # right after the restart.
            return "API server restarted; " + self.change(change)
        if kind == "watch-expiry":
            # Watches fail while more changes than the event window holds go
            # by, so that every informer that resumes is told 410 Gone.
            api.control("POST", "fail", {"verb": "watch", "code": 503, "count": 1000000})
            api.control("POST", "close-watches")
            text = self.change(change)
            api.merge_patch(ns_path(SCRATCH_NS), {"metadata": {"labels": {"soak/touch": str(self.policy_serial)}}})
            api.merge_patch(f"/api/v1/namespaces/{SCRATCH_NS}/secrets/scratch",
                            {"data": {"n": b64(str(time.time()))}})
            api.merge_patch(ei_path(), {"metadata": {"annotations": {"soak/touch": str(time.time())}}})
            for i in range(self.args.event_window + 10):
                api.merge_patch(cm_path(SCRATCH_NS, "filler"), {"data": {"n": str(i)}})
            api.control("DELETE", "faults")
            return f"watches failed 503 while {self.args.event_window + 13} events went by; {text}"
        if kind == "conflict":
            api.control("POST", "conflict", {"verb": "update", "resource": "deployments", "namespace": GK_NS,
                                             "name": "gatekeeper-audit"})
            api.control("POST", "conflict", {"verb": "patch", "resource": "deployments", "namespace": GK_NS,
                                             "name": "gatekeeper-audit"})
            return "conflict on the next write of gatekeeper-audit; " + self.change(change)
        raise ValueError(kind)

    # -- convergence -----------------------------------------------------

    def converge(self, timeout):
        """Polls until the cluster matches the desired state; (seconds, "") or
        (seconds, the last difference) after `timeout`."""
        start = time.monotonic()
        last = ""
        while True:
            if not alive(self.pid):
                return time.monotonic() - start, "the operator is not running"
            try:
                last = unconverged(self.api, self.desired, self.crds)
            except ApiError as e:
                last = f"reading the cluster: {e}"
            if not last:
                return time.monotonic() - start, ""
            if time.monotonic() - start > timeout:
                return time.monotonic() - start, last
            time.sleep(0.2)

    def record(self, fault, change, started, disturbed, converge_s, diff, before, detail):
        expect = "installed" if self.desired.policies else "removed"
        step = {
            "step": len(self.steps) + 1, "start_s": round(started, 1), "fault": fault, "change": change,
            "policies": len(self.desired.policies), "expect": expect, "disturbance_s": round(disturbed, 2),
            "converge_s": round(converge_s, 2), "converged": not diff,
            "relists": self.log.relists - before[0], "reconcile_errors": self.log.reconcile_errors - before[1],
            "detail": detail if not diff else f"{detail} | NOT CONVERGED: {diff}",
        }
        self.steps.append(step)
        self.faults_csv.writerow(list(step.values()))
        self.faults_file.flush()
        verdict = f"{expect} after {converge_s:.1f} s" if not diff else f"NOT CONVERGED after {converge_s:.0f} s: {diff}"
        log(f"[{started:7.1f}s] #{step['step']:<3} {fault:<13} {verdict}  ({detail}; "
            f"relists {step['relists']}, reconcile errors {step['reconcile_errors']})")

    def step(self, fault, change):
        self.log.poll()
        before = (self.log.relists, self.log.reconcile_errors)
        started = self.elapsed()
        started_us = int(time.time() * 1000000)
        t = time.monotonic()
        detail = self.fault(fault, change)
        disturbed = time.monotonic() - t
        converge_s, diff = self.converge(self.args.converge_timeout)
        self.log.poll()
        if self.server.real:
            # The operator's busiest second from the fault's start to convergence.
            peak = self.server.audit.peak(started_us, int(time.time() * 1000000) + 1)
            self.fault_rates.setdefault(fault, []).append(peak)
            detail += f"; peak {peak} requests/s"
        self.check_platform(f"step {len(self.steps) + 1} ({fault})")
        self.record(fault, change, started, disturbed, converge_s, diff, before, detail)
        # Whatever a fault left unused goes before the next one.
        self.server.clear_faults()

    def check_platform(self, when):
        """Compares the platform's objects with what the driver last wrote."""
        try:
            diffs = self.platform.differences()
        except ApiError as e:
            diffs = [f"reading the platform's objects: {e}"]
        for d in diffs:
            self.platform_diffs.append((when, d))
            log(f"PLATFORM CHANGED ({when}): {d}")

    # -- the real control plane's faults --------------------------------

    def wait_until(self, what, predicate, limit):
        """Polls `predicate` until true, at most `limit` seconds; whether it became true."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                if predicate():
                    return True
            except ApiError:
                pass
            time.sleep(0.2)
        log(f"soak: waited {limit:g} s for {what} in vain")
        return False

    def real_fault(self, kind, change):
        """The real control plane's faults, through the launcher."""
        ctl = self.server.ctl
        if kind == "apiserver-kill":
            ctl("restart", "kube-apiserver", "--kill")
            return "kube-apiserver killed (SIGKILL) and started again; " + self.change(change)
        if kind == "apiserver-kill-install":
            if self.desired.policies:
                ctl("restart", "kube-apiserver", "--kill")
                return "kube-apiserver killed between reconciles; " + self.change(change)
            # In the middle of an installation's batch: as soon as its first
            # object, the namespace, exists.
            began = int(time.time() * 1000000)
            text = self.change("create")
            deadline = time.monotonic() + 60
            while self.api.get(ns_path(GK_NS)) is None and time.monotonic() < deadline:
                time.sleep(0.01)
            killed = int(time.time() * 1000000)
            ctl("kill", "kube-apiserver")
            ctl("start", "kube-apiserver")
            # The creates the killed server had answered (later ones are retries
            # on the restarted server).
            time.sleep(1)
            created = self.server.audit.created(began, killed)
            return (f"{text}; kube-apiserver killed during the installation, after the operator's "
                    f"{created} creates answered 201")
        if kind == "etcd-stop":
            # The controller manager is stopped across the outage: kwok cannot
            # renew its nodes' leases meanwhile, and the node lifecycle
            # controller would mark Gatekeeper's pods not ready, which kwok
            # never reverts.
            text = self.change(change)
            ctl("stop", "kube-controller-manager", "--grace", "5s")
            ctl("stop", "etcd")
            time.sleep(20)
            ctl("start", "etcd")
            ctl("start", "kube-controller-manager")
            return f"{text}; etcd stopped for 20 s"
        if kind == "compaction":
            revision = ctl("compact", "--restart-apiserver").splitlines()[0]
            return f"etcd compacted at revision {revision}, kube-apiserver restarted behind it; " + self.change(change)
        if kind == "manager-stop-removal":
            # Stopped before the removal starts, so that the namespace
            # controller cannot finish Gatekeeper's namespace first.
            if not self.desired.policies:
                self.change("create")
                self.converge(self.args.converge_timeout)
            ctl("stop", "kube-controller-manager", "--grace", "5s")
            text = self.change("delete-all")
            terminating = self.wait_until(
                "Gatekeeper's namespace terminating",
                lambda: "deletionTimestamp" in ((self.api.get(ns_path(GK_NS)) or {}).get("metadata") or {}), 60)
            time.sleep(15)
            held = "deletionTimestamp" in ((self.api.get(ns_path(GK_NS)) or {}).get("metadata") or {})
            ctl("start", "kube-controller-manager")
            return (f"{text} with kube-controller-manager stopped; namespace "
                    f"{'terminating' if terminating else 'NOT terminating'}, "
                    f"{'still terminating' if held else 'gone'} 15 s later")
        if kind == "silent-traffic":
            text = self.change(change)
            ctl("stop", "kube-controller-manager", "--grace", "5s")
            ctl("drop-traffic")
            time.sleep(60)
            ctl("restore-traffic")
            ctl("start", "kube-controller-manager")
            # The driver's own kept-alive connection carried nothing either.
            if self.api.conn is not None:
                self.api.conn.close()
                self.api.conn = None
            # A change right after the restore reaches the operator only through
            # watches it has found dead and opened again.
            after = self.change("tuning")
            return f"{text}; kube-apiserver's port silent (packets dropped) for 60 s; then {after}"
        if kind == "binding-deleted":
            binding = self.api.get(rbac_path("clusterrolebindings", "policy-warden"))
            if binding is None:
                raise ApiError(404, "the operator's ClusterRoleBinding policy-warden is missing")
            self.log.poll()
            forbidden = self.log.forbidden
            self.api.delete(rbac_path("clusterrolebindings", "policy-warden"))
            text = self.change(change)
            time.sleep(30)
            meta = binding["metadata"]
            self.api.create("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings", {
                "apiVersion": binding["apiVersion"], "kind": binding["kind"],
                "metadata": {"name": meta["name"], "labels": meta.get("labels", {})},
                "roleRef": binding["roleRef"], "subjects": binding["subjects"]})
            self.log.poll()
            return (f"ClusterRoleBinding policy-warden deleted for 30 s; {text}; "
                    f"{self.log.forbidden - forbidden} log records name a refusal (forbidden)")
        if kind == "gatekeeper-pods-deleted":
            if not self.desired.policies:
                self.change("create")
                self.converge(self.args.converge_timeout)
            text = self.change(change)
            if not self.desired.policies:
                return f"{text}; (Gatekeeper removed: no pods to delete)"
            self.converge(self.args.converge_timeout)
            pods = self.api.get(f"/api/v1/namespaces/{GK_NS}/pods?labelSelector=control-plane%3Dcontroller-manager") or {}
            names = [p["metadata"]["name"] for p in pods.get("items") or []]
            for name in names:
                self.api.delete(f"/api/v1/namespaces/{GK_NS}/pods/{name}")
            not_ready = self.wait_until(
                "the ExtensionIntegration to report Gatekeeper not ready",
                lambda: condition(self.api.get(ei_path()), "Ready").get("status") == "False", 20)
            return (f"{text}; {len(names)} Gatekeeper controller-manager pods deleted, "
                    f"Ready {'went false' if not_ready else 'stayed true'}")
        raise ValueError(kind)

    # -- checkpoints -----------------------------------------------------

    def settle(self, limit):
        """Waits until no informer has failed for the longest back-off (every
        watch is open again) and the operator has sent no request for 5 s;
        False when that does not happen within `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.log.poll()
            if time.time() - self.log.last_informer_failure < INFORMER_BACKOFF_S:
                time.sleep(0.5)
                continue
            before = self.server.request_total()
            quiet_until = time.monotonic() + 5
            quiet = True
            while time.monotonic() < quiet_until:
                time.sleep(0.5)
                if self.server.request_total() != before:
                    quiet = False
                    break
            if quiet:
                return True
        return False

    def checkpoint(self, label):
        """Brings the cluster to the reference state, lets the operator settle
        and reads its process figures there, where every reading compares."""
        self.server.clear_faults()
        self.log.poll()
        before = (self.log.relists, self.log.reconcile_errors)
        started = self.elapsed()
        t = time.monotonic()
        for name in sorted(set(self.desired.policies) - set(REFERENCE_POLICIES)):
            self.delete_policy(name)
        for name, kinds in REFERENCE_POLICIES.items():
            if name not in self.desired.policies:
                self.apply_policy(name, kinds)
        if self.desired.tuning != REFERENCE_TUNING:
            self.apply_tuning(REFERENCE_TUNING)
        disturbed = time.monotonic() - t
        converge_s, diff = self.converge(self.args.converge_timeout)
        t = time.monotonic()
        settled = self.settle(self.args.converge_timeout)
        detail = (f"reference state ({label}), settled in {time.monotonic() - t:.0f} s" if settled
                  else f"reference state ({label}), did not settle in {time.monotonic() - t:.0f} s")
        if not diff:
            # Still converged once settled.
            diff = unconverged(self.api, self.desired, self.crds)
        self.record("checkpoint", label, started, disturbed, converge_s, diff, before, detail)
        reading = read_proc(self.pid)
        if reading is None:
            return None
        row = [round(self.elapsed(), 1), label, *reading]
        self.checkpoints.append(row)
        self.checkpoints_csv.writerow(row)
        self.checkpoints_file.flush()
        log(f"[{row[0]:7.1f}s] checkpoint {label}: rss {reading[0]} kB, fds {reading[1]}, "
            f"threads {reading[2]}, tcp {reading[3]}")
        if self.args.heap:
            self.heap_snapshot(label)
        return row

    def heap_snapshot(self, label):
        """glibc's account of the heap at a checkpoint, once its figures are
        read: malloc_info called through gdb (the process pauses for a moment).
        What the program holds is what the arenas took from the system, less
        their free chunks, plus the chunks mapped on their own."""
        n = len(self.heap_rows) + 1
        path = os.path.join(self.args.out, f"heap-{n:02d}.xml")
        try:
            subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-nx",
                            "-ex", f'call (void*)fopen("{path}", "w")',
                            "-ex", "call (int)malloc_info(0, $1)", "-ex", "call (int)fclose($1)"],
                           capture_output=True, timeout=60)
            root = ElementTree.parse(path).getroot()
        except (OSError, subprocess.SubprocessError, ElementTree.ParseError) as e:
            log(f"soak: no heap account at checkpoint {label}: {e}")
            return
        sizes = {}
        for el in root:
            if el.tag in ("total", "system"):
                sizes[f"{el.tag}:{el.get('type')}"] = int(el.get("size", "0"))
        arena = sizes.get("system:current", 0)
        free = sizes.get("total:fast", 0) + sizes.get("total:rest", 0)
        mapped = sizes.get("total:mmap", 0)
        row = [round(self.elapsed(), 1), label, arena // 1024, free // 1024, mapped // 1024,
               (arena - free + mapped) // 1024, len(root.findall("heap"))]
        self.heap_rows.append(row)
        self.heap_csv.writerow(row)
        self.heap_file.flush()
        log(f"[{row[0]:7.1f}s] heap at checkpoint {label}: in use {row[5]} kB "
            f"(arenas {row[2]} kB less {row[3]} kB free, {row[4]} kB mapped apart; {row[6]} arenas)")

    # -- the run ---------------------------------------------------------

    def run(self):
        a = self.args
        faults = a.faults.split(",") if a.faults else self.server.faults
        unknown = [f for f in faults if f not in self.server.faults]
        if unknown:
            raise SystemExit(f"soak: unknown faults {unknown}; this cluster plays {self.server.faults}")
        changes = ["create", "tuning", "create", "delete", "create", "delete-all", "create", "tuning"]
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()
        # Elapsed times count from here; the operator's log has Unix times.
        self.t0_unix = time.time() - self.elapsed()
        log(f"churn for {a.minutes:g} min: warm-up {a.warmup:g} s, samples every {a.interval:g} s, "
            f"checkpoints every {a.checkpoint:g} s; elapsed 0 s is Unix time {self.t0_unix:.3f}")
        final_diff, steady = "", {}
        try:
            # What the platform owns as set up; the driver's own writes
            # are recorded as it makes them.
            self.platform.snapshot()
            # The first installation, without a fault.
            self.step("none", "create")
            baseline_taken = False
            next_checkpoint = a.warmup
            i = 0
            while self.elapsed() < self.duration and self.operator_died_at is None:
                if self.elapsed() >= next_checkpoint:
                    self.checkpoint("warm-up" if not baseline_taken else f"{self.elapsed() / 60:.0f} min")
                    baseline_taken = True
                    next_checkpoint = self.elapsed() + a.checkpoint
                    continue
                self.step(faults[i % len(faults)], changes[i % len(changes)])
                i += 1
            log("churn stopped; settling")
            if self.operator_died_at is None:
                if not baseline_taken:
                    self.checkpoint("warm-up")
                self.checkpoint("final")
            final_diff = unconverged(self.api, self.desired, self.crds) if alive(self.pid) else "operator not running"
            self.check_platform("the end")
            steady = self.steady_requests() if alive(self.pid) else {}
        except ApiError as e:
            # Every request is retried for a while first: kubesim is gone or
            # no longer answers, and the run cannot go on.
            final_diff = f"the driver's requests to kubesim fail: {e}"
            log("soak: " + final_diff)
        self.stop.set()
        sampler.join(timeout=5)
        # The last sample, after the steady minute.
        reading = read_proc(self.pid)
        if reading is not None:
            row = [round(self.elapsed(), 1), *reading]
            self.samples.append(row)
            self.samples_csv.writerow(row)
        self.samples_file.flush()
        return self.judge(final_diff, steady)

    def steady_requests(self):
        a = self.args
        log(f"measuring the requests of {a.steady:g} s in the steady state")
        self.log.poll()
        errors_before = sum(v for k, v in self.log.counts.items() if k.startswith("error:"))
        self.server.mark_requests()
        end = time.monotonic() + a.steady
        while time.monotonic() < end and alive(self.pid):
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
        if self.server.real:
            # The audit log has a request once it is answered (a watch once
            # its answer starts).
            time.sleep(1)
        counts = self.server.requests_since_mark(a.steady)
        self.log.poll()
        errors = sum(v for k, v in self.log.counts.items() if k.startswith("error:")) - errors_before
        return {"seconds": a.steady, "requests": counts, "operator_error_records": errors}

    # -- the verdict -----------------------------------------------------

    def judge(self, final_diff, steady):
        a = self.args
        lines = []
        results = []

        def check(name, ok, text):
            results.append(ok)
            lines.append(f"{'PASS' if ok else 'FAIL'}  {name}: {text}")

        if self.operator_died_at is not None:
            check("operator running", False, f"it ended at {self.operator_died_at:.0f} s")
        labels = [c[1] for c in self.checkpoints]
        after = self.checkpoints[labels.index("warm-up"):] if "warm-up" in labels else []
        if len(after) >= 2:
            base = after[0]
            rss = [c[2] for c in after]
            growth = max(rss) - base[2]
            check("RSS growth after warm-up", growth <= 1024,
                  f"{growth:+d} kB (limit 1024 kB): warm-up {base[2]} kB, max {max(rss)} kB, "
                  f"final {after[-1][2]} kB over {len(after)} checkpoints")
            for col, name in ((3, "descriptors"), (4, "threads"), (5, "TCP connections")):
                vals = [c[col] for c in after]
                check(f"{name} flat", max(vals) - min(vals) <= a.tolerance,
                      f"{min(vals)}..{max(vals)} (tolerance {a.tolerance}): warm-up {base[col]}, final {after[-1][col]}")
        else:
            check("resource checkpoints", False, "fewer than two checkpoints from the warm-up on")
        failed = [s for s in self.steps if not s["converged"]]
        times = sorted(s["converge_s"] for s in self.steps if s["converged"])
        spread = ""
        if times:
            spread = (f", convergence median {times[len(times) // 2]:.1f} s, "
                      f"slowest {times[-1]:.1f} s")
        check("every fault followed by convergence", bool(self.steps) and not failed,
              f"{len(self.steps) - len(failed)} of {len(self.steps)} steps converged{spread}"
              + "".join(f"\n        step {s['step']} ({s['fault']}, {s['change']}): {s['detail']}" for s in failed))
        check("final state", not final_diff, final_diff or "Gatekeeper installed and ready with the reference policies")
        checks = len(self.steps) + 1
        check("nothing the platform owns changed", not self.platform_diffs,
              f"OpaPolicy, DetachConfig, Extension objects and the three ConfigMaps (outside the operator's status "
              f"entry) compared byte for byte after each of {checks - 1} steps and at the end"
              + "".join(f"\n        {w}: {d}" for w, d in self.platform_diffs[:10]))
        if self.server.real:
            requests = (steady or {}).get("requests", {})
            watches = sum(v for k, v in requests.items() if k.startswith("watch "))
            other = {k: v for k, v in requests.items() if not k.startswith("watch ")}
            # A watch the server ends at its time-out (5 to 10 min) is opened
            # again from where it was: counted, and shown apart.
            check("no request in an idle minute", bool(steady) and not other,
                  f"{sum(other.values())} requests other than watches in {a.steady:g} s {other if other else ''}; "
                  f"{watches} watches reopened after their time-out")

        # Figures of the interval samples, for the record (readings in the
        # middle of a fault or an installation vary with it).
        post = [s for s in self.samples if s[0] >= a.warmup]
        info = []
        if post:
            info.append(f"samples after warm-up ({len(post)}): rss {min(s[1] for s in post)}..{max(s[1] for s in post)} kB, "
                        f"fds {min(s[2] for s in post)}..{max(s[2] for s in post)}, "
                        f"threads {min(s[3] for s in post)}..{max(s[3] for s in post)}, "
                        f"tcp {min(s[4] for s in post)}..{max(s[4] for s in post)}")
        by_fault = {}
        for s in self.steps:
            by_fault.setdefault(s["fault"], []).append(s["converge_s"])
        for f, v in by_fault.items():
            line = f"{f:<23} {len(v):3d} steps, convergence max {max(v):6.1f} s, mean {sum(v) / len(v):5.1f} s"
            if f in self.fault_rates:
                line += f", peak requests/s max {max(self.fault_rates[f])}"
            info.append(line)
        if "none" in self.fault_rates:
            info.append(f"peak requests/s of the first installation: {self.fault_rates['none'][0]} "
                        "(each fault's peak is taken from its start to convergence)")
        for s in sorted(self.steps, key=lambda s: -s["converge_s"])[:3]:
            info.append(f"slow: step {s['step']} at {s['start_s']:.0f} s ({s['fault']}, {s['change']}) "
                        f"{s['converge_s']:.1f} s, {s['reconcile_errors']} reconcile errors: {s['detail']}")
        self.log.poll()
        info.append(f"operator log: {self.log.lines} records, {self.log.relists} relists after 410 Gone, "
                    f"{sum(v for k, v in self.log.counts.items() if k.startswith('error:'))} error records")
        top = sorted(((v, k) for k, v in self.log.counts.items() if k.startswith("error:")), reverse=True)[:8]
        info += [f"  {v:6d}  {k}" for v, k in top]
        info.append(f"driver: {self.api.failed_attempts} of its own requests failed and were retried")
        heap = [h for h in self.heap_rows if h[0] >= (after[0][0] if after else 0)]
        if len(heap) >= 2:
            info.append(f"heap at the checkpoints from the warm-up on ({len(heap)}): in use {heap[0][5]} -> "
                        f"{heap[-1][5]} kB ({heap[-1][5] - heap[0][5]:+d}), max {max(h[5] for h in heap)} kB; "
                        f"arenas {heap[0][2]} -> {heap[-1][2]} kB, free in them {heap[0][3]} -> {heap[-1][3]} kB")

        report = ["", f"elapsed 0 s is Unix time {self.t0_unix:.3f} (the operator log's \"ts\")",
                  "", "== steady state: API requests in %g s" % a.steady]
        if not steady:
            report.append("  (not measured)")
        else:
            requests = steady["requests"]
            for k in sorted(requests):
                report.append(f"  {requests[k]:6d}  {k}")
            report.append(f"  {sum(requests.values()):6d}  in all; {steady['operator_error_records']} operator error records")
        report += ["", "== figures"] + ["  " + l for l in info] + ["", "== targets"] + lines
        text = "\n".join(report)
        log(text)
        with open(os.path.join(a.out, "summary.txt"), "w") as f:
            f.write(text + "\n")
        with open(os.path.join(a.out, "steady-requests.json"), "w") as f:
            json.dump(steady, f, indent=1, sort_keys=True)
        with open(os.path.join(a.out, "operator-errors.txt"), "w") as f:
            f.write("\n".join(self.log.errors) + "\n")
        return 0 if all(results) else 1


# ---------------------------------------------------------------------------
# Set-up


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PLATFORM_CRDS = ["intents.zarn.halden.io_opapolicies.yaml", "intents.zarn.halden.io_detachconfigs.yaml",
                 "clusters.zarn.halden.io_extensions.yaml", "clusters.zarn.halden.io_extensionintegrations.yaml"]
# Another consumer's entry in the settings status, which the operator must keep as it is.
OTHER_CONSUMER_STATUS = {"other-consumer": {"Conditions": None, "Message": "", "ObservedGeneration": 3,
                                            "Phase": "Applied"}}


def kubectl(*args):
    r = subprocess.run([os.environ.get("PW_REAL_CLUSTER_KUBECTL", "kubectl"), *args],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"soak: kubectl {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def setup_real(api, out):
    """What kubesim loads itself on a real control plane: the platform's
    definitions; and the operator's service account with deploy/operator's
    rights, with a kubeconfig of a token for it in OUT/operator.kubeconfig."""
    kubectl("create", *[a for f in PLATFORM_CRDS for a in ("-f", os.path.join(ROOT, "deploy/crds", f))])

    def established():
        for f in PLATFORM_CRDS:
            group, plural = f[:-len(".yaml")].split("_")
            crd = api.get(crd_path(f"{plural}.{group}")) or {}
            if not any(c.get("type") == "Established" and c.get("status") == "True"
                       for c in (crd.get("status") or {}).get("conditions") or []):
                return False
        return True

    deadline = time.monotonic() + 60
    while not established():
        if time.monotonic() > deadline:
            raise SystemExit("soak: the platform's definitions are not established")
        time.sleep(0.2)


def operator_kubeconfig(api, url, out):
    kubectl("create", "-f", os.path.join(ROOT, "deploy/operator/service-account.yaml"),
            "-f", os.path.join(ROOT, "deploy/operator/rbac.yaml"))
    _, ca = tls_context(os.environ["KUBECONFIG"], os.path.join(out, "admin-pki"))
    status, answer = api.call("POST", f"/api/v1/namespaces/{PLATFORM_NS}/serviceaccounts/policy-warden/token", {
        "apiVersion": "authentication.k8s.io/v1", "kind": "TokenRequest", "spec": {"expirationSeconds": 86400}})
    token = ((answer or {}).get("status") or {}).get("token") if status == 201 else None
    if not token:
        raise SystemExit(f"soak: TokenRequest for the operator's service account: HTTP {status}: {answer}")
    path = os.path.join(out, "operator.kubeconfig")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"""apiVersion: v1
kind: Config
clusters:
- name: soak
  cluster:
    server: {url}
    certificate-authority-data: {base64.b64encode(ca).decode()}
users:
- name: policy-warden
  user:
    token: {token}
contexts:
- name: soak
  context:
    cluster: soak
    user: policy-warden
current-context: soak
""")


def setup(url, real=False, out=""):
    api = admin_api(url, out) if real else Api(url)
    if real:
        setup_real(api, out)
    deadline = time.monotonic() + 30
    while True:
        try:
            status, _ = api.call("GET", policy_path(), attempts=1)
            if status == 200:
                break
        except ApiError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("soak: kubesim does not serve OpaPolicies")
        time.sleep(0.2)
    for name in (PLATFORM_NS, OWNER_NS, SCRATCH_NS):
        api.create(ns_path(), {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": name}})
    owner = api.get(ns_path(OWNER_NS))
    # The Extension's single owner: a namespace stands in for the platform
    # object that owns it in a managed cluster.
    api.create(f"/apis/clusters.zarn.halden.io/v1alpha1/namespaces/{PLATFORM_NS}/extensions", {
        "apiVersion": "clusters.zarn.halden.io/v1alpha1", "kind": "Extension",
        "metadata": {"name": "policy-warden", "namespace": PLATFORM_NS, "ownerReferences": [
            {"apiVersion": "v1", "kind": "Namespace", "name": OWNER_NS, "uid": owner["metadata"]["uid"]}]}})
    api.create(ei_path().rsplit("/", 1)[0], {
        "apiVersion": "clusters.zarn.halden.io/v1alpha1", "kind": "ExtensionIntegration",
        "metadata": {"name": "policy-warden", "namespace": PLATFORM_NS}, "spec": {}})
    for name, patch in tuning_patches(REFERENCE_TUNING, 1).items():
        if name == "policy-settings":
            patch["data"]["status"] = json.dumps(OTHER_CONSUMER_STATUS)
        api.create(cm_path(PLATFORM_NS), {"apiVersion": "v1", "kind": "ConfigMap",
                                          "metadata": {"name": name, "namespace": PLATFORM_NS}, **patch})
    api.create(cm_path(SCRATCH_NS), {"apiVersion": "v1", "kind": "ConfigMap",
                                     "metadata": {"name": "filler", "namespace": SCRATCH_NS}, "data": {"n": "0"}})
    api.create(f"/api/v1/namespaces/{SCRATCH_NS}/secrets", {
        "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "scratch", "namespace": SCRATCH_NS},
        "data": {"n": b64("0")}})
    if real:
        operator_kubeconfig(api, url, out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("setup")
    s.add_argument("--url", required=True)
    s.add_argument("--real-cluster", action="store_true")
    s.add_argument("--out", default="")
    r = sub.add_parser("run")
    r.add_argument("--url", required=True)
    r.add_argument("--warden-pid", type=int, required=True)
    r.add_argument("--log", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--minutes", type=float, default=30)
    r.add_argument("--interval", type=float, default=60)
    r.add_argument("--warmup", type=float, default=300)
    r.add_argument("--checkpoint", type=float, default=300)
    r.add_argument("--steady", type=float, default=60)
    r.add_argument("--converge-timeout", type=float, default=180)
    r.add_argument("--event-window", type=int, default=50)
    r.add_argument("--tolerance", type=int, default=2)
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--real-cluster", action="store_true")
    r.add_argument("--heap", action="store_true", help="glibc's account of the heap at every checkpoint (gdb)")
    r.add_argument("--faults", default="", help="the faults to play in turn, comma-separated (default: all)")
    args = p.parse_args()
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    if args.cmd == "setup":
        setup(args.url, args.real_cluster, args.out)
        return 0
    soak = Soak(args)
    try:
        return soak.run()
    except Interrupted:
        soak.stop.set()
        log("soak: interrupted")
        try:
            soak.server.clear_faults()
        except Exception:
            pass
        return 130


if __name__ == "__main__":
    sys.exit(main())
