"""The widgets example over real sockets: its page with the stamped context id, the widget
script and form; widget posts answered with the handler's JavaScript or the not-found comment;
unknown contexts answered by the 404 page; and the page updates of its running action."""

import re
import time
import unittest

from vorkatwo_e2e import DEADLINE, ProgramTestCase, http_get, http_post_multipart

HANDLER_LINE = b"// VorkaWidget handler\n"
JS_TYPE = "text/javascript; charset=utf-8"
HTML_TYPE = "text/html; charset=utf-8"
NOT_FOUND_TITLE = b"<title>Error 404 - not found</title>"
REFERENCE = re.compile(rb'quorvupdate\("(_job\*\d{18})"\);')
NOVIDADE = re.compile(rb'<div id="novidade" quorvfim="(\w+)" quorvref="([^"]*)" '
                      rb'quorvupdatetime="(\d+)">')


class WidgetsTest(ProgramTestCase):
    def assert_typed(self, response, content_type):
        self.assertEqual(response.status, 200, response.raw[:300])
        self.assertEqual(response.headers.get("content-type"), content_type)
        self.assertEqual(response.headers.get("x-content-type-options"), "nosniff")
        self.assertEqual(int(response.headers["content-length"]), len(response.body))

    def test_page_widget_posts_and_unknown_contexts(self):
        program, port, context_id = self.start_widgets()

        with self.subTest("the page carries the context id, the widget client and the greeting"):
            page = http_get(port, "/?vorkaid=" + context_id)
            self.assert_typed(page, HTML_TYPE)
            body = page.body
            self.assertIn(('vorkaid="%s";' % context_id).encode(), body)
            self.assertIn(b'<script id="vorkawidget" type="text/javascript">', body)
            self.assertIn(b"function vorkawidgethandler(theobject, theaction)", body)
            self.assertIn(b'<form action="vorkawidget.handler" id="vorkawidgetform" method="post" '
                          b'enctype="multipart/form-data" onsubmit="return false">', body)
            self.assertIn(('  <input name="vorkaid" type="hidden" value="%s" />'
                           % context_id).encode(), body)
            self.assertIn(b'<button id="b1" name="save" '
                          b'onclick="vorkawidgethandler(this, \'onclick\');">save</button>', body)
            self.assertIn(b'<div id="status">Hello</div>', body)
            self.assertRegex(body, REFERENCE)

        with self.subTest("a widget post gets exactly the handler's JavaScript"):
            answer = http_post_multipart(port, "/vorkawidget.handler", [
                ("vorkaid", context_id), ("vorkaaction", "onclick"),
                ("vorkaactionelement", "b1"), ("vorkaactionparam1", "none")])
            self.assert_typed(answer, JS_TYPE)
            self.assertEqual(answer.body,
                             HANDLER_LINE + b'document.getElementById("b1").innerHTML="saved";\n')
            program.stdout.wait_for_line("content1: b1")

        with self.subTest("the handler changed the page on the server too"):
            self.assertIn(b">saved</button>", http_get(port, "/?vorkaid=" + context_id).body)

        cases = [
            ("a post without element or action", [("vorkaid", context_id)],
             b"// a handler for nix/nix was not found.\n"),
            ("posted names cannot leave the comment line",
             [("vorkaid", context_id), ("vorkaaction", "x\r\nalert(1)</script>"),
              ("vorkaactionelement", "b1\n<!--")],
             b"// a handler for b1!--/xalert(1)/script> was not found.\n"),
        ]
        for what, fields, comment in cases:
            with self.subTest(what):
                answer = http_post_multipart(port, "/vorkawidget.handler", fields)
                self.assert_typed(answer, JS_TYPE)
                self.assertEqual(answer.body, HANDLER_LINE + comment)
        program.stdout.wait_for_line("content: nix")
        program.stdout.wait_for_line("content2: nix")

        for what, path in [("an unknown context", "/?vorkaid=widgets000000000000000000"),
                           ("an empty context id", "/?vorkaid=")]:
            with self.subTest(what):
                response = http_get(port, path)
                self.assertEqual(response.status, 404)
                self.assertIn(NOT_FOUND_TITLE, response.body)
        with self.subTest("a widget post to an unknown context"):
            answer = http_post_multipart(port, "/vorkawidget.handler",
                                         [("vorkaid", "nosuchcontext"), ("vorkaaction", "onclick")])
            self.assertEqual(answer.status, 404)
        self.quit(program)

    def test_polls_follow_the_action_until_it_posts_its_result(self):
        program, port, context_id = self.start_widgets()
        page = http_get(port, "/?vorkaid=" + context_id)
        reference = REFERENCE.search(page.body).group(1).decode()

        def poll():
            answer = http_post_multipart(port, "/", [("vorkacommand", "quorvupdate"),
                                                     ("reference", reference),
                                                     ("vorkaid", context_id)])
            self.assert_typed(answer, HTML_TYPE)
            return answer, NOVIDADE.search(answer.body)

        # The action works about 3 s from the page's load.
        answer, novidade = poll()
        self.assertEqual(novidade.groups(), (b"nao", reference.encode(), b"250"), answer.body)
        self.assertNotIn(b"done", answer.body)

        deadline = time.monotonic() + DEADLINE
        while novidade.group(1) == b"nao":
            self.assertLess(time.monotonic(), deadline, "the action never finished")
            self.assertEqual(novidade.group(3), b"250")
            # The pace the page itself keeps between polls.
            time.sleep(int(novidade.group(3)) / 1000.0)
            answer, novidade = poll()
        self.assertEqual(novidade.groups(), (b"sim", reference.encode(), b"500"))
        self.assertIn(b'<div id="status"><span>done</span></div>', answer.body)

        with self.subTest("the finished reference is gone"):
            answer, novidade = poll()
            self.assertEqual(novidade.groups(), (b"sim", b"_none_", b"500"))
            self.assertNotIn(b"done", answer.body)

        with self.subTest("the next load starts the action again under a new reference"):
            page = http_get(port, "/?vorkaid=" + context_id)
            self.assertIn(b'<div id="status">Hello</div>', page.body)
            again = REFERENCE.search(page.body).group(1).decode()
            self.assertNotEqual(again, reference)
            self.assertEqual(len(REFERENCE.findall(page.body)), 1)
            reference = again
            answer, novidade = poll()
            self.assertEqual(novidade.groups(), (b"nao", reference.encode(), b"250"), answer.body)
        self.quit(program)


if __name__ == "__main__":
    unittest.main()
