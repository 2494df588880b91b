"""Turns the raw figures of bench/run (CSV: server, case, run, metric, value)
into the markdown report: medians over the runs, ratios, the targets of
bench/plan.py met or missed with the figures that decide them, and the
machine's facts.

    report.py --raw FILE --out FILE [--commit C --server-cpus L ...]
"""
import argparse
import collections
import csv
import datetime
import os
import platform
import re
import statistics
import subprocess

import plan


def load(path):
    runs = collections.defaultdict(list)
    by_mapping = collections.defaultdict(dict)
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["case"] == "rss_idle_by_mapping":
                by_mapping[row["server"]][row["metric"]] = float(row["value"])
                continue
            runs[(row["server"], row["case"], row["metric"])].append(float(row["value"]))
    return runs, by_mapping


class Figures:
    def __init__(self, runs):
        self.runs = runs

    def median(self, server, case, metric):
        values = self.runs.get((server, case, metric))
        return statistics.median(values) if values else None

    def total(self, server, case, metric):
        values = self.runs.get((server, case, metric))
        return sum(values) if values else None

    def measured(self, server, case):
        return any(k[0] == server and k[1] == case for k in self.runs)


def number(value, digits=0):
    if value is None:
        return "—"
    return f"{value:,.{digits}f}"


def ms(value):
    if value is None:
        return "—"
    return f"{value:.2f}" if value < 10 else f"{value:.1f}" if value < 100 else f"{value:.0f}"


def servers_of(figures, ids):
    return [s for s in plan.SERVERS if s["id"] in ids and any(k[0] == s["id"] for k in figures.runs)]


def load_table(figures, group):
    cases = [c for c in plan.CASES if c["group"] == group]
    servers = servers_of(figures, {s for c in cases for s in c["servers"]})
    lines = ["| case | client | " + " | ".join(s["label"] for s in servers) + " |",
             "|---|---|" + "--:|" * len(servers)]
    for case in cases:
        cells = []
        for s in servers:
            if s["id"] not in case["servers"] or not figures.measured(s["id"], case["id"]):
                cells.append("—")
                continue
            if figures.median(s["id"], case["id"], "no_answer"):
                cells.append("no answer")
                continue
            if figures.median(s["id"], case["id"], "not_installed"):
                cells.append("not installed")
                continue
            if case["client"] == "curl":
                cells.append(number(figures.median(s["id"], case["id"], "mbs")) + " MB/s")
                continue
            rps = number(figures.median(s["id"], case["id"], "rps"))
            p50 = figures.median(s["id"], case["id"], "p50_ms")
            p99 = figures.median(s["id"], case["id"], "p99_ms")
            if case["client"] == "ab":  # ab gives whole milliseconds
                cells.append(f"{rps} <br> {number(p50)} / {number(p99)} ms")
            else:
                cells.append(f"{rps} <br> {ms(p50)} / {ms(p99)} ms")
        lines.append(f"| {case['title']} | {case['client']} | " + " | ".join(cells) + " |")
    return lines


def side_table(figures, groups, metric, how, digits=0):
    cases = [c for c in plan.CASES if c["group"] in groups and c["client"] in ("wrk", "ab", "curl")]
    servers = servers_of(figures, {s for c in cases for s in c["servers"]})
    lines = ["| case | client | " + " | ".join(s["label"] for s in servers) + " |",
             "|---|---|" + "--:|" * len(servers)]
    for case in cases:
        cells = [number(getattr(figures, how)(s["id"], case["id"], metric), digits)
                 if s["id"] in case["servers"] else "—" for s in servers]
        if set(cells) != {"—"}:
            lines.append(f"| {case['title']} | {case['client']} | " + " | ".join(cells) + " |")
    return lines


