#!/usr/bin/env bash
# Measures policy-warden against a real Kubernetes v1.36.3 control plane (scripts/real-cluster.sh),
# next to bench/peer (a controller-runtime v0.24 manager caching the same kinds, whose reconcile makes
# the reads of one steady-state pass from its cache and writes nothing).
#
# In one control plane it sets up the platform (deploy/crds, namespace halden-system-zarn, the
# Extension and ExtensionIntegration "policy-warden") and goes through these server states:
#   base     1 OpaPolicy, no further namespaces
#   p1       + 10,000 namespaces
#   p500     500 OpaPolicy objects
#   p5000    5,000 OpaPolicy objects
#   p5000c   + 300 large CustomResourceDefinitions (the Gatekeeper definitions copied under other
#            groups, as bench/operator_memory makes them)
# In each state the operator runs once until it has nothing left to write (the installation, the
# policies' status), so that both processes then start on the same server state; then, RUNS times,
# the operator and the peer are each started fresh, one after the other, and measured:
#   - RSS: VmRSS 3 s after the caches synced (operator: its /readyz answers 200; peer: likewise);
#   - CPU: the process's CPU time at that moment (utime+stime, read from its CPU-time clock in ns),
#     from process start to caches synced;
#   - requests until then: from the audit log, by user agent ("policy-warden/", "warden-peer/");
#   - writes: the requests other than get, list and watch from start to the end of the run;
#   - reconcile CPU: once the process has sent no request for 2 s, RECONCILES times an annotation of the ExtensionIntegration is changed; the
#     process's CPU from the change until the reconcile is counted (controller_runtime_reconcile_total
#     of "gatekeeper-controller") and the process is idle again, less the metrics scrapes; the median.
#     For the peer also the time of its reads alone, timed inside its reconcile (ns).
# Growth per cached object: the RSS difference between two states over the number of objects added,
# against the mean JSON size of one object as served, without metadata.managedFields.
# The figures are medians over the runs.
#
#   scripts/measure-real.sh [--runs 3] [--reconciles 7] [--operator PATH]
#                           [--namespaces 10000] [--policies 1,500,5000] [--crds 300]
#
# Builds the operator in build-perf/ (or uses --operator / $PW_OPERATOR) and the peer into
# build-perf/warden-peer. Exit status 0 when measured, whatever the figures.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${PW_REAL_CLUSTER_DIR:-}" ]; then
  operator="${PW_OPERATOR:-}"
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    [ "${args[$i]}" = "--operator" ] && operator="${args[$((i + 1))]}"
  done
  if [ -z "$operator" ]; then
    [ -f build-perf/CMakeCache.txt ] || cmake -S . -B build-perf -G Ninja -DPW_TESTS=OFF >/dev/null
    cmake --build build-perf -j "${PW_JOBS:-6}" --target policy-warden
    operator=build-perf/warden/policy-warden
  fi
  mkdir -p build-perf
  (cd bench/peer && GOTOOLCHAIN=local go build -o ../../build-perf/warden-peer .)
  export PW_OPERATOR="$(realpath "$operator")" PW_PEER="$(realpath build-perf/warden-peer)"
  exec ./scripts/real-cluster.sh run -- "$0" "$@"
fi

exec python3 - "$@" <<'PY'
import base64, concurrent.futures, http.client, json, os, signal, ssl, statistics, subprocess, sys, tempfile
import threading, time, urllib.request
import yaml

args = sys.argv[1:]
def opt(name, default):
    return args[args.index(name) + 1] if name in args else default
RUNS = int(opt("--runs", "3"))
RECONCILES = int(opt("--reconciles", "7"))
NNS = int(opt("--namespaces", "10000"))
P1, P2, P3 = (int(x) for x in opt("--policies", "1,500,5000").split(","))
NCRD = int(opt("--crds", "300"))
OPERATOR = os.environ["PW_OPERATOR"]
PEER = os.environ["PW_PEER"]
AUDIT = os.environ["PW_REAL_CLUSTER_AUDIT_LOG"]
KUBECTL = os.environ["PW_REAL_CLUSTER_KUBECTL"]
KUBECONFIG = os.environ["KUBECONFIG"]
WORK = tempfile.mkdtemp(prefix="measure-real.")
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
T0 = time.time()

def log(*a):
    print("[%6.1fs]" % (time.time() - T0), *a, file=sys.stderr, flush=True)

