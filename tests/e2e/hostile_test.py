"""The built program against hostile or unlucky clients: unfinished request bodies, programs
that fail, half-closed connections, a client that expects 100 Continue, and a download cut
short, each seen on the wire, in the program's memory and in its access log."""

import os
import re
import socket
import struct
import unittest

from vorkatwo_e2e import DEADLINE, ProgramTestCase, config_xml, free_ports, http_get

CGI_HELLO = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
printf 'cgi says %s %s\\n' "$REQUEST_METHOD" "$CONTENT_LENGTH"
"""

LOG_BYTES = re.compile(r'"GET /large\.bin" --> 200 (\d+) ')


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def unlinked_file_bytes(pid):
    """The bytes of the unlinked files the process holds open (its temporary files)."""
    total = 0
    directory = "/proc/%d/fd" % pid
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        try:
            if os.readlink(path).endswith("(deleted)"):
                total += os.stat(path).st_size
        except OSError:
            pass
    return total


def read_to_end(connection):
    chunks = []
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def split_answers(raw):
    """The answers in the bytes, each as (status line, body), framed by their Content-Length."""
    answers = []
    while raw:
        head, separator, rest = raw.partition(b"\r\n\r\n")
        if not separator:
            raise AssertionError("an answer without the end of its head: %r" % raw[:200])
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head + b"\r\n").group(1))
        answers.append((head.split(b"\r\n")[0].decode(), rest[:length]))
        raw = rest[length:]
    return answers


def exchange_half_closed(port, requests):
    """Sends the bytes, ends the sending side (as `nc -N` does) and reads until the program
    closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as connection:
        connection.sendall(requests)
        connection.shutdown(socket.SHUT_WR)
        return read_to_end(connection)


class HostileClientTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.http_port, https_port = free_ports(2)
        self.config = config_xml(self.http_port, https_port)

    def test_everything_sent_before_a_half_close_is_answered(self):
        self.write("hello.txt", "hello\n")
        self.write("large.bin", b"L" * (16 << 20))
        self.write("cgi-bin/hello", CGI_HELLO, mode=0o755)
        program = self.start(self.config)
        program.wait_listening(self.http_port)

        with self.subTest("one program"):
            answers = split_answers(exchange_half_closed(
                self.http_port, b"GET /cgi-bin/hello HTTP/1.1\r\nHost: x\r\n\r\n"))
            self.assertEqual(answers, [("HTTP/1.1 200 OK", b"cgi says GET \n")])
        with self.subTest("twenty pipelined files"):
            answers = split_answers(exchange_half_closed(
                self.http_port, b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 20))
            self.assertEqual(answers, [("HTTP/1.1 200 OK", b"hello\n")] * 20)
        with self.subTest("a large download"):
            answers = split_answers(exchange_half_closed(
                self.http_port, b"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"))
            self.assertEqual(len(answers), 1)
            self.assertEqual(answers[0][1], b"L" * (16 << 20))
        self.quit(program)

    def test_failures_are_answered_with_their_status(self):
        self.write("script.php", "<?php echo 'never'; ?>")
        self.write("cgi-bin/noexec", CGI_HELLO, mode=0o644)
        self.write("cgi-bin/silent", "#!/bin/sh\nexit 0\n", mode=0o755)
        self.write("cgi-bin/busy", "#!/bin/sh\nprintf 'Status: 503 Service Unavailable\\r\\n"
                   "Content-Type: text/plain\\r\\n\\r\\nbusy\\n'\n", mode=0o755)
        self.write("cgi-bin/moved", "#!/bin/sh\nprintf 'Location: /elsewhere\\r\\n\\r\\n'\n",
                   mode=0o755)
        # No php-cgi on the search path.
        program = self.start(self.config, environment={"PATH": "/nonexistent"})
        program.wait_listening(self.http_port)
        cases = [("/script.php", 502), ("/cgi-bin/noexec", 500), ("/cgi-bin/silent", 500),
                 ("/cgi-bin/", 404), ("/cgi-bin/busy", 503), ("/cgi-bin/moved", 302)]
        for path, status in cases:
            with self.subTest(path=path):
                response = http_get(self.http_port, path)
                self.assertEqual(response.status, status, response.raw[:200])
                self.assertEqual(int(response.headers["content-length"]), len(response.body))
        self.assertEqual(http_get(self.http_port, "/cgi-bin/moved").headers["location"],
                         "/elsewhere")
        program.stderr.wait_for_line("program php-cgi failed: No such file or directory")
        program.stderr.wait_for_line("cgi-bin/silent failed: ended without a head")
        self.quit(program)

    def test_unfinished_large_bodies_stay_out_of_memory(self):
        self.write("hello.txt", "hello\n")
        program = self.start(self.config)
        program.wait_listening(self.http_port)
        # The program's own memory once it has served a little.
        http_get(self.http_port, "/hello.txt")
        before = resident_bytes(program.pid)
        files_before = unlinked_file_bytes(program.pid)
        sent = 8 << 20
        part = b"u" * sent
        connections = []
        for _ in range(30):
            connection = socket.create_connection(("127.0.0.1", self.http_port),
                                                  timeout=DEADLINE)
            self.addCleanup(connection.close)
            connection.sendall(b"POST /hello.txt HTTP/1.1\r\nHost: x\r\n"
                               b"Content-Length: 60000000\r\n\r\n" + part)
            connections.append(connection)
        program.wait_until(
            lambda: unlinked_file_bytes(program.pid) - files_before >= 30 * sent,
            "the bodies in the program's temporary files")
        grown = resident_bytes(program.pid) - before
        self.assertLess(grown, 64 << 20, "bytes of memory taken by 30 unfinished bodies")
        self.quit(program)

    def test_a_body_that_is_expected_gets_100_continue_first(self):
        self.write("cgi-bin/hello", CGI_HELLO, mode=0o755)
        program = self.start(self.config)
        program.wait_listening(self.http_port)
        with socket.create_connection(("127.0.0.1", self.http_port),
                                      timeout=DEADLINE) as connection:
            connection.sendall(b"POST /cgi-bin/hello HTTP/1.1\r\nHost: x\r\n"
                               b"Expect: 100-continue\r\nContent-Length: 4\r\n"
                               b"Connection: close\r\n\r\n")
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                interim += connection.recv(1)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            connection.sendall(b"body")
            answers = split_answers(read_to_end(connection))
        self.assertEqual(answers, [("HTTP/1.1 200 OK", b"cgi says POST 4\n")])
        self.quit(program)

    def test_the_log_line_of_a_cut_download_counts_what_went_out(self):
        size = 64 << 20
        self.write("large.bin", b"c" * size)
        program = self.start(self.config)
        program.wait_listening(self.http_port)
        connection = socket.socket()
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        connection.settimeout(DEADLINE)
        connection.connect(("127.0.0.1", self.http_port))
        connection.sendall(b"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        received = 0
        while received < (1 << 20):
            received += len(connection.recv(65536))
        # The client gives up: its connection ends with a reset.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
        logged = int(program.stdout.wait_for_line(LOG_BYTES).group(1))
        self.assertGreaterEqual(logged, received)
        self.assertLess(logged, size)
        self.quit(program)


if __name__ == "__main__":
    unittest.main()
