"""A very small X11 client speaking the wire protocol over the display's local socket, for what
xdotool cannot do: ask a window's geometry, send it the window manager's close request, clear it
so that its owner repaints, and read its pixels."""

import socket
import struct

_INTERN_ATOM = 16
_GET_GEOMETRY = 14
_SEND_EVENT = 25
_GET_INPUT_FOCUS = 43
_CLEAR_AREA = 61
_GET_IMAGE = 73
_CLIENT_MESSAGE = 33
_Z_PIXMAP = 2


def _padded(data):
    return data + b"\0" * (-len(data) % 4)


class XConnection:
    """One connection to display ":N" (local socket, no authorisation)."""

    def __init__(self, display_number, timeout=30.0):
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        self._socket.connect("/tmp/.X11-unix/X%d" % display_number)
        # Little-endian, protocol 11.0, no authorisation.
        self._socket.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        extra = self._read(struct.unpack_from("<H", head, 6)[0] * 4)
        if head[0] != 1:
            raise ConnectionError("the X server refused the connection: %r"
                                  % extra[:head[1]].decode("latin-1"))

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _read(self, count):
        data = b""
        while len(data) < count:
            chunk = self._socket.recv(count - len(data))
            if not chunk:
                raise ConnectionError("the X server closed the connection")
            data += chunk
        return data

    def _reply(self):
        """The next reply; events (MappingNotify goes to every client) are passed over."""
        while True:
            head = self._read(32)
            if head[0] == 0:
                raise RuntimeError("X error %d (request %d)" % (head[1], head[10]))
            if head[0] == 1:
                return head + self._read(struct.unpack_from("<I", head, 4)[0] * 4)

    def intern_atom(self, name):
        encoded = name.encode()
        body = struct.pack("<HH", len(encoded), 0) + _padded(encoded)
        self._socket.sendall(struct.pack("<BBH", _INTERN_ATOM, 0, 1 + len(body) // 4) + body)
        return struct.unpack_from("<I", self._reply(), 8)[0]

    def geometry(self, window):
        """(x, y, width, height, border width) of the window, relative to its parent."""
        self._socket.sendall(struct.pack("<BxHI", _GET_GEOMETRY, 2, window))
        return struct.unpack_from("<hhHHH", self._reply(), 12)

    def sync(self):
        """Returns once the server has handled every request sent before."""
        self._socket.sendall(struct.pack("<BxH", _GET_INPUT_FOCUS, 1))
        self._reply()

    def send_delete_window(self, window):
        """What a window manager sends when the user closes the window."""
        protocols = self.intern_atom("WM_PROTOCOLS")
        delete_window = self.intern_atom("WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", _CLIENT_MESSAGE, 32, 0, window, protocols,
                            delete_window, 0, 0, 0, 0)
        # An empty event mask sends the event to the client that made the window.
        self._socket.sendall(struct.pack("<BBHII", _SEND_EVENT, 0, 11, window, 0) + event)
        self.sync()

    def clear(self, window):
        """Paints the window in its background and has its owner told to repaint it."""
        self._socket.sendall(struct.pack("<BBHIhhHH", _CLEAR_AREA, 1, 4, window, 0, 0, 0, 0))
        self.sync()

    def pixels(self, window, width, height):
        """The window's pixels as 32-bit little-endian values, row by row (depth 24 or 32)."""
        self._socket.sendall(struct.pack("<BBHIhhHHI", _GET_IMAGE, _Z_PIXMAP, 5, window, 0, 0,
                                         width, height, 0xFFFFFFFF))
        data = self._reply()[32:]
        return struct.unpack_from("<%dI" % (width * height), data)
