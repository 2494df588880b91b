"""What bench/run measures: the servers, the cases and the targets, once.

measure.py runs the cases of one server, report.py turns the raw figures
into the report; bench/run only starts, pins and stops the processes.
"""

# Servers, in the order they run. `kind` tells bench/run how to start one.
SERVERS = [
    {"id": "larkspire", "kind": "larkspire", "engine": "deb",
     "label": "larkspire, Debian's engine", "short": "larkspire"},
    {"id": "larkspire-zts", "kind": "larkspire", "engine": "zts",
     "label": "larkspire, thread-safe engine", "short": "larkspire (thread-safe engine)"},
    # Another larkspire program (bench/run --baseline), measured beside this
    # tree's on the same cases: what a change costs, on a shared machine.
    {"id": "baseline", "kind": "baseline", "engine": "deb",
     "label": "baseline larkspire, Debian's engine", "short": "baseline"},
    {"id": "baseline-zts", "kind": "baseline", "engine": "zts",
     "label": "baseline larkspire, thread-safe engine", "short": "baseline (thread-safe engine)"},
    {"id": "nginx", "kind": "nginx",
     "label": "nginx, 2 workers (PHP: php-fpm, 2 children)", "short": "nginx"},
    {"id": "php-s1", "kind": "php-s", "workers": 1, "label": "php -S", "short": "php -S"},
    {"id": "php-s2", "kind": "php-s", "workers": 2, "label": "php -S ×2", "short": "php -S ×2"},
    # Idle memory only: Debian's engine without its shared extensions
    # (PHP_INI_SCAN_DIR empty), and with every one of them but opcache.
    {"id": "larkspire-noext", "kind": "larkspire", "engine": "deb", "ini": "none",
     "label": "larkspire, Debian's engine without shared extensions", "short": "larkspire without extensions"},
    {"id": "larkspire-noopcache", "kind": "larkspire", "engine": "deb", "ini": "no-opcache",
     "label": "larkspire, Debian's engine without opcache", "short": "larkspire without opcache"},
    {"id": "floor", "kind": "floor",
     "label": "floor (C, 2 epoll threads, fixed 1 KiB answer)", "short": "floor"},
]

STATIC = ["larkspire", "baseline", "nginx", "php-s1", "php-s2"]
OUTPUT = ["larkspire", "larkspire-zts", "nginx", "php-s1"]
LISTING = ["larkspire", "baseline", "nginx"]
PHP = ["larkspire", "larkspire-zts", "baseline", "baseline-zts", "nginx", "php-s1", "php-s2"]


def _load(case_id, title, path, expect, client, clients, servers, group):
    return {"id": case_id, "title": title, "path": path, "expect": expect,
            "client": client, "clients": clients, "servers": servers, "group": group}


# The real pages: id, title, path, a text of the page when it is right,
# the installed folder bench/run copies it from (None: always there).
APPS = [
    ("framework", "framework-like page", "/framework/index.php", "framework page, 121 classes", None),
    ("dokuwiki", "DokuWiki start page", "/dokuwiki/doku.php", "Welcome to your new DokuWiki", None),
    ("wordpress", "WordPress front page", "/wordpress/", '<meta name="generator" content="WordPress',
     "/usr/share/wordpress"),
    ("mediawiki", "MediaWiki main page", "/mediawiki/index.php", '<meta name="generator" content="MediaWiki',
     "/var/lib/mediawiki"),
]