BURST_FIGURES = {
    "burst_file": [("whole", "answered whole"), ("reset", "reset"), ("short", "short"),
                   ("unanswered", "unanswered after 120 s"), ("slow_connects", "connects over 0.9 s"),
                   ("seconds", "seconds until the last answer"), ("peak_threads", "peak threads"),
                   ("peak_rss_mib", "peak resident MiB (VmHWM)"), ("overflows", "listen-queue overflows")],
    "burst_silent": [("connected", "connected"), ("slow_connects", "connects over 0.9 s"),
                     ("slowest_connect_ms", "slowest connect, ms"), ("threads_added", "threads added"),
                     ("rss_held_mib", "resident MiB while held"), ("overflows", "listen-queue overflows")],
    "burst_php": [("whole", "answered whole"), ("failed", "not answered whole"),
                  ("slow_connects", "connects over 0.9 s"), ("seconds", "seconds until the last answer"),
                  ("peak_threads", "peak threads"), ("peak_rss_mib", "peak resident MiB (VmHWM)"),
                  ("overflows", "listen-queue overflows")],
    "slow_readers": [("answering", "slow readers answered (answer begun)"),
                     ("still_open", "slow readers still open at the end"),
                     ("threads_held", "threads added once they are held"),
                     ("threads_added", "threads added at most (held, then the small file fetched)"),
                     ("idle_cpu_pct", "server CPU while only they are held, % of one CPU"),
                     ("rps", "small file: requests/s"), ("p50_ms", "small file: p50 latency, ms"),
                     ("p99_ms", "small file: p99 latency, ms"), ("max_ms", "small file: slowest answer, ms")],
}


def burst_lines(figures):
    lines = []
    for case in (c for c in plan.CASES if c["group"] == "burst"):
        servers = [s for s in servers_of(figures, case["servers"]) if figures.measured(s["id"], case["id"])]
        if not servers:
            continue
        lines += [f"**{case['title']}**", "",
                  "| figure | " + " | ".join(s["label"] for s in servers) + " |",
                  "|---|" + "--:|" * len(servers)]
        for metric, label in BURST_FIGURES[case["id"]]:
            digits = 2 if metric in ("p50_ms", "p99_ms", "max_ms") else \
                1 if metric in ("seconds", "peak_rss_mib", "rss_held_mib", "idle_cpu_pct") else 0
            lines.append(f"| {label} | " + " | ".join(
                number(figures.median(s["id"], case["id"], metric), digits) for s in servers) + " |")
        lines.append("")
    return lines


def output_lines(figures):
    """A script's long output and a client that leaves: one row a server."""
    servers = [s for s in servers_of(figures, plan.OUTPUT)
               if figures.measured(s["id"], "output_1g") or figures.measured(s["id"], "client_abort")]
    if not servers:
        return []
    lines = ["| | " + " | ".join(s["label"] for s in servers) + " |", "|---|" + "--:|" * len(servers)]
    rows = [("output_1g", "peak_above_idle_mib", "1 GiB from a script: peak resident MiB above idle", 1),
            ("output_1g", "mbs", "1 GiB from a script: MB/s", 0),
            ("client_abort", "stop_s", "client leaves a 30 s page after 1 s: seconds until the script stops", 2)]
    for case, metric, label, digits in rows:
        lines.append(f"| {label} | " + " | ".join(
            number(figures.median(s["id"], case, metric), digits) for s in servers) + " |")
    return lines + [""]


