#!/usr/bin/env python3
"""Runs every benchmark of the agent and prints one table with its targets.

Called by scripts/bench with the build folder; starts its own private CUPS scheduler and
agents with private homes. Figures are medians of several runs."""
import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1])
RUNS = int(os.environ.get("QUILLMAR_BENCH_RUNS", "3"))
SECONDS = os.environ.get("QUILLMAR_BENCH_SECONDS", "3")
CODE = "864209"
rows = []


def tool(name):
    return os.path.join(BUILD, "bench", name)


def port_free():
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 47777)) != 0


def wait_port(up, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if port_free() != up:
            return True
        time.sleep(0.01)
    return False


class Agent:
    """One agent of the run's. Every agent started is stopped whatever happens: by its step,
    or, when a step fails, by stop_agents() as the run ends (also usable as `with Agent()`)."""

    running = []

    def __init__(self, env_extra=None):
        self.home = tempfile.mkdtemp(prefix="quillmar-bench-")
        data = os.path.join(self.home, ".local/share/app.quillmar.agent")
        os.makedirs(data)
        with open(os.path.join(data, "pairing.json"), "w") as f:
            f.write('{"code":"%s","paired":true}' % CODE)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME")}
        self.env["HOME"] = self.home
        # A runtime folder of its own: an agent of someone else's would take this one's
        # launch as a second launch and keep running instead.
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.home, "run")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env.update(env_extra or {})
        self.proc = None

    def start(self):
        if not wait_port(False):
            sys.exit("port 47777 is taken")
        self.proc = subprocess.Popen([os.path.join(BUILD, "quillmar_agent")], env=self.env,
                                     stderr=subprocess.DEVNULL)
        Agent.running.append(self)
        if not wait_port(True):
            sys.exit("agent did not start")
        return self

    def status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        if self in Agent.running:
            Agent.running.remove(self)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            wait_port(False)
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def stop_agents():
    """Stops the agents a failed step left running."""
    for agent in list(Agent.running):
        agent.stop()


def load(connections, seconds=SECONDS):
    out = subprocess.run([tool("load_client"), str(connections), seconds, "1"],
                         capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}


def median_load(connections):
    runs = [load(connections) for _ in range(RUNS)]
    return tuple(statistics.median(r[k] for r in runs) for k in ("rps", "p50_us", "p99_us"))


def row(name, value, target, ok):
    rows.append((name, value, target, "yes" if ok else "NO"))


PEER_DIR = os.path.join(BUILD, "bench-peer")


def prepare():
    """What needs the network: scripts/bench calls it before the run's own namespace."""
    if not os.path.isdir(os.path.join(PEER_DIR, "node_modules", "ws")):
        subprocess.run(["npm", "install", "--silent", "--prefix", PEER_DIR, "ws@8"], check=True,
                       stdout=subprocess.DEVNULL)


def throughput():
    prepare()
    peer_dir = PEER_DIR
    results = {}
    agent = Agent().start()
    for c in (1, 16, 256):
        results[("agent", c)] = median_load(c)
    agent.stop()
    if not wait_port(False):
        sys.exit("port 47777 is taken")
    peer = subprocess.Popen(["node", os.path.join(ROOT, "bench", "peer-agent.mjs"),
                             os.path.join(peer_dir, "node_modules")], stderr=subprocess.DEVNULL)
    if not wait_port(True) or peer.poll() is not None:
        sys.exit("the Node peer did not start")
    for c in (16, 256):
        results[("peer", c)] = median_load(c)
    peer.send_signal(signal.SIGTERM)
    peer.wait()
    wait_port(False)
    for who, counts in (("agent", (1, 16, 256)), ("peer", (16, 256))):
        for c in counts:
            rps, p50, p99 = results[(who, c)]
            rows.append(("Status, %d connection(s), %s: round trips/s, p50, p99" % (c, who),
                         "%.0f/s, %.2f ms, %.2f ms" % (rps, p50 / 1000, p99 / 1000), "", ""))
    a16, p16 = results[("agent", 16)][0], results[("peer", 16)][0]
    row("Status rps vs Node peer, 16 connections", "%.0f vs %.0f = %.2fx" % (a16, p16, a16 / p16),
        ">= 1.3x", a16 >= 1.3 * p16)
    a256, q256 = results[("agent", 256)][2], results[("peer", 256)][2]
    row("Status p99 vs Node peer, 256 connections",
        "%.2f vs %.2f ms = %.2fx" % (a256 / 1000, q256 / 1000, a256 / q256), "<= 0.6x",
        a256 <= 0.6 * q256)


