"""Python binding of the vek library: a barcode data-collection terminal on a
serial line.

    import vek

    with vek.Link("/dev/ttyUSB0", baud=9600) as link:
        link.online()
        print(link.get("RX"))                 # status text
        link.upload_file("0", "data0.csv")    # format from ./UPLOAD.SET
        link.offline()

The library keeps one link for the whole process (port settings, the open
port, the conversation state and the last error), so only one Link may be
open at a time: opening a second one raises RuntimeError until the first is
closed. Calls are serialised by a process-wide lock; the library itself is
not meant to be called from two threads at once.

Every failure raises VekError with the library's error code (0 when the
library refused the call without recording one) and its failure message.
"""

import ctypes
import os
import threading

from . import _lib
from ._lib import lib

__all__ = [
    "Link",
    "Terminal",
    "VekError",
    "version",
    "error_message",
    "system_error_message",
    "exported",
    "TRACE_OUT",
    "TRACE_IN",
    "ERR_NONE",
    "ERR_NOT_OPEN",
    "ERR_TIMEOUTS",
    "ERR_SEND_CHAR",
    "ERR_READ_TIMEOUT",
    "ERR_PARITY",
    "ERR_REMOTE",
    "ERR_NOT_ONLINE",
    "ERR_COMM",
    "ERR_CHECKSUM",
    "ERR_UPLOAD_SET",
    "ERR_OPEN_FILE",
    "ERR_TASK_FILE",
]

ERR_NONE = 0
ERR_NOT_OPEN = -1
ERR_TIMEOUTS = -2
ERR_SEND_CHAR = -3
ERR_READ_TIMEOUT = -4
ERR_PARITY = -5
ERR_REMOTE = -6
ERR_NOT_ONLINE = -7
ERR_COMM = -8
ERR_CHECKSUM = -9
ERR_UPLOAD_SET = -10
ERR_OPEN_FILE = -11
ERR_TASK_FILE = -20

TRACE_OUT = 0
TRACE_IN = 1

# Caller areas, as large as the library may write.
TEXT_AREA = 256      # text replies, scan data, upload fields
SETTINGS_SIZE = 17   # "RC" / "TC" settings block
AMBLE1_AREA = 11     # first amble: at most 10 bytes, no terminator written
AMBLE2_AREA = 12     # second amble: at most 11 bytes
PUT_TEXT_MAX = 13    # longest text of "TD", "TI", "TT"


def version():
    """The loaded library's version text, e.g. "0.1.0"."""
    return lib.VEK_Version().decode("ascii", "replace")


def error_message(code):
    """The library's static text for an error code."""
    return lib.VEK_Error_Message(int(code)).decode("ascii", "replace")


def system_error_message():
    """The system's text for the last failed system call ("" when none)."""
    return lib.VEK_System_Error_Message().decode("utf-8", "replace")


def exported(name):
    """True when the loaded library exports the C function ``name``."""
    return _lib.has(name)


class VekError(Exception):
    """A failed library call.

    ``code`` is the library's error code (``ERR_...``; 0 when the call was
    refused without one), ``message`` its failure message, ``function`` the
    C function that failed.
    """

    def __init__(self, code, message, function=None):
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.function = function

    def __str__(self):
        where = self.function + ": " if self.function else ""
        return "%s%s (%d)" % (where, self.message, self.code)


# ---- process-wide state ----------------------------------------------------

_lock = threading.RLock()
_active = None    # the open Link, if any
_messages = []    # failure messages of the call in progress


def _on_message(ctx, message):
    _messages.append(message.decode("latin-1") if message else "")


# Installed for as long as a Link is open; kept here for the whole process so
# the library can never call a collected callback.
_message_handler = _lib.MESSAGE_HANDLER(_on_message)
_NO_MESSAGE = ctypes.cast(None, _lib.MESSAGE_HANDLER)
_NO_TRACE = ctypes.cast(None, _lib.TRACE_HANDLER)
_NO_PROGRESS = ctypes.cast(None, _lib.PROGRESS_HANDLER)


def _text(value, what):
    """bytes for a text argument: str as Latin-1 (one byte a character)."""
    if isinstance(value, str):
        data = value.encode("latin-1")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError("%s must be str or bytes, not %s" % (what, type(value).__name__))
    # The library takes terminated texts: a zero inside would silently cut it.
    if b"\0" in data:
        raise ValueError("%s contains a zero byte" % what)
    return data


def _path(value, what):
    data = os.fsencode(value)
    if b"\0" in data:
        raise ValueError("%s contains a zero byte" % what)
    return data


