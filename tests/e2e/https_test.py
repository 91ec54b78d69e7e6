"""The HTTPS endpoint: served with a certificate and key made by the openssl command, skipped
(with a note on standard error) when they cannot be loaded, and absent from the builds without
TLS, which say "unknown protocol!! (3)"."""

import os
import shutil
import ssl
import subprocess
import unittest

from vorkatwo_e2e import (DEADLINE, NOTICE, WITH_TLS, ProgramTestCase, config_xml, free_ports,
                          http_get, log_line_pattern, port_is_free, refuses)


def make_certificate(directory, certificate, private_key):
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files below directory."""
    certificate_path = os.path.join(directory, certificate)
    key_path = os.path.join(directory, private_key)
    for path in (certificate_path, key_path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key_path, "-out", certificate_path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=DEADLINE)
    return certificate_path


UNKNOWN_PROTOCOL = "unknown protocol!! (3)"


def client_context(certificate_path):
    """Trusts only that certificate and checks the host name against it."""
    return ssl.create_default_context(cafile=certificate_path)


@unittest.skipIf(shutil.which("openssl") is None, "the openssl command is not installed")
class HttpsTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.write("hello.txt", "over tls\n")

    def assert_https_server_made(self, program):
        """Fails at once when a build with TLS could not make an HTTPS server at all."""
        if UNKNOWN_PROTOCOL in program.stdout.lines():
            self.fail("this build has TLS, yet its engine has no HTTPS server: it said %r"
                      % UNKNOWN_PROTOCOL)

    @unittest.skipUnless(WITH_TLS, "this build has no TLS")
    def test_serves_https_with_a_certificate_made_by_openssl(self):
        http_port, https_port = free_ports(2)
        certificate = make_certificate(self.directory, "tls/server-cert.pem", "tls/server-key.pem")
        program = self.start(config_xml(http_port, https_port, cacert="tls/server-cert.pem",
                                        privkey="tls/server-key.pem"))
        program.wait_listening(https_port, check=lambda: self.assert_https_server_made(program))
        program.wait_listening(http_port)

        response = http_get(https_port, "/hello.txt", tls_context=client_context(certificate))
        self.assertEqual((response.status, response.body), (200, b"over tls\n"))
        line = program.stdout.wait_for_line(log_line_pattern("GET /hello.txt", 200, "https"))
        self.assertEqual(int(line.group("bytes")), len(response.raw))
        self.assertEqual(http_get(http_port, "/hello.txt").body, b"over tls\n")
        # The private key lies below the served directory, yet it is never sent.
        self.assertEqual(http_get(http_port, "/tls/server-key.pem").status, 404)
        self.quit(program)

    @unittest.skipUnless(WITH_TLS, "this build has no TLS")
    def test_https_defaults_to_port_8001_with_cacert_and_privkey(self):
        if not port_is_free(8001):
            self.skipTest("127.0.0.1:8001 is taken")
        (http_port,) = free_ports(1)
        certificate = make_certificate(self.directory, "cacert.pem", "privkey.pem")
        program = self.start(config_xml(http_port))
        program.wait_listening(8001, check=lambda: self.assert_https_server_made(program))
        response = http_get(8001, "/hello.txt", tls_context=client_context(certificate))
        self.assertEqual((response.status, response.body), (200, b"over tls\n"))
        self.quit(program)

    @unittest.skipUnless(WITH_TLS, "this build has no TLS")
    def test_without_certificate_the_https_endpoint_is_skipped(self):
        http_port, https_port = free_ports(2)
        program = self.start(config_xml(http_port, https_port))

        def skip_noted():
            self.assert_https_server_made(program)
            errors = "\n".join(program.stderr.lines())
            return errors if "(SSL) " in errors and "privkey.pem" in errors else None

        errors = program.wait_until(skip_noted, "the note that HTTPS is not served")
        self.assertIn("cacert.pem", errors)
        program.wait_listening(http_port)
        self.assertEqual(http_get(http_port, "/hello.txt").body, b"over tls\n")
        self.assertTrue(refuses(https_port))
        self.quit(program)

    @unittest.skipUnless(WITH_TLS, "this build has no TLS")
    def test_a_key_pair_that_does_not_load_says_which_file_and_why(self):
        make_certificate(self.directory, "pair/cert.pem", "pair/key.pem")
        make_certificate(self.directory, "other/cert.pem", "other/key.pem")
        self.write("plain.txt", "not a certificate\n")
        cases = [
            ("a missing key", "pair/cert.pem", "missing.pem",
             'private key file "missing.pem": No such file or directory'),
            ("a certificate that is not PEM", "plain.txt", "pair/key.pem",
             'certificate file "plain.txt" is not a PEM file (no "-----BEGIN" line)'),
            ("the key of another certificate", "pair/cert.pem", "other/key.pem",
             'private key file "other/key.pem" does not match the certificate in '
             '"pair/cert.pem" (OpenSSL: '),
        ]
        for what, certificate, key, reason in cases:
            with self.subTest(what):
                http_port, https_port = free_ports(2)
                program = self.start(config_xml(http_port, https_port, cacert=certificate,
                                                privkey=key))
                line = program.stderr.wait_for_line(reason)
                self.assertTrue(line.startswith(reason), line)
                errors = program.stderr.lines()
                # Right after the failure's own text, before the note that HTTPS is not served.
                self.assertEqual(errors[errors.index(line) - 1], "(SSL) problem with SSL key pair")
                program.wait_listening(http_port)
                self.assertTrue(refuses(https_port))
                self.quit(program)

    @unittest.skipIf(WITH_TLS, "this build has TLS")
    def test_builds_without_tls_say_unknown_protocol(self):
        http_port, https_port = free_ports(2)
        # Even with a certificate at hand nothing serves HTTPS.
        make_certificate(self.directory, "cacert.pem", "privkey.pem")
        program = self.start(config_xml(http_port, https_port))
        program.stdout.wait_for_line(UNKNOWN_PROTOCOL)
        program.wait_listening(http_port)
        self.assertEqual(http_get(http_port, "/hello.txt").body, b"over tls\n")
        self.assertTrue(refuses(https_port))
        self.quit(program)
        lines = program.stdout.lines()
        self.assertEqual(lines[:len(NOTICE)], NOTICE)
        self.assertEqual(lines.count(UNKNOWN_PROTOCOL), 1, lines)
        self.assertGreater(lines.index(UNKNOWN_PROTOCOL), len(NOTICE) - 1)


if __name__ == "__main__":
    unittest.main()
