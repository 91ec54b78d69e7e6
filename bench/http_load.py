#!/usr/bin/python3
"""Serving benchmark: loads vorkatwo with wrk over loopback and, where they are installed, two
general-purpose web servers serving the same files, for comparison.

    bench/http_load.py [--program build/bench/vorkatwo] [--seconds 5] [--only vorkatwo,nginx]
                       [--cases "1KiB c1,404 c64"]

Without --program it builds a release console build with TLS in build/bench first. The servers
run on the first half of the processors and wrk on the other half. For every case it prints
answers per second, the 99th percentile of the latency, the server's own CPU time (its
processes' user and system time, which a busy machine does not inflate) and, for each peer, the
ratio of vorkatwo's answers per second to the peer's. At the end it measures vorkatwo's CPU
time while idle. Everything it makes lives in a temporary directory removed at the end; every
server it starts is stopped by its pid.

The peers (nginx with one worker and with one worker per server processor, lighttpd, each with a
configuration written here) are only baselines: nothing of theirs is part of this project.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (name, path, connections, scheme); a peer serves a case only when it serves its path.
CASES = [
    ("1KiB c1", "/1k.html", 1, "http"),
    ("1KiB c64", "/1k.html", 64, "http"),
    ("100KiB c16", "/100k.bin", 16, "http"),
    ("404 c64", "/missing", 64, "http"),
    ("php c4", "/hello.php", 4, "http"),
    ("1KiB https c64", "/1k.html", 64, "https"),
]
PEERS_SERVE_PHP = False
START_DEADLINE = 30.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, process, deadline=START_DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if process.poll() is not None:
            raise RuntimeError("the server ended (status %s) before it listened"
                               % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d never listened" % port)


def cpu_seconds(pid):
    """User and system time of the process and of its children that still run."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, ... utime is field 14 and stime 15 of the whole line.
        if int(entry) == pid or int(fields[1]) == pid:
            total += int(fields[11]) + int(fields[12])
    return total / ticks


def processor_halves():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return cpus, cpus
    half = len(cpus) // 2
    return cpus[:half], cpus[half:]


def pinned(command, cpus):
    if shutil.which("taskset") is None:
        return command
    return ["taskset", "-c", ",".join(str(cpu) for cpu in cpus)] + command


