"""Serving the working directory over HTTP: files, "/", PHP through the real php-cgi, CGI
programs, refused paths and the 404 page, each with its access-log line on standard output."""

import os
import shutil
import socket
import threading
import time
import unittest

from vorkatwo_e2e import ProgramTestCase, config_xml, free_ports, http_get, log_line_pattern

CGI_PROGRAM = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\nX-From: cgi\\r\\n\\r\\n'
printf 'cgi says %s %s\\n' "$REQUEST_METHOD" "$QUERY_STRING"
"""

PHP_INDEX = '<?php echo "php says ", 6 * 7, " ", isset($_GET["x"]) ? $_GET["x"] : "-"; ?>'

NOT_FOUND_TEXTS = (b"<title>Error 404 - not found</title>",
                   b"The requested page was not found or the project was timed out.")


class ServingTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.http_port, https_port = free_ports(2)
        self.config = config_xml(self.http_port, https_port)

    def get(self, program, path, status, headers=(), agent="-", referer="-"):
        """GETs path, checks the status, the Content-Length and the access-log line, whose byte
        count is what the client received; answers the response."""
        response = http_get(self.http_port, path, headers)
        self.assertEqual(response.status, status, response.raw[:300])
        self.assertEqual(int(response.headers["content-length"]), len(response.body))
        line = program.stdout.wait_for_line(
            log_line_pattern("GET " + path, status, agent=agent, referer=referer))
        self.assertEqual(int(line.group("bytes")), len(response.raw))
        return response

    def test_files_scripts_and_the_not_found_page(self):
        if shutil.which("php-cgi") is None:
            self.skipTest("php-cgi is not installed")
        self.write("hello.txt", "hello, world\n")
        self.write("data/blob.bin", bytes(range(256)) * 300)
        self.write("index.php", PHP_INDEX)
        self.write("index.html", "<p>not this one</p>")
        self.write("cgi-bin/hello", CGI_PROGRAM, mode=0o755)
        self.write(".hidden", "secret\n")
        program = self.start(self.config)
        program.wait_listening(self.http_port)

        with self.subTest("a file, logged with its referer and user agent"):
            response = self.get(program, "/hello.txt", 200,
                                headers=[("User-Agent", "e2e-agent/1.0"),
                                         ("Referer", "http://127.0.0.1/from")],
                                agent="e2e-agent/1.0", referer="http://127.0.0.1/from")
            self.assertEqual(response.body, b"hello, world\n")

        with self.subTest("a binary file below a folder"):
            response = self.get(program, "/data/blob.bin", 200)
            self.assertEqual(response.body, bytes(range(256)) * 300)

        with self.subTest("/ runs index.php through php-cgi"):
            response = self.get(program, "/", 200)
            self.assertEqual(response.body, b"php says 42 -")
            self.assertTrue(response.headers["content-type"].startswith("text/html"))

        with self.subTest("a .php file with a query"):
            self.assertEqual(self.get(program, "/index.php?x=7", 200).body, b"php says 42 7")

        with self.subTest("a cgi-bin program, its header lines moved into the head"):
            response = self.get(program, "/cgi-bin/hello?a=1&b=2", 200)
            self.assertEqual(response.body, b"cgi says GET a=1&b=2\n")
            self.assertEqual(response.headers["content-type"], "text/plain")
            self.assertEqual(response.headers["x-from"], "cgi")

        for path in ("/missing.html", "/cgi-bin/missing", "/.hidden", "/data/../hello.txt"):
            with self.subTest("the 404 page", path=path):
                response = self.get(program, path, 404)
                for text in NOT_FOUND_TEXTS:
                    self.assertIn(text, response.body)

        self.quit(program)

    def test_slash_serves_index_html_without_index_php(self):
        self.write("index.html", "<p>the index</p>\n")
        program = self.start(self.config)
        program.wait_listening(self.http_port)
        self.assertEqual(self.get(program, "/", 200).body, b"<p>the index</p>\n")
        os.remove(os.path.join(self.directory, "index.html"))
        self.assertIn(NOT_FOUND_TEXTS[1], self.get(program, "/", 404).body)
        self.quit(program)

    def test_quit_ends_the_program_during_a_flood_of_pipelined_requests(self):
        self.write("k4.txt", "k" * 4096)
        program = self.start(self.config)
        program.wait_listening(self.http_port)
        flood = b"GET /k4.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 50000
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", self.http_port))
        client.settimeout(5)
        self.addCleanup(client.close)

        def send_flood():
            try:
                client.sendall(flood)
            except OSError:
                pass  # the program stopped reading, or ended

        sender = threading.Thread(target=send_flood, daemon=True)
        sender.start()
        # The flood is being answered (and never read) when the word comes.
        program.stdout.wait_for_line(log_line_pattern("GET /k4.txt", 200))
        asked = time.monotonic()
        program.send("quit\n")
        self.assertEqual(program.wait_exit(), 0)
        self.assertLess(time.monotonic() - asked, 2.0, "seconds from quit to the end")



if __name__ == "__main__":
    unittest.main()