def _designator(file):
    if isinstance(file, int) and not isinstance(file, bool):
        file = str(file)
    return _text(file, "file")


class Link:
    """The link to one terminal on a serial port.

    port: "COMn" (``/dev/ttyS<n-1>`` on Linux) or a device path.
    stop_bits: 0 one, 1 one and a half, 2 two.
    parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
    wait_ms: read wait time per answer; 0 no limit.

    Only one Link may be open in a process at a time (the library holds one
    port); a second ``open()`` raises RuntimeError.
    """

    def __init__(self, port, baud=9600, data_bits=8, stop_bits=0, parity=0, wait_ms=1000):
        self.port = port
        self.baud = baud
        self.data_bits = data_bits
        self.stop_bits = stop_bits
        self.parity = parity
        self.wait_ms = wait_ms
        self._open = False
        self._trace_callback = None
        self._trace_handler = None
        self._callback_error = None

    # ---- calling into the library ----

    def _run(self, name, *args):
        """Calls one library function; returns (result, code, messages)."""
        fn = getattr(lib, name)
        with _lock:
            lib.VEK_Get_Last_Error()  # a code an earlier call left is not this call's
            del _messages[:]
            self._callback_error = None
            result = fn(*args)
            code = lib.VEK_Get_Last_Error()
            messages = list(_messages)
            del _messages[:]
            error, self._callback_error = self._callback_error, None
        if error is not None:
            raise error
        return result, code, messages

    @staticmethod
    def _error(name, code, messages, refused):
        if code == 0:
            return VekError(0, refused, name)
        return VekError(code, messages[-1] if messages else error_message(code), name)

    def _check(self, name, *args, refused="refused (no error code)"):
        result, code, messages = self._run(name, *args)
        if result != 1:
            raise self._error(name, code, messages, refused)

    def _require_open(self):
        if not self._open:
            raise RuntimeError("vek: the link is not open")

    # ---- port ----

    @property
    def is_open(self):
        return self._open

    def open(self):
        """Opens the port with the link's settings. Returns the link."""
        global _active
        with _lock:
            if self._open:
                return self
            if _active is not None:
                raise RuntimeError(
                    "vek: another Link is open (%r); the library holds one port per process" % _active.port
                )
            port = _path(self.port, "port")
            lib.VEK_Set_Message_Handler(_message_handler, None)
            lib.VEK_Remot_Set_Debug_On()
            try:
                self._check("VEK_Remot_Set_Comm", port, int(self.baud), int(self.data_bits),
                            int(self.stop_bits), int(self.parity))
                _, code, messages = self._run("VEK_Remot_Open_Comm")
                if code != 0:
                    raise self._error("VEK_Remot_Open_Comm", code, messages, "")
                self._check("VEK_Wait_Time", int(self.wait_ms) & 0xFFFFFFFF)
            except BaseException:
                lib.VEK_Remot_Close_Comm()
                self._release()
                raise
            self._open = True
            _active = self
            if self._trace_handler is not None:
                lib.VEK_Set_Trace_Handler(self._trace_handler, None)
        return self

    def close(self):
        """Takes the terminal offline (ESC) and closes the port."""
        global _active
        with _lock:
            if not self._open:
                return
            # The library's online flag outlives the port: without the ESC
            # the next link would start out "online" to a terminal that is not.
            lib.VEK_Remot_Offline()
            lib.VEK_Remot_Close_Comm()
            lib.VEK_Get_Last_Error()
            self._callback_error = None
            self._open = False
            _active = None
            self._release()

    @staticmethod
    def _release():
        lib.VEK_Set_Trace_Handler(_NO_TRACE, None)
        lib.VEK_Set_Progress_Handler(_NO_PROGRESS, None)
        lib.VEK_Remot_Set_Debug_Off()
        lib.VEK_Set_Message_Handler(_NO_MESSAGE, None)

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def set_wait(self, ms):
        """Changes the read wait time (ms; 0 no limit) now and for later handshakes."""
        self._require_open()
        self._check("VEK_Wait_Time", int(ms) & 0xFFFFFFFF)
        self.wait_ms = ms

    def trace(self, callback):
        """Calls callback(direction, data: bytes, time_ns) for every byte
        sent (TRACE_OUT) and received (TRACE_IN) while the link is open.
        None removes it. An exception the callback raises is raised again
        when the library call that caused it returns."""
        with _lock:
            if callback is None:
                self._trace_callback = self._trace_handler = None
                if self._open:
                    lib.VEK_Set_Trace_Handler(_NO_TRACE, None)
                return

            def on_trace(ctx, direction, data, count, time_ns):
                try:
                    callback(direction, ctypes.string_at(data, count) if count else b"", time_ns)
                except BaseException as e:  # ctypes would print and drop it
                    if self._callback_error is None:
                        self._callback_error = e

            handler = _lib.TRACE_HANDLER(on_trace)
            self._trace_callback = callback
            self._trace_handler = handler  # kept while installed
            if self._open:
                lib.VEK_Set_Trace_Handler(handler, None)

    # ---- handshake ----

    def online(self):
        self._require_open()
        self._check("VEK_Remot_Online")

    def offline(self):
        self._require_open()
        self._check("VEK_Remot_Offline")

    # ---- terminal commands ----

    def get(self, code):
        """A value by request code: "RD" date, "RT" time, "RX" status (texts),
        "RC" the 17-byte settings block."""
        self._require_open()
        c = _text(code, "code")
        area = ctypes.create_string_buffer(SETTINGS_SIZE if c == b"RC" else TEXT_AREA)
        self._check("VEK_Get_Data", c, area, refused="code %r refused" % (code,))
        return area.raw if c == b"RC" else area.value

    def put(self, code, data):
        """Sets a value: "TD", "TI", "TT" with a text of at most 13
        characters, "TC" with the 17-byte settings block."""
        self._require_open()
        c = _text(code, "code")
        if c == b"TC":
            if isinstance(data, str):
                data = data.encode("latin-1")
            block = bytes(data)
            if len(block) != SETTINGS_SIZE:
                raise ValueError("the settings block has %d bytes, not %d" % (SETTINGS_SIZE, len(block)))
        else:
            block = _text(data, "data")
        self._check("VEK_Put_Data", c, block, refused="code %r refused" % (code,))

    def flag(self, command, text=b""):
        """A control command ("CA" ... "CV"), with any text behind the two
        letters, sent whole."""
        self._require_open()
        whole = _text(command, "command") + _text(text, "text")
        self._check("VEK_Set_Flag", whole, refused="command %r refused" % (command,))

    def ram_test(self):
        self._require_open()
        self._check("VEK_Ram_Test")

    def scan(self):
        """The scan data text."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Scan_Data", area)
        return area.value

    def get_amble(self):
        """The two amble texts, as (first, second)."""
        self._require_open()
        first = ctypes.create_string_buffer(AMBLE1_AREA)
        second = ctypes.create_string_buffer(AMBLE2_AREA)
        self._check("VEK_Get_Amble", first, second)
        return first.value, second.value

    def put_amble(self, first, second):
        """Sets the ambles (at most 10 and 11 characters)."""
        self._require_open()
        self._check("VEK_Put_Amble", _text(first, "first"), _text(second, "second"),
                    refused="ambles refused (at most 10 and 11 characters)")

    # ---- upload ----

    def upload_file(self, file, path, progress=None):
        """Uploads data file '0'..'8' into the file at path, in the format
        that UPLOAD.SET in the current folder gives. progress(done, total)
        is called after each record."""
        self._require_open()
        designator = _designator(file)
        output = _path(path, "path")
        handler = None
        if progress is not None:

            def on_progress(ctx, done, total):
                try:
                    progress(done, total)
                except BaseException as e:
                    if self._callback_error is None:
                        self._callback_error = e

            handler = _lib.PROGRESS_HANDLER(on_progress)
        with _lock:
            lib.VEK_Set_Progress_Handler(handler if handler is not None else _NO_PROGRESS, None)
            try:
                self._check("VEK_Upload_File", designator, output)
            finally:
                lib.VEK_Set_Progress_Handler(_NO_PROGRESS, None)

    def upload(self, file):
        """Opens the upload of data file '0'..'8'; get_field() fetches the
        leading field (the file's name) first, then every field in turn."""
        self._require_open()
        self._check("VEK_Upload", _designator(file))

    def get_field(self):
        """The next upload field. ERR_CHECKSUM: call resend()."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Get_Field", area)
        return area.value

    def resend(self):
        """The last upload field again."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Upload_Resend", area)
        return area.value

    def pause(self):
        self._require_open()
        self._check("VEK_Upload_Pause")

    def continue_(self):
        self._require_open()
        self._check("VEK_Upload_Continue")

    def terminate(self):
        """Breaks off the upload."""
        self._require_open()
        self._check("VEK_Upload_Terminate")

    def finish(self):
        """Acknowledges the last field; the terminal's silence is the success."""
        self._require_open()
        self._check("VEK_Upload_Finish", refused="the terminal answered instead of falling silent")

    def delete_data(self, file):
        """Empties data file '0'..'8'."""
        self._require_open()
        self._check("VEK_Upload_Deletedata", _designator(file))


Terminal = Link