# ---- a small client: the kubeconfig's server and client certificate, one connection a thread ----
kc = yaml.safe_load(open(KUBECONFIG))
cluster = kc["clusters"][0]["cluster"]
user = kc["users"][0]["user"]
def pem(entry, key):
    if entry.get(key + "-data"):
        path = os.path.join(WORK, key)
        open(path, "wb").write(base64.b64decode(entry[key + "-data"]))
        return path
    return entry[key]
ctx = ssl.create_default_context(cafile=pem(cluster, "certificate-authority"))
ctx.load_cert_chain(pem(user, "client-certificate"), pem(user, "client-key"))
host = cluster["server"].split("//", 1)[1]
local = threading.local()

def request(method, path, body=None, ctype="application/json"):
    for attempt in range(5):
        conn = getattr(local, "conn", None)
        if conn is None:
            conn = local.conn = http.client.HTTPSConnection(host, context=ctx, timeout=60)
        try:
            headers = {"Accept": "application/json", "User-Agent": "measure-real"}
            data = None
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = ctype
            conn.request(method, path, data, headers)
            r = conn.getresponse()
            out = r.read()
            if r.status == 429 or r.status >= 500:
                time.sleep(0.2 * (attempt + 1))
                continue
            return r.status, out
        except (OSError, http.client.HTTPException):
            local.conn = None
            time.sleep(0.2)
    raise RuntimeError("%s %s failed" % (method, path))

def create(path, obj):
    status, out = request("POST", path, obj)
    if status not in (201, 409):
        raise RuntimeError("POST %s: %d %s" % (path, status, out[:300]))

def create_many(path, objs):
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda o: create(path, o), objs))

def delete_many(paths):
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda p: request("DELETE", p), paths))

def items(path):
    status, out = request("GET", path)
    if status != 200:
        raise RuntimeError("GET %s: %d" % (path, status))
    return json.loads(out)["items"]

def mean_json(objs):
    def size(o, mf):
        o = json.loads(json.dumps(o))
        if not mf:
            o["metadata"].pop("managedFields", None)
        return len(json.dumps(o, separators=(",", ":")))
    if not objs:
        return 0, 0
    return (statistics.mean(size(o, False) for o in objs), statistics.mean(size(o, True) for o in objs))

def kubectl(*a):
    subprocess.run([KUBECTL, *a], check=True, stdout=subprocess.DEVNULL)

CRDS = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions"
NAMESPACES = "/api/v1/namespaces"
POLICIES = "/apis/intents.zarn.halden.io/v1alpha1/opapolicies"
EXTINT = "/apis/clusters.zarn.halden.io/v1alpha1/namespaces/halden-system-zarn/extensionintegrations/policy-warden"

# ---- the platform ----
def set_up_platform():
    kubectl("apply", "-f", "deploy/crds")
    kubectl("wait", "--for", "condition=established", "crd", "--all", "--timeout=60s")
    create(NAMESPACES, {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "halden-system-zarn"}})
    create(NAMESPACES, {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "platform-owner"}})
    status, out = request("GET", NAMESPACES + "/platform-owner")
    uid = json.loads(out)["metadata"]["uid"]
    create("/apis/clusters.zarn.halden.io/v1alpha1/namespaces/halden-system-zarn/extensions",
           {"apiVersion": "clusters.zarn.halden.io/v1alpha1", "kind": "Extension",
            "metadata": {"name": "policy-warden", "namespace": "halden-system-zarn",
                         "ownerReferences": [{"apiVersion": "v1", "kind": "Namespace", "name": "platform-owner",
                                              "uid": uid}]}})
    create(EXTINT.rsplit("/", 1)[0],
           {"apiVersion": "clusters.zarn.halden.io/v1alpha1", "kind": "ExtensionIntegration",
            "metadata": {"name": "policy-warden", "namespace": "halden-system-zarn"}, "spec": {}})

def policy(i):
    return {"apiVersion": "intents.zarn.halden.io/v1alpha1", "kind": "OpaPolicy",
            "metadata": {"name": "policy-%d" % i},
            "spec": {"policy": '{"spec":{"match":{"kinds":[{"apiGroups":[""],"kinds":["Pod"]}]}}}'}}

def large_crds(count):
    docs = [d for d in yaml.safe_load_all(open("testdata/gatekeeper/gatekeeper-v3.19.1.yaml"))
            if d and d["kind"] == "CustomResourceDefinition"]
    out = []
    for i in range(count):
        crd = json.loads(json.dumps(docs[i % len(docs)]))
        group = crd["spec"]["group"] + ".copy%d.example.com" % i
        crd["spec"]["group"] = group
        crd["metadata"] = {"name": crd["spec"]["names"]["plural"] + "." + group,
                           "labels": crd["metadata"].get("labels", {})}
        out.append(crd)
    return out

