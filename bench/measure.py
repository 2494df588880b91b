"""Runs the cases of bench/plan.py for one running server and appends the raw
figures to a CSV file (server, case, run, metric, value).

    measure.py --server ID --url http://127.0.0.1:PORT --pgids 123,456
               --raw FILE --runs N --duration S --big-runs N
               --client-cpus LIST --burst PATH [--cases a,b] [--skip-burst]
"""
import argparse
import csv
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import plan

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# ------------------------------------------------------------ the server's processes

def group_pids(pgids):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) in pgids:  # field 5: process group
            pids.append(int(entry))
    return pids


def cpu_ticks(pgids):
    total = 0
    for pid in group_pids(pgids):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
        except OSError:
            pass
    return total


def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def group_sum(pgids, name):
    return sum(status_field(pid, name) for pid in group_pids(pgids))


def listen_overflows():
    """TcpExt ListenOverflows + ListenDrops of the machine (loopback included)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
            return table.get("ListenOverflows", 0), table.get("ListenDrops", 0)
    return 0, 0


def mappings(pid):
    """Resident KiB of the process by kind of mapping, from /proc/PID/smaps."""
    kinds = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = head[5] if len(head) > 5 else ""
                shared = head[1][3] == "s"
                if "/php/" in path and path.endswith(".so"):
                    current = "PHP shared extensions"
                elif "libphp" in path:
                    current = "PHP engine library"
                elif path.startswith("/dev/zero") or (shared and path in ("", "[anon_shmem]")):
                    current = "shared anonymous memory (opcache)"
                elif "libQt" in path or "/qt6/" in path:
                    current = "Qt libraries"
                elif path in ("[heap]", "") or path.startswith("[anon"):
                    current = "heap and anonymous memory"
                elif path.startswith("[stack"):
                    current = "stacks"
                elif path.startswith("/") and ".so" in path:
                    current = "other shared libraries"
                elif path.startswith("/"):
                    current = "program and other files"
                else:
                    current = "other"
            elif head and head[0] == "Rss:" and current:
                kinds[current] = kinds.get(current, 0) + int(head[1])
    return kinds


# ------------------------------------------------------------ clients

def taskset(cpus, command):
    return ["taskset", "-c", cpus, *command]


def duration_ms(text):
    match = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not match:
        return None
    value, unit = float(match.group(1)), match.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(args, url, clients):
    threads = client_split(args, clients)
    out = subprocess.run(taskset(args.client_cpus, ["wrk", "--latency", f"-t{threads}", f"-c{clients}",
                                                    f"-d{args.duration}s", "-H", "Connection: close", url]),
                         capture_output=True, text=True).stdout
    figures = {}
    if m := re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M):
        figures["rps"] = float(m.group(1))
    if m := re.search(r"^\s+(\d+) requests in", out, re.M):
        figures["answers"] = int(m.group(1))
    for pct, name in (("50", "p50_ms"), ("99", "p99_ms")):
        if m := re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M):
            figures[name] = duration_ms(m.group(1))
    if m := re.search(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", out, re.M):
        figures["max_ms"] = duration_ms(m.group(1))
    errors = 0
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        # read errors are left out: a server that ends its answer by closing
        # (php -S with scripts) makes wrk count one for every answer.
        errors += int(m.group(1)) + int(m.group(3)) + int(m.group(4))
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        errors += int(m.group(1))
    figures["errors"] = errors
    return figures


def client_split(args, clients):
    """Threads or processes of a load generator: the largest of 1, 2, 4, 8
    that is at most the clients and at most the client CPUs."""
    return max(s for s in (1, 2, 4, 8) if s <= max(clients, 1) and s <= args.client_cpu_count)


def ab(args, url, clients):
    procs = client_split(args, clients)
    per = clients // procs
    running = [subprocess.Popen(taskset(args.client_cpus, ["ab", "-q", "-r", "-c", str(per), "-t",
                                                           str(args.duration), "-n", "400000", "-H",
                                                           "Connection: close", url]),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
               for _ in range(procs)]
    rate, failed, p50s, p99s = 0.0, 0, [], []
    for process in running:
        out = process.communicate()[0]

        def number(pattern):
            m = re.search(pattern, out, re.M)
            return float(m.group(1)) if m else 0.0
        taken = number(r"^Time taken for tests:\s+([\d.]+)")
        complete = number(r"^Complete requests:\s+(\d+)")
        bad = number(r"^Failed requests:\s+(\d+)") + number(r"^Non-2xx responses:\s+(\d+)")
        # Only whole, successful answers count: ab's own rate includes
        # failed requests, which a refusing server answers very quickly.
        if taken > 0:
            rate += (complete - bad) / taken
        failed += int(bad)
        if m := re.search(r"^\s+50%\s+(\d+)", out, re.M):
            p50s.append(float(m.group(1)))
        if m := re.search(r"^\s+99%\s+(\d+)", out, re.M):
            p99s.append(float(m.group(1)))
    figures = {"rps": rate, "errors": failed}
    if p50s:
        figures["p50_ms"] = statistics.median(p50s)
    if p99s:
        figures["p99_ms"] = max(p99s)
    return figures


def curl(args, url):
    out = subprocess.run(taskset(args.client_cpus, ["curl", "-s", "-o", "/dev/null", "-w",
                                                    "%{speed_download} %{size_download}", url]),
                         capture_output=True, text=True).stdout.split()
    if len(out) != 2 or int(float(out[1])) != 256 * 1024 * 1024:
        return {"errors": 1}
    return {"mbs": float(out[0]) / 1e6, "errors": 0}


def key_values(line):
    return {k: float(v) for k, v in (item.split("=", 1) for item in line.split() if "=" in item)}


def burst(args, url, case, pgids):
    host, port = url.split("//", 1)[1].split(":")
    main_pid = min(group_pids(pgids))
    threads_before = group_sum(pgids, "Threads")
    process = subprocess.Popen(taskset(args.client_cpus, [args.burst, "fetch", host, port, case["path"],
                                                          str(case["clients"]), "120"]),
                               stdout=subprocess.PIPE, text=True)
    peak_threads = threads_before
    while process.poll() is None:
        peak_threads = max(peak_threads, group_sum(pgids, "Threads"))
        time.sleep(0.05)
    figures = key_values(process.stdout.read())
    figures["failed"] = figures.get("clients", 0) - figures.get("whole", 0)
    figures["peak_threads"] = peak_threads
    figures["peak_rss_mib"] = status_field(main_pid, "VmHWM") / 1024
    return figures


def silent(args, url, case, pgids):
    host, port = url.split("//", 1)[1].split(":")
    threads_before = group_sum(pgids, "Threads")
    process = subprocess.Popen(taskset(args.client_cpus, [args.burst, "silent", host, port,
                                                          str(case["clients"]), "3"]),
                               stdout=subprocess.PIPE, text=True)
    process.stdout.readline()  # "held ...": every connect is done
    time.sleep(1)  # the server has had time to take them
    threads_held = group_sum(pgids, "Threads")
    rss_held = group_sum(pgids, "VmRSS") / 1024
    figures = key_values(process.stdout.read())
    process.wait()
    figures["threads_added"] = threads_held - threads_before
    figures["rss_held_mib"] = rss_held
    return figures


def output(args, url, pgids):
    """One download of a script's long output; the peak resident memory of
    the server's processes above what each held before (VmHWM reset)."""
    before = {}
    for pid in group_pids(pgids):
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        before[pid] = status_field(pid, "VmRSS")
    out = subprocess.run(taskset(args.client_cpus, ["curl", "-s", "-o", "/dev/null", "-w",
                                                    "%{speed_download} %{size_download}", url]),
                         capture_output=True, text=True).stdout.split()
    peak = max((status_field(pid, "VmHWM") - kib for pid, kib in before.items()), default=0)
    whole = len(out) == 2 and int(float(out[1])) == 1 << 30
    return {"peak_above_idle_mib": peak / 1024, "mbs": float(out[0]) / 1e6 if whole else 0,
            "errors": 0 if whole else 1}