# Every case: `client` is wrk (rate, p50/p99 latency, server CPU per answer),
# ab (several ab processes side by side, rates added), curl (one download,
# MB/s), burst (bench/burst.c: many connections at once), rss (resident
# memory of the idle server, measured before anything else), output (one
# download of a script's long output: peak resident memory above idle),
# abort (a client that leaves a script's page: when the script stops),
# slow (bench/burst.c slow: clients reading a large file at one byte a
# second while wrk fetches `fast_path` with `fast_clients` clients),
# strace (the server runs under `strace -f -c`: `requests` requests one
# after another, each on a new connection, then the server is stopped and
# strace's count read; bench/run runs this case apart from the others,
# since strace slows the server it traces).
CASES = [
    # First, while the server has served nothing yet.
    _load("rss_idle", "resident memory, idle", "/", None, "rss", 0,
          [s["id"] for s in SERVERS if s["id"] != "floor"], "memory"),
    *[_load(f"file1k_c{c}", f"1 KiB file, {c} client{'s' * (c > 1)}", "/small.txt", "aaaaaaaa",
            "wrk", c, STATIC + ["floor"], "static") for c in (1, 16, 64)],
    _load("big", "256 MiB file, 1 client (MB/s)", "/large.bin", None, "curl", 1, STATIC, "static"),
    *[_load(f"listing_c{c}", f"listing of 10,000 files, {c} client{'s' * (c > 1)}", "/list/",
            "alpha-00000.txt", "wrk", c, LISTING, "static") for c in (1, 16)],
    *[_load(f"hello_c{c}_wrk", f"hello.php, {c} client{'s' * (c > 1)}", "/hello.php", "hello",
            "wrk", c, PHP, "php") for c in (1, 16, 64)],
    _load("hello_c16_ab", "hello.php, 16 clients (ab)", "/hello.php", "hello", "ab", 16, PHP, "php"),
    *[_load(f"server_c{c}_wrk", f"server.php, {c} client{'s' * (c > 1)}", "/server.php", "server 20",
            "wrk", c, PHP, "php") for c in (1, 16, 64)],
    *[_load(f"server_c{c}_ab", f"server.php, {c} client{'s' * (c > 1)} (ab)", "/server.php",
            "server 20", "ab", c, PHP, "php") for c in (1, 16)],
    # Real pages: the generated framework-like page (bench/framework.py),
    # the start page of Debian's DokuWiki (bench/run sets it up), and the
    # front pages of Debian's WordPress and MediaWiki where the machine has
    # them installed and set up (`needs`: left out, and said so, without).
    *[{**_load(f"{app}_c{c}_wrk", f"{title}, {c} client{'s' * (c > 1)}", path, expect, "wrk", c, PHP,
               "apps"), "needs": needs}
      for app, title, path, expect, needs in APPS for c in (1, 8)],
    _load("burst_file", "5,000 clients at once on a 1 MiB file", "/medium.bin", None, "burst",
          5000, ["larkspire", "baseline", "nginx"], "burst"),
    _load("burst_silent", "2,000 silent connections held 3 s", "/", None, "silent", 2000,
          ["larkspire", "baseline", "nginx"], "burst"),
    _load("burst_php", "5,000 clients at once on hello.php", "/hello.php", None, "burst", 5000,
          ["larkspire", "larkspire-zts"], "burst"),
    # A script's output: 1 GiB of it (memory), and a client that leaves a
    # 30 s page that flushes a line every 100 ms after about 1 s (abort).
    _load("output_1g", "1 GiB from a script", "/gib.php", None, "output", 1, OUTPUT, "output"),
    _load("client_abort", "client leaves a 30 s page after 1 s", "/abort.php", None, "abort", 1,
          OUTPUT, "output"),
    {**_load("syscalls_hello", "system calls, 2,000 requests of hello.php", "/hello.php", "hello",
             "strace", 1, ["larkspire", "larkspire-zts", "php-s1", "php-s2"], "syscalls"),
     "requests": 2000},
    {**_load("slow_readers", "2,000 clients reading a 1 MiB file at 1 byte/s, 16 clients on a 1 KiB file",
             "/medium.bin", None, "slow", 2000, ["larkspire", "baseline", "nginx"], "burst"),
     "fast_path": "/small.txt", "fast_clients": 16},
]