def memory_lines(figures, by_mapping):
    """Idle resident memory of every server; larkspire's by mapping, and
    what Debian's engine's shared extensions and opcache account for."""
    servers = servers_of(figures, {s["id"] for s in plan.SERVERS})
    servers = [s for s in servers if figures.measured(s["id"], "rss_idle")]
    if not servers:
        return []
    lines = ["| | " + " | ".join(s["label"] for s in servers) + " |", "|---|" + "--:|" * len(servers),
             "| resident memory, idle (MiB, all processes) | " + " | ".join(
                 number(figures.median(s["id"], "rss_idle", "rss_mib"), 1) for s in servers) + " |",
             "| threads, idle | " + " | ".join(
                 number(figures.median(s["id"], "rss_idle", "threads")) for s in servers) + " |", ""]
    full = figures.median("larkspire", "rss_idle", "rss_mib")
    bare = figures.median("larkspire-noext", "rss_idle", "rss_mib")
    no_opcache = figures.median("larkspire-noopcache", "rss_idle", "rss_mib")
    if full is not None and bare is not None and no_opcache is not None:
        lines += [f"Of larkspire's {full:.1f} MiB with Debian's engine, its shared extensions (the "
                  f"conf.d of the embed SAPI, with the libraries they load) account for "
                  f"{full - bare:.1f} MiB ({bare:.1f} MiB without any), opcache alone for "
                  f"{full - no_opcache:.1f} MiB ({no_opcache:.1f} MiB with every extension but opcache).", ""]
    for server_id, kinds in by_mapping.items():
        label = plan.server(server_id)["label"]
        lines.append(f"Resident memory of {label}, idle, by mapping (MiB, from /proc/PID/smaps): "
                     + "; ".join(f"{kind} {mib:.1f}" for kind, mib in sorted(kinds.items(), key=lambda k: -k[1]))
                     + ".")
        lines.append("")
    return lines


def target_lines(figures, layout=False):
    """The targets of plan.TARGETS, one line each; with `layout`, only what
    each asks."""
    lines = []
    for t in plan.TARGETS:
        case = next(c for c in plan.CASES if c["id"] == t["case"])
        who = plan.server(t["server"])["short"]
        value = figures.median(t["server"], t["case"], t["metric"])
        if "peer" in t:
            peer = figures.median(t["peer"], t["case"], t["metric"])
            peer_label = plan.server(t["peer"])["short"]
            what = {"rps": "requests/s", "p99_ms": "p99 latency", "mbs": "MB/s"}[t["metric"]]
            op = {">=": "≥", "<=": "≤"}[t["op"]]
            goal = f"{what} {op} {t['factor']:.2f}× {peer_label}'s"
            if layout:
                lines.append(f"- {case['title']}, {who}: {goal}")
                continue
            if value is None or not peer:
                lines.append(f"- {case['title']}, {who}: {goal} — not measured")
                continue
            ratio = value / peer
            met = ratio >= t["factor"] if t["op"] == ">=" else ratio <= t["factor"]
            shown = ms if t["metric"] == "p99_ms" else number
            unit = " ms" if t["metric"] == "p99_ms" else ""
            lines.append(f"- {case['title']}, {who}: {goal} — **{'met' if met else 'missed'}**: "
                         f"{shown(value)}{unit} against {shown(peer)}{unit}, {ratio:.2f}×")
        else:
            goal = f"{t['what']} ≤ {t['limit']}" if t["op"] == "<=" else f"{t['what']} ≥ {t['limit']}"
            if layout:
                lines.append(f"- {case['title']}, {who}: {goal}")
                continue
            if value is None:
                lines.append(f"- {case['title']}, {who}: {goal} — not measured")
                continue
            met = value >= t["limit"] if t["op"] == ">=" else value <= t["limit"]
            lines.append(f"- {case['title']}, {who}: {goal} — **{'met' if met else 'missed'}**: "
                         f"{number(value, 1 if value % 1 else 0)}")
    return lines


METRIC_LABELS = {"rps": "req/s", "p99_ms": "p99 ms", "calls_per_request": "calls/request"}


def metric_text(metric, value):
    if metric == "p99_ms":
        return ms(value)
    return number(value, 1 if metric == "calls_per_request" else 0)


