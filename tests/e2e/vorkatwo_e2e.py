"""What the end-to-end tests share: the built program started in a fresh directory of its own
with its output collected line by line, free loopback ports, the configuration file, and plain
HTTP requests over real sockets.

Every wait here is on a condition with a generous deadline; a program started here is always
stopped by its test ("quit", then a kill by its pid after a deadline)."""

import ctypes
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("VORKATWO_BIN", "")
# The widgets example program, built with the project.
WIDGETS_BIN = os.environ.get("VORKATWO_WIDGETS_BIN", "")
WITH_TLS = os.environ.get("VORKATWO_WITH_TLS", "0").upper() in ("1", "ON", "TRUE", "YES")
WITH_X11 = os.environ.get("VORKATWO_WITH_X11", "0").upper() in ("1", "ON", "TRUE", "YES")

# Generous: a loaded machine must never turn a working program into a failure.
DEADLINE = 30.0
# How long a stopping program gets after "quit" before it is killed.
STOP_DEADLINE = 20.0

NOTICE = [
    "going to run...",
    "",
    "",
    "NOTICE:",
    "Enter   quit   to terminate the program.",
    "going to run app",
]

CONSOLE_FALLBACK = "using the console instead"
# What a TLS build writes on standard error when its HTTPS endpoint has no certificate and key:
# the failure, which file is at fault and why, and that the endpoint is not served.
HTTPS_SKIPPED_NOTES = ("(SSL) ", "not served; certificate file")
HTTPS_SKIPPED_REASON = re.compile(r'^(certificate|private key) file "')
# What every endpoint says once it listens.
LISTENING_NOTE = re.compile(r"^vorkatwo: (\w+) endpoint (\S+) port (\d+) listening")


def listening_port(program, protocol):
    """The port that the program's endpoint of that protocol ("http", "https") says it listens
    on, once it says so."""
    found = program.stderr.wait_for(
        lambda lines: next((match for match in map(LISTENING_NOTE.match, lines)
                            if match and match.group(1) == protocol), None),
        "the %s endpoint's listening note" % protocol)
    return int(found.group(3))


def unexpected_errors(lines, expected=()):
    """The lines of standard error that are neither the HTTPS endpoint's skip note, nor an
    endpoint's listening note, nor expected."""
    return [line for line in lines
            if line not in expected and not any(note in line for note in HTTPS_SKIPPED_NOTES)
            and not HTTPS_SKIPPED_REASON.match(line) and not LISTENING_NOTE.match(line)]

# The access-log line: remote address, scheme, local time as ctime writes it, the request,
# status, bytes, referer and user agent.
_LOG_LINE = (r'^127\.0\.0\.1 - {scheme} - \[\w{{3}} \w{{3}} [ \d]\d \d\d:\d\d:\d\d \d+\] '
             r'"{request}" --> {status} (?P<bytes>\d+) "{referer}" "{agent}"$')


def log_line_pattern(request, status, scheme="http", referer="-", agent="-"):
    return re.compile(_LOG_LINE.format(scheme=scheme, request=re.escape(request), status=status,
                                       referer=re.escape(referer), agent=re.escape(agent)))


_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Run in a child before it starts its program: the child is killed when the test process
    ends, even when the test process itself is killed."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def require_program(test_case):
    if not BIN or not os.access(BIN, os.X_OK):
        test_case.fail("VORKATWO_BIN does not name the built program: %r" % BIN)


def free_ports(count):
    """Ports on 127.0.0.1 that were free a moment ago, all different."""
    sockets = []
    try:
        for _ in range(count):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.bind(("127.0.0.1", 0))
            sockets.append(probe)
        return [probe.getsockname()[1] for probe in sockets]
    finally:
        for probe in sockets:
            probe.close()


def port_is_free(port):
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def refuses(port, host="127.0.0.1"):
    """True when nothing listens on host:port."""
    try:
        socket.create_connection((host, port), timeout=DEADLINE).close()
        return False
    except ConnectionRefusedError:
        return True