def connection_scale():
    agent = Agent().start()
    time.sleep(0.3)
    idle_rss = agent.status("VmRSS")
    holder = subprocess.Popen([tool("idle_connections"), "2000", "60"], stdout=subprocess.PIPE,
                              text=True)
    line = holder.stdout.readline()
    if not line.startswith("ready"):
        sys.exit("idle connections failed")
    time.sleep(0.5)
    per_conn = (agent.status("VmRSS") - idle_rss) / 2000
    p99 = statistics.median(load(1)["p99_us"] for _ in range(RUNS))
    holder.kill()
    holder.wait()
    agent.stop()
    row("Memory per idle connection (2,000 open)", "%.1f KiB" % (per_conn / 1024), "< 64 KiB",
        per_conn < 64 * 1024)
    row("Status p99 on one more connection", "%.3f ms" % (p99 / 1000), "< 2 ms", p99 < 2000)


def stalled_frames():
    # Connections stalled inside large frames hold no more than the agent's budget for
    # message bytes (128 MiB); the rest wait unread in the kernel's socket buffers.
    agent = Agent().start()
    time.sleep(0.3)
    idle_rss = agent.status("VmRSS")
    holder = subprocess.Popen([tool("stalled_frames"), "32", "60"], stdout=subprocess.PIPE,
                              text=True)
    if not holder.stdout.readline().startswith("ready"):
        sys.exit("stalled frames failed")
    time.sleep(3)
    samples = []
    for _ in range(5):
        time.sleep(0.1)
        samples.append(agent.status("VmRSS"))
    held = max(samples) - idle_rss
    p99 = statistics.median(load(1)["p99_us"] for _ in range(RUNS))
    holder.kill()
    holder.wait()
    agent.stop()
    budget = 128 * 2**20
    row("Memory held by 32 connections stalled in 16 MiB frames", "%.1f MiB above idle" %
        (held / 2**20), "<= 128 + 8 MiB", held <= budget + 8 * 2**20)
    row("Status p99 on one more connection meanwhile", "%.3f ms" % (p99 / 1000), "< 2 ms",
        p99 < 2000)


@contextlib.contextmanager
def private_scheduler(queue=True):
    """A private CUPS scheduler (scripts/cups), with the default queue "bench" unless queue
    is false: yields its server address and folder, and stops and removes it afterwards,
    whatever happened meanwhile."""
    cups_dir = tempfile.mkdtemp(prefix="qcb-", dir="/tmp")
    script = os.path.join(ROOT, "scripts", "cups")
    try:
        server = subprocess.run([script, "start", cups_dir], capture_output=True, text=True,
                                check=True).stdout.strip()
        if queue:
            subprocess.run([script, "add-queue", cups_dir, "bench", "Bench", "--default"],
                           check=True, stdout=subprocess.DEVNULL)
        yield server, cups_dir
    finally:
        subprocess.run([script, "stop", cups_dir], stdout=subprocess.DEVNULL)
        shutil.rmtree(cups_dir, ignore_errors=True)


