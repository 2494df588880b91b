#!/usr/bin/env python3
"""The installed program, as a user gets it.

  install_test.py tree BUILD_DIR      cmake --install into a scratch prefix
  install_test.py package BUILD_DIR   scripts/package, then dpkg -x into a
                                      scratch root

Both check the installed files (the menu entry passes desktop-file-validate
and names an icon the hicolor theme has at every size, the manual page
renders without a warning, the example configuration is there), then run
the installed program without a display against a demo folder, with its
configuration in XDG_CONFIG_HOME: it says which file it read and answers a
file request over HTTP. The package is also checked for its dependencies.
"""
import gzip
import http.client
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
THEME_SIZES = (16, 32, 48, 128, 256)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    if result.returncode != 0:
        fail("%s ended with %d:\n%s%s" % (" ".join(command), result.returncode,
                                          result.stdout, result.stderr))
    return result


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail(path + " is not a PNG file")
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                values[key] = value
    return values


def check_files(usr, man_page):
    """The files under the prefix `usr`."""
    program = os.path.join(usr, "bin", "larkspire")
    if not os.access(program, os.X_OK):
        fail("no executable " + program)

    entry = os.path.join(usr, "share", "applications", "larkspire.desktop")
    result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    # Hints are advice (the entry names two main categories on purpose);
    # errors and warnings fail.
    complaints = [line for line in (result.stdout + result.stderr).splitlines()
                  if ": hint:" not in line and line.strip()]
    if result.returncode != 0 or complaints:
        fail("desktop-file-validate: %s" % "\n".join(complaints))
    values = desktop_entry(entry)
    expected = {"Type": "Application", "Exec": "larkspire", "Icon": "larkspire",
                "Categories": "Development;WebDevelopment;Network;", "StartupNotify": "false"}
    for key, value in expected.items():
        if values.get(key) != value:
            fail("the menu entry has %s=%r, not %r" % (key, values.get(key), value))
    for key in ("Name", "Comment"):
        if not values.get(key):
            fail("the menu entry has no " + key)

    icons = os.path.join(usr, "share", "icons", "hicolor")
    for size in THEME_SIZES:
        path = os.path.join(icons, "%dx%d" % (size, size), "apps", values["Icon"] + ".png")
        if not os.path.exists(path):
            fail("no icon " + path)
        if png_size(path) != (size, size):
            fail("%s is %dx%d" % ((path,) + png_size(path)))
    svg = os.path.join(icons, "scalable", "apps", values["Icon"] + ".svg")
    with open(svg, encoding="utf-8") as f:
        if "<svg" not in f.read():
            fail(svg + " is not SVG")

    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    page = subprocess.run(["man", "--warnings", "-l", man_page], capture_output=True,
                          text=True, env=env, timeout=60)
    if page.returncode != 0 or page.stderr.strip():
        fail("man %s: %s" % (man_page, page.stderr))
    for heading in ("CONFIGURATION", "KEYS", "FILES", "SIGNALS", "EXIT STATUS",
                    "~/.config/larkspire/larkspire.ini", "porta", "root", "SIGTERM"):
        if heading not in page.stdout:
            fail("the manual page has no " + heading)

    example = os.path.join(usr, "share", "doc", "larkspire", "larkspire.ini")
    with open(example, encoding="utf-8") as f:
        text = f.read()
    if "porta=" not in text or "root=" not in text:
        fail("the example configuration sets no porta and root")
    if "\nlisten=localhost\n" not in text:
        fail("the example configuration does not keep the server on this machine")
    return program


def serve_demo(program, work):
    """Runs the installed program without a display; its configuration is in
    XDG_CONFIG_HOME and names a demo folder; one file is fetched."""
    site = os.path.join(work, "demo")
    os.makedirs(site)
    with open(os.path.join(site, "notes.txt"), "w") as f:
        f.write("served from the demo folder\n")
    config_home = os.path.join(work, "config")
    os.makedirs(os.path.join(config_home, "larkspire"))
    config = os.path.join(config_home, "larkspire", "larkspire.ini")
    # Port 0: the system picks a free one, and the start line names it.
    with open(config, "w") as f:
        f.write("[default]\nporta=0\nroot=%s\n" % site)

    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["XDG_CONFIG_HOME"] = config_home
    server = subprocess.Popen([program], cwd=work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode()
        match = re.fullmatch(r"larkspire: serving \[default\] (.*) on http://localhost:(\d+)/ \(this "
                             r"machine only; listen=all serves the network\); PHP .* "
                             r"\(configuration (.*)\)\n", line)
        if not match or match.group(1) != site or match.group(3) != config:
            server.kill()
            fail("start line %r does not name %s and %s; stderr: %r"
                 % (line, site, config, server.stderr.read()))
        port = int(match.group(2))
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("GET", "/notes.txt")
        response = connection.getresponse()
        body = response.read()
        if response.status != 200 or body != b"served from the demo folder\n":
            fail("GET /notes.txt: %d %r" % (response.status, body))
        if not response.getheader("Content-Type", "").startswith("text/plain"):
            fail("GET /notes.txt: Content-Type %r" % response.getheader("Content-Type"))
        server.send_signal(signal.SIGTERM)
        status = server.wait(timeout=15)
        if status != 0:
            fail("exit status %d after SIGTERM" % status)
        print("served %s on port %d" % (site, port))
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def installed_tree(build_dir, work):
    prefix = os.path.join(work, "prefix")
    run(["cmake", "--install", build_dir, "--prefix", prefix])
    program = check_files(prefix, os.path.join(prefix, "share", "man", "man1", "larkspire.1"))
    serve_demo(program, work)


def package(build_dir, work):
    result = run([os.path.join(SOURCE, "scripts", "package"), "--build-dir", build_dir,
                  "--out", work])
    deb = result.stdout.strip().splitlines()[-1]
    name = os.path.basename(deb)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    if not (name.startswith("larkspire_") and name.endswith("_%s.deb" % arch)):
        fail("package named " + name)
    fields = run(["dpkg-deb", "--field", deb, "Package", "Version", "Depends"]).stdout
    depends = [d.strip().split(" ")[0] for d in
               fields.split("Depends:", 1)[1].strip().split(",")]
    for needed in ("libphp8.2-embed", "libqt6widgets6", "libc6"):
        if needed not in depends:
            fail("the package does not depend on %s: %s" % (needed, fields))
    if "Version: " + name.split("_")[1] not in fields:
        fail("the file name's version is not the package's: " + fields)

    root = os.path.join(work, "root")
    run(["dpkg", "-x", deb, root])
    usr = os.path.join(root, "usr")
    man_page = os.path.join(work, "larkspire.1")
    with gzip.open(os.path.join(usr, "share", "man", "man1", "larkspire.1.gz")) as packed, \
            open(man_page, "wb") as plain:
        plain.write(packed.read())
    program = check_files(usr, man_page)
    serve_demo(program, work)


def main():
    mode, build_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    tools = ["desktop-file-validate", "man"]
    if mode == "package":
        tools += ["dpkg-deb", "dpkg-shlibdeps", "lintian"]
    for tool in tools:
        if not shutil.which(tool):
            fail(tool + " is missing (scripts/setup installs it)")
    work = tempfile.mkdtemp(prefix="larkspire-install-")
    try:
        {"tree": installed_tree, "package": package}[mode](build_dir, work)
        print("ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
