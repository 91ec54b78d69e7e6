"""The window front end under a virtual X server of its own: the window's title, place and size,
its painting, the q key quitting (and shift+q, other keys and buttons not), the window manager's
close request quitting, and the fall-back to the console when no display can be opened."""

import os
import select
import shutil
import subprocess
import sys
import time
import unittest

try:
    from Xlib import X, display as xdisplay, protocol as xprotocol
except ImportError:
    # The Debian package installs for the system's interpreter; another python3 may run us.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from Xlib import X, display as xdisplay, protocol as xprotocol
    except ImportError:
        X = None

from vorkatwo_e2e import (CONSOLE_FALLBACK, DEADLINE, NOTICE, WITH_X11, ProgramTestCase,
                          config_xml, die_with_parent, free_ports, http_get,
                          unexpected_errors)

WHITE = 0xFFFFFF
TITLE_START = "XVorkatwo - "


def missing_tools():
    return [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]


class VirtualDisplay:
    """An Xvfb on a display number it picks itself, local socket only."""

    def __init__(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-ac", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        finally:
            os.close(write_end)
        try:
            self.number = int(self._read_number(read_end))
        except Exception:
            self.stop()
            raise
        finally:
            os.close(read_end)
        self.name = ":%d" % self.number

    @staticmethod
    def _read_number(read_end):
        text = b""
        deadline = time.monotonic() + DEADLINE
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise RuntimeError("Xvfb did not report its display number")
            chunk = os.read(read_end, 64)
            if not chunk:
                raise RuntimeError("Xvfb ended before it reported its display number")
            text += chunk
        return text.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class XClient:
    """A client of the virtual display for what xdotool cannot do: ask a window's geometry, send
    it the window manager's close request, clear it so that its owner repaints, read its
    pixels."""

    def __init__(self, display_name):
        self.display = xdisplay.Display(display_name)

    def close(self):
        self.display.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _window(self, window):
        return self.display.create_resource_object("window", window)

    def geometry(self, window):
        """(x, y, width, height, border width) of the window, relative to its parent."""
        found = self._window(window).get_geometry()
        return (found.x, found.y, found.width, found.height, found.border_width)

    def send_delete_window(self, window):
        """What a window manager sends when the user closes the window."""
        target = self._window(window)
        event = xprotocol.event.ClientMessage(
            window=target, client_type=self.display.intern_atom("WM_PROTOCOLS"),
            data=(32, [self.display.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        # An empty event mask sends the event to the client that made the window.
        target.send_event(event, event_mask=0)
        self.display.sync()

    def clear(self, window):
        """Paints the window in its background and has its owner told to repaint it."""
        self._window(window).clear_area(0, 0, 0, 0, exposures=True)
        self.display.sync()

    def pixels(self, window, width, height):
        """The window's pixels as 32-bit values, row by row (depth 24 or 32)."""
        image = self._window(window).get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
        return memoryview(data).cast("I")[:width * height]


def unused_display_name():
    """A display that no server offers."""
    number = 1000
    while (os.path.exists("/tmp/.X11-unix/X%d" % number)
           or os.path.exists("/tmp/.X%d-lock" % number)):
        number += 1
    return ":%d" % number


@unittest.skipUnless(WITH_X11, "this build has no window front end")
@unittest.skipIf(missing_tools(), "Xvfb or xdotool is not installed")
class WindowTest(ProgramTestCase):
    def setUp(self):
        # With the tools present, the X client library must be there too.
        self.assertIsNotNone(X, "python3-xlib is missing beside Xvfb")
        super().setUp()
        self.http_port, https_port = free_ports(2)
        self.config = config_xml(self.http_port, https_port)
        self.write("hello.txt", "windowed\n")

    @classmethod
    def setUpClass(cls):
        cls.display = VirtualDisplay()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def xdotool(self, *arguments, check=True):
        environment = dict(os.environ, DISPLAY=self.display.name)
        return subprocess.run(["xdotool"] + list(arguments), env=environment, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=DEADLINE)

    def start_windowed(self):
        # A window does not read "quit": a test that failed before q ends it by a kill.
        program = self.start(self.config, display=self.display.name, stop_deadline=2.0)
        program.wait_listening(self.http_port)

        def visible_window():
            found = self.xdotool("search", "--onlyvisible", "--name", "^" + TITLE_START,
                                 check=False)
            return found.stdout.split() if found.returncode == 0 else None

        windows = program.wait_until(visible_window, "the program's window")
        self.assertEqual(len(windows), 1, windows)
        return program, int(windows[0])

    def wait_painted(self, program, connection, window):
        """Waits until something dark stands on the white window: its owner painted it."""
        return program.wait_until(
            lambda: any(pixel & WHITE != WHITE
                        for pixel in connection.pixels(window, 300, 300)),
            "the window's text")

    def press(self, window, *keys):
        self.xdotool("windowfocus", str(window))
        self.xdotool("key", *keys)

    def test_the_window_shows_its_title_and_q_quits(self):
        program, window = self.start_windowed()
        title = self.xdotool("getwindowname", str(window)).stdout.strip()
        self.assertTrue(title.startswith(TITLE_START) and len(title) > len(TITLE_START), title)
        with XClient(self.display.name) as connection:
            self.assertEqual(connection.geometry(window), (200, 200, 300, 300, 5))
            self.wait_painted(program, connection, window)
        self.assertEqual(http_get(self.http_port, "/hello.txt").body, b"windowed\n")
        self.press(window, "q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.stdout.lines()[:len(NOTICE)], NOTICE)
        self.assertEqual(unexpected_errors(program.stderr.lines()), [])

    def test_shift_q_other_keys_and_buttons_do_not_quit(self):
        program, window = self.start_windowed()
        with XClient(self.display.name) as connection:
            self.wait_painted(program, connection, window)
            self.press(window, "shift+q", "a", "Escape", "Return", "shift+Q")
            self.xdotool("mousemove", "--window", str(window), "30", "30", "click", "1")
            # Clearing the window exposes it after those events; whatever is painted on it from
            # now on was painted after the event loop went past them.
            connection.clear(window)
            self.wait_painted(program, connection, window)
        self.assertTrue(program.running())
        self.press(window, "q")
        self.assertEqual(program.wait_exit(), 0)

    def test_closing_through_the_window_manager_quits(self):
        program, window = self.start_windowed()
        with XClient(self.display.name) as connection:
            connection.send_delete_window(window)
        self.assertEqual(program.wait_exit(), 0)

    def test_without_a_display_it_runs_on_the_console(self):
        display = unused_display_name()
        program = self.start(self.config, display=display)
        line = program.stderr.wait_for_line(CONSOLE_FALLBACK)
        self.assertIn(display, line)
        program.wait_listening(self.http_port)
        self.assertEqual(http_get(self.http_port, "/hello.txt").body, b"windowed\n")
        program.send("quit\n")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.stdout.lines()[:len(NOTICE)], NOTICE)
        self.assertEqual(unexpected_errors(program.stderr.lines(), [line]), [])


if __name__ == "__main__":
    unittest.main()