def large_document():
    with private_scheduler() as (server, cups_dir):
        doc = os.path.join(cups_dir, "document.pdf")
        with open(doc, "wb") as f:
            f.write(b"%PDF-1.4\n" + os.urandom(36 * 1024 * 1024 - 9))
        tmp = tempfile.mkdtemp(prefix="quillmar-bench-tmp-")
        captured = os.path.join(cups_dir, "captured")

        def settle(jobs):
            # The scheduler's backend copies each finished job; that copy must not overlap the
            # next measurement, or whichever side comes second pays for it.
            end = time.time() + 60
            while time.time() < end:
                names = os.listdir(captured)
                if sum(not n.endswith(".part") for n in names) >= jobs:
                    return
                time.sleep(0.01)
            sys.exit("the scheduler did not store job %d" % jobs)

        agent_times, lp_times, peaks = [], [], []
        for run in range(RUNS):
            agent = Agent({"CUPS_SERVER": server, "TMPDIR": tmp}).start()
            time.sleep(0.3)
            idle = agent.status("VmRSS")
            out = subprocess.run([tool("big_print"), CODE, "Bench", doc], capture_output=True,
                                 text=True, check=True).stdout
            if '"Printed"' not in out:
                sys.exit("print failed: " + out)
            agent_times.append(float(re.search(r"seconds=([\d.]+)", out).group(1)))
            peaks.append(agent.status("VmHWM") - idle)
            b64 = int(re.search(r"base64_bytes=(\d+)", out).group(1))
            agent.stop()
            settle(2 * run + 1)
            start = time.monotonic()
            subprocess.run(["lp", "-d", "bench", doc], env=dict(os.environ, CUPS_SERVER=server),
                           check=True, stdout=subprocess.DEVNULL)
            lp_times.append(time.monotonic() - start)
            settle(2 * run + 2)
    shutil.rmtree(tmp, ignore_errors=True)
    a, l, peak = statistics.median(agent_times), statistics.median(lp_times), statistics.median(peaks)
    row("Print of 36 MiB PDF vs lp of the same file", "%.3f s vs %.3f s = %.2fx" % (a, l, a / l),
        "<= 1.2x", a <= 1.2 * l)
    row("Peak memory above idle during that Print", "%.1f MiB (%.2fx the base64)" %
        (peak / 2**20, peak / b64), "<= 2x base64", peak <= 2 * b64)


def many_values():
    # One text of many small values that the message ignores: an unknown member holding
    # them, or surplus elements of the array form. Reading it must not build them.
    size = 8 * 2**20
    for form, what, answer in (("member", "an unknown member", '"StatusReport"'),
                               ("elements", "surplus elements", "invalid length")):
        peaks = []
        for _ in range(RUNS):
            agent = Agent().start()
            try:
                time.sleep(0.3)
                idle = agent.status("VmRSS")
                out = subprocess.run([tool("many_values"), form, str(size)],
                                     capture_output=True, text=True, check=True).stdout
                if answer not in out:
                    sys.exit("unexpected reply: " + out[:200])
                peaks.append(agent.status("VmHWM") - idle)
            finally:
                agent.stop()
        peak = statistics.median(peaks)
        row("Peak memory above idle reading 8 MiB of %s" % what,
            "%.1f MiB (%.2fx the text)" % (peak / 2**20, peak / size), "<= 3x text",
            peak <= 3 * size)