def target_table_lines(figures):
    """One table per target of plan.TARGET_TABLES: a row per case and peer,
    the peer's figures, each server's with its ratio to the peer's, and the
    mark: met when every ratio stands as the target asks."""
    lines = []
    for table in plan.TARGET_TABLES:
        servers = [plan.server(s) for s in table["servers"]]
        checks = table["checks"]
        head = ["case", "peer"] + [f"peer {METRIC_LABELS[c['metric']]}" for c in checks]
        for s in servers:
            for c in checks:
                head += [f"{s['short']} {METRIC_LABELS[c['metric']]}", f"{s['short']} / peer"]
        goal = "; ".join(f"{METRIC_LABELS[c['metric']]} {'≥' if c['op'] == '>=' else '≤'} "
                         f"{c['factor']:.2f}× the peer's" for c in checks)
        lines += [f"### {table['title']}", "", f"Target: {table['goal']}. Met when, for every server, {goal}.", "",
                  "| " + " | ".join(head + ["mark"]) + " |",
                  "|---|---|" + "--:|" * (len(head) - 2) + "---|"]
        for row in table["rows"]:
            case = next(c for c in plan.CASES if c["id"] == row["case"])
            peer = plan.server(row["peer"])
            cells = [case["title"], peer["short"]]
            absent = any(figures.median(sid, case["id"], "not_installed")
                         for sid in [row["peer"], *table["servers"]])
            if absent:
                cells += ["—"] * (len(head) - 2)
                lines.append("| " + " | ".join(cells + ["*not installed*"]) + " |")
                continue
            missing, failed = False, []
            peer_values = {c["metric"]: figures.median(row["peer"], case["id"], c["metric"]) for c in checks}
            cells += [metric_text(m, v) for m, v in peer_values.items()]
            for s in servers:
                for c in checks:
                    value = figures.median(s["id"], case["id"], c["metric"])
                    peer_value = peer_values[c["metric"]]
                    cells.append(metric_text(c["metric"], value))
                    if value is None or not peer_value:
                        cells.append("—")
                        missing = True
                        continue
                    ratio = value / peer_value
                    cells.append(f"{ratio:.2f}×")
                    if not (ratio >= c["factor"] if c["op"] == ">=" else ratio <= c["factor"]):
                        failed.append(f"{s['short']} {METRIC_LABELS[c['metric']]}")
            mark = f"**not met** ({', '.join(failed)})" if failed else "*not measured*" if missing else "**met**"
            lines.append("| " + " | ".join(cells + [mark]) + " |")
        lines.append("")
        # A PHP figure of a server without opcache is not the one the target means.
        cases = {row["case"] for row in table["rows"]}
        if any(c["group"] in ("php", "apps") for c in plan.CASES if c["id"] in cases):
            uncached = [s["label"] for s in servers if figures.median(s["id"], "opcache", "active") == 0]
            if uncached:
                lines += [f"Opcache was off in {', '.join(uncached)}: its figures here are not those of "
                          "an engine that caches scripts.", ""]
    return lines


def syscall_lines(figures):
    """The counted cases: the calls of each server's run, and the calls made
    most, per request."""
    lines = []
    for case in (c for c in plan.CASES if c["client"] == "strace"):
        servers = [s for s in servers_of(figures, case["servers"]) if figures.measured(s["id"], case["id"])]
        if not servers:
            continue
        lines += [f"**{case['title']}** (`strace -f -c`; every request a new connection, one after another)",
                  "", "| figure | " + " | ".join(s["label"] for s in servers) + " |",
                  "|---|" + "--:|" * len(servers)]
        rows = [("requests", "requests answered", 0), ("calls", "system calls, start to stop", 0),
                ("idle_calls", "system calls of a start and stop alone", 0),
                ("calls_per_request", "system calls per request (the whole run's)", 1)]
        for metric, label, digits in rows:
            lines.append(f"| {label} | " + " | ".join(
                number(figures.median(s["id"], case["id"], metric), digits) for s in servers) + " |")
        net = []
        for s in servers:
            calls, idle, requests = (figures.median(s["id"], case["id"], m)
                                     for m in ("calls", "idle_calls", "requests"))
            net.append(number((calls - idle) / requests, 1) if None not in (calls, idle) and requests else "—")
        lines.append("| system calls per request above a start and stop | " + " | ".join(net) + " |")
        # The calls made most, per request: each server's ten first, together.
        per_request = {}
        for s in servers:
            requests = figures.median(s["id"], case["id"], "requests")
            if not requests:
                continue
            per_request[s["id"]] = {
                k[2][len("call:"):]: statistics.median(v) / requests
                for k, v in figures.runs.items() if k[:2] == (s["id"], case["id"]) and k[2].startswith("call:")}
        names = set()
        for counts in per_request.values():
            names.update(sorted(counts, key=lambda n: -counts[n])[:10])
        for name in sorted(names, key=lambda n: -max(c.get(n, 0) for c in per_request.values())):
            lines.append(f"| `{name}` per request | " + " | ".join(
                f"{per_request[s['id']].get(name, 0):.2f}" if s["id"] in per_request else "—"
                for s in servers) + " |")
        lines.append("")
    return lines


