#!/usr/bin/env python3
"""Measures what idle connections cost vorkatwo: memory per connection and CPU while they idle,
for plain connections, HTTPS connections that have said nothing, and HTTPS connections that
completed their handshake and one request; then the memory left once they have closed.

usage: idle_connections.py PATH/TO/vorkatwo [--count N] [--idle SECONDS]
       (a build with TLS, e.g. build/console-tls/vorkatwo, for the HTTPS groups)

The server runs in a temporary directory on 127.0.0.1 with free ports and a fresh P-256
certificate; memory is the server's resident set (/proc/PID/status VmRSS), CPU its own user and
system time (/proc/PID/stat), so a busy machine does not inflate it.
"""
import argparse
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.3):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid, seconds=2.0):
    """Waits until the server has taken every connection (its memory stops growing)."""
    last, stable_since = -1, time.time()
    end = time.time() + 30
    while time.time() < end:
        now = resident_kib(pid)
        if now != last:
            last, stable_since = now, time.time()
        elif time.time() - stable_since >= seconds:
            return now
        time.sleep(0.2)
    return last


def open_plain(port, count):
    return [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]


def open_answered(port, count, context=None):
    """Connections that asked for the 1 KiB file once and read the answer."""
    connections = []
    for _ in range(count):
        wrapped = socket.create_connection(("127.0.0.1", port))
        if context is not None:
            wrapped = context.wrap_socket(wrapped, server_hostname="127.0.0.1")
        wrapped.sendall(b"GET /k1.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < 1024:
            chunk = wrapped.recv(65536)
            if not chunk:
                break
            answer += chunk
        connections.append(wrapped)
    return connections


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def measure(pid, name, opener, count, idle):
    before = settle(pid, 1.0)
    connections = opener(count)
    held = settle(pid)
    start_cpu = cpu_seconds(pid)
    time.sleep(idle)
    used = cpu_seconds(pid) - start_cpu
    for connection in connections:
        connection.close()
    after = settle(pid)
    per = (held - before) * 1024 / count
    print("%-28s %6d  %8.0f B each  %7.3f CPU s in %ds idle  +%6d KiB held, %+6d KiB after close"
          % (name, count, per, used, idle, held - before, after - before))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("vorkatwo")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--idle", type=int, default=5)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.count + 1024)), hard))

    root = tempfile.mkdtemp(prefix="idle-")
    try:
        with open(os.path.join(root, "k1.txt"), "wb") as f:
            f.write(b"x" * 1024)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", os.path.join(root, "privkey.pem"),
                        "-out", os.path.join(root, "cacert.pem")], capture_output=True, check=True)
        port, tls_port = free_port(), free_port()
        with open(os.path.join(root, "vorkatwo.xml"), "w") as f:
            f.write('<vorkatwo><vorkatwoserver address="127.0.0.1" port="%d"/>'
                    '<vorkatwoserverssl address="127.0.0.1" port="%d"/></vorkatwo>'
                    % (port, tls_port))
        server = subprocess.Popen([os.path.abspath(args.vorkatwo)], cwd=root,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            if not wait_port(port):
                sys.exit("the server did not listen")
            tls = wait_port(tls_port, 3)
            print("group                         count  memory         CPU while idle"
                  "          server memory")
            measure(server.pid, "plain, said nothing", lambda n: open_plain(port, n),
                    args.count, args.idle)
            measure(server.pid, "plain, one request answered", lambda n: open_answered(port, n),
                    args.count, args.idle)
            if tls:
                measure(server.pid, "HTTPS, said nothing", lambda n: open_plain(tls_port, n),
                        args.count, args.idle)
                measure(server.pid, "HTTPS, one request answered",
                        lambda n: open_answered(tls_port, n, client_context()), args.count,
                        args.idle)
        finally:
            server.stdin.close()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
