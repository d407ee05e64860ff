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
#   - reads of one reconcile: bench/cache_reads (the operator's cache, built as the operator builds
#     it) makes the reads of one steady-state pass, CPU median of 200 passes; next to the peer's
#     reads as timed inside its reconcile;
#   - metrics families (base state): every controller_runtime_*, workqueue_* and rest_client_*
#     family of the peer's /metrics against the operator's: missing ones, other types, other labels.
# Growth per cached object: the RSS difference between two states over the number of objects added,
# against the mean JSON size of one object as served, without metadata.managedFields.
# Before the states, the installation (no policy yet, operator idle): the first OpaPolicy is created
# and timed to the last create of the operator's batch (the audit log's completion of the last
# create before the validating webhook configuration's), against the sum of those creates' round
# trips as the operator's client saw them (rest_client_request_duration_seconds of verb POST, read
# before the webhook configuration's create), and against `kubectl apply` and
# `kubectl apply --server-side` of the same objects as the server then holds them (status, server
# fields and owner references left out; an empty kubectl cache), each on the server without
# Gatekeeper: the operator removes its installation (the policy deleted), then each kubectl apply
# is followed by a kubectl delete.
# The figures are medians over the runs. Every figure with a target is printed with "met" or
# "NOT met".
#
#   scripts/measure-real.sh [--runs 3] [--reconciles 7] [--operator PATH] [--cache-reads PATH]
#                           [--namespaces 10000] [--policies 1,500,5000] [--crds 300]
#
# Builds the operator and bench/cache_reads in build-perf/ (or uses --operator / $PW_OPERATOR and
# --cache-reads / $PW_CACHE_READS) and the peer into build-perf/warden-peer. Exit status 0 when
# measured, whatever the figures.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${PW_REAL_CLUSTER_DIR:-}" ]; then
  operator="${PW_OPERATOR:-}"
  reads="${PW_CACHE_READS:-}"
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    [ "${args[$i]}" = "--operator" ] && operator="${args[$((i + 1))]}"
    [ "${args[$i]}" = "--cache-reads" ] && reads="${args[$((i + 1))]}"
  done
  targets=()
  [ -z "$operator" ] && targets+=(policy-warden)
  [ -z "$reads" ] && targets+=(cache_reads)
  if [ ${#targets[@]} -gt 0 ]; then
    [ -f build-perf/CMakeCache.txt ] || cmake -S . -B build-perf -G Ninja -DPW_TESTS=OFF >/dev/null
    cmake --build build-perf -j "${PW_JOBS:-4}" --target "${targets[@]}"
  fi
  operator="${operator:-build-perf/warden/policy-warden}"
  reads="${reads:-build-perf/bench/cache_reads}"
  mkdir -p build-perf
  (cd bench/peer && GOTOOLCHAIN=local go build -o ../../build-perf/warden-peer .)
  export PW_OPERATOR="$(realpath "$operator")" PW_PEER="$(realpath build-perf/warden-peer)"
  export PW_CACHE_READS="$(realpath "$reads")"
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
CACHE_READS = os.environ["PW_CACHE_READS"]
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

FAMILY_PREFIXES = ("controller_runtime_", "workqueue_", "rest_client_")

def metric_families(metrics):
    """{family: (type, sorted label names)} of the families a dashboard reads."""
    status, body = http_get(metrics + "/metrics")
    fams = {}
    if status != 200:
        return fams
    types = {}
    for line in body.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, typ = line.split(None, 3)
            if name.startswith(FAMILY_PREFIXES):
                types[name] = typ
                fams.setdefault(name, (typ, set()))
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        name, _, rest = line.partition("{")
        name = name.split()[0]
        fam = name
        for suffix in ("_bucket", "_sum", "_count"):
            if fam not in types and fam.endswith(suffix) and fam[: -len(suffix)] in types:
                fam = fam[: -len(suffix)]
        if fam not in fams:
            continue
        labels = set()
        if rest:
            for part in rest.rsplit("}", 1)[0].split('",'):
                key = part.split("=", 1)[0].strip().lstrip(",")
                if key and key != "le":
                    labels.add(key)
        fams[fam][1].update(labels)
    return {k: (t, sorted(l)) for k, (t, l) in fams.items()}

def cache_reads():
    """CPU (us) of the reads of one steady-state pass from the operator's cache (bench/cache_reads)."""
    out = subprocess.run([CACHE_READS, "--kubeconfig", KUBECONFIG, "--passes", "200"], capture_output=True,
                         text=True)
    for line in out.stdout.splitlines():
        if line.startswith("reads CPU us:"):
            return float(line.split(":")[1])
    log("cache_reads failed: %s" % (out.stderr[-500:],))
    return None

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
        if tag == "base" and run == 0:
            families[which] = metric_families(proc.metrics)
        reads_before = len(peer_reads_ns(proc)) if which == "peer" else 0
        rc = reconcile_cpu(proc, RECONCILES)
        reads = peer_reads_ns(proc)[reads_before:] if which == "peer" else []
        writes = sum(1 for e in audit_events(proc.mark, proc.agent)
                     if e["verb"] in ("create", "update", "patch", "delete", "deletecollection"))
        m = {"rss_kb": rss, "rss_sync_kb": rss_sync, "cpu_ms": cpu / 1e6, "sync_s": synced - started,
             "requests": len(until), "by_verb": {}, "reconcile_ms": rc,
             "reads_ns": statistics.median(reads) if reads else None, "writes": writes}
        if which == "operator":
            us = cache_reads()
            m["reads_ns"] = us * 1e3 if us is not None else None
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

# ---- the installation ----
def metric_sum(metrics, name, label):
    status, body = http_get(metrics + "/metrics")
    total = 0.0
    for line in body.splitlines():
        if line.startswith(name + "{") and label in line:
            total += float(line.rsplit(" ", 1)[1])
    return total

VWC = "validatingwebhookconfigurations"

def operator_creates(mark):
    evs = []
    with open(AUDIT) as f:  # audit_events keeps each request's first stage only
        f.seek(mark)
        for line in f:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if (e.get("userAgent", "").startswith("policy-warden/") and e["verb"] == "create" and
                    e.get("stage") == "ResponseComplete" and e.get("responseStatus", {}).get("code") == 201):
                evs.append(e)
    return evs

def gatekeeper_gone():
    status, _ = request("GET", NAMESPACES + "/gatekeeper-system")
    return status == 404

def wait_for(cond, limit, what):
    deadline = time.time() + limit
    while not cond():
        if time.time() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.5)

def applied_objects(creates):
    """The objects the operator created, as the server holds them, less what the server adds."""
    out = []
    for e in creates:
        name = e.get("objectRef", {}).get("name")
        if not name:
            continue
        path = e["requestURI"].split("?")[0].rstrip("/") + "/" + name
        status, body = request("GET", path)
        if status != 200:
            continue
        o = json.loads(body)
        o.pop("status", None)
        md = o["metadata"]
        for k in ("managedFields", "ownerReferences", "uid", "resourceVersion", "creationTimestamp", "generation"):
            md.pop(k, None)
        md.get("annotations", {}).pop("kubectl.kubernetes.io/last-applied-configuration", None)
        if o["kind"] == "Service":
            for k in ("clusterIP", "clusterIPs"):
                o["spec"].pop(k, None)
        out.append(o)
    return out

def timed_kubectl(manifest, *extra):
    cache = tempfile.mkdtemp(prefix="kubectl-cache.", dir=WORK)
    t = time.time()
    subprocess.run([KUBECTL, "apply", "-f", manifest, "--cache-dir", cache, *extra], check=True,
                   stdout=subprocess.DEVNULL)
    return (time.time() - t) * 1e3

def kubectl_delete(manifest):
    subprocess.run([KUBECTL, "delete", "-f", manifest, "--ignore-not-found", "--wait=true", "--timeout=180s"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(gatekeeper_gone, 180, "the namespace gatekeeper-system to go")

def installation():
    proc = Proc("operator", "install")
    try:
        proc.wait_ready()
        wait_quiet(proc.mark, proc.agent, quiet=2.0)
        def posts():
            return (metric_sum(proc.metrics, "rest_client_request_duration_seconds_count", 'verb="POST"'),
                    metric_sum(proc.metrics, "rest_client_request_duration_seconds_sum", 'verb="POST"'))
        n0, sum0 = posts()
        mark = audit_mark()
        t0 = time.time()
        create(POLICIES, policy(0))
        # The batch: the creates before the webhook configuration's (or, should Gatekeeper never become
        # ready, all of them once none has come for 3 s). The client's POSTs are scraped meanwhile; the
        # scrape that has seen exactly the batch gives its round trips.
        scrapes, deadline, last_n, last_change = [], time.time() + 120, -1, time.time()
        while time.time() < deadline:
            scrapes.append(posts())
            cs = operator_creates(mark)
            if any(VWC in e["requestURI"] for e in cs):
                break
            if len(cs) != last_n:
                last_n, last_change = len(cs), time.time()
            elif cs and time.time() - last_change > 3:
                scrapes.append(posts())
                break
            time.sleep(0.1)
        cs = [e for e in operator_creates(mark) if VWC not in e["requestURI"]]
        if not cs:
            raise RuntimeError("the installation made no creates")
        seen = [(n - n0, total - sum0) for n, total in scrapes if n - n0 == len(cs)]
        if not seen:
            raise RuntimeError("no scrape saw exactly the %d creates of the batch: %s" % (len(cs), scrapes))
        last = max(parse_ts(e["stageTimestamp"]) for e in cs)
        inst = {"to_last_create_ms": (last - t0) * 1e3, "creates": len(cs), "round_trips_ms": seen[0][1] * 1e3}
        wait_for(lambda: any(VWC in e["requestURI"] for e in operator_creates(mark)), 180,
                 "the validating webhook configuration")
        objs = applied_objects(operator_creates(mark))
        inst["objects"] = len(objs)
        manifest = os.path.join(WORK, "installation.json")
        json.dump({"apiVersion": "v1", "kind": "List", "items": objs}, open(manifest, "w"))
        request("DELETE", POLICIES + "/policy-0")
        wait_for(gatekeeper_gone, 240, "the operator's removal")
        wait_quiet(proc.mark, proc.agent, quiet=2.0)
    finally:
        proc.stop()
    inst["kubectl_ms"] = timed_kubectl(manifest)
    kubectl_delete(manifest)
    inst["kubectl_ssa_ms"] = timed_kubectl(manifest, "--server-side", "--field-manager", "measure-real")
    kubectl_delete(manifest)
    log("installation: to the last of %d creates %.1f ms, their round trips %.1f ms; kubectl apply of %d objects "
        "%.1f ms, --server-side %.1f ms" % (inst["creates"], inst["to_last_create_ms"], inst["round_trips_ms"],
                                            inst["objects"], inst["kubectl_ms"], inst["kubectl_ssa_ms"]))
    return inst

# ---- the states ----
families = {}
set_up_platform()
install = installation()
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
    ro, rp = median(o, "reads_ns"), median(p, "reads_ns")
    row("reconcile reads us [%s]" % tag, ro / 1e3 if ro else None, rp / 1e3 if rp else None, "<= 1.0x peer", 1.0)
for tag in ("base", "p1", "p500", "p5000", "p5000c"):
    o, p = results[tag]["operator"], results[tag]["peer"]
    row("whole reconcile CPU ms [%s]" % tag, median(o, "reconcile_ms"), median(p, "reconcile_ms"),
        "(peer: reads only)")
for tag in ("base", "p1", "p500", "p5000", "p5000c"):
    o, p = results[tag]["operator"], results[tag]["peer"]
    row("writes in a run [%s]" % tag, median(o, "writes"), median(p, "writes"), "", ratio=False)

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

r = install["to_last_create_ms"] / install["round_trips_ms"]
rows.append(("installation: first policy to last create ms (%d creates)" % install["creates"],
             fmt(install["to_last_create_ms"]), "", "", "", ""))
rows.append(("  over the creates' round trips (%s ms)" % fmt(install["round_trips_ms"]), "%.2fx" % r, "", "",
             "<= 1.15x", "met" if r <= 1.15 else "NOT met"))
r = install["to_last_create_ms"] / install["kubectl_ms"]
rows.append(("  over kubectl apply (%s ms, %d objects)" % (fmt(install["kubectl_ms"]), install["objects"]),
             "%.2fx" % r, "", "", "<= 0.25x", "met" if r <= 0.25 else "NOT met"))
rows.append(("  over kubectl apply --server-side (%s ms)" % fmt(install["kubectl_ssa_ms"]),
             "%.2fx" % (install["to_last_create_ms"] / install["kubectl_ssa_ms"]), "", "", "", ""))

dashboard = []
op_f, peer_f = families.get("operator", {}), families.get("peer", {})
for name, (typ, labels) in sorted(peer_f.items()):
    if name not in op_f:
        dashboard.append("missing: %s (%s; %s)" % (name, typ, ",".join(labels)))
    elif op_f[name][0] != typ:
        dashboard.append("type: %s is %s, the peer's %s" % (name, op_f[name][0], typ))
    elif op_f[name][1] != labels:
        dashboard.append("labels: %s has {%s}, the peer's {%s}" % (name, ",".join(op_f[name][1]), ",".join(labels)))
extra = sorted(set(op_f) - set(peer_f))
rows.append(("metrics families of the peer (%d) missing or different in ours" % len(peer_f), str(len(dashboard)),
             "", "", "0", "met" if not dashboard and peer_f else "NOT met"))

w = [max(len(str(r[i])) for r in rows + [("figure", "operator", "peer", "ratio", "target", "")]) for i in range(6)]
print()
print("  ".join(h.ljust(w[i]) for i, h in enumerate(("figure", "operator", "peer", "ratio", "target", ""))))
for r in rows:
    print("  ".join(str(c).ljust(w[i]) for i, c in enumerate(r)))
print()
for d in dashboard:
    print("  metrics difference: " + d)
if extra:
    print("  metrics families only the operator exports: " + ", ".join(extra))
print()
print("states: base = platform + 1 OpaPolicy; p1 = + 10,000 namespaces; p500/p5000 = that many OpaPolicy; "
      "p5000c = + 300 large CustomResourceDefinitions. Medians of %d runs each; reconcile: median of %d changes." %
      (RUNS, RECONCILES))
print("ratio = operator / peer (growth rows: per object over its JSON). Peer: controller-runtime v0.24.1, "
      "client-go v0.36.3, cache.TransformStripManagedFields, GOGC and GOMEMLIMIT unset.")
json.dump({"results": results, "sizes": sizes, "install": install, "families": families}, open(os.path.join(WORK, "results.json"), "w"), indent=1)
print("raw figures and logs: %s (total %.0fs)" % (WORK, time.time() - T0))
PY