def absent_lines(figures):
    """The cases left out for a page the machine has not installed, once."""
    absent = [c for c in plan.CASES if any(k[1] == c["id"] and k[2] == "not_installed" for k in figures.runs)]
    if not absent:
        return []
    return ["Not installed on this machine, so left out: " + "; ".join(
        f"{c['title']} ({c['needs']})" for c in absent) + ".", ""]


def opcache_lines(figures):
    """Whether each PHP server's opcache was on, as the server answered."""
    servers = [s for s in plan.SERVERS if figures.median(s["id"], "opcache", "active") is not None]
    if not servers:
        return []
    return ["Opcache, as each server answered `opcache_get_status()` after its runs: " + "; ".join(
        f"{s['label']} {'on' if figures.median(s['id'], 'opcache', 'active') else 'off'}" for s in servers)
        + ".", ""]


def error_lines(figures):
    lines = []
    for (server, case, metric), values in sorted(figures.runs.items()):
        if metric == "errors" and sum(values) > 0:
            lines.append(f"- {plan.server(server)['label']}, {case}: {int(sum(values))} failed requests "
                         "(connect/write errors, timeouts or answers other than 2xx/3xx) over the runs")
        if metric == "no_answer":
            lines.append(f"- {plan.server(server)['label']}, {case}: the URL did not answer as expected; left out")
    return lines


def command(args):
    try:
        return subprocess.run(args, capture_output=True, text=True).stdout + \
            subprocess.run(args, capture_output=True, text=True).stderr
    except OSError:
        return ""


def machine_lines(args):
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        if m := re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M):
            model = m.group(1)
    with open("/proc/meminfo") as f:
        mem = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1)) / 1048576
    debian = open("/etc/debian_version").read().strip() if os.path.exists("/etc/debian_version") else "?"
    nginx = re.search(r"nginx/(\S+)", command(["nginx", "-v"]))
    php = command(["php", "-r", "echo PHP_VERSION;"]).strip()
    wrk = command(["wrk", "-v"]).split("\n")[0].split(" ")[:2]
    curl = command(["curl", "-V"]).split(" ")[1:2]
    with open("/proc/loadavg") as f:
        end_load = " ".join(f.read().split()[:3])
    conf_d = "/etc/php/8.2/embed/conf.d"
    extensions = sorted(re.sub(r"^\d+-|\.ini$", "", name) for name in os.listdir(conf_d)) \
        if os.path.isdir(conf_d) else []
    return [
        f"- CPUs (nproc): {os.cpu_count()}; CPU model: {model}",
        f"- kernel: {platform.system()} {platform.release()}; Debian {debian}; memory {mem:.1f} GiB",
        f"- nginx {nginx.group(1) if nginx else '?'}, PHP {php}, {' '.join(wrk)}, "
        f"curl {' '.join(curl)}",
        f"- shared extensions Debian's embed SAPI loads ({len(extensions)}, from its conf.d): "
        f"{', '.join(extensions) or 'none'}",
        f"- larkspire commit {args.commit}, Release build; thread-safe engine: "
        f"{args.zts}",
        f"- servers pinned to CPUs {args.server_cpus}, load generators to CPUs {args.client_cpus} (taskset)",
        f"- {args.runs} runs of {args.duration} s per wrk/ab figure, {args.big_runs} downloads per curl "
        f"figure, one run per burst, {args.runs} per script-output figure; the tables show medians"
        + (f"; the servers measured in turn, {args.rounds} rounds over (medians over every round)"
           if args.rounds not in ("1", "?") else ""),
        f"- load average (1, 5, 15 min) at the start of the run: {args.start_load}; at its end: {end_load}",
    ]