def config_xml(http_port=None, https_port=None, cacert=None, privkey=None, cgibin=None):
    """A vorkatwo.xml with the given values; what is None is left out (and takes its default)."""
    lines = ["<?xml version=\"1.0\"?>", "<vorkatwo>"]
    if http_port is not None:
        lines.append('  <vorkatwoserver address="127.0.0.1" port="%s"/>' % http_port)
    ssl_attributes = []
    if https_port is not None:
        ssl_attributes.append('address="127.0.0.1" port="%s"' % https_port)
    if cacert is not None:
        ssl_attributes.append('cacert="%s"' % cacert)
    if privkey is not None:
        ssl_attributes.append('privkey="%s"' % privkey)
    if ssl_attributes:
        lines.append("  <vorkatwoserverssl %s/>" % " ".join(ssl_attributes))
    if cgibin is not None:
        lines.append('  <vorkatwoservercgibin path="%s"/>' % cgibin)
    lines.append("</vorkatwo>")
    return "\n".join(lines) + "\n"


def write_file(directory, name, content, mode=None):
    path = os.path.join(directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content.encode() if isinstance(content, str) else content)
    if mode is not None:
        os.chmod(path, mode)
    return path


class _Stream:
    """The lines of one output stream of the program, collected by a thread of their own."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        for raw in iter(self._pipe.readline, b""):
            with self._changed:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def lines(self):
        with self._changed:
            return list(self._lines)

    def wait_for(self, predicate, what, timeout=DEADLINE):
        """Waits until predicate(lines) answers something true and answers it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = predicate(self._lines)
                if found:
                    return found
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError("%s never came; the lines were:\n%s"
                                         % (what, "\n".join(self._lines)))
                self._changed.wait(left)

    def wait_for_line(self, pattern, timeout=DEADLINE):
        """The first line matching the pattern (a compiled regex or a plain text within it)."""
        if isinstance(pattern, str):
            text = pattern
            matcher = lambda line: (line if text in line else None)
        else:
            matcher = pattern.search

        def first(lines):
            for line in lines:
                found = matcher(line)
                if found:
                    return found
            return None

        return self.wait_for(first, "a line with %r" % getattr(pattern, "pattern", pattern),
                             timeout)

    def join(self, timeout):
        self._thread.join(timeout)


class Program:
    """The built program, started in `directory` with standard input, output and error on pipes.

    `binary` is another program built with the project (default: vorkatwo itself). The
    environment is the test's own with TZ=UTC and without DISPLAY, unless a display is given
    (so the window build falls back to its console when no display is asked for). stop() gives
    it stop_deadline seconds after "quit" (which a window never reads) before it is killed."""

    def __init__(self, directory, display=None, environment=None, stop_deadline=STOP_DEADLINE,
                 binary=None):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env["TZ"] = "UTC"
        if display is not None:
            env["DISPLAY"] = display
        env.update(environment or {})
        self.process = subprocess.Popen([binary or BIN], cwd=directory, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                        preexec_fn=die_with_parent)
        self.pid = self.process.pid
        self.stop_deadline = stop_deadline
        self.stdout = _Stream(self.process.stdout)
        self.stderr = _Stream(self.process.stderr)

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def close_input(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()

    def running(self):
        return self.process.poll() is None

    def wait_exit(self, timeout=STOP_DEADLINE):
        """The exit status; fails the test when the program does not end in time."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within %.0f s" % timeout)

    def wait_listening(self, port, timeout=DEADLINE, check=None):
        """Waits until 127.0.0.1:port accepts a connection (the program must stay up). `check`,
        when given, is called on every round and may fail the wait early."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=timeout).close()
                return
            except ConnectionRefusedError:
                pass
            if check is not None:
                check()
            if not self.running():
                raise AssertionError("the program ended (status %s) before port %d listened;\n"
                                     "stdout:\n%s\nstderr:\n%s"
                                     % (self.process.returncode, port,
                                        "\n".join(self.stdout.lines()),
                                        "\n".join(self.stderr.lines())))
            if time.monotonic() > deadline:
                raise AssertionError("port %d never listened" % port)
            # The listener binds on a job of its own; look again shortly.
            try:
                self.process.wait(0.02)
            except subprocess.TimeoutExpired:
                pass

    def wait_until(self, condition, what, timeout=DEADLINE):
        """Looks at condition() every few milliseconds until it answers something true, and
        answers that; fails when the program ends first or the deadline passes."""
        deadline = time.monotonic() + timeout
        while True:
            found = condition()
            if found:
                return found
            if not self.running():
                raise AssertionError("the program ended (status %s) before %s"
                                     % (self.process.returncode, what))
            if time.monotonic() > deadline:
                raise AssertionError("%s never came" % what)
            try:
                self.process.wait(0.02)
            except subprocess.TimeoutExpired:
                pass

    def stop(self):
        """Types "quit" and waits; kills the program by its pid when it does not end in time."""
        if self.running():
            try:
                self.send("quit\n")
                self.close_input()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.process.wait(self.stop_deadline)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.close_input()
        self.stdout.join(STOP_DEADLINE)
        self.stderr.join(STOP_DEADLINE)
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())


