"""The console front end: the word "quit" ends the program, other words (a capital Q, a full
stop) do not, and the end of standard input ends it as "quit" does. In the window build the
program runs without a display here and falls back to this front end."""

import fcntl
import platform
import struct
import termios
import unittest

from vorkatwo_e2e import (CONSOLE_FALLBACK, WITH_X11, ProgramTestCase, config_xml, free_ports,
                          http_get)

# The number of the read system call, as /proc/<pid>/syscall shows it.
READ_SYSCALL = {"x86_64": "0", "aarch64": "63", "i686": "3", "i386": "3"}.get(platform.machine())


def waiting_for_input(program):
    """True when the program has taken every byte written to its standard input and its main
    thread sleeps in a read of standard input: it has looked at every word and waits for more."""
    unread = struct.unpack("i", fcntl.ioctl(program.process.stdin.fileno(), termios.FIONREAD,
                                            b"\0\0\0\0"))[0]
    if unread:
        return False
    task = "/proc/%d/task/%d/" % (program.pid, program.pid)
    try:
        with open(task + "stat") as stat_file:
            state = stat_file.read().rsplit(")", 1)[1].split()[0]
        with open(task + "syscall") as syscall_file:
            call = syscall_file.read().split()
    except OSError:
        return False
    return state == "S" and call[:2] == [READ_SYSCALL, "0x0"]


class ConsoleTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.http_port, https_port = free_ports(2)
        self.config = config_xml(self.http_port, https_port)
        self.write("hello.txt", "console\n")

    def start_serving(self):
        program = self.start(self.config)
        program.wait_listening(self.http_port)
        self.assertEqual(http_get(self.http_port, "/hello.txt").body, b"console\n")
        if WITH_X11:
            program.stderr.wait_for_line(CONSOLE_FALLBACK)
        return program

    def test_the_word_quit_ends_the_program(self):
        # Standard input stays open: the word alone ends the program.
        for text in ("quit\n", "hello world\nquit\n", "  Quit  quit more words"):
            with self.subTest(text=text):
                program = self.start_serving()
                program.send(text)
                self.assertEqual(program.wait_exit(), 0)

    @unittest.skipIf(READ_SYSCALL is None, "no system call table for this machine")
    def test_other_words_do_not_quit(self):
        program = self.start_serving()
        program.send("Quit quit. QUIT quitter\n")
        program.wait_until(lambda: waiting_for_input(program), "the words to be read")
        self.assertTrue(program.running())
        self.assertEqual(http_get(self.http_port, "/hello.txt").status, 200)
        self.quit(program)

    def test_the_end_of_input_ends_the_program(self):
        for text in ("", "Quit"):
            with self.subTest(text=text):
                program = self.start_serving()
                program.send(text)
                program.close_input()
                self.assertEqual(program.wait_exit(), 0)

    def test_quit_right_after_a_connection_came_still_ends_the_program(self):
        # The connection is taken while the program stops; the engine must not start a socket
        # loop then that nothing ends.
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                http_port, https_port = free_ports(2)
                program = self.start(config_xml(http_port, https_port))
                program.wait_listening(http_port)
                program.send("quit\n")
                self.assertEqual(program.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