TARGET_TABLES_TEXT = (
    "Each table decides one target from the figures of one run. A row is a case and the peer the "
    "target names for it; its cells are the peer's figure, then each larkspire's figure and its "
    "ratio to the peer's (larkspire's over the peer's), and the mark: **met** when every ratio of "
    "the row stands as the target asks, **not met** with the figures that miss, *not measured* "
    "when a figure is missing, *not installed* for a page the machine does not have.")

MEANING = """\
## What the figures mean

- Every server runs alone while it is measured, on the same pinned CPUs,
  and serves the same generated document root: a 1 KiB text file, a 1 MiB
  and a 256 MiB file of random bytes, a folder of 10,000 empty files with
  names in mixed case, `hello.php` (`<?php echo "hello";`),
  `server.php` (`bench/server.php`: reads 20 `$_SERVER` entries, sets a
  cookie, prints a line) and two real pages: a framework-like page
  (`bench/framework.py`: a front script, a PSR-4 autoloader, 121 classes in
  125 files loaded on every request, a container built by reflection, a
  router of regular expressions, a template) and the start page of
  Debian's DokuWiki (the `dokuwiki` package copied into the root, its
  configuration and data in a scratch folder, the start page made of its
  welcome page; no database), and, where the machine has them installed,
  the front pages of Debian's WordPress (`/usr/share/wordpress`) and
  MediaWiki (`/var/lib/mediawiki`), copied into the root. Their database
  and configuration are the machine's own: they answer only where an
  administrator has set them up for `http://127.0.0.1`; a page that is
  not installed is shown as such, one that does not answer its expected
  text (the generator of the page) as "no answer". Every script is dated
  a minute back, so opcache caches it from the first request.
- **larkspire** is the program itself, built in Release into
  `build-bench/` and started headless with a generated `larkspire.ini`;
  the static cases run with Debian's PHP engine loaded. **nginx** is
  Debian's nginx with 2 workers (`bench/nginx.conf.in`: sendfile, autoindex)
  passing scripts to php-fpm 8.2 with 2 static children over a unix socket
  (`bench/php-fpm.conf.in`, Debian's FPM configuration).
  **php -S** is PHP's built-in server with one worker, **×2** with
  `PHP_CLI_SERVER_WORKERS=2` (Debian's CLI configuration); it does not
  list folders. Whether each one's opcache was on is asked of the server
  itself (`bench/opcache.php`) after its runs, and shown under PHP. **floor** (`bench/floor.c`) accepts on two epoll
  threads with SO_REUSEPORT, reads once, writes a fixed 1 KiB answer and
  closes: what the kernel's cost per connection leaves on this machine.
- Load cells: requests answered per second (median of the runs), then the
  median p50 / p99 latency. Every request is a new connection
  (`Connection: close`). wrk runs with `--latency`; its read errors are
  not counted as failures, because a server that ends an answer by closing
  without a Content-Length (php -S with scripts) makes wrk count one for
  every answer. ab rows run several ab processes side by side and add
  their rates of whole, successful answers; their p50 is the median and
  their p99 the largest of the processes' own figures (whole milliseconds).
- **Listen-queue overflows**: the change of the kernel's TcpExt
  ListenOverflows counter (`/proc/net/netstat`) over each run, summed
  over the runs: connections the server's listen queue had no room for
  (the kernel drops the handshake and the client retries after a second).
  The counter is the machine's, so it counts only this server while
  nothing else on the machine overflows a queue.
- **Server CPU per answer**: the CPU time (user and system) of all the
  server's processes during a wrk run, from /proc/PID/stat, over the
  answers wrk counted; it depends less on other load than the rates do.
- **Bursts** (`bench/burst.c`, one thread, non-blocking connects all at
  once): every client of a fetch burst sends one GET and reads until the
  server closes; an answer counts when it has status 200 and the whole
  body its Content-Length announced. The silent burst connects and sends
  nothing; threads are counted in /proc/PID/status one second after every
  connect completed.
- **Slow readers** (`bench/burst.c slow`): 2,000 clients each send one GET
  for the 1 MiB file, then read one byte a second. Once every answer has
  begun, the server's threads are counted (held), its CPU time is taken
  over 3 s while nothing else happens, then wrk fetches the 1 KiB file with
  16 clients while the threads are sampled every 50 ms (at most); its
  latency is the small file's under that load.
- **Resident memory**: VmRSS of the server's processes one second after
  start-up, summed over its processes (shared pages counted in each).
- **Script output**: `gib.php` (`bench/gib.php`) writes 1 GiB in 1 MiB
  pieces without flushing; curl downloads it once, and the figure is the
  largest growth of one server process's peak resident memory (VmHWM,
  reset before) over what it held before. `abort.php` (`bench/abort.php`)
  writes a line every 100 ms for 30 s, flushing each (through PHP's own
  output buffer too), and writes the time into a mark file before each
  line; the client reads for 1.05 s (half-way between two lines) and
  closes, and the figure is the time from that close to the last mark:
  about 0.05 s for a script stopped at its next line, about 29 s for one
  that runs to its end.
- **System calls** (larkspire on both engines, php -S and php -S ×2):
  measured apart from every other case, since strace slows the server it
  follows. Each server is started twice under Debian's `strace -f -c -o
  FILE`, pinned as in the other cases: once stopped as soon as it is up
  (what starting and stopping alone costs), once after 2,000 requests of
  `hello.php` sent one after another, each on a new connection (`ab -c 1`,
  `Connection: close`). The server is stopped with SIGTERM, as a user's
  `kill` would, and strace writes its count once every process it follows
  has ended; `-f` follows every fork: php -S's workers, and larkspire's
  zygote (forked at start) with the workers it forks. The target compares
  the whole run's calls over the 2,000 requests; the figure above a start
  and stop, and the calls made most (each server's ten first, per
  request), are shown beside it.
- **Targets of the connection model**: the four tables of the run
  (`TARGET_TABLES` in `bench/plan.py`). PHP scripts: `hello.php` and
  `server.php` (wrk) at 1 client against php -S, at 16 and 64 clients
  against php -S ×2, for larkspire with Debian's engine and with the
  thread-safe one. Real pages: the framework-like page, DokuWiki,
  WordPress and MediaWiki (where installed) at 1 and 8 clients against
  nginx + php-fpm, larkspire with its own defaults (the `larkspire.ini`
  names only the port and the root). The 1 KiB file at 16 and 64 clients
  against nginx: requests/s and p99 latency. System calls per request of
  `hello.php` against php -S and against php -S ×2, a row each.
"""