def abort(url, case):
    """A client that asks for a 30 s page, reads for 1.05 s (half-way
    between two of its lines) and closes; the page writes the time into a
    mark file before each line. stop_s: seconds from the close until the
    last mark: about 0.05 for a script stopped at its next line, 29 for one
    that runs to its end."""
    host, port = url.split("//", 1)[1].split(":")
    marks = tempfile.mkdtemp(prefix="larkspire-bench-abort-")
    os.chmod(marks, 0o777)
    mark = os.path.join(marks, "mark")
    try:
        client = socket.create_connection((host, int(port)))
        client.sendall(f"GET {case['path']}?mark={mark} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                       "Connection: close\r\n\r\n".encode())
        start = time.monotonic()
        client.settimeout(0.05)
        received = 0
        while time.monotonic() - start < 1.05:
            try:
                received += len(client.recv(65536))
            except socket.timeout:
                pass
        client.close()
        closed = time.time()
        last, changed = None, time.monotonic()
        while time.monotonic() - changed < 1.5 and time.time() - closed < 40:
            try:
                with open(mark) as f:
                    value = f.read().strip()
            except OSError:
                value = None
            if value and value != last:
                last, changed = value, time.monotonic()
            time.sleep(0.05)
        figures = {"received_before_close": received}
        if last:
            figures["stop_s"] = float(last) - closed
        else:
            figures["errors"] = 1
        return figures
    finally:
        shutil.rmtree(marks, ignore_errors=True)


def slow_readers(args, url, case, pgids):
    """Slow readers held on a large file (bench/burst.c slow) while wrk fetches
    a small one: the threads they add, the server's CPU while only they are
    there, and the small file's latency meanwhile."""
    host, port = url.split("//", 1)[1].split(":")
    threads_before = group_sum(pgids, "Threads")
    idle_window = 3
    hold = 1 + idle_window + args.duration + 3
    process = subprocess.Popen(taskset(args.client_cpus, [args.burst, "slow", host, port, case["path"],
                                                          str(case["clients"]), str(hold)]),
                               stdout=subprocess.PIPE, text=True)
    held = key_values(process.stdout.readline())  # every answer has begun
    time.sleep(1)
    threads_held = group_sum(pgids, "Threads")
    ticks_before, started = cpu_ticks(pgids), time.monotonic()
    time.sleep(idle_window)
    idle_cpu = (cpu_ticks(pgids) - ticks_before) / CLOCK_TICKS / (time.monotonic() - started)
    peak = [threads_held]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak.append(group_sum(pgids, "Threads"))
            time.sleep(0.05)
    sampler = threading.Thread(target=sample)
    sampler.start()
    figures = wrk(args, url + case["fast_path"], case["fast_clients"])
    done.set()
    sampler.join()
    figures.update(key_values(process.stdout.read()))
    process.wait()
    figures["answering"] = held.get("answering", 0)
    figures["threads_held"] = threads_held - threads_before
    figures["threads_added"] = max(peak) - threads_before
    figures["idle_cpu_pct"] = idle_cpu * 100
    return figures


def strace_counts(path):
    """The calls by system call, and their total, of a `strace -c` summary."""
    counts, total = {}, None
    with open(path) as f:
        for line in f:
            # % time, seconds, usecs/call, calls, errors (blank when none), syscall
            fields = line.split()
            if len(fields) < 5 or not fields[0][0].isdigit():
                continue
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                counts[fields[-1]] = int(fields[3])
    return counts, total


def summary_written(path):
    try:
        return strace_counts(path)[1] is not None
    except OSError:
        return False


def stop_traced(strace_pid, pgids, summary):
    """Stops the server strace started (SIGTERM to strace's children, as a
    user's kill would), and waits for strace to write its summary once every
    process it follows has ended. A server that does not end in 15 s gets
    SIGTERM in every process of its group but strace; then strace itself is
    interrupted, which detaches it and writes the summary all the same."""
    def processes():
        found = []
        for pid in group_pids(pgids):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    found.append((pid, int(f.read().rsplit(")", 1)[1].split()[1])))
            except OSError:
                pass
        return found
    steps = [
        lambda: [os.kill(pid, 15) for pid, parent in processes() if parent == strace_pid],
        lambda: [os.kill(pid, 15) for pid, _ in processes() if pid != strace_pid],
        lambda: os.kill(strace_pid, 2),
    ]
    for number, step in enumerate(steps):
        if number:
            log(["", "the traced server has not ended 15 s after SIGTERM; SIGTERM to every process of its group",
                 "the traced server's processes have not ended; interrupting strace"][number])
        try:
            step()
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if summary_written(summary):
                return True
            time.sleep(0.1)
    return False


def traced(args, url, case, pgids):
    """The strace case: `requests` requests one after another, each on a new
    connection (ab -c 1, no keep-alive), then the server stopped and strace's
    count read. With --strace-requests 0, only the server's start and stop
    are counted."""
    requests = case["requests"] if args.strace_requests is None else args.strace_requests
    figures = {}
    if requests:
        out = subprocess.run(taskset(args.client_cpus, ["ab", "-q", "-c", "1", "-n", str(requests), "-H",
                                                        "Connection: close", url]),
                             capture_output=True, text=True).stdout

        def number(pattern):
            m = re.search(pattern, out, re.M)
            return int(m.group(1)) if m else 0
        complete = number(r"^Complete requests:\s+(\d+)")
        figures["errors"] = requests - complete + number(r"^Failed requests:\s+(\d+)") + \
            number(r"^Non-2xx responses:\s+(\d+)")
    if not stop_traced(args.strace_pid, pgids, args.strace_file):
        log(f"{args.server}: strace wrote no summary to {args.strace_file}")
        return {"errors": 1}
    counts, total = strace_counts(args.strace_file)
    if not requests:
        return {"idle_calls": total}
    figures.update({"calls": total, "requests": requests, "calls_per_request": total / requests})
    figures.update({f"call:{name}": calls for name, calls in counts.items()})
    return figures


def rss(pgids, server_id, raw_writer):
    time.sleep(1)
    figures = {"rss_mib": group_sum(pgids, "VmRSS") / 1024, "threads": group_sum(pgids, "Threads")}
    if server_id.startswith("larkspire"):
        for kind, kib in mappings(min(group_pids(pgids))).items():
            raw_writer.writerow([server_id, "rss_idle_by_mapping", 1, kind, f"{kib / 1024:.1f}"])
    return figures


def answers(url, expected):
    try:
        with urllib.request.urlopen(url, timeout=20) as response:
            body = response.read()
            return response.status == 200 and (expected is None or expected.encode() in body)
    except Exception:
        return False


def opcache_active(url):
    try:
        with urllib.request.urlopen(url, timeout=20) as response:
            body = response.read()
    except Exception:
        return None
    if b"opcache on" in body:
        return True
    return False if b"opcache off" in body else None


# ------------------------------------------------------------ main

def main():
    parser = argparse.ArgumentParser()
    for name in ("--server", "--url", "--pgids", "--raw", "--client-cpus", "--burst"):
        parser.add_argument(name, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--big-runs", type=int, default=9)
    parser.add_argument("--duration", type=int, default=3)
    parser.add_argument("--cases", default="")
    # The strace case alone: the file strace -c writes, strace's pid, and
    # the requests to send (default the case's).
    parser.add_argument("--strace-file")
    parser.add_argument("--strace-pid", type=int)
    parser.add_argument("--strace-requests", type=int)
    args = parser.parse_args()
    pgids = {int(p) for p in args.pgids.split(",")}
    args.client_cpu_count = sum(
        (int(b) - int(a) + 1) if "-" in part else 1
        for part in args.client_cpus.split(",") for a, _, b in [part.partition("-")])
    wanted = set(filter(None, args.cases.split(",")))

    with open(args.raw, "a", newline="") as f:
        raw = csv.writer(f)
        warmed = False
        absent = []
        for case in plan.CASES:
            if args.server not in case["servers"] or (wanted and not wanted & {case["id"], case["group"]}):
                continue
            if (case["client"] == "strace") != bool(args.strace_file):
                continue
            if case.get("needs") and not os.path.exists(case["needs"]):
                absent.append(case["id"])
                raw.writerow([args.server, case["id"], 0, "not_installed", 1])
                continue
            url = args.url + case["path"]
            if case["client"] in ("wrk", "ab", "curl") and args.server != "floor":
                if not answers(url, case["expect"] if case["client"] != "curl" else None):
                    log(f"{args.server}: {case['path']} does not answer as expected; {case['id']} left out")
                    raw.writerow([args.server, case["id"], 0, "no_answer", 1])
                    continue
            if case["client"] == "wrk" and not warmed:
                wrk(args, url, 16)
                warmed = True
            runs = {"wrk": args.runs, "ab": args.runs, "curl": args.big_runs, "output": args.runs,
                    "abort": args.runs}.get(case["client"], 1)
            for run in range(1, runs + 1):
                overflows_before = listen_overflows()
                ticks_before = cpu_ticks(pgids)
                client = case["client"]
                if client == "wrk":
                    figures = wrk(args, url, case["clients"])
                elif client == "ab":
                    figures = ab(args, url, case["clients"])
                elif client == "curl":
                    figures = curl(args, url)
                elif client == "burst":
                    figures = burst(args, args.url, case, pgids)
                elif client == "silent":
                    figures = silent(args, args.url, case, pgids)
                elif client == "output":
                    figures = output(args, url, pgids)
                elif client == "abort":
                    figures = abort(args.url, case)
                elif client == "slow":
                    figures = slow_readers(args, args.url, case, pgids)
                elif client == "strace":
                    figures = traced(args, url, case, pgids)
                else:
                    figures = rss(pgids, args.server, raw)
                overflows_after = listen_overflows()
                figures["overflows"] = overflows_after[0] - overflows_before[0]
                figures["drops"] = overflows_after[1] - overflows_before[1]
                if client == "wrk" and figures.get("answers"):
                    ticks = cpu_ticks(pgids) - ticks_before
                    figures["cpu_us"] = ticks / CLOCK_TICKS * 1e6 / figures["answers"]
                for metric, value in figures.items():
                    raw.writerow([args.server, case["id"], run, metric, value])
                f.flush()
                shown = {k: round(v, 2) for k, v in figures.items()
                         if k in ("rps", "p50_ms", "p99_ms", "mbs", "overflows", "errors", "failed",
                                  "threads_added", "peak_rss_mib", "rss_mib", "slow_connects", "cpu_us",
                                  "peak_above_idle_mib", "stop_s",
                                  "max_ms", "idle_cpu_pct", "answering", "calls", "idle_calls",
                                  "calls_per_request")}
                log(f"{case['id']} {args.server} run {run}: {shown}")
        if absent:
            log(f"{args.server}: left out, not installed on this machine: {', '.join(absent)}")
        # Last, so that the idle memory is measured before anything is
        # served: whether the server's PHP caches, as it answers itself.
        if not args.strace_file and \
                any(args.server in c["servers"] for c in plan.CASES if c["group"] in ("php", "apps")):
            active = opcache_active(args.url + "/opcache.php")
            if active is not None:
                raw.writerow([args.server, "opcache", 1, "active", int(active)])
                log(f"{args.server}: opcache {'on' if active else 'off'}")


if __name__ == "__main__":
    main()