def http_get(port, path, headers=(), tls_context=None):
    """One GET on a connection of its own that asks to be closed; the whole answer as sent."""
    request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (path, port)
    for name, value in headers:
        request += "%s: %s\r\n" % (name, value)
    request += "\r\n"
    connection = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    if tls_context is not None:
        connection = tls_context.wrap_socket(connection, server_hostname="127.0.0.1")
    with connection:
        connection.sendall(request.encode())
        chunks = []
        while True:
            try:
                chunk = connection.recv(65536)
            except ssl.SSLEOFError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return Response(b"".join(chunks))


def http_post_multipart(port, path, fields):
    """One POST of the fields as multipart/form-data (as curl -F sends them) on a connection of
    its own that asks to be closed; the whole answer as sent."""
    boundary = "------------------------vorkatwoe2e7d3f"
    body = b""
    for name, value in fields:
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
                 % (boundary, name)).encode() + value.encode() + b"\r\n"
    body += ("--%s--\r\n" % boundary).encode()
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
            % (path, port, boundary, len(body)))
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as connection:
        connection.sendall(head.encode() + body)
        chunks = []
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return Response(b"".join(chunks))


class ProgramTestCase(unittest.TestCase):
    """Each test gets a fresh temporary directory; programs started through start() are stopped
    when the test ends, whatever happened."""

    def setUp(self):
        require_program(self)
        self._directory = tempfile.TemporaryDirectory(prefix="vorkatwo-e2e-")
        self.directory = self._directory.name
        self.addCleanup(self._directory.cleanup)

    def write(self, name, content, mode=None):
        return write_file(self.directory, name, content, mode)

    def start(self, config=None, **options):
        """Starts the program in the test's directory, with `config` as its vorkatwo.xml."""
        if config is not None:
            write_file(self.directory, "vorkatwo.xml", config)
        program = Program(self.directory, **options)
        self.addCleanup(program.stop)
        return program

    def quit(self, program):
        """Types "quit" and expects an orderly end."""
        program.send("quit\n")
        self.assertEqual(program.wait_exit(), 0)

    def start_widgets(self):
        """Starts the widgets example in the test's directory on free ports; answers the program,
        its HTTP port and the id of its page context, which it prints at start."""
        if not WIDGETS_BIN or not os.access(WIDGETS_BIN, os.X_OK):
            self.fail("VORKATWO_WIDGETS_BIN does not name the widgets example: %r" % WIDGETS_BIN)
        http_port, https_port = free_ports(2)
        program = self.start(config_xml(http_port, https_port), binary=WIDGETS_BIN)
        program.wait_listening(http_port)
        found = program.stdout.wait_for_line(re.compile(r"^page: /\?vorkaid=(widgets\d{18})$"))
        return program, http_port, found.group(1)