HOW = """\
## How to run

```
bench/run              # full run, about 15 minutes; rewrites docs/benchmarks.md
bench/run --quick      # one short run per figure, report in build-bench/
bench/run --only static,file1k_c16 --servers larkspire,nginx,floor
bench/run --only syscalls --servers larkspire,larkspire-zts,php-s1,php-s2
bench/run --help       # every option
```

The counted runs under strace come last, after every other case (about a
minute more). `bench/report.py --layout --out docs/benchmarks.md` writes
this file without figures: the layout a deciding run fills.

The cases, servers and targets are declared in `bench/plan.py`;
`bench/measure.py` measures one running server and appends raw figures to
`build-bench/benchmarks-raw.csv`; `bench/report.py` writes this file from
them. `bench/run` installs the peers through apt when they are missing,
builds larkspire, the floor server and the burst client, starts each server
on a free port of 127.0.0.1 in a process group of its own, pinned with
taskset, and stops everything it started when it ends.
"""


def write(path, lines):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines).rstrip() + "\n")


def layout_lines():
    """The report without figures: where the deciding run's go."""
    empty = Figures({})
    tables = [line.replace("*not measured*", "—") for line in target_table_lines(empty)]
    return ["# Benchmarks", "",
            "The figures of this file come from a full `bench/run`, alone on the machine; it rewrites "
            "the file whole. Until then it shows the report's layout: the tables of the targets, "
            "their rows and columns, and what every figure means.", "",
            "## Machine", "", "The machine, the builds, the pinning and the load of the run.", "",
            "## Targets of the connection model", "", TARGET_TABLES_TEXT, "", *tables,
            "## Other targets", "", "Each with its figures and ratio, met or missed:", "",
            *target_lines(empty, layout=True), "",
            "## The sections that follow", "",
            "- **Static files and listings**, **PHP**, **PHP applications**: a column per server, a "
            "row per case; requests/s, then p50 / p99 latency.",
            "- **Listen-queue overflows** and **Server CPU time per answer**: the same cases.",
            "- **Bursts**, **Script output**: a table per case, a row per figure.",
            "- **System calls**: per server, the requests answered, the calls of the whole run and "
            "of a start and stop alone, the calls per request (the whole run's, and above a start "
            "and stop), and the calls made most, per request.",
            "- **Resident memory**: idle, per server, and larkspire's by mapping.", "",
            MEANING, HOW]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw")
    parser.add_argument("--out", required=True)
    # No figures: the report's layout (its target tables, what the figures
    # mean), for the place a deciding run is to fill.
    parser.add_argument("--layout", action="store_true")
    for name, default in (("--commit", "unknown"), ("--server-cpus", "?"), ("--client-cpus", "?"),
                          ("--runs", "?"), ("--duration", "?"), ("--big-runs", "?"), ("--rounds", "1"),
                          ("--start-load", "?"), ("--zts", "none")):
        parser.add_argument(name, default=default)
    args = parser.parse_args()
    if args.layout:
        write(args.out, layout_lines())
        return
    runs, by_mapping = load(args.raw)
    figures = Figures(runs)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = ["# Benchmarks", "",
           f"Generated by `bench/run` on {now}; every figure and fact below comes from that run.",
           "Run it again to refresh this file.", "", "## Machine", "", *machine_lines(args), "",
           "## Targets of the connection model", "", TARGET_TABLES_TEXT, "", *target_table_lines(figures),
           "## Other targets", "", *target_lines(figures), "",
           "## Static files and listings", "",
           "Requests/s, then p50 / p99 latency.", "", *load_table(figures, "static"), "",
           "## PHP", "", "Requests/s, then p50 / p99 latency. nginx runs the scripts through php-fpm.", "",
           *load_table(figures, "php"), "", *opcache_lines(figures),
           "## PHP applications", "",
           "Requests/s, then p50 / p99 latency: the generated framework-like page, DokuWiki's "
           "start page, and WordPress's and MediaWiki's where installed.", "",
           *load_table(figures, "apps"), "", *absent_lines(figures),
           "## Listen-queue overflows", "", "TcpExt ListenOverflows during the runs of each case, summed.", "",
           *side_table(figures, ("static", "php", "apps"), "overflows", "total"), "",
           "## Server CPU time per answer", "", "Microseconds, median over the wrk runs.", "",
           *side_table(figures, ("static", "php", "apps"), "cpu_us", "median"), "",
           "## Bursts", "", *burst_lines(figures),
           "## Script output", "", *output_lines(figures),
           "## System calls", "", *syscall_lines(figures),
           "## Resident memory", "", *memory_lines(figures, by_mapping)]
    errors = error_lines(figures)
    if errors:
        out += ["## Failures seen", "", *errors, ""]
    out += [MEANING, HOW]
    write(args.out, out)
    # The targets on the terminal as well.
    print("\n".join(target_table_lines(figures) + target_lines(figures)))


if __name__ == "__main__":
    main()