# Targets: larkspire's figure of a case against a peer's figure (ratio) or a
# fixed limit. op ">=" or "<="; metric as measure.py names it.
TARGETS = [
    *[{"case": f"file1k_c{c}", "server": "larkspire", "metric": "rps", "op": ">=", "peer": "nginx",
       "factor": 1.25} for c in (16, 64)],
    *[{"case": f"file1k_c{c}", "server": "larkspire", "metric": "p99_ms", "op": "<=", "peer": "nginx",
       "factor": 2.0} for c in (16, 64)],
    {"case": "server_c1_ab", "server": "larkspire", "metric": "rps", "op": ">=", "peer": "php-s1", "factor": 1.0},
    {"case": "server_c1_ab", "server": "larkspire-zts", "metric": "rps", "op": ">=", "peer": "php-s1",
     "factor": 1.0},
    {"case": "server_c16_ab", "server": "larkspire-zts", "metric": "rps", "op": ">=", "peer": "php-s2",
     "factor": 1.2},
    *[{"case": f"{script}_c{c}_wrk", "server": server, "metric": "p99_ms", "op": "<=", "peer": peer,
       "factor": 2.0}
      for script in ("server", "hello") for c in (16, 64)
      for server, peer in (("larkspire", "php-s1"), ("larkspire-zts", "php-s2"))],
    *[{"case": f"hello_c{c}_wrk", "server": "larkspire", "metric": "rps", "op": ">=", "peer": "php-s1",
       "factor": 1.5} for c in (16, 64)],
    *[{"case": f"hello_c{c}_wrk", "server": "larkspire-zts", "metric": "rps", "op": ">=", "peer": "php-s2",
       "factor": 1.2} for c in (16, 64)],
    *[{"case": f"{app}_c1_wrk", "server": "larkspire", "metric": "rps", "op": ">=", "peer": peer,
       "factor": 1.0} for app in ("framework", "dokuwiki") for peer in ("nginx", "php-s1")],
    *[{"case": f"{app}_c8_wrk", "server": "larkspire-zts", "metric": "rps", "op": ">=", "peer": peer,
       "factor": factor} for app in ("framework", "dokuwiki") for peer, factor in (("nginx", 1.0), ("php-s2", 1.2))],
    *[{"case": f"listing_c{c}", "server": "larkspire", "metric": "rps", "op": ">=", "peer": "nginx",
       "factor": 1.1} for c in (1, 16)],
    {"case": "big", "server": "larkspire", "metric": "mbs", "op": ">=", "peer": "nginx", "factor": 0.95},
    {"case": "burst_file", "server": "larkspire", "metric": "failed", "op": "<=", "limit": 0,
     "what": "answers reset, short or missing"},
    {"case": "burst_silent", "server": "larkspire", "metric": "threads_added", "op": "<=", "limit": 64,
     "what": "threads added while the connections are held"},
    {"case": "slow_readers", "server": "larkspire", "metric": "threads_added", "op": "<=", "limit": 64,
     "what": "threads added while the slow readers are held and the small file is fetched"},
    {"case": "slow_readers", "server": "larkspire", "metric": "p99_ms", "op": "<=", "peer": "nginx",
     "factor": 2.0},
    {"case": "burst_php", "server": "larkspire-zts", "metric": "peak_rss_mib", "op": "<=", "limit": 500,
     "what": "peak resident memory, MiB"},
    {"case": "rss_idle", "server": "larkspire", "metric": "rss_mib", "op": "<=", "limit": 40,
     "what": "resident memory, MiB"},
    *[{"case": "output_1g", "server": server, "metric": "peak_above_idle_mib", "op": "<=", "limit": 16,
       "what": "peak resident memory above idle, MiB"} for server in ("larkspire", "larkspire-zts")],
    *[{"case": "client_abort", "server": server, "metric": "stop_s", "op": "<=", "limit": 1,
       "what": "seconds from the client's close until the script stops"}
      for server in ("larkspire", "larkspire-zts")],
]


# The targets of running scripts in worker processes that accept their own
# connections, decided side by side in one run: one table each, a row per
# case and peer. A row is met when every server's figure stands to the
# peer's as each check asks (`op` the ratio against `factor`).
TARGET_TABLES = [
    {"title": "PHP scripts against php -S",
     "goal": "requests/s ≥ 1.0× php -S (1 client) and php -S ×2 (16 and 64 clients), on both engines",
     "servers": ["larkspire", "larkspire-zts"],
     "checks": [{"metric": "rps", "op": ">=", "factor": 1.0}],
     "rows": [{"case": f"{script}_c{c}_wrk", "peer": "php-s1" if c == 1 else "php-s2"}
              for script in ("hello", "server") for c in (1, 16, 64)]},
    {"title": "Real pages against nginx + php-fpm",
     "goal": "requests/s ≥ 1.0× nginx + php-fpm, larkspire with its own defaults, on both engines",
     "servers": ["larkspire", "larkspire-zts"],
     "checks": [{"metric": "rps", "op": ">=", "factor": 1.0}],
     "rows": [{"case": f"{app[0]}_c{c}_wrk", "peer": "nginx"} for app in APPS for c in (1, 8)]},
    {"title": "1 KiB file against nginx",
     "goal": "requests/s ≥ 1.0× nginx and p99 latency ≤ 1.5× nginx's",
     "servers": ["larkspire"],
     "checks": [{"metric": "rps", "op": ">=", "factor": 1.0}, {"metric": "p99_ms", "op": "<=", "factor": 1.5}],
     "rows": [{"case": f"file1k_c{c}", "peer": "nginx"} for c in (16, 64)]},
    {"title": "System calls per PHP request",
     "goal": "system calls per request of hello.php (strace -f -c, 2,000 requests, a connection each) "
             "≤ php -S's (a row for one worker and one for two)",
     "servers": ["larkspire", "larkspire-zts"],
     "checks": [{"metric": "calls_per_request", "op": "<=", "factor": 1.0}],
     "rows": [{"case": "syscalls_hello", "peer": peer} for peer in ("php-s1", "php-s2")]},
]


def server(server_id):
    return next(s for s in SERVERS if s["id"] == server_id)


if __name__ == "__main__":
    # `python3 plan.py servers`: the server ids with their start-up fields,
    # one per line, for bench/run.
    import sys
    if sys.argv[1:] == ["servers"]:
        for s in SERVERS:
            print(s["id"], s["kind"], s.get("engine", s.get("workers", "-")), s.get("ini", "debian"))
    # `python3 plan.py traced`: the cases run under strace, apart from the
    # others, one per line: id, group, servers (comma-separated).
    if sys.argv[1:] == ["traced"]:
        for c in CASES:
            if c["client"] == "strace":
                print(c["id"], c["group"], ",".join(c["servers"]))
