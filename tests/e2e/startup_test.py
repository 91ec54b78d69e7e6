"""Start-up: the notice, the defaults without a configuration file, how the configuration file is
read, and port texts that stop the start-up."""

import re
import socket
import unittest

from vorkatwo_e2e import (CONSOLE_FALLBACK, LISTENING_NOTE, NOTICE, ProgramTestCase, config_xml,
                          free_ports, http_get, listening_port, log_line_pattern, port_is_free,
                          refuses, unexpected_errors, WITH_TLS)
from https_test import make_certificate


class StartUpTest(ProgramTestCase):
    def test_notice_comes_first_then_going_to_run_app(self):
        http_port, https_port = free_ports(2)
        self.write("hello.txt", "hello\n")
        program = self.start(config_xml(http_port, https_port))
        program.wait_listening(http_port)
        self.assertEqual(http_get(http_port, "/hello.txt").status, 200)
        program.stdout.wait_for_line(log_line_pattern("GET /hello.txt", 200))
        self.quit(program)

        lines = program.stdout.lines()
        self.assertEqual(lines[:len(NOTICE)], NOTICE)
        log_lines = [index for index, line in enumerate(lines) if '"GET /hello.txt"' in line]
        self.assertEqual(len(log_lines), 1, lines)
        self.assertGreater(log_lines[0], len(NOTICE) - 1)
        # Standard error carries only the known notes: the window build running on the console,
        # and the HTTPS endpoint skipped for want of its certificate.
        self.assertEqual([line for line in unexpected_errors(program.stderr.lines())
                          if CONSOLE_FALLBACK not in line], [])

    def test_defaults_without_configuration_file(self):
        if not port_is_free(8000):
            self.skipTest("127.0.0.1:8000 is taken")
        self.write("hello.txt", "default port\n")
        program = self.start()
        program.wait_listening(8000)
        response = http_get(8000, "/hello.txt")
        self.assertEqual((response.status, response.body), (200, b"default port\n"))
        program.stdout.wait_for_line(log_line_pattern("GET /hello.txt", 200))
        # 127.0.0.1 only, not every address of the machine.
        self.assertTrue(refuses(8000, host="127.0.0.2"))
        self.quit(program)

    def test_the_last_element_of_a_name_counts(self):
        first_port, last_port, https_port = free_ports(3)
        self.write("hello.txt", "last\n")
        # The first element's address does not carry over: the last one listens on the default
        # address, 127.0.0.1.
        config = ("<vorkatwo>\n"
                  '  <vorkatwoserver address="127.0.0.2" port="%d"/>\n'
                  '  <vorkatwoserverssl port="%d"/>\n'
                  '  <vorkatwoserver port="%d"/>\n'
                  "</vorkatwo>\n" % (first_port, https_port, last_port))
        program = self.start(config)
        program.wait_listening(last_port)
        self.assertEqual(http_get(last_port, "/hello.txt").body, b"last\n")
        self.assertTrue(refuses(first_port))
        self.quit(program)

    def test_a_port_is_read_from_its_leading_digits(self):
        for port_text in ("{port}abc", " {port}", "+{port}"):
            with self.subTest(port_text=port_text):
                http_port, https_port = free_ports(2)
                self.write("hello.txt", "digits\n")
                program = self.start(config_xml(port_text.format(port=http_port), https_port))
                program.wait_listening(http_port)
                self.assertEqual(http_get(http_port, "/hello.txt").body, b"digits\n")
                self.quit(program)

    def test_a_broken_configuration_file_names_its_line_before_the_defaults_are_used(self):
        http_port, https_port = free_ports(2)
        cases = [
            ("misspelt attribute names",
             '<vorkatwo>\n  <vorkatwoserver adress="127.0.0.1" prot="1" port="%d"/>\n'
             '  <vorkatwoserverssl port="%d"/>\n</vorkatwo>\n' % (http_port, https_port),
             ['vorkatwo: ./vorkatwo.xml line 2: unknown attribute "adress" of <vorkatwoserver> '
              'is not read (known: address, port)',
              'vorkatwo: ./vorkatwo.xml line 2: unknown attribute "prot" of <vorkatwoserver> '
              'is not read (known: address, port)'], http_port),
            ("an unclosed tag",
             '<vorkatwo>\n  <vorkatwoserver port="%d">\n  <vorkatwoserverssl port="%d"/>\n'
             '</vorkatwo>\n' % (http_port, https_port),
             ["vorkatwo: ./vorkatwo.xml is not well-formed XML: wrong closing tag '/vorkatwo' "
              "instead '/vorkatwoserver' around line 4; every value takes its default"], None),
            ("an empty file", "",
             ["vorkatwo: ./vorkatwo.xml is empty; every value takes its default"], None),
        ]
        for what, config, expected, port in cases:
            with self.subTest(what):
                program = self.start(config)
                for line in expected:
                    program.stderr.wait_for_line(line)
                if port is not None:
                    # What the file gives right is still used.
                    program.wait_listening(port)
                self.quit(program)
                errors = program.stderr.lines()
                # Said before anything is served.
                self.assertEqual([line for line in errors if "vorkatwo.xml" in line], expected)

    def test_each_endpoint_says_where_it_listens_with_the_port_the_system_chose(self):
        self.write("hello.txt", "chosen\n")
        program = self.start(config_xml(0, 0))
        http_port = listening_port(program, "http")
        self.assertNotEqual(http_port, 0)
        line = program.stderr.wait_for_line(LISTENING_NOTE)
        self.assertEqual(line.string, "vorkatwo: http endpoint 127.0.0.1 port %d listening "
                         "(port 0 asked for a free port; the system chose this one)" % http_port)
        self.assertEqual(http_get(http_port, "/hello.txt").body, b"chosen\n")
        self.quit(program)

    def test_a_port_in_use_names_the_endpoint_and_the_reason_and_its_retry(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy_port = taken.getsockname()[1]
        (https_port,) = free_ports(1)
        cases = [
            ("a port another program holds", config_xml(busy_port, https_port),
             "vorkatwo: http endpoint 127.0.0.1 port %d cannot listen: Address already in use; "
             "trying again every 30 s" % busy_port, []),
        ]
        if WITH_TLS:
            # The HTTPS endpoint listens only with its certificate and key.
            make_certificate(self.directory, "cacert.pem", "privkey.pem")
            cases.append((
                "both endpoints on one port", config_xml(https_port, https_port),
                # Whichever binds it first listens; the other one says why it cannot.
                re.compile(r"^vorkatwo: https? endpoint 127\.0\.0\.1 port %d cannot listen: "
                           r"Address already in use; trying again every 30 s$" % https_port),
                ["vorkatwo: ./vorkatwo.xml: <vorkatwoserver> and <vorkatwoserverssl> both ask "
                 "for port %d; only the endpoint that binds it first listens" % https_port]))
        for what, config, failure, notes in cases:
            with self.subTest(what):
                program = self.start(config)
                line = program.stderr.wait_for_line(failure)
                line = getattr(line, "string", line)
                # The specified text comes first, the reason after it (the other endpoint's
                # lines may come between).
                errors = program.stderr.lines()
                self.assertIn("Could not bind", errors[:errors.index(line)])
                for note in notes:
                    self.assertIn(note, errors)
                self.quit(program)

    def test_a_bad_port_text_stops_the_start_up(self):
        http_port, https_port = free_ports(2)
        # Each case with the valid port its configuration names beside the bad one.
        cases = [
            ("http", config_xml("http", https_port), https_port),
            ("", config_xml("", https_port), https_port),
            ("-", config_xml("-", https_port), https_port),
            ("99999999999999999999999", config_xml("99999999999999999999999", https_port),
             https_port),
            ("70000", config_xml("70000", https_port), https_port),
            ("ssl", config_xml(http_port, "ssl"), http_port),
        ]
        for bad_value, config, valid_port in cases:
            with self.subTest(bad_value=bad_value):
                program = self.start(config)
                self.assertEqual(program.wait_exit(), 1)
                program.stop()
                errors = program.stderr.lines()
                self.assertTrue(any('"%s"' % bad_value in line for line in errors), errors)
                # Nothing was started: no notice, nothing listens.
                self.assertNotIn("NOTICE:", program.stdout.lines())
                self.assertNotIn("going to run app", program.stdout.lines())
                self.assertTrue(refuses(valid_port))


if __name__ == "__main__":
    unittest.main()