def decoding():
    out = subprocess.run([tool("benchmarks"), "--benchmark_filter=ReadAndDecodePrint|MemcpyPrint",
                          "--benchmark_repetitions=%d" % RUNS, "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    benchmarks = json.loads(out)["benchmarks"]
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    data = {b["run_name"]: b["bytes_per_second"] for b in (medians or benchmarks)}
    decode = next(v for k, v in data.items() if "ReadAndDecodePrint" in k)
    memcpy = next(v for k, v in data.items() if "MemcpyPrint" in k)
    row("JSON read + base64 decode of 48 MiB Print vs memcpy",
        "%.2f vs %.2f GB/s = %.2fx" % (decode / 1e9, memcpy / 1e9, decode / memcpy), ">= 0.25x",
        decode >= 0.25 * memcpy)


def label_rendering():
    out = subprocess.run([tool("benchmarks"), "--benchmark_filter=RenderLabel|RewrapPng",
                          "--benchmark_repetitions=%d" % max(RUNS, 5), "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    benchmarks = json.loads(out)["benchmarks"]
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    ms = {b["run_name"]: b["real_time"] for b in (medians or benchmarks)}
    for dpi in (203, 300):
        t = ms["RenderLabel/%d" % dpi]
        row("4x6 in label rendered for the printer at %d dpi" % dpi, "%.1f ms" % t, "< 30 ms",
            t < 30)
    for name, what in (("RewrapPng", "grey"),
                       ("RewrapPngWithAlpha", "RGBA, as a canvas exports it")):
        t = ms[name]
        row("300 dpi 4x6 in PNG carried in a PDF page (%s)" % what, "%.3f ms" % t, "< 2 ms",
            t < 2)
    out = subprocess.run([tool("render_memory")], capture_output=True, text=True,
                         check=True).stdout
    kib = int(re.search(r"render_peak_kib=(\d+)", out).group(1))
    row("Peak memory of a 300 dpi render above idle", "%.1f MiB" % (kib / 1024), "< 16 MiB",
        kib < 16 * 1024)


def startup():
    agent = Agent()
    times = []
    for _ in range(max(RUNS, 5)):
        out = subprocess.run([tool("startup_time"), os.path.join(BUILD, "quillmar_agent")],
                             env=agent.env, capture_output=True, text=True, check=True).stdout
        times.append(float(re.search(r"startup_ms=([\d.]+)", out).group(1)))
        wait_port(False)
    shutil.rmtree(agent.home, ignore_errors=True)
    t = statistics.median(times)
    row("Start-up, exec to port accepting (headless)", "%.1f ms" % t, "< 100 ms", t < 100)


def pss_bytes(pid):
    total = 0
    pids = [pid]
    while pids:
        p = pids.pop()
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return total


def idle_memory():
    display = ":%d" % (90 + os.getpid() % 100)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE, text=True)
    address = dbus.stdout.readline().strip()
    # A tray to show the icon in (an XEmbed one): without a tray host the agent would show
    # its window at start.
    tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right"],
                            env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(1)
    samples = []
    wakeups = None
    for _ in range(RUNS):
        agent = Agent({"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address,
                       "XDG_RUNTIME_DIR": tempfile.mkdtemp(prefix="quillmar-bench-run-")}).start()
        time.sleep(2)  # tray and hidden window built, first update check over
        samples.append(pss_bytes(agent.proc.pid))
        if wakeups is None:
            wakeups = wakeups_per_second(agent, settle=0)
        agent.stop()
    tray.kill()
    dbus.kill()
    xvfb.kill()
    pss = statistics.median(samples)
    row("Idle PSS, tray shown, window never opened", "%.1f MiB" % (pss / 2**20), "< 40 MiB",
        pss < 40 * 2**20)
    row("Idle wake-ups over %d s, tray under Xvfb" % WAKEUP_SECONDS, "%.2f/s" % wakeups,
        "<= 1/s", wakeups <= 1)


class Dnssd:
    """DNS-SD as on a desktop (scripts/dnssd): avahi-daemon on a system bus, started when
    absent and stopped again, and a printer advertised on loopback by ippeveprinter, so that
    every printing figure is taken where libcups's cupsGetDests would browse the network.
    QUILLMAR_BENCH_AVAHI=0 starts nothing, for the figures without avahi."""

    def __init__(self):
        self.dir = None
        self.lock = open("/tmp/quillmar-dnssd.lock", "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)  # tests that use avahi take turns with us
        script = os.path.join(ROOT, "scripts", "dnssd")
        if os.environ.get("QUILLMAR_BENCH_AVAHI", "1") == "0":
            status = subprocess.run([script, "status"], capture_output=True, text=True).stdout
            self.note = ("avahi-daemon: running, not started by the bench (could not be stopped)"
                         if "avahi: yes" in status else "avahi-daemon: not running")
            return
        self.dir = tempfile.mkdtemp(prefix="qdnssd-", dir="/tmp")
        how = subprocess.run([script, "up", self.dir, "--owner", str(os.getpid())],
                             capture_output=True, text=True, check=True).stdout.strip()
        subprocess.run([script, "printer", self.dir, "Quillmar Bench Network Printer", "--owner",
                        str(os.getpid())], check=True, stdout=subprocess.DEVNULL)
        self.note = ("avahi-daemon: running on a system bus (%s), a printer advertised by "
                     "DNS-SD on loopback" % ("started by the bench" if how.startswith("started")
                                              else "already running"))

    def stop(self):
        if self.dir:
            subprocess.run([os.path.join(ROOT, "scripts", "dnssd"), "down", self.dir], check=True)
            shutil.rmtree(self.dir, ignore_errors=True)
        self.lock.close()


LABEL_BYTES = 48 * 1024


def write_labels(folder, connections, per_connection):
    """PDF labels of 48 KiB, each marked with its connection and number."""
    os.makedirs(folder)
    files = []
    for c in range(connections):
        for n in range(per_connection):
            head = b"%%PDF-1.4\n%%label %d %d\n" % (c, n)
            path = os.path.join(folder, "c%d-%d.pdf" % (c, n))
            with open(path, "wb") as f:
                f.write(head + os.urandom(LABEL_BYTES - len(head)))
            files.append(path)
    return files


def captured_labels(captured, after_job):
    """(job id, connection, number) of each captured label job above after_job."""
    out = []
    for name in os.listdir(captured):
        m = re.match(r"job-(\d+)-", name)
        if not m or name.endswith(".part") or int(m.group(1)) <= after_job:
            continue
        with open(os.path.join(captured, name), "rb") as f:
            label = re.match(rb"%PDF-1.4\n%label (\d+) (\d+)\n", f.read(64))
        out.append((int(m.group(1)), int(label.group(1)) if label else -1,
                    int(label.group(2)) if label else -1))
    return sorted(out)


def wait_captured(captured, after_job, count, timeout=120):
    end = time.time() + timeout
    while time.time() < end:
        jobs = captured_labels(captured, after_job)
        if len(jobs) >= count:
            return jobs
        time.sleep(0.05)
    return captured_labels(captured, after_job)


def last_job(captured):
    ids = [int(m.group(1)) for m in (re.match(r"job-(\d+)-", n) for n in os.listdir(captured)) if m]
    return max(ids, default=0)


def print_client(*args):
    out = subprocess.run([tool("print_client"), CODE] + [str(a) for a in args],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("print_client failed: " + out.stdout + out.stderr)
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out.stdout)}


def print_limit(connections, folder, server):
    """The limit: the same labels as Print-Jobs over held connections (bench/print_limit.c)."""
    out = subprocess.run([tool("print_limit"), "bench", str(connections), folder],
                         env=dict(os.environ, CUPS_SERVER=server), capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("print_limit failed: " + out.stdout + out.stderr)
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out.stdout)}


def labels():
    """The 48 KiB label against lp -d and against the limit, ListPrinters and
    ListPrinterDetails, and a batch of 200 labels over 4 connections against a shell loop of
    lp -d and against the limit over 4 held connections; each run on a fresh private
    scheduler."""
    single_ms, lp_ms, limit_ms, list_p50, list_p99, details_p50, details_p99 = \
        [], [], [], [], [], [], []
    rates, lp_rates, limit_rates = [], [], []
    complete = True
    work = tempfile.mkdtemp(prefix="quillmar-bench-labels-")
    single = write_labels(os.path.join(work, "single"), 1, 30)
    batch = write_labels(os.path.join(work, "batch"), 4, 50)
    for _ in range(RUNS):
        with private_scheduler() as (server, cups_dir):
            captured = os.path.join(cups_dir, "captured")
            lp_env = dict(os.environ, CUPS_SERVER=server)
            tmp = tempfile.mkdtemp(prefix="quillmar-bench-tmp-")
            agent = Agent({"CUPS_SERVER": server, "TMPDIR": tmp}).start()
            time.sleep(0.5)

            listed = print_client("list", 50)
            list_p50.append(listed["p50_ms"])
            list_p99.append(listed["p99_ms"])
            detailed = print_client("details", 50)
            details_p50.append(detailed["p50_ms"])
            details_p99.append(detailed["p99_ms"])

            # The limit is taken before and after the agent, on the scheduler as it is then:
            # the scheduler's pace drifts as its job history grows and as the machine's load
            # changes.
            before = last_job(captured)
            limit_ms.append(print_limit(1, os.path.dirname(single[0]), server)["p50_ms"])
            wait_captured(captured, before, len(single))
            before = last_job(captured)
            single_ms.append(
                print_client("labels", "Bench", 1, os.path.dirname(single[0]))["p50_ms"])
            wait_captured(captured, before, len(single))
            times = []
            for path in single:
                start = time.monotonic()
                subprocess.run(["lp", "-d", "bench", path], env=lp_env, check=True,
                               stdout=subprocess.DEVNULL)
                times.append((time.monotonic() - start) * 1000)
            lp_ms.append(statistics.median(times))
            wait_captured(captured, before, 2 * len(single))
            limit_ms.append(print_limit(1, os.path.dirname(single[0]), server)["p50_ms"])
            wait_captured(captured, before, 3 * len(single))

            before = last_job(captured)
            limit_rates.append(print_limit(4, os.path.dirname(batch[0]), server)["rate"])
            wait_captured(captured, before, len(batch))
            before = last_job(captured)
            rates.append(print_client("labels", "Bench", 4, os.path.dirname(batch[0]))["rate"])
            jobs = wait_captured(captured, before, len(batch))
            seen = [(c, n) for _, c, n in jobs]
            in_order = all([n for c2, n in seen if c2 == c] == list(range(50)) for c in range(4))
            complete = (complete and len(seen) == len(batch) and len(set(seen)) == len(batch)
                        and in_order)
            agent.stop()

            before = last_job(captured)
            start = time.monotonic()
            subprocess.run(
                ["sh", "-c", 'for f in "$@"; do lp -d bench "$f" >/dev/null || exit 1; done',
                 "sh"] + batch, env=lp_env, check=True)
            lp_rates.append(len(batch) / (time.monotonic() - start))
            wait_captured(captured, before, len(batch))

            before = last_job(captured)
            limit_rates.append(print_limit(4, os.path.dirname(batch[0]), server)["rate"])
            wait_captured(captured, before, len(batch))

            shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    a, l, m = statistics.median(single_ms), statistics.median(lp_ms), statistics.median(limit_ms)
    row("Print of a 48 KiB label vs lp -d of the same file (p50)",
        "%.1f ms vs %.1f ms = %.2fx" % (a, l, a / l), "<= 0.8x", a <= 0.8 * l)
    row("Print of a 48 KiB label vs one Print-Job over a held connection (p50)",
        "%.2f ms vs %.2f ms = %.2fx" % (a, m, a / m), "<= 1.5x", a <= 1.5 * m)
    p50, p99 = statistics.median(list_p50), statistics.median(list_p99)
    row("ListPrinters latency, p50 (p99)", "%.1f ms (%.1f ms)" % (p50, p99), "<= 30 ms", p50 <= 30)
    p50, p99 = statistics.median(details_p50), statistics.median(details_p99)
    row("ListPrinterDetails latency, p50 (p99)", "%.1f ms (%.1f ms)" % (p50, p99), "<= 30 ms",
        p50 <= 30)
    r, lr, mr = statistics.median(rates), statistics.median(lp_rates), statistics.median(limit_rates)
    row("200 labels of 48 KiB over 4 connections vs a shell loop of lp -d",
        "%.0f vs %.0f labels/s = %.1fx%s" % (r, lr, r / lr, "" if complete else ", LABELS LOST"),
        ">= 5x, each once", r >= 5 * lr and complete)
    row("the same 200 vs Print-Jobs over 4 held connections",
        "%.0f vs %.0f labels/s = %.2fx" % (r, mr, r / mr), ">= 0.6x", r >= 0.6 * mr)


def once():
    """The 48 KiB label with "once" beside without, alternating which goes first, on a fresh
    agent and private scheduler per run; and what writing the full job file costs one job."""
    plain_ms, once_ms = [], []
    work = tempfile.mkdtemp(prefix="quillmar-bench-once-")
    single = os.path.dirname(write_labels(os.path.join(work, "single"), 1, 30)[0])
    for run in range(RUNS):
        with private_scheduler() as (server, cups_dir):
            captured = os.path.join(cups_dir, "captured")
            tmp = tempfile.mkdtemp(prefix="quillmar-bench-tmp-")
            agent = Agent({"CUPS_SERVER": server, "TMPDIR": tmp}).start()
            time.sleep(0.5)
            before = last_job(captured)
            for kept in ((False, True) if run % 2 == 0 else (True, False)):
                ms = print_client("labels", "Bench", 1, single, *(["once"] if kept else []))
                (once_ms if kept else plain_ms).append(ms["p50_ms"])
            wait_captured(captured, before, 60)
            agent.stop()
            shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    p, o = statistics.median(plain_ms), statistics.median(once_ms)
    row('Print of a 48 KiB label with "once" vs without (p50)',
        "%.1f ms vs %.1f ms = %+.2f ms" % (o, p, o - p), "<= +1 ms", o - p <= 1)
    out = subprocess.run([tool("benchmarks"), "--benchmark_filter=JobLogRememberWithAFullFile",
                          "--benchmark_repetitions=%d" % RUNS, "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    benchmarks = json.loads(out)["benchmarks"]
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"] or benchmarks
    write_ms = medians[0]["real_time"]
    row("Job file write per label, 1,000 jobs kept (median)", "%.2f ms" % write_ms, "<= 1 ms",
        write_ms <= 1)


def context_switches(pid):
    """Voluntary and involuntary context switches of each of a process's threads: each time
    a thread sleeps and is woken counts one."""
    counts = {}
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, task, "status")) as f:
                counts[task] = sum(int(line.split()[1]) for line in f if line.startswith(
                    ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return counts


WAKEUP_SECONDS = 20


def wakeups_per_second(agent, settle=2):
    """Wake-ups of all threads over WAKEUP_SECONDS; a thread that ended meanwhile woke at
    least once to end."""
    time.sleep(settle)
    before = context_switches(agent.proc.pid)
    time.sleep(WAKEUP_SECONDS)
    after = context_switches(agent.proc.pid)
    woken = sum(n - before.get(t, 0) for t, n in after.items())
    woken += sum(1 for t in before if t not in after)
    return woken / WAKEUP_SECONDS


def idle_wakeups():
    with private_scheduler(queue=False) as (server, _):
        agent = Agent({"CUPS_SERVER": server}).start()
        # Idle means after start-up: the first update run (its thread ends when it is over).
        rate = wakeups_per_second(agent, settle=10)
        agent.stop()
    row("Idle wake-ups over %d s, headless" % WAKEUP_SECONDS, "%.2f/s" % rate, "0", rate == 0)


class Page:
    """A page on a plain socket: pairs with the agent's seeded code and reads each frame as
    it comes (the agent sends unmasked frames; ours are masked with zeros)."""

    def __init__(self):
        import base64
        import socket
        self.sock = socket.create_connection(("127.0.0.1", 47777))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        self.buf = self.buf.split(b"\r\n\r\n", 1)[1]
        self.token = json.loads(self.request({"type": "Pair", "code": CODE}))["session_token"]

    def send(self, message):
        data = json.dumps(message).encode()
        n = len(data)
        size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
        self.sock.sendall(b"\x81" + size + b"\0\0\0\0" + data)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the agent closed the connection")
            self.buf += chunk

    def receive(self):
        self._need(2)
        n, at = self.buf[1] & 0x7F, 2
        if n == 126:
            self._need(4)
            n, at = int.from_bytes(self.buf[2:4], "big"), 4
        elif n == 127:
            self._need(10)
            n, at = int.from_bytes(self.buf[2:10], "big"), 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return payload.decode()

    def request(self, message):
        self.send(message)
        return self.receive()

    def wait_for(self, match, timeout=10):
        self.sock.settimeout(timeout)
        while True:
            event = json.loads(self.receive())
            if match(event):
                return event

    def close(self):
        self.sock.close()


def events():
    """How long from `cupsdisable` to the subscribed page's PrinterChanged event, and the
    wake-ups once the last page has gone."""
    with private_scheduler() as (server, _), Agent({"CUPS_SERVER": server}) as agent:
        page = Page()
        assert json.loads(page.request({"type": "Subscribe", "session_token": page.token}))[
            "type"] == "Subscribed"
        times = []
        for i in range(20 * RUNS):
            said = "out of labels %d" % i
            # At any moment of the agent's pause between two looks at the scheduler.
            time.sleep(0.2 * (i % 10) / 10)
            start = time.perf_counter()
            subprocess.run(["cupsdisable", "-h", server, "-r", said, "bench"], check=True)
            page.wait_for(lambda e: e.get("type") == "PrinterChanged" and
                          e.get("queue") == "bench" and e.get("message") == said)
            times.append((time.perf_counter() - start) * 1000)
            subprocess.run(["cupsenable", "-h", server, "bench"], check=True)
            page.wait_for(lambda e: e.get("type") == "PrinterChanged" and
                          e.get("queue") == "bench" and e.get("state") != "stopped")
        page.close()
        # The last page gone: the subscription goes, and the agent sleeps again.
        # (As for the idle figure, after the first update run, whose thread ends when done.)
        rate = wakeups_per_second(agent, settle=10)
    times.sort()
    p50 = statistics.median(times)
    p90 = times[int(len(times) * 0.9)]
    row("cupsdisable to the page's PrinterChanged, p50 (p90)", "%.0f ms (%.0f ms)" % (p50, p90),
        "< 250 ms p50", p50 < 250)
    row("Wake-ups over %d s once the last subscriber left" % WAKEUP_SECONDS, "%.2f/s" % rate, "0",
        rate == 0)


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--prepare":
        prepare()
        return
    cpu = open("/proc/cpuinfo").read().split("model name")[1].split("\n")[0].strip(": \t")
    load = open("/proc/loadavg").read().split()[:3]
    netns = os.environ.get("QUILLMAR_BENCH_NETNS", "")
    only = os.environ.get("QUILLMAR_BENCH_ONLY", "").split()
    dnssd = Dnssd()
    try:
        for step in (throughput, connection_scale, stalled_frames, labels, once, large_document,
                     many_values, decoding, label_rendering, startup, idle_wakeups,
                     idle_memory, events):
            if not only or step.__name__ in only:
                step()
    finally:
        stop_agents()
        dnssd.stop()
    print("machine: %d cores, %s; load average at the start %s" % (os.cpu_count(), cpu,
                                                                     " ".join(load)))
    print("%s; %s; medians of %d runs" % (dnssd.note, netns or "the host's network namespace", RUNS))
    width = max(len(r[0]) for r in rows)
    print("%-*s | %-38s | %-16s | met" % (width, "measure", "figure", "target"))
    for name, value, target, ok in rows:
        print("%-*s | %-38s | %-16s | %s" % (width, name, value, target, ok))


main()