# ---- the audit log ----
def audit_mark():
    return os.path.getsize(AUDIT)

def audit_events(mark, agent):
    seen = {}
    with open(AUDIT) as f:
        f.seek(mark)
        for line in f:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if not e.get("userAgent", "").startswith(agent):
                continue
            seen.setdefault(e["auditID"], e)
    return list(seen.values())

def parse_ts(s):
    # 2027-01-04T10:53:00.123456Z
    import datetime
    return datetime.datetime.strptime(s.rstrip("Z")[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()

def wait_quiet(mark, agent, quiet=4.0, limit=600):
    """Until `agent` has sent no request but watches for `quiet` seconds."""
    start = time.time()
    while time.time() - start < limit:
        evs = [e for e in audit_events(mark, agent) if e["verb"] != "watch"]
        last = max((parse_ts(e["requestReceivedTimestamp"]) for e in evs), default=start)
        if time.time() - max(last, start) >= quiet:
            return len(evs)
        time.sleep(1)
    return -1

# ---- the processes ----
def cpu_ns(pid):
    # The process's CPU-time clock (all threads, those ended too: what utime+stime of /proc/<pid>/stat
    # count, in ns rather than clock ticks), as clock_getcpuclockid(pid) names it.
    return float(time.clock_gettime_ns(((~pid) << 3) | 2))

def rss_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def http_get(url, timeout=2):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return 0, ""

def reconciles(metrics):
    status, body = http_get(metrics + "/metrics")
    if status != 200:
        return None
    total = 0.0
    for line in body.splitlines():
        if line.startswith('controller_runtime_reconcile_total{') and 'controller="gatekeeper-controller"' in line:
            total += float(line.rsplit(" ", 1)[1])
    return total

PORTS = iter(range(18100, 18900, 2))

class Proc:
    def __init__(self, which, tag):
        self.which = which
        probe, metrics = next(PORTS), None
        metrics = probe + 1
        self.ready = "http://127.0.0.1:%d/readyz" % probe
        self.metrics = "http://127.0.0.1:%d" % metrics
        self.out = open(os.path.join(WORK, "%s-%s.log" % (which, tag)), "w+")
        env = {k: v for k, v in os.environ.items() if k not in ("GOGC", "GOMEMLIMIT", "GODEBUG")}
        if which == "operator":
            cmd = [OPERATOR, "--kubeconfig", KUBECONFIG, "--health-probe-bind-address", "127.0.0.1:%d" % probe,
                   "--metrics-bind-address", "127.0.0.1:%d" % metrics]
            self.agent = "policy-warden/"
        else:
            cmd = [PEER, "--kubeconfig", KUBECONFIG, "--health-probe-bind-address", "127.0.0.1:%d" % probe,
                   "--metrics-bind-address", "127.0.0.1:%d" % metrics]
            self.agent = "warden-peer/"
        self.mark = audit_mark()
        self.p = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        self.pid = self.p.pid

    def wait_ready(self, limit=300):
        start = time.time()
        while time.time() - start < limit:
            if self.p.poll() is not None:
                raise RuntimeError("%s exited with %s; log %s" % (self.which, self.p.returncode, self.out.name))
            if http_get(self.ready, timeout=1)[0] == 200:
                return time.time()
            time.sleep(0.01)
        raise RuntimeError("%s not ready in %ds; log %s" % (self.which, limit, self.out.name))

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(20)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()

def touch(i):
    status, out = request("PATCH", EXTINT, {"metadata": {"annotations": {"measure-real/touch": str(i)}}},
                          "application/merge-patch+json")
    if status != 200:
        raise RuntimeError("touching the ExtensionIntegration: %d %s" % (status, out[:200]))

def reconcile_cpu(proc, count):
    """Median CPU (ms) of one reconcile after a change of the ExtensionIntegration, as bench/operator_scale."""
    scrape0 = cpu_ns(proc.pid)
    for _ in range(20):
        reconciles(proc.metrics)
    scrape_ms = (cpu_ns(proc.pid) - scrape0) / 1e6 / 20
    samples = []
    for i in range(count):
        before = reconciles(proc.metrics)
        if before is None:
            return None
        c0 = cpu_ns(proc.pid)
        touch("%s-%d-%f" % (proc.which, i, time.time()))
        scrapes, deadline = 1, time.time() + 60
        while True:
            time.sleep(0.05)  # few scrapes: their cost is estimated and taken off
            after = reconciles(proc.metrics)
            scrapes += 1
            if after is not None and after > before:
                break
            if time.time() > deadline:
                return None
        c1 = cpu_ns(proc.pid)
        while True:
            time.sleep(0.1)
            now = cpu_ns(proc.pid)
            if now - c1 < 2e5:  # under 0.2 ms in 100 ms: timers only
                break
            c1 = now
        samples.append((c1 - c0) / 1e6 - scrapes * scrape_ms)
    return statistics.median(samples)

def peer_reads_ns(proc):
    proc.out.flush()
    vals = []
    with open(proc.out.name) as f:
        for line in f:
            if '"reconcile reads"' in line:
                try:
                    vals.append(json.loads(line)["ns"])
                except (ValueError, KeyError):
                    pass
    return vals

def measure(which, tag, run):
    proc = Proc(which, "%s-%d" % (tag, run))
    try:
        started = time.time()
        synced = proc.wait_ready()
        cpu = cpu_ns(proc.pid)
        rss_sync = rss_kb(proc.pid)
        time.sleep(3)
        rss = rss_kb(proc.pid)
        evs = audit_events(proc.mark, proc.agent)
        until = [e for e in evs if parse_ts(e["requestReceivedTimestamp"]) <= synced]
        # The first pass after a start may write (the operator rewrites the policies' status); the
        # reconciles measured start once it is done.
        wait_quiet(proc.mark, proc.agent, quiet=2.0)
        reads_before = len(peer_reads_ns(proc)) if which == "peer" else 0
        rc = reconcile_cpu(proc, RECONCILES)
        reads = peer_reads_ns(proc)[reads_before:] if which == "peer" else []
        writes = sum(1 for e in audit_events(proc.mark, proc.agent)
                     if e["verb"] in ("create", "update", "patch", "delete", "deletecollection"))
        m = {"rss_kb": rss, "rss_sync_kb": rss_sync, "cpu_ms": cpu / 1e6, "sync_s": synced - started,
             "requests": len(until), "by_verb": {}, "reconcile_ms": rc,
             "reads_ns": statistics.median(reads) if reads else None, "writes": writes}
        for e in until:
            m["by_verb"][e["verb"]] = m["by_verb"].get(e["verb"], 0) + 1
        log("%-8s %-7s RSS %6.1f MB (at sync %6.1f)  CPU to sync %7.1f ms  sync %.2fs  requests %d %s  reconcile %s ms%s" % (
            which, tag, rss / 1024, rss_sync / 1024, m["cpu_ms"], m["sync_s"], m["requests"],
            json.dumps(m["by_verb"], sort_keys=True), "%.2f" % rc if rc is not None else "-",
            "  reads %.0f ns" % m["reads_ns"] if m["reads_ns"] else "") + "  writes in the run %d" % writes)
        return m
    finally:
        proc.stop()

def settle_operator(tag):
    proc = Proc("operator", "settle-" + tag)
    try:
        proc.wait_ready()
        n = wait_quiet(proc.mark, proc.agent)
        log("operator settled the state %s (%d requests)" % (tag, n))
    finally:
        proc.stop()

def median(runs, key):
    vals = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(vals) if vals else None

# ---- the states ----
set_up_platform()
create(POLICIES, policy(0))
results, sizes = {}, {}

def state(tag):
    settle_operator(tag)
    runs = {"operator": [], "peer": []}
    for r in range(RUNS):
        for which in ("operator", "peer"):
            runs[which].append(measure(which, tag, r))
    results[tag] = runs

state("base")
t = time.time()
create_many(NAMESPACES, [{"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "tenant-%05d" % i}}
                         for i in range(NNS)])
log("created %d namespaces in %.1fs" % (NNS, time.time() - t))
create_many(POLICIES, [policy(i) for i in range(1, P1)])
state("p1")
t = time.time()
create_many(POLICIES, [policy(i) for i in range(P1, P2)])
log("created %d policies in %.1fs" % (P2 - P1, time.time() - t))
state("p500")
t = time.time()
create_many(POLICIES, [policy(i) for i in range(P2, P3)])
log("created %d policies in %.1fs" % (P3 - P2, time.time() - t))
state("p5000")
sizes["namespace"] = mean_json([o for o in items(NAMESPACES) if o["metadata"]["name"].startswith("tenant-")])
sizes["policy"] = mean_json(items(POLICIES))
t = time.time()
create_many(CRDS, large_crds(NCRD))
def established(o):
    return any(c.get("type") == "Established" and c.get("status") == "True"
               for c in o.get("status", {}).get("conditions") or [])
deadline = time.time() + 300
while not all(established(o) for o in items(CRDS)):  # kubectl wait fails on a definition without conditions yet
    if time.time() > deadline:
        raise RuntimeError("the large definitions are not established")
    time.sleep(1)
log("created %d large definitions in %.1fs" % (NCRD, time.time() - t))
sizes["crd"] = mean_json([o for o in items(CRDS) if ".copy" in o["metadata"]["name"]])
state("p5000c")

# ---- the table ----
def fmt(v, unit=""):
    return "-" if v is None else ("%.1f%s" % (v, unit) if abs(v) >= 10 else "%.2f%s" % (v, unit))

rows = []
def row(figure, op, peer, target, ratio_limit=None, unit="", ratio=True):
    r = (op / peer) if (ratio and op is not None and peer) else None
    met = ""
    if ratio_limit is not None and r is not None:
        met = "met" if r <= ratio_limit else "NOT met"
    rows.append((figure, fmt(op, unit), fmt(peer, unit), "-" if r is None else "%.2f" % r, target, met))

for tag in ("base", "p1", "p500", "p5000", "p5000c"):
    o, p = results[tag]["operator"], results[tag]["peer"]
    row("RSS MB [%s]" % tag, median(o, "rss_kb") / 1024, median(p, "rss_kb") / 1024, "<= 0.5x peer", 0.5)
for tag in ("base", "p1", "p500", "p5000", "p5000c"):
    o, p = results[tag]["operator"], results[tag]["peer"]
    row("CPU to sync ms [%s]" % tag, median(o, "cpu_ms"), median(p, "cpu_ms"), "<= 0.5x peer", 0.5)
for tag in ("base", "p1", "p500", "p5000", "p5000c"):
    o, p = results[tag]["operator"], results[tag]["peer"]
    row("requests to sync [%s]" % tag, median(o, "requests"), median(p, "requests"), "")
for tag in ("base", "p1", "p500", "p5000", "p5000c"):
    o, p = results[tag]["operator"], results[tag]["peer"]
    row("reconcile CPU ms [%s]" % tag, median(o, "reconcile_ms"), median(p, "reconcile_ms"), "<= 1.0x peer", 1.0)
for tag in ("base", "p1", "p500", "p5000", "p5000c"):
    o, p = results[tag]["operator"], results[tag]["peer"]
    row("writes in a run [%s]" % tag, median(o, "writes"), median(p, "writes"), "", ratio=False)
for tag in ("p1", "p500", "p5000", "p5000c"):
    p = results[tag]["peer"]
    row("peer reads alone us [%s]" % tag, None, (median(p, "reads_ns") or 0) / 1e3, "")

for name, a, b, count, key in (("namespace", "base", "p1", NNS, "namespace"),
                               ("policy", "p500", "p5000", P3 - P2, "policy"),
                               ("CRD", "p5000", "p5000c", NCRD, "crd")):
    js, js_mf = sizes[key]
    go = (median(results[b]["operator"], "rss_kb") - median(results[a]["operator"], "rss_kb")) * 1024 / count
    gp = (median(results[b]["peer"], "rss_kb") - median(results[a]["peer"], "rss_kb")) * 1024 / count
    rows.append(("growth B per %s (%s->%s)" % (name, a, b), fmt(go), fmt(gp), "%.2f" % (go / gp) if gp else "-",
                 "op <= 1.2x JSON = %.0f B" % (1.2 * js), "met" if go <= 1.2 * js else "NOT met"))
    rows.append(("  the same over its JSON (%.0f B; %.0f with managedFields)" % (js, js_mf), "%.2fx" % (go / js),
                 "%.2fx" % (gp / js), "", "", ""))

w = [max(len(str(r[i])) for r in rows + [("figure", "operator", "peer", "ratio", "target", "")]) for i in range(6)]
print()
print("  ".join(h.ljust(w[i]) for i, h in enumerate(("figure", "operator", "peer", "ratio", "target", ""))))
for r in rows:
    print("  ".join(str(c).ljust(w[i]) for i, c in enumerate(r)))
print()
print("states: base = platform + 1 OpaPolicy; p1 = + 10,000 namespaces; p500/p5000 = that many OpaPolicy; "
      "p5000c = + 300 large CustomResourceDefinitions. Medians of %d runs each; reconcile: median of %d changes." %
      (RUNS, RECONCILES))
print("ratio = operator / peer (growth rows: per object over its JSON). Peer: controller-runtime v0.24.1, "
      "client-go v0.36.3, cache.TransformStripManagedFields, GOGC and GOMEMLIMIT unset.")
json.dump({"results": results, "sizes": sizes}, open(os.path.join(WORK, "results.json"), "w"), indent=1)
print("raw figures and logs: %s (total %.0fs)" % (WORK, time.time() - T0))
PY