def make_site(directory):
    site = os.path.join(directory, "site")
    os.makedirs(site)
    with open(os.path.join(site, "1k.html"), "w") as page:
        page.write("<html><body><p>" + "x" * 990 + "</p></body></html>\n")
    with open(os.path.join(site, "100k.bin"), "wb") as data:
        data.write(os.urandom(100 * 1024))
    with open(os.path.join(site, "hello.php"), "w") as script:
        script.write('<?php echo "hello"; ?>\n')
    # A self-signed pair for the HTTPS case (the key is never served as a file by vorkatwo).
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", os.path.join(directory, "privkey.pem"),
                    "-out", os.path.join(directory, "cacert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in ("privkey.pem", "cacert.pem"):
        shutil.copy(os.path.join(directory, name), os.path.join(site, name))
    # Peers may run their workers as another user: everything here must be readable.
    for path in (directory, site):
        os.chmod(path, 0o755)
    for name in os.listdir(site):
        os.chmod(os.path.join(site, name), 0o644)
    return site


class Server:
    """One server under test: started by start(), stopped by stop() through its pid."""

    name = ""

    def __init__(self, directory, site, cpus):
        self.directory = directory
        self.site = site
        self.cpus = cpus
        self.ports = {"http": free_port(), "https": free_port()}
        self.process = None

    def serves(self, path, scheme):
        return True

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Vorkatwo(Server):
    name = "vorkatwo"

    def __init__(self, directory, site, cpus, program, with_tls):
        super().__init__(directory, site, cpus)
        self.program = program
        self.with_tls = with_tls

    def serves(self, path, scheme):
        return scheme == "http" or self.with_tls

    def start(self):
        with open(os.path.join(self.site, "vorkatwo.xml"), "w") as config:
            config.write('<vorkatwo>\n  <vorkatwoserver address="127.0.0.1" port="%d"/>\n'
                         '  <vorkatwoserverssl address="127.0.0.1" port="%d"/>\n</vorkatwo>\n'
                         % (self.ports["http"], self.ports["https"]))
        # The program runs until its standard input ends or says "quit": keep a pipe open.
        self.process = subprocess.Popen(pinned([self.program], self.cpus), cwd=self.site,
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_listening(self.ports["http"], self.process)
        if self.with_tls:
            wait_listening(self.ports["https"], self.process)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        try:
            self.process.stdin.write(b"quit\n")
            self.process.stdin.close()
            self.process.wait(20)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            super().stop()


class Nginx(Server):
    name = "nginx"
    program = "nginx"
    # Worker processes; None: one per processor the servers run on.
    workers = 1

    def serves(self, path, scheme):
        return PEERS_SERVE_PHP or not path.endswith(".php")

    def start(self):
        work = os.path.join(self.directory, self.name)
        os.makedirs(work)
        config = os.path.join(work, "nginx.conf")
        workers = self.workers or len(self.cpus)
        with open(config, "w") as file:
            file.write("""worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{ listen 127.0.0.1:{http}; root {site}; }}
  server {{
    listen 127.0.0.1:{https} ssl;
    ssl_certificate {directory}/cacert.pem;
    ssl_certificate_key {directory}/privkey.pem;
    root {site};
  }}
}}
""".format(work=work, http=self.ports["http"], https=self.ports["https"], site=self.site,
           directory=self.directory, workers=workers))
        self.process = subprocess.Popen(pinned(["nginx", "-c", config, "-p", work, "-e", os.path.join(work, "error.log")], self.cpus),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_listening(self.ports["http"], self.process)


class NginxAllProcessors(Nginx):
    name = "nginx-all"
    workers = None


class Lighttpd(Server):
    name = "lighttpd"

    def __init__(self, directory, site, cpus):
        super().__init__(directory, site, cpus)
        # Its TLS module is a package of its own (lighttpd-mod-openssl).
        self.with_tls = bool(glob.glob("/usr/lib/lighttpd/mod_openssl.so")
                             + glob.glob("/usr/lib/*/lighttpd/mod_openssl.so"))

    def serves(self, path, scheme):
        if scheme == "https" and not self.with_tls:
            return False
        return PEERS_SERVE_PHP or not path.endswith(".php")

    def start(self):
        work = os.path.join(self.directory, "lighttpd")
        os.makedirs(work)
        with open(os.path.join(work, "pem"), "w") as pem:
            for name in ("cacert.pem", "privkey.pem"):
                with open(os.path.join(self.directory, name)) as part:
                    pem.write(part.read())
        config = os.path.join(work, "lighttpd.conf")
        text = """server.document-root = "{site}"
server.bind = "127.0.0.1"
server.port = {http}
server.errorlog = "{work}/error.log"
server.max-connections = 4096
"""
        if self.with_tls:
            text += """server.modules = ("mod_openssl")
$SERVER["socket"] == "127.0.0.1:{https}" {{
  ssl.engine = "enable"
  ssl.pemfile = "{work}/pem"
}}
"""
        with open(config, "w") as file:
            file.write(text.format(site=self.site, http=self.ports["http"],
                                   https=self.ports["https"], work=work))
        self.process = subprocess.Popen(pinned(["lighttpd", "-D", "-f", config], self.cpus),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_listening(self.ports["http"], self.process)


_LATENCY_UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def run_wrk(server, path, connections, scheme, seconds, cpus):
    """(answers per second, p99 latency in ms, non-2xx/3xx answers) of one wrk run."""
    url = "%s://127.0.0.1:%d%s" % (scheme, server.ports[scheme], path)
    threads = max(1, min(connections, len(cpus)))
    command = pinned(["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
                      "--latency", url], cpus)
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                            timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
    found = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", output, re.MULTILINE)
    p99 = float(found.group(1)) * _LATENCY_UNITS[found.group(2)] if found else float("nan")
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
    return rate, p99, int(errors.group(1)) if errors else 0


def build_program():
    build = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVORKATWO_WITH_X11=OFF", "-DVORKATWO_WITH_TLS=ON",
                    "-DVORKATWO_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "vorkatwo"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "vorkatwo")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="a built vorkatwo (default: build build/bench)")
    parser.add_argument("--seconds", type=int, default=5, help="length of each wrk run")
    parser.add_argument("--only",
                        help="comma-separated servers: vorkatwo,nginx,nginx-all,lighttpd")
    parser.add_argument("--cases", help="comma-separated case names, e.g. \"1KiB c1,404 c64\"")
    parser.add_argument("--no-tls", action="store_true",
                        help="the program was built without TLS: skip the HTTPS case for it")
    arguments = parser.parse_args()

    if shutil.which("wrk") is None:
        sys.exit("http_load: wrk is not installed (scripts/install-deps installs it)")
    program = os.path.abspath(arguments.program) if arguments.program else build_program()
    cases = CASES
    if arguments.cases:
        wanted = [name.strip() for name in arguments.cases.split(",")]
        cases = [case for case in CASES if case[0] in wanted]
    names = ["vorkatwo", "nginx", "nginx-all", "lighttpd"]
    if arguments.only:
        names = [name.strip() for name in arguments.only.split(",")]
    server_cpus, load_cpus = processor_halves()

    with tempfile.TemporaryDirectory(prefix="vorkatwo-bench-") as directory:
        site = make_site(directory)
        servers = []
        if "vorkatwo" in names:
            servers.append(Vorkatwo(directory, site, server_cpus, program, not arguments.no_tls))
        for peer in (Nginx, NginxAllProcessors, Lighttpd):
            if peer.name in names:
                if shutil.which(getattr(peer, "program", peer.name)) is None:
                    print("(%s is not installed: left out)" % peer.name)
                    continue
                servers.append(peer(directory, site, server_cpus))
        results = {}
        for server in servers:
            try:
                server.start()
            except Exception as failure:
                print("(%s did not start: %s)" % (server.name, failure))
                server.stop()
                continue
            try:
                for case, path, connections, scheme in cases:
                    if not server.serves(path, scheme):
                        continue
                    before = cpu_seconds(server.process.pid)
                    rate, p99, errors = run_wrk(server, path, connections, scheme,
                                                arguments.seconds, load_cpus)
                    cpu = cpu_seconds(server.process.pid) - before
                    results[(server.name, case)] = rate
                    note = "" if errors == 0 or path == "/missing" else (
                        "  (%d answers not 2xx/3xx)" % errors)
                    print("%-10s %-15s %10.0f answers/s  p99 %8.2f ms  server CPU %6.2f s%s"
                          % (server.name, case, rate, p99, cpu, note), flush=True)
                if server.name == "vorkatwo":
                    before = cpu_seconds(server.process.pid)
                    time.sleep(2)
                    print("vorkatwo   idle            server CPU %.3f s in 2 s"
                          % (cpu_seconds(server.process.pid) - before), flush=True)
            finally:
                server.stop()
        peers = [server.name for server in servers if server.name != "vorkatwo"]
        for case, _, _, _ in cases:
            ours = results.get(("vorkatwo", case))
            ratios = ["%s %.2f" % (peer, ours / results[(peer, case)])
                      for peer in peers if ours and results.get((peer, case))]
            if ratios:
                print("ratio      %-15s vorkatwo / %s" % (case, ", ".join(ratios)))


if __name__ == "__main__":
    main()
