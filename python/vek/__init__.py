"""Python binding of the vek library: a barcode data-collection terminal on a
serial line, an RS-485 multi-drop line or a network device server.

    import vek

    with vek.Link("/dev/ttyUSB0", baudrate=9600, timeout=1.0) as link:
        link.online()
        print(link.get("RX"))                 # status text
        link.upload_file(0, "data0.csv")      # format from ./UPLOAD.SET
        for fields in link.records(1):        # data file 1, record by record
            print(fields)
        link.download("orders.tsk")           # clears the data files first

The port settings use pyserial's names and values (``baudrate``,
``bytesize``, ``parity``, ``stopbits``, ``timeout`` in seconds, and the
``PARITY_...``/``STOPBITS_...`` constants). Each Link has a link of the
library of its own: any number may be open at once, each used from its own
thread, and the interpreter lock is released while a call waits for the
terminal. Calls on one Link from several threads are served one at a time.

Failures raise a subclass of VekError by cause (PortError, NoAnswerError,
RefusedError, ChecksumError, FileError, LineError, NotOnlineError), whose
text says what failed on which port and why; arguments the terminal cannot
take raise ArgumentError (a ValueError) or TypeError before anything is sent.
"""

import contextlib
import ctypes
import functools
import os
import queue
import secrets
import stat
import sys
import threading
import warnings
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Type, Union

from . import _lib
from ._lib import lib

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "Link",
    "Terminal",
    "Records",
    "RecordIterator",
    "PortInfo",
    "list_ports",
    "VekError",
    "PortError",
    "NoAnswerError",
    "RefusedError",
    "ChecksumError",
    "FileError",
    "LineError",
    "NotOnlineError",
    "ArgumentError",
    "version",
    "error_message",
    "system_error_message",
    "exported",
    "check_task",
    "TaskProblem",
    "TRACE_OUT",
    "TRACE_IN",
    "PARITY_NONE",
    "PARITY_EVEN",
    "PARITY_ODD",
    "PARITY_MARK",
    "PARITY_SPACE",
    "PARITY_NAMES",
    "STOPBITS_ONE",
    "STOPBITS_ONE_POINT_FIVE",
    "STOPBITS_TWO",
    "FIVEBITS",
    "SIXBITS",
    "SEVENBITS",
    "EIGHTBITS",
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


def __dir__() -> List[str]:
    # The public surface only, not the modules and typing names used inside.
    return sorted(set(__all__) | {"__doc__", "__file__", "__name__", "__path__"})


ERR_NONE = 0
"""No error."""
ERR_NOT_OPEN = -1
"""The port is not open ("Error Comm. Not Open")."""
ERR_TIMEOUTS = -2
"""The port's read time-outs cannot be set."""
ERR_SEND_CHAR = -3
"""A byte could not be sent ("Error Send Char.")."""
ERR_READ_TIMEOUT = -4
"""The terminal did not answer in time ("Read Time Out")."""
ERR_PARITY = -5
"""A parity error on the line ("Parity Error")."""
ERR_REMOTE = -6
"""The terminal answered with something else than expected ("Remote Error")."""
ERR_NOT_ONLINE = -7
"""The terminal is not online ("Error Not Remote Online")."""
ERR_COMM = -8
"""The port cannot be opened or configured."""
ERR_CHECKSUM = -9
"""An upload field with a wrong checksum ("Checksum Error")."""
ERR_UPLOAD_SET = -10
"""UPLOAD.SET cannot be used ("Upload Set Error")."""
ERR_OPEN_FILE = -11
"""The upload output file cannot be opened or written ("Error Open File.")."""
ERR_TASK_FILE = -20
"""The task file cannot be opened or is not one ("Open file Error")."""

TRACE_OUT = 0
"""Trace direction: bytes sent to the terminal."""
TRACE_IN = 1
"""Trace direction: bytes received from the terminal."""

# pyserial's names and values.
PARITY_NONE = "N"
"""No parity bit."""
PARITY_EVEN = "E"
"""Even parity."""
PARITY_ODD = "O"
"""Odd parity."""
PARITY_MARK = "M"
"""Mark parity (the bit always 1)."""
PARITY_SPACE = "S"
"""Space parity (the bit always 0)."""
PARITY_NAMES = {PARITY_NONE: "None", PARITY_EVEN: "Even", PARITY_ODD: "Odd", PARITY_MARK: "Mark",
                PARITY_SPACE: "Space"}
"""The parity constants' names, as pyserial has them."""
STOPBITS_ONE = 1
"""One stop bit."""
STOPBITS_ONE_POINT_FIVE = 1.5
"""One and a half stop bits."""
STOPBITS_TWO = 2
"""Two stop bits."""
FIVEBITS = 5
"""Five data bits."""
SIXBITS = 6
"""Six data bits."""
SEVENBITS = 7
"""Seven data bits."""
EIGHTBITS = 8
"""Eight data bits."""

# The library's codes for the settings.
_PARITY_CODES = {PARITY_NONE: 0, PARITY_ODD: 1, PARITY_EVEN: 2, PARITY_MARK: 3, PARITY_SPACE: 4}
_PARITY_WORDS = {"none": PARITY_NONE, "even": PARITY_EVEN, "odd": PARITY_ODD, "mark": PARITY_MARK,
                 "space": PARITY_SPACE}
_STOPBITS_CODES = {1: 0, 1.5: 1, 2: 2}
_WAIT_AT_ONCE = 0xFFFFFFFF  # the library's "return at once"
_WAIT_MAX_MS = 0xFFFFFFFE

# Caller areas, as large as the library may write.
TEXT_AREA = 256      # text replies, scan data, upload fields
SETTINGS_SIZE = 17   # "RC" / "TC" settings block
AMBLE1_AREA = 11     # first amble: at most 10 bytes, no terminator written
AMBLE2_AREA = 12     # second amble: at most 11 bytes
PUT_TEXT_MAX = 13    # longest text of "TD", "TI", "TT"
AMBLE1_MAX = 10
AMBLE2_MAX = 11
ID_MAX = 8           # the identifier bytes a selection frame carries
TASK_NAME_MAX = 12   # the task name the terminal receives (an 8.3 name)
SELECT_WAIT_MS = 1500

_GET_CODES = ("RD", "RT", "RX", "RC")
# get()'s codes as the library takes them, by every form a caller may give
# them in (str or bytes), and the words of their refusal.
_GET_BYTES: Dict[Any, bytes] = {form: c.encode("latin-1") for c in _GET_CODES for form in (c, c.encode("latin-1"))}
_GET_REFUSED = {c.encode("latin-1"): "request %r" % c for c in _GET_CODES}
_PUT_CODES = ("TD", "TI", "TT", "TC")
_FLAG_CODES = ("CA", "CB", "CC", "CO", "CP", "CR", "CS", "CV")

# What the binding takes as a text (str as Latin-1) and as a path.
Text = Union[str, bytes, bytearray, memoryview]
StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
TraceCallback = Callable[[int, bytes, int], None]
ProgressCallback = Callable[[int, int], None]
RecordCallback = Callable[[int, int, List[bytes]], Any]

_WINDOWS = os.name == "nt"

# Libraries built before link handles: every Link shares the library's one
# link, so only one may be open at a time and calls take this lock.
_HANDLES = _lib.has("VEK_Link_Create")
_classic_lock = threading.RLock()
_classic_active: "Optional[Link]" = None

# The system's reason of the last failure each thread met through a Link.
_local = threading.local()


def version() -> str:
    """The loaded library's version text, e.g. "0.1.0"."""
    text: bytes = lib.VEK_Version()
    return text.decode("ascii", "replace")


def error_message(code: int) -> str:
    """The library's static text for an error code ("Unknown error" for a
    code it never records)."""
    text: bytes = lib.VEK_Error_Message(int(code))
    return text.decode("ascii", "replace")


def system_error_message() -> str:
    """The system's text for the last failed system call behind a failure
    this thread met ("" when none), e.g. "No such file or directory".

    A VekError carries the same text as ``reason``; this is for code that
    only has the error code."""
    reason: Optional[str] = getattr(_local, "reason", None)
    if reason is not None:
        return reason
    text: bytes = lib.VEK_System_Error_Message()
    return text.decode("utf-8", "replace")


def exported(name: str) -> bool:
    """True when the loaded library exports the C function ``name``."""
    return _lib.has(name)


# ---- errors -----------------------------------------------------------------

class VekError(Exception):
    """A failed library call; the base of every error the binding raises
    for the terminal, the port or the files.

    ``str(error)`` says what failed, on which port and why. Attributes:
    ``code`` the library's error code (``ERR_...``; 0 when the call failed
    without one), ``message`` the library's failure message, ``reason`` the
    system's text ("" when no system call failed), ``port`` the link's
    port (None when there is none), ``function`` the C function that failed.
    """

    def __init__(self, code: int = 0, message: str = "", function: Optional[str] = None, *,
                 port: Optional[str] = None, reason: str = "", text: Optional[str] = None) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.function = function
        self.port = port
        self.reason = reason
        self.text = text if text is not None else self._default_text()

    def _default_text(self) -> str:
        where = self.function + ": " if self.function else ""
        return "%s%s (%d)" % (where, self.message, self.code)

    def __str__(self) -> str:
        return self.text


class PortError(VekError):
    """The port cannot be opened or configured (missing device, busy,
    permission, a refused network connection, settings the device refuses)."""


class NoAnswerError(VekError):
    """The terminal did not answer within the wait time (``ERR_READ_TIMEOUT``)."""


class RefusedError(VekError):
    """The terminal refused what it was sent (a NAK, or an answer other
    than the acknowledgement)."""


class ChecksumError(VekError):
    """An upload field arrived with a wrong checksum (``ERR_CHECKSUM``);
    ``resend()`` asks for it again."""


class FileError(VekError):
    """A file on this side failed: the upload output, UPLOAD.SET or a task
    file (``ERR_OPEN_FILE``, ``ERR_UPLOAD_SET``, ``ERR_TASK_FILE``)."""


class LineError(VekError):
    """The line itself failed: a byte that could not be sent, a parity
    error, an answer out of order (``ERR_SEND_CHAR``, ``ERR_PARITY``,
    ``ERR_REMOTE``)."""


class NotOnlineError(VekError):
    """A command that needs the terminal online was called before
    ``online()`` (``ERR_NOT_ONLINE``)."""


class ArgumentError(VekError, ValueError):
    """An argument the terminal or the library cannot take; raised before
    anything is sent. Also a ValueError."""

    def __init__(self, text: str, port: Optional[str] = None, function: Optional[str] = None) -> None:
        super().__init__(0, text, function, port=port, text=text)


_CLASSES: Dict[int, Type[VekError]] = {
    ERR_NOT_OPEN: PortError,
    ERR_TIMEOUTS: PortError,
    ERR_COMM: PortError,
    ERR_SEND_CHAR: LineError,
    ERR_PARITY: LineError,
    ERR_REMOTE: LineError,
    ERR_READ_TIMEOUT: NoAnswerError,
    ERR_NOT_ONLINE: NotOnlineError,
    ERR_CHECKSUM: ChecksumError,
    ERR_UPLOAD_SET: FileError,
    ERR_OPEN_FILE: FileError,
    ERR_TASK_FILE: FileError,
}


def _port_hint(port: str, reason: str) -> str:
    """What the user can do about a port that does not open."""
    lowered = reason.lower()
    if "permission denied" in lowered or "operation not permitted" in lowered:
        return " (is your user in the dialout group?)"
    if "busy" in lowered and "held by" not in lowered:
        return " (held by another program)"
    if "invalid argument" in lowered and "://" not in port and not os.path.isabs(port) and \
            not port.upper().startswith("COM"):
        return " (a port is COMn, an absolute device path such as /dev/ttyUSB0, or socket://HOST:PORT)"
    return ""


# The system's texts of a device that went away.
_GONE = ("input/output error", "no such device", "connection reset", "broken pipe")


def _text(value: Text, what: str) -> bytes:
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


def _path(value: StrPath, what: str) -> bytes:
    """bytes for a path or port name, in the encoding the library opens it in.

    On Windows the library takes ANSI paths (the system code page): a str is
    encoded to it, and a name that code page cannot carry is refused here,
    never handed over mangled. Elsewhere the file system encoding applies.
    """
    value = os.fspath(value)
    if isinstance(value, str) and _WINDOWS:
        try:
            data = value.encode("mbcs", "strict")
        except UnicodeEncodeError as e:
            raise ValueError(
                "%s %r has characters the ANSI code page cannot carry (%s); the library opens ANSI paths only"
                % (what, value, e.object[e.start:e.end])
            ) from None
    else:
        data = os.fsencode(value)
    if b"\0" in data:
        raise ValueError("%s contains a zero byte" % what)
    return data


def _designator(file: Union[int, Text]) -> bytes:
    """The designator of data file 0..8 (an int or its digit)."""
    if isinstance(file, bool):
        raise TypeError("file must be an int 0 to 8 or its digit, not bool")
    if isinstance(file, int):
        data = str(file).encode("ascii")
    else:
        data = _text(file, "file")
    if len(data) != 1 or not b"0" <= data <= b"8":
        raise ArgumentError("file takes a data file 0 to 8, not %r" % (file,))
    return data


def _task_path(task: StrPath, port: str) -> bytes:
    """A task file's path; its last part is the task's name, which the
    terminal takes up to 12 characters long."""
    path = _path(task, "task")
    name = path.replace(b"\\", b"/").rsplit(b"/", 1)[-1]
    if len(name) > TASK_NAME_MAX:
        raise ArgumentError("a task file's name takes at most %d characters (an 8.3 name), not %d (%r)"
                            % (TASK_NAME_MAX, len(name), os.fsdecode(name)), port)
    return path


# The bytes of the format choices of upload_file(): what UPLOAD.SET can
# choose, no more.
_SEPARATORS = {",": b",", ";": b";", " ": b" ", "space": b" ", "": b"", "none": b""}
_LINE_ENDS = {"crlf": b"\r\n", "cr": b"\r", "lf": b"\n", "none": b"", "": b""}


def _csv_format(format: Optional[str], sep: Optional[str], eol: Optional[str],
                header: Optional[bool]) -> Optional[Tuple[bytes, bytes, bool]]:
    """(separator, line end, header) for the choices, or None to use the
    current folder's UPLOAD.SET."""
    chosen = sep is not None or eol is not None or header is not None
    if format is None:
        format = "csv" if chosen else "settings"
    if format == "settings":
        if chosen:
            raise ValueError('format="settings" takes the format from UPLOAD.SET; sep, eol and header need format="csv"')
        return None
    if format != "csv":
        raise ValueError('format must be "settings" or "csv", not %r' % (format,))
    # Only what UPLOAD.SET can express, so that both forms give the same
    # bytes for the same choice.
    separator = _SEPARATORS.get("," if sep is None else sep.lower() if sep.isalpha() else sep)
    if separator is None:
        raise ValueError("sep must be one of ',', ';', ' ' (or 'space'), '' (or 'none'), not %r" % (sep,))
    line_end = _LINE_ENDS.get("cr" if eol is None else eol.lower())
    if line_end is None:
        raise ValueError("eol must be one of 'crlf', 'cr', 'lf', 'none', not %r" % (eol,))
    return separator, line_end, header is None or bool(header)


class _ReplacedFile:
    """A new file beside `path`, renamed over it by commit(); removed when the
    context ends without a commit, so a failed upload leaves the target as
    it was. A symbolic link is followed (the file it names is replaced, the
    link stays); an existing target that is not a regular file (a device, a
    pipe) cannot be replaced and is written directly."""

    def __init__(self, path: str) -> None:
        self._path = os.path.realpath(path) if os.path.islink(path) else path
        self._temp: Optional[str] = None
        try:
            mode = os.stat(self._path).st_mode
        except OSError:
            mode = None
        if mode is not None and not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):
            self.file: Any = open(self._path, "wb")
            return
        folder, name = os.path.split(os.path.abspath(self._path))
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
        for _ in range(100):
            temp = os.path.join(folder, ".%s.%s.part" % (name[:200], secrets.token_hex(4)))
            try:
                # 0666 before the umask, as the library creates its output.
                fd = os.open(temp, flags, 0o666)
            except FileExistsError:
                continue
            break
        else:
            raise FileExistsError("no free temporary name beside %r" % (path,))
        self._temp = temp
        self._mode = mode
        self.file = os.fdopen(fd, "wb", buffering=64 * 1024)

    def __enter__(self) -> "_ReplacedFile":
        return self

    def commit(self) -> None:
        self.file.close()
        if self._temp is None:
            return
        if self._mode is not None:
            os.chmod(self._temp, stat.S_IMODE(self._mode))  # an existing target keeps its permissions
        os.replace(self._temp, self._path)
        self._temp = None

    def __exit__(self, *exc: Any) -> None:
        try:
            self.file.close()
        except OSError:
            pass  # the upload's own failure is the one to report
        if self._temp is not None:
            try:
                os.unlink(self._temp)
            except OSError:
                pass
            self._temp = None


class Records(NamedTuple):
    """What upload_records() without a handler gives: the leading field (the
    data file's name) and every record as a tuple of its fields."""

    header: bytes
    records: List[Tuple[bytes, ...]]


class PortInfo(NamedTuple):
    """One serial port of the machine, as ``vek ports`` lists it."""

    device: str
    """The name to open: "/dev/ttyUSB0", a /dev/serial/by-id name, "COM3"."""
    description: str
    """What the system says about it ("driver ftdi_sio, USB 0403:6001 ...",
    "-> /dev/ttyUSB0" for a stable name); may be empty."""


class TaskProblem(NamedTuple):
    """One place where a download would fail, cut a line or leave lines
    unread, as check_task() finds it."""

    line: int
    """The file's line (from 1) where it shows; 0 for the file as a whole."""
    section: str
    """The part: "file", "first line", "barcode settings", "amble", "form 3", ...; "free task"."""
    what: str
    """What is wrong."""

    def __str__(self) -> str:
        return "line %d (%s): %s" % (self.line, self.section, self.what) if self.line else \
            "%s: %s" % (self.section, self.what)


def check_task(path: StrPath, *, free_task: bool = False) -> List[TaskProblem]:
    """Checks a task file (``free_task=True``: a free task file) before a
    download, with the download's own rules, without a port or a terminal:
    every place where the download would fail, cut a line or leave lines
    unread, in file order; [] for a file the download takes whole. A file
    that cannot be opened is one problem ("file", line 0). As ``vek check``
    does."""
    if not _lib.has("VEK_Check_Task"):
        raise NotImplementedError("vek: this libvek (%s) has no task file check" % version())
    data = _path(path, "path")
    problems: List[TaskProblem] = []
    failed: List[BaseException] = []

    def on_problem(ctx: Any, line: int, section: Optional[bytes], what: Optional[bytes]) -> None:
        try:
            problems.append(TaskProblem(int(line), (section or b"").decode("latin-1"),
                                        (what or b"").decode("latin-1")))
        except BaseException as e:  # ctypes would print and drop it
            failed.append(e)

    count = lib.VEK_Check_Task(data, 1 if free_task else 0, _lib.TASK_PROBLEM_HANDLER(on_problem), None)
    if failed:
        raise failed[0]
    if count < 0:
        raise ArgumentError("the task file check refused %r" % (path,))
    return problems


class _Calls:
    """What a Link's library callbacks write into. The callbacks refer to
    this, never to the Link, so a Link nobody holds any more is collected
    (and its port closed) at once."""

    def __init__(self) -> None:
        self.messages: List[str] = []
        self.error: Optional[BaseException] = None

    def keep(self, error: BaseException) -> None:
        """An exception raised in a callback: raised again when the call returns."""
        if self.error is None:
            self.error = error


def _message_handler(calls: _Calls) -> Any:
    def on_message(ctx: Any, message: Optional[bytes]) -> None:
        calls.messages.append(message.decode("latin-1") if message else "")

    return _lib.MESSAGE_HANDLER(on_message)


# NULL function pointers: no handler.
_NO_MESSAGE: Any = _lib.MESSAGE_HANDLER()
_NO_TRACE: Any = _lib.TRACE_HANDLER()
_NO_PROGRESS: Any = _lib.PROGRESS_HANDLER()


def _seconds_to_wait(timeout: Optional[float], what: str = "timeout") -> int:
    """The library's wait time for a pyserial timeout: None no limit (0),
    0 return at once, else milliseconds (at least 1)."""
    if timeout is None:
        return 0
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("%s must be a number of seconds or None, not %s" % (what, type(timeout).__name__))
    if timeout != timeout or timeout < 0:
        raise ArgumentError("%s must be 0 or more seconds, or None for no limit, not %r" % (what, timeout))
    if timeout == 0:
        return _WAIT_AT_ONCE
    ms = max(1, int(round(timeout * 1000)))
    if ms > _WAIT_MAX_MS:
        raise ArgumentError("%s takes at most %d seconds, not %r" % (what, _WAIT_MAX_MS // 1000, timeout))
    return ms


def _wait_to_seconds(ms: int) -> Optional[float]:
    if ms == 0:
        return None
    if ms == _WAIT_AT_ONCE:
        return 0
    return ms / 1000.0


def _deprecated(old: str, new: str) -> None:
    warnings.warn("vek.Link(%s=...) is deprecated; use %s=" % (old, new), DeprecationWarning, stacklevel=3)


class Link:
    """The link to one terminal on a serial port, a multi-drop line or a
    network device server.

    ``Link(port, baudrate=9600, bytesize=8, parity="N", stopbits=1,
    timeout=1.0)``, with pyserial's names and values:

    - ``port``: "COMn" (``/dev/ttyS<n-1>`` on Linux), an absolute device path,
      ``socket://HOST:PORT`` or ``rfc2217://HOST:PORT``.
    - ``parity``: ``PARITY_NONE`` "N", ``PARITY_EVEN`` "E", ``PARITY_ODD``
      "O", ``PARITY_MARK`` "M", ``PARITY_SPACE`` "S" (the words "none",
      "even" ... as well).
    - ``stopbits``: ``STOPBITS_ONE`` 1, ``STOPBITS_ONE_POINT_FIVE`` 1.5,
      ``STOPBITS_TWO`` 2.
    - ``timeout``: the wait for each answer, in seconds; None no limit, 0
      return at once.

    The port opens on ``with`` (closed at its end), on ``open()``, or on the
    first call that needs it. Each Link has a link of the library of its
    own: any number may be open at once, each used from its own thread;
    calls on one Link from several threads are served one at a time.

    The keywords of earlier releases (``baud``, ``data_bits``,
    ``stop_bits`` 0/1/2 for one/one and a half/two, an int ``parity``
    0..4 for none/odd/even/mark/space, ``wait_ms``) still work and warn
    (DeprecationWarning).
    """

    def __init__(self, port: StrPath, baudrate: int = 9600, bytesize: int = EIGHTBITS, *settings: Any,
                 parity: Union[str, int] = PARITY_NONE, stopbits: float = STOPBITS_ONE,
                 timeout: Optional[float] = 1.0, baud: Optional[int] = None, data_bits: Optional[int] = None,
                 stop_bits: Optional[int] = None, wait_ms: Optional[int] = None) -> None:
        if settings:
            # Positional settings after bytesize: pyserial's order (parity,
            # stopbits, timeout), or, when the first is a number, the order
            # of earlier releases (stop_bits, parity, wait_ms), never mixed up.
            if len(settings) > 3:
                raise TypeError("vek.Link takes at most 6 positional arguments (%d given)" % (len(settings) + 3))
            if isinstance(settings[0], str):
                names = ("parity", "stopbits", "timeout")
            else:
                warnings.warn("vek.Link(port, baud, data_bits, stop_bits, parity, wait_ms) by position is "
                              "deprecated; pass the settings by keyword (baudrate, bytesize, parity, stopbits, "
                              "timeout)", DeprecationWarning, stacklevel=2)
                names = ("stop_bits", "parity", "wait_ms")
            given = {"parity": parity != PARITY_NONE, "stopbits": stopbits != STOPBITS_ONE,
                     "timeout": timeout != 1.0, "stop_bits": stop_bits is not None, "wait_ms": wait_ms is not None}
            for name, value in zip(names, settings):
                if given[name]:
                    raise TypeError("vek.Link got multiple values for %s" % name)
                if name == "parity":
                    parity = value
                elif name == "stopbits":
                    stopbits = value
                elif name == "timeout":
                    timeout = value
                elif name == "stop_bits":
                    stop_bits = value
                else:
                    wait_ms = value
            if names[0] == "stop_bits":
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)  # warned once, above
                    self.__init__(port, baudrate, bytesize, parity=parity, stop_bits=stop_bits,  # type: ignore[misc]
                                  wait_ms=wait_ms)
                return
        if baud is not None:
            _deprecated("baud", "baudrate")
            baudrate = baud
        if data_bits is not None:
            _deprecated("data_bits", "bytesize")
            bytesize = data_bits
        if stop_bits is not None:
            _deprecated("stop_bits", "stopbits")
            old_stop = {0: STOPBITS_ONE, 1: STOPBITS_ONE_POINT_FIVE, 2: STOPBITS_TWO}
            if isinstance(stop_bits, bool) or stop_bits not in old_stop:
                raise ArgumentError("stop_bits takes 0 (one), 1 (one and a half) or 2 (two), not %r" % (stop_bits,))
            stopbits = old_stop[stop_bits]
        if isinstance(parity, int) and not isinstance(parity, bool):
            warnings.warn("vek.Link(parity=<int>) is deprecated; use parity=vek.PARITY_NONE, PARITY_EVEN ...",
                          DeprecationWarning, stacklevel=2)
            old_parity = {0: PARITY_NONE, 1: PARITY_ODD, 2: PARITY_EVEN, 3: PARITY_MARK, 4: PARITY_SPACE}
            if parity not in old_parity:
                raise ArgumentError("parity as a number takes 0 (none), 1 (odd), 2 (even), 3 (mark) or 4 (space), "
                                    "not %r" % (parity,))
            parity = old_parity[parity]
        if not isinstance(parity, str):
            raise TypeError("parity must be one of vek.PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, "
                            "PARITY_SPACE, not %s" % type(parity).__name__)
        if wait_ms is not None:
            _deprecated("wait_ms", "timeout")
            if isinstance(wait_ms, bool) or not isinstance(wait_ms, int) or not 0 <= wait_ms <= _WAIT_AT_ONCE:
                raise ArgumentError("wait_ms takes 0 to %d, not %r" % (_WAIT_AT_ONCE, wait_ms))
            timeout = _wait_to_seconds(wait_ms)
        self.port = port
        self.baudrate = baudrate
        self.bytesize = bytesize
        self.parity = parity
        self.stopbits = stopbits
        self.timeout = timeout
        self._handle: Optional[int] = None
        self._bound: Dict[str, Any] = {}  # the library's functions for this link, by classic name
        # True while the link's error code is known to be 0 (taken by the
        # last call): the next call need not take it first.
        self._code_clear = False
        self._area = ctypes.create_string_buffer(TEXT_AREA)  # get()'s text area, used under the lock
        self._lock = threading.RLock() if _HANDLES else _classic_lock
        self._open = False
        self._closed = False            # close() was called: no opening on the next call
        self._calls = _Calls()
        self._message_handler = _message_handler(self._calls)
        self._trace_handler: Any = None
        self._reason_at_open = ""
        self._iterating: Optional[int] = None   # the thread of a records() iteration
        self._stop_asked = False

    # ---- settings, checked as they are set ----

    @property
    def port(self) -> StrPath:
        """The port's name, as given; used at the next open."""
        return self._port

    @port.setter
    def port(self, value: StrPath) -> None:
        if not isinstance(value, (str, bytes, os.PathLike)):
            raise TypeError("port must be str, bytes or os.PathLike, not %s" % type(value).__name__)
        self._port = value
        text = os.fspath(value)
        self._port_text = os.fsdecode(text) if isinstance(text, bytes) else text

    @property
    def baudrate(self) -> int:
        """Line speed in baud."""
        return self._baudrate

    @baudrate.setter
    def baudrate(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("baudrate must be an int, not %s" % type(value).__name__)
        if not 0 < value <= 0x7FFFFFFF:
            raise ArgumentError("baudrate must be a positive number of baud, not %r" % (value,))
        self._baudrate = value

    @property
    def bytesize(self) -> int:
        """Data bits: FIVEBITS to EIGHTBITS."""
        return self._bytesize

    @bytesize.setter
    def bytesize(self, value: int) -> None:
        if isinstance(value, bool) or value not in (FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS):
            raise ArgumentError("bytesize takes 5, 6, 7 or 8, not %r" % (value,))
        self._bytesize = int(value)

    @property
    def parity(self) -> str:
        """Parity: PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK or PARITY_SPACE."""
        return self._parity

    @parity.setter
    def parity(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError("parity must be one of vek.PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, "
                            "PARITY_SPACE, not %s" % type(value).__name__)
        letter = value.upper() if len(value) == 1 else _PARITY_WORDS.get(value.lower(), "")
        if letter not in _PARITY_CODES:
            raise ArgumentError("parity takes 'N', 'E', 'O', 'M' or 'S' (vek.PARITY_NONE ...), not %r" % (value,))
        self._parity = letter

    @property
    def stopbits(self) -> float:
        """Stop bits: STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE or STOPBITS_TWO."""
        return self._stopbits

    @stopbits.setter
    def stopbits(self, value: float) -> None:
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value not in _STOPBITS_CODES:
            raise ArgumentError("stopbits takes 1, 1.5 or 2 (vek.STOPBITS_ONE ...), not %r" % (value,))
        self._stopbits = value

    @property
    def timeout(self) -> Optional[float]:
        """The wait for each answer in seconds (None no limit, 0 return at
        once). Set on an open link, it applies at once."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: Optional[float]) -> None:
        ms = _seconds_to_wait(value)
        self._timeout = value
        self._wait = ms
        if getattr(self, "_open", False):
            self._check("VEK_Wait_Time", ms)

    @property
    def wait_ms(self) -> int:
        """The wait in milliseconds as the library keeps it (0 no limit)."""
        return self._wait

    @property
    def is_open(self) -> bool:
        """True while the port is open."""
        return self._open

    def __repr__(self) -> str:
        return "<vek.Link port=%r baudrate=%d bytesize=%d parity=%r stopbits=%s timeout=%r %s>" % (
            self._port_text, self._baudrate, self._bytesize, self._parity, self._stopbits, self._timeout,
            "open" if self._open else "closed")

    # ---- calling into the library ----

    def _fn(self, name: str) -> Any:
        """The library function `name` (a classic name) for this link, for a
        call whose error code nobody takes: the next _run takes it first."""
        self._code_clear = False
        return self._bind(name)

    def _bind(self, name: str) -> Any:
        """The library function `name` (a classic name) for this link: the
        handle form with the handle bound, made once per handle."""
        fn = self._bound.get(name)
        if fn is None:
            if self._handle is None:
                fn = getattr(lib, name)
            else:
                fn = functools.partial(getattr(lib, _lib.handle_name(name)), self._handle)
            self._bound[name] = fn
        return fn

    def _guard(self) -> None:
        if self._iterating is not None and self._iterating != threading.get_ident():
            raise RuntimeError("vek: the link to %s is busy with a records() iteration; finish or break the "
                               "loop first" % self._port_text)

    def _run(self, name: str, *args: Any) -> Tuple[int, int, List[str], str]:
        """Calls one library function; returns (result, code, messages,
        system reason)."""
        if self._iterating is not None:
            self._guard()
        with self._lock:
            bound = self._bound
            fn = bound.get(name) or self._bind(name)
            take_code = bound.get("VEK_Get_Last_Error") or self._bind("VEK_Get_Last_Error")
            if not self._code_clear:
                take_code()  # a code an earlier call left is not this call's
            calls = self._calls
            if calls.messages:
                calls.messages = []
            calls.error = None
            result = fn(*args)
            code: int = take_code()  # taking it clears it
            # Only this Link calls on its own handle: until a call outside
            # _run, the code stays 0. The classic link is anyone's.
            self._code_clear = self._handle is not None
            reason = ""
            if code != 0:
                reason = self._bind("VEK_System_Error_Message")().decode("utf-8", "replace")
                _local.reason = reason
            messages = calls.messages
            calls.messages = []
            error, calls.error = calls.error, None
        if error is not None:
            raise error
        return result if result is not None else 1, code, messages, reason

    def _error(self, name: str, code: int, messages: List[str], reason: str, refused: str,
               subject: Optional[str] = None) -> VekError:
        """The exception for a failed call: its class by the code, its text
        a sentence that names the port (and `subject`, a file or an
        identifier) and the reason."""
        port = self._port_text
        message = messages[-1] if messages else (error_message(code) if code else "%s refused" % refused)
        cls = _CLASSES.get(code, VekError)
        gone = reason and reason.lower().startswith(_GONE) and reason != self._reason_at_open
        if code == 0:
            cls = RefusedError
            text = "terminal on %s refused %s" % (port, refused)
            if messages:
                text += " (%s)" % messages[-1]
        elif code == ERR_COMM:
            why = reason or message
            text = "cannot open %s: %s%s" % (port, why, _port_hint(port, why))
        elif code in (ERR_NOT_OPEN, ERR_TIMEOUTS):
            text = "the port %s cannot be used: %s" % (port, reason or message)
        elif code == ERR_READ_TIMEOUT:
            if subject is not None:
                text = "terminal %s on %s did not answer the selection within %d ms" % (
                    subject, port, SELECT_WAIT_MS)
            elif self._wait in (0, _WAIT_AT_ONCE):
                text = "terminal on %s did not answer" % port
            else:
                text = "terminal on %s did not answer within %d ms" % (port, self._wait)
            if gone:
                text += ": the device hung up (%s)" % reason
            elif messages and messages[-1] != error_message(code):
                text += " (%s)" % messages[-1]
        elif code == ERR_SEND_CHAR:
            text = "cannot send to the terminal on %s: %s" % (port, reason or message)
        elif code == ERR_PARITY:
            text = "parity error on %s%s" % (port, " in the answer of terminal %s" % subject if subject else "")
        elif code == ERR_REMOTE:
            text = "terminal on %s answered out of order (%s)" % (port, message)
        elif code == ERR_NOT_ONLINE:
            text = "terminal on %s is not online: call online() first" % port
        elif code == ERR_CHECKSUM:
            text = "an upload field from the terminal on %s failed its checksum (resend() asks again)" % port
        elif code == ERR_OPEN_FILE:
            text = "cannot write %s: %s" % (subject or "the upload output", reason or message)
        elif code == ERR_UPLOAD_SET:
            text = "UPLOAD.SET cannot be used: %s" % (reason or message)
        elif code == ERR_TASK_FILE:
            if reason:
                text = "cannot open task file %s: %s" % (subject, reason)
            else:
                text = "%s cannot be used as a task file: %s" % (subject, message)
        else:
            text = "%s on %s failed: %s (%d)" % (name, port, message, code)
        return cls(code, message, name, port=port, reason=reason, text=text)

    def _check(self, name: str, *args: Any, refused: str = "the call", subject: Optional[str] = None) -> None:
        result, code, messages, reason = self._run(name, *args)
        if result != 1:
            raise self._error(name, code, messages, reason, refused, subject)

    def _require_open(self) -> None:
        """Opens a link that was never opened; a closed one says how to open it again."""
        if self._open:
            return
        if self._closed:
            raise RuntimeError("vek: the link to %s is closed; open it again with link.open() or "
                               "`with link:`" % self._port_text)
        self.open()

    # ---- port ----

    def open(self) -> "Link":
        """Opens the port with the link's settings and returns the link. Does
        nothing when it is open already. Raises PortError when the port
        cannot be opened."""
        global _classic_active
        self._guard()
        port = _path(self.port, "port")
        with self._lock:
            if self._open:
                return self
            if not _HANDLES and _classic_active is not None:
                raise RuntimeError("vek: another Link is open (%r); this libvek (%s) holds one port per process"
                                   % (_classic_active._port_text, version()))
            if _HANDLES:
                handle = lib.VEK_Link_Create()
                if not handle:
                    raise MemoryError("vek: no memory for a link")
                self._handle = handle
                self._bound = {}
            self._fn("VEK_Set_Message_Handler")(self._message_handler, None)
            self._fn("VEK_Remot_Set_Debug_On")()
            try:
                self._check("VEK_Remot_Set_Comm", port, self._baudrate, self._bytesize,
                            _STOPBITS_CODES[self._stopbits], _PARITY_CODES[self._parity])
                _, code, messages, reason = self._run("VEK_Remot_Open_Comm")
                if code != 0:
                    raise self._error("VEK_Remot_Open_Comm", code, messages, reason, "")
                self._check("VEK_Wait_Time", self._wait)
            except BaseException:
                self._fn("VEK_Remot_Close_Comm")()
                self._release()
                raise
            self._reason_at_open = self._fn("VEK_System_Error_Message")().decode("utf-8", "replace")
            self._open = True
            self._closed = False
            if not _HANDLES:
                _classic_active = self
            if self._trace_handler is not None:
                self._fn("VEK_Set_Trace_Handler")(self._trace_handler, None)
        return self

    def close(self) -> None:
        """Takes the terminal offline (ESC) and closes the port. A later
        call needs ``open()`` again."""
        global _classic_active
        self._guard()  # from inside a records() loop it would wait for itself
        with self._lock:
            self._closed = True
            if not self._open:
                return
            # The library's online flag outlives the port: without the ESC
            # the next link would start out "online" to a terminal that is not.
            self._fn("VEK_Remot_Offline")()
            self._fn("VEK_Remot_Close_Comm")()
            self._fn("VEK_Get_Last_Error")()
            self._calls.error = None
            self._open = False
            if _classic_active is self:
                _classic_active = None
            self._release()

    def _release(self) -> None:
        """Gives up the library's link: the handle destroyed, or the classic
        link's handlers removed."""
        self._bound = {}
        self._code_clear = False
        if self._handle is not None:
            lib.VEK_Link_Destroy(self._handle)
            self._handle = None
            return
        lib.VEK_Set_Trace_Handler(_NO_TRACE, None)
        lib.VEK_Set_Progress_Handler(_NO_PROGRESS, None)
        lib.VEK_Remot_Set_Debug_Off()
        lib.VEK_Set_Message_Handler(_NO_MESSAGE, None)

    def __enter__(self) -> "Link":
        return self.open()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_open", False):
                self.close()
        except Exception:
            pass

    def set_wait(self, ms: int) -> None:
        """Changes the read wait time (ms; 0 no limit) now and for later
        handshakes; ``link.timeout = seconds`` does the same."""
        self._require_open()
        if isinstance(ms, bool) or not isinstance(ms, int) or not 0 <= ms <= _WAIT_AT_ONCE:
            raise ArgumentError("the wait takes 0 to %d ms, not %r" % (_WAIT_AT_ONCE, ms))
        self._check("VEK_Wait_Time", ms)
        self._wait = ms
        self._timeout = _wait_to_seconds(ms)

    def trace(self, callback: Optional[TraceCallback]) -> None:
        """Calls callback(direction, data: bytes, time_ns) for every byte
        sent (TRACE_OUT) and received (TRACE_IN) while the link is open.
        None removes it. An exception the callback raises is raised again
        when the library call that caused it returns."""
        with self._lock:
            if callback is None:
                self._trace_handler = None
                if self._open:
                    self._fn("VEK_Set_Trace_Handler")(_NO_TRACE, None)
                return
            calls = self._calls
            user: TraceCallback = callback

            def on_trace(ctx: Any, direction: int, data: Any, count: int, time_ns: int) -> None:
                try:
                    user(direction, ctypes.string_at(data, count) if count else b"", time_ns)
                except BaseException as e:  # ctypes would print and drop it
                    calls.keep(e)

            handler = _lib.TRACE_HANDLER(on_trace)
            self._trace_handler = handler  # kept while installed
            if self._open:
                self._fn("VEK_Set_Trace_Handler")(handler, None)

    # ---- handshake ----

    def online(self) -> None:
        """Brings the terminal online (ENQ, 'U', 'T'). NoAnswerError when it stays silent."""
        self._require_open()
        self._check("VEK_Remot_Online", refused="the handshake")

    def offline(self) -> None:
        """Takes the terminal offline (ESC)."""
        self._require_open()
        self._check("VEK_Remot_Offline", refused="going offline")

    # ---- RS-485 multi-drop ----

    def multidrop_start(self) -> None:
        """Sends the start sequence that wakes every terminal on a shared
        RS-485 line (SYN 'M' 'D' at space parity). The library closes the
        port for it; the link opens it again afterwards, at space parity."""
        self._require_open()
        with self._lock:
            try:
                self._check("VEK_Rs485_MDropStart", refused="the start sequence")
            finally:
                self._reopen()

    def select(self, id: Text) -> None:
        """Selects the terminal with identifier ``id`` (1 to 8 characters)
        on a shared RS-485 line: the start sequence, then the selection
        frame at mark parity. Afterwards the port is open again and
        everything that follows (online(), upload_file() ...) talks to the
        selected terminal, at mark parity.

        Raises NoAnswerError when no terminal answered (its text names the
        identifier), LineError for a parity error, RefusedError for an
        answer other than ACK."""
        ident = _text(id, "id")
        if not 1 <= len(ident) <= ID_MAX:
            raise ArgumentError("an identifier has 1 to %d characters, not %d (%r)" % (ID_MAX, len(ident), id),
                                self._port_text)
        shown = repr(ident.decode("latin-1"))
        self._require_open()
        with self._lock:
            try:
                self._check("VEK_Rs485_MDropStart", refused="the start sequence")
                self._check("VEK_Rs485_CheckID", ident, subject=shown,
                            refused="the selection of terminal %s (an answer other than ACK)" % shown)
            finally:
                self._reopen()

    def _reopen(self) -> None:
        """Opens the port again after a multi-drop call closed it (or left it
        as a failure did), with the parity that call left; the link is
        closed when that fails."""
        global _classic_active
        self._fn("VEK_Remot_Close_Comm")()
        _, code, messages, reason = self._run("VEK_Remot_Open_Comm")
        if code == 0:
            result, code, messages, reason = self._run("VEK_Wait_Time", self._wait)
            if result == 1:
                return
        self._fn("VEK_Remot_Close_Comm")()
        self._open = False
        self._closed = True
        if _classic_active is self:
            _classic_active = None
        self._release()
        raise self._error("VEK_Remot_Open_Comm", code, messages, reason, "opening the port again")

    # ---- terminal commands ----

    def _code(self, code: Text, codes: Tuple[str, ...], what: str) -> bytes:
        c = _text(code, "code")
        if c.decode("latin-1") not in codes:
            raise ArgumentError("%s takes %s or %s, not %r" % (what, ", ".join(codes[:-1]), codes[-1], code),
                                self._port_text)
        return c

    def get(self, code: Text) -> bytes:
        """A value by request code: "RD" date, "RT" time, "RX" status (texts),
        "RC" the 17-byte settings block."""
        try:
            c = _GET_BYTES[code]
        except (KeyError, TypeError):  # anything else, said as _code says it
            c = self._code(code, _GET_CODES, "get")
        if not self._open:
            self._require_open()
        if c == b"RC":
            block = ctypes.create_string_buffer(SETTINGS_SIZE)
            self._check("VEK_Get_Data", c, block, refused=_GET_REFUSED[c])
            return block.raw
        if self._iterating is not None:
            self._guard()  # before the lock, which the iteration holds
        # One area per link, read before another call on the link can use it.
        with self._lock:
            area = self._area
            result, failure, messages, reason = self._run("VEK_Get_Data", c, area)
            if result == 1:
                return area.value
        raise self._error("VEK_Get_Data", failure, messages, reason, _GET_REFUSED[c])

    def put(self, code: Text, data: Text) -> None:
        """Sets a value: "TD", "TI", "TT" with a text of at most 13
        characters, "TC" with the 17-byte settings block."""
        c = self._code(code, _PUT_CODES, "put")
        name = c.decode("latin-1")
        if c == b"TC":
            if isinstance(data, str):
                data = data.encode("latin-1")
            if not isinstance(data, (bytes, bytearray, memoryview)):
                raise TypeError("the settings block must be bytes, not %s" % type(data).__name__)
            block = bytes(data)
            if len(block) != SETTINGS_SIZE:
                raise ArgumentError("TC takes a settings block of %d bytes, not %d" % (SETTINGS_SIZE, len(block)),
                                    self._port_text)
        else:
            block = _text(data, "data")
            if len(block) > PUT_TEXT_MAX:
                raise ArgumentError("%s takes at most %d characters, not %d" % (name, PUT_TEXT_MAX, len(block)),
                                    self._port_text)
        self._require_open()
        self._check("VEK_Put_Data", c, block, refused="%s %r" % (name, block.decode("latin-1")))

    def flag(self, command: Text, text: Text = b"") -> None:
        """A control command ("CA" "CB" "CC" "CO" "CP" "CR" "CS" "CV"), with
        any text behind the two letters, sent whole."""
        c = _text(command, "command")
        self._code(c[:2], _FLAG_CODES, "flag")
        whole = c + _text(text, "text")
        self._require_open()
        self._check("VEK_Set_Flag", whole, refused="command %r" % whole.decode("latin-1"))

    def ram_test(self) -> None:
        """Runs the terminal's memory test."""
        self._require_open()
        self._check("VEK_Ram_Test", refused="the memory test")

    def scan(self) -> bytes:
        """The scan data text."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Scan_Data", area, refused="the scan data request")
        return area.value

    def get_amble(self) -> Tuple[bytes, bytes]:
        """The two amble texts, as (first, second)."""
        self._require_open()
        first = ctypes.create_string_buffer(AMBLE1_AREA)
        second = ctypes.create_string_buffer(AMBLE2_AREA)
        self._check("VEK_Get_Amble", first, second, refused="the amble request")
        return first.value, second.value

    def put_amble(self, first: Text, second: Text) -> None:
        """Sets the ambles (at most 10 and 11 characters)."""
        one, two = _text(first, "first"), _text(second, "second")
        for label, value, limit in (("the first amble", one, AMBLE1_MAX), ("the second amble", two, AMBLE2_MAX)):
            if len(value) > limit:
                raise ArgumentError("%s takes at most %d characters, not %d" % (label, limit, len(value)),
                                    self._port_text)
        self._require_open()
        self._check("VEK_Put_Amble", one, two, refused="the ambles")

    # ---- upload ----

    def upload_file(self, file: Union[int, Text], path: StrPath, progress: Optional[ProgressCallback] = None, *,
                    format: Optional[str] = None, sep: Optional[str] = None, eol: Optional[str] = None,
                    header: Optional[bool] = None) -> None:
        """Uploads data file 0..8 into the file at path. progress(done,
        total) is called after each record.

        The format, as the CLI's ``vek upload`` takes it:

        - ``format=None`` with no ``sep``/``eol``/``header``: UPLOAD.SET in
          the current folder decides (',' CR and a header line when it is
          missing or faulty); ``format="settings"`` says so explicitly. The
          library writes the file: from its start, cut to what the upload
          wrote, the complete fields kept when the upload stops early.
        - ``format="csv"``, implied by any of ``sep``, ``eol``, ``header``:
          fields joined by ``sep`` (",", ";", " " or "space", "" or
          "none"; default ","), records ending in ``eol`` ("crlf", "cr",
          "lf", "none"; default "cr"), and the file's name as a first line
          when ``header`` (default True): the same bytes as UPLOAD.SET with
          those choices would give. UPLOAD.SET is neither read nor written,
          and the current folder is not changed. The records go into a new
          file beside ``path`` that replaces it only when the upload is
          complete: when it fails, ``path`` is left as it was.

        A file that cannot be written (no such folder, disk full) raises
        VekError with ERR_OPEN_FILE, as the library does.
        """
        designator = _designator(file)
        choice = _csv_format(format, sep, eol, header)
        shown = os.fsdecode(os.fspath(path))
        if choice is None:
            output = _path(path, "path")
            self._require_open()
            with self._progress_installed(progress):
                self._check("VEK_Upload_File", designator, output, subject=shown,
                            refused="the upload of data file %s" % designator.decode())
            return
        self._require_open()
        separator, line_end, with_header = choice
        target = os.fspath(path)
        if isinstance(target, bytes):
            target = os.fsdecode(target)
        try:
            replaced = _ReplacedFile(target)
        except OSError as e:
            raise self._output_error(e, shown) from e
        with replaced:
            out = replaced.file
            failed: List[OSError] = []

            def write(record: int, total: int, fields: List[bytes]) -> bool:
                try:
                    if record == 0:
                        if with_header:
                            out.write(fields[0] + line_end)
                    elif fields:
                        out.write(separator.join(fields) + line_end)
                except OSError as e:
                    failed.append(e)
                    return False
                return True

            complete = self._upload_records(designator, write, progress)
            try:
                if failed:
                    raise failed[0]
                if complete:
                    replaced.commit()
            except OSError as e:
                raise self._output_error(e, shown) from e

    def _output_error(self, e: OSError, path: str) -> FileError:
        """The library's account of an output file that failed, with the
        system's reason."""
        reason = e.strerror or str(e)
        return FileError(ERR_OPEN_FILE, "%s %s" % (error_message(ERR_OPEN_FILE), reason), "VEK_Upload_Records",
                         port=self._port_text, reason=reason, text="cannot write %s: %s" % (path, reason))

    def upload_records(self, file: Union[int, Text], handler: Optional[RecordCallback] = None, *,
                       progress: Optional[ProgressCallback] = None) -> Union[Records, bool]:
        """Uploads data file 0..8 record by record, as upload_file() does but
        into the program; UPLOAD.SET is not read.

        With ``handler``: handler(record, total, fields) is called for the
        leading field (the data file's name) as record 0 with one field,
        then for each complete record 1..total with its fields (bytes, up
        to the first zero byte of each). Returning False (or another false
        value but None) stops the upload: the terminal is sent ESC and left
        idle, and upload_records returns False; it returns True when every
        record was handed over. An exception the handler raises stops the
        upload too and is raised again here.

        Without a handler: returns Records(header, records), records a list
        of tuples of bytes.

        A fault (silence, checksums, the terminal refusing the upload)
        raises VekError; the records handed over before it stay handed.
        progress(done, total) is called after each record.
        """
        designator = _designator(file)
        self._require_open()
        if handler is not None:
            return self._upload_records(designator, handler, progress)
        header: List[bytes] = []
        records: List[Tuple[bytes, ...]] = []

        def collect(record: int, total: int, fields: List[bytes]) -> None:
            if record == 0:
                header[:] = fields[:1]
            else:
                records.append(tuple(fields))

        self._upload_records(designator, collect, progress)
        return Records(header[0] if header else b"", records)

    def records(self, file: Union[int, Text], *, progress: Optional[ProgressCallback] = None) -> "RecordIterator":
        """Uploads data file 0..8 as an iterator of its records, each a tuple
        of bytes, as ``upload_records`` with a handler does:

            for fields in link.records(0):
                print(fields)

        ``break`` (or an exception in the loop) stops the upload cleanly: the
        terminal is sent ESC and left idle. Faults raise as upload_records does,
        from the loop, after the records before them. The upload runs on a
        thread of its own while the loop runs; the link takes no other call
        until the loop ends. progress(done, total) is called on that thread."""
        designator = _designator(file)
        self._require_open()
        return RecordIterator(self, designator, progress)

    def _upload_records(self, designator: bytes, handler: RecordCallback,
                        progress: Optional[ProgressCallback]) -> bool:
        """VEK_Upload_Records with handler: True when complete, False when the
        handler stopped it; raises for every other end."""
        stopped: List[int] = []
        calls = self._calls

        def on_record(ctx: Any, record: int, total: int, fields: Any, count: int) -> int:
            try:
                texts = [ctypes.string_at(fields[i].bytes, fields[i].length) for i in range(count)]
                go_on = handler(record, total, texts)
            except BaseException as e:
                calls.keep(e)
                return 0
            if go_on is not None and not go_on:
                stopped.append(record)
                return 0
            return 1

        callback = _lib.RECORD_HANDLER(on_record)
        with self._progress_installed(progress):
            result, code, messages, reason = self._run("VEK_Upload_Records", designator, callback, None)
        if result == 1:
            return True
        if stopped:
            return False
        raise self._error("VEK_Upload_Records", code, messages, reason,
                          "the upload of data file %s" % designator.decode())

    @contextlib.contextmanager
    def _progress_installed(self, progress: Optional[ProgressCallback]) -> Iterator[None]:
        """progress as the library's progress handler for the calls made in
        the context, under the link's lock; none afterwards."""
        handler = self._progress_handler(progress)
        self._guard()
        with self._lock:
            self._fn("VEK_Set_Progress_Handler")(handler if handler is not None else _NO_PROGRESS, None)
            try:
                yield
            finally:
                self._fn("VEK_Set_Progress_Handler")(_NO_PROGRESS, None)

    def _progress_handler(self, progress: Optional[ProgressCallback]) -> Any:
        """A library progress handler calling progress(done, total), or None.
        An exception it raises is raised again when the call returns."""
        if progress is None:
            return None

        calls = self._calls
        user: ProgressCallback = progress

        def on_progress(ctx: Any, done: int, total: int) -> None:
            try:
                user(done, total)
            except BaseException as e:
                calls.keep(e)

        return _lib.PROGRESS_HANDLER(on_progress)

    def upload(self, file: Union[int, Text]) -> None:
        """Opens the upload of data file '0'..'8'; get_field() fetches the
        leading field (the file's name) first, then every field in turn."""
        designator = _designator(file)
        self._require_open()
        self._check("VEK_Upload", designator, refused="the upload of data file %s" % designator.decode())

    def get_field(self) -> bytes:
        """The next upload field. ERR_CHECKSUM: call resend()."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Get_Field", area, refused="the next field")
        return area.value

    def resend(self) -> bytes:
        """The last upload field again."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Upload_Resend", area, refused="the resend")
        return area.value

    def pause(self) -> None:
        """Holds the upload between fields; continue_() or get_field() goes on."""
        self._require_open()
        self._check("VEK_Upload_Pause", refused="the pause")

    def continue_(self) -> None:
        """Goes on with a paused upload (``continue`` is a Python keyword)."""
        self._require_open()
        self._check("VEK_Upload_Continue", refused="going on")

    def terminate(self) -> None:
        """Breaks off the upload."""
        self._require_open()
        self._check("VEK_Upload_Terminate", refused="the end of the upload")

    def finish(self) -> None:
        """Acknowledges the last field; the terminal's silence is the success."""
        self._require_open()
        self._check("VEK_Upload_Finish", refused="to fall silent after the last field")

    def delete_data(self, file: Union[int, Text]) -> None:
        """Empties data file '0'..'8'."""
        designator = _designator(file)
        self._require_open()
        self._check("VEK_Upload_Deletedata", designator, refused="emptying data file %s" % designator.decode())

    # ---- download ----

    def _transfer(self, progress: Optional[ProgressCallback], name: str, task: StrPath, refused: str) -> bool:
        """A one-call download with progress installed for its length: True
        when complete, False when stop_download() stopped it."""
        path = _task_path(task, self._port_text)
        self._require_open()
        with self._progress_installed(progress):
            self._stop_asked = False
            result, code, messages, reason = self._run(name, path)
        if result == 1:
            return True
        if self._stop_asked and code == 0 and not messages:
            return False
        # A download that failed after its check may hold no code (the
        # check starts from 0, a refused block records none); the step it
        # names in its message is then the best account.
        raise self._error(name, code, messages, reason, refused, os.fsdecode(os.fspath(task)))

    def download(self, task: StrPath, progress: Optional[ProgressCallback] = None) -> bool:
        """Downloads the task file at path ``task`` in one call: online, the
        terminal's nine data files cleared, every part of the file sent,
        offline. The last part of the path (at most 12 characters) is the
        task's name. progress(done, total) is called with the blocks sent.
        True when complete; False when stop_download() stopped it."""
        return self._transfer(progress, "VEK_Download_File", task, "the download")

    def free_task(self, path: StrPath, progress: Optional[ProgressCallback] = None) -> bool:
        """Downloads the free task file at path (up to 16 form field lines)
        as form 0 in one call; clears data file 0. progress(done, total) is
        called with the blocks sent. True when complete; False when
        stop_download() stopped it."""
        return self._transfer(progress, "VEK_Download_Freetask", path, "the free task download")

    def stop_download(self) -> None:
        """Asks the download() or free_task() running on this link to stop
        before its next block: no more blocks, the file closed, the
        terminal offline (ESC); that call then returns False. Asked before
        the data files are cleared, nothing is cleared or sent; later the
        terminal holds the blocks it took (a partial task) until a whole
        download replaces it. For the time such a call runs: from its
        progress callback, or from another thread (it does not wait for
        the link)."""
        self._stop_asked = True
        handle = self._handle
        if handle is not None:
            lib.VEK_Link_Download_Stop(handle)
        elif _lib.has("VEK_Download_Stop"):
            lib.VEK_Download_Stop()

    # The download step by step, the terminal online, in this order:
    # download_open, download_check, download_delete, the six parts
    # (download_barcode ... download_table), download_finish.

    def download_open(self, task: StrPath) -> None:
        """Opens the task file (its first line must be "###TASKFILE")."""
        path = _task_path(task, self._port_text)
        self._require_open()
        self._check("VEK_Download_Openfile", path, subject=os.fsdecode(os.fspath(task)), refused="the task file")

    def download_check(self) -> bool:
        """Reads the terminal's settings and file table. True when any of
        its nine data files holds records, False when all are empty."""
        self._require_open()
        result, code, messages, reason = self._run("VEK_Download_Checkdata")
        if result not in (1, 2):
            raise self._error("VEK_Download_Checkdata", code, messages, reason, "the check of its data files")
        return result == 2

    def download_delete(self) -> None:
        """Clears all nine data files of the terminal."""
        self._require_open()
        self._check("VEK_Download_Deletedata", refused="clearing its data files")

    def download_barcode(self) -> None:
        """The barcode settings line and the two amble lines."""
        self._require_open()
        self._check("VEK_Download_Barcode", refused="the barcode settings")

    def download_dataform(self) -> None:
        """The form sections (up to 8)."""
        self._require_open()
        self._check("VEK_Download_Dataform", refused="a form")

    def download_variable(self) -> None:
        """The variable section."""
        self._require_open()
        self._check("VEK_Download_Variable", refused="the variables")

    def download_constant(self) -> None:
        """The constant section."""
        self._require_open()
        self._check("VEK_Download_Constant", refused="the constants")

    def download_procedure(self) -> None:
        """The procedure sections (up to 8)."""
        self._require_open()
        self._check("VEK_Download_Procdure", refused="a procedure")

    def download_table(self) -> None:
        """The table sections (up to 8), after "CGF"."""
        self._require_open()
        self._check("VEK_Download_Table", refused="a table")

    def download_finish(self) -> None:
        """Closes the task file (also after a failed part)."""
        self._require_open()
        self._check("VEK_Download_Finish", refused="closing the task file")


Terminal = Link
"""The former name of Link."""

_END = object()


class _Feed:
    """The records of a records() iteration on their way from the upload's
    thread to the loop. The thread holds this, never the iterator, so an
    iterator the loop lets go of is collected at once and stops the upload."""

    AHEAD = 16  # records taken from the terminal before the loop asks for them

    def __init__(self) -> None:
        self.header = b""
        self.total = 0
        self.queue: "queue.Queue[Any]" = queue.Queue(self.AHEAD)
        self.stop = threading.Event()

    def handler(self, record: int, total: int, fields: List[bytes]) -> bool:
        if record == 0:
            self.header = fields[0] if fields else b""
            self.total = total
            return not self.stop.is_set()
        while not self.stop.is_set():
            try:
                self.queue.put(tuple(fields), timeout=0.05)
                break
            except queue.Full:
                continue
        return not self.stop.is_set()

    def work(self, link: "Link", designator: bytes, progress: Optional[ProgressCallback]) -> None:
        link._iterating = threading.get_ident()
        outcome: Any = None
        try:
            outcome = link._upload_records(designator, self.handler, progress)
        except BaseException as e:
            outcome = e
        finally:
            link._iterating = None
            self.finish(outcome)

    def finish(self, outcome: Any) -> None:
        while True:
            try:
                self.queue.put((_END, outcome), timeout=0.05)
                return
            except queue.Full:
                if self.stop.is_set():
                    self.drain()

    def drain(self) -> None:
        while True:
            try:
                self.queue.get_nowait()
            except queue.Empty:
                return


class RecordIterator:
    """The records of one data file as they arrive: what ``Link.records()``
    gives. Each item is a record's fields, a tuple of bytes; ``header`` is
    the data file's name and ``total`` its record count, once the first
    record came (or the iteration ended).

    Leaving the loop early (``break``, an exception, ``close()``) stops the
    upload as a handler returning False does: the terminal is sent ESC and
    left idle. While the iteration runs, the link takes no other call.
    """

    def __init__(self, link: "Link", designator: bytes, progress: Optional[ProgressCallback]) -> None:
        self._link = link
        self._designator = designator
        self._progress = progress
        self._feed = _Feed()
        self._thread: Optional[threading.Thread] = None
        self._done = False

    @property
    def header(self) -> bytes:
        """The leading field: the data file's name."""
        return self._feed.header

    @property
    def total(self) -> int:
        """The record count the terminal gave for the file."""
        return self._feed.total

    def __iter__(self) -> "RecordIterator":
        return self

    def __enter__(self) -> "RecordIterator":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _start(self) -> None:
        link = self._link
        link._guard()
        with link._lock:   # a call another thread has running is waited for
            self._thread = threading.Thread(target=self._feed.work, args=(link, self._designator, self._progress),
                                            name="vek records %s" % link._port_text, daemon=True)
            link._iterating = -1  # no other call from here on; the upload's thread takes over
            self._thread.start()

    def __next__(self) -> Tuple[bytes, ...]:
        if self._done:
            raise StopIteration
        if self._thread is None:
            self._start()
        item = self._feed.queue.get()
        if isinstance(item, tuple) and len(item) == 2 and item[0] is _END:
            self._done = True
            assert self._thread is not None
            self._thread.join()
            if isinstance(item[1], BaseException):
                raise item[1]
            raise StopIteration
        record: Tuple[bytes, ...] = item
        return record

    def close(self) -> None:
        """Stops the upload if it still runs (ESC sent, the terminal idle)
        and waits for the link to be free again."""
        if self._done:
            return
        self._done = True
        if self._thread is None:
            return
        self._feed.stop.set()
        while self._thread.is_alive():
            self._feed.drain()
            self._thread.join(0.05)
        self._feed.drain()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


# ---- serial ports of the machine --------------------------------------------

def _attribute(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline().rstrip(" \r\n")
    except OSError:
        return ""


def _uart_present(sys_tty: str, device: str) -> bool:
    """A ttyS port with a UART behind it: the serial core's type (0 is a
    placeholder), or without one the port asked with TIOCGSERIAL."""
    kind = _attribute(os.path.join(sys_tty, "type"))
    if kind:
        return kind != "0"
    try:
        import fcntl
        import termios  # noqa: F401  (POSIX only)
    except ImportError:
        return False
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return False
    try:
        info = bytearray(72)  # struct serial_struct; its first int is the type
        fcntl.ioctl(fd, 0x541E, info)  # TIOCGSERIAL
        return int.from_bytes(bytes(info[:4]), sys.byteorder) != 0
    except OSError:
        return False
    finally:
        os.close(fd)


def _port_detail(sys_root: str, sys_tty: str) -> str:
    """"driver ftdi_sio, USB 0403:6001 FT232R USB UART", as far as sysfs tells."""
    parts = []
    device = os.path.join(sys_tty, "device")
    owner = device
    for _ in range(4):
        try:
            driver = os.readlink(os.path.join(owner, "driver"))
        except OSError:
            driver = ""
        # Newer kernels put the serial core's own devices between the tty
        # and its driver's device.
        if driver and "/serial-base/" not in driver:
            parts.append("driver " + os.path.basename(driver))
            break
        owner = os.path.join(owner, "..")
    if os.path.exists(device):
        at = os.path.realpath(device)
        top = os.path.realpath(sys_root)
        for _ in range(8):
            if at in ("/", top):
                break
            vendor = _attribute(os.path.join(at, "idVendor"))
            product = _attribute(os.path.join(at, "idProduct"))
            if vendor and product:
                usb = "USB %s:%s" % (vendor, product)
                name = _attribute(os.path.join(at, "product"))
                parts.append(usb + (" " + name if name else ""))
                break
            at = os.path.dirname(at)
    return ", ".join(parts)


def list_ports(*, root: str = "") -> List[PortInfo]:
    """The serial ports of this machine, as ``vek ports`` lists them.

    Linux: each ttyS port with a UART behind it, every ttyUSB and ttyACM,
    with driver and USB vendor:product where sysfs names them, then the
    stable names in /dev/serial/by-id with the port each leads to. Windows:
    the COM ports of the registry, with the device that serves each.
    Nothing is sent to any port. ``root``: a folder holding the /dev and
    /sys to list instead of the machine's own (Linux)."""
    if _WINDOWS:
        return _windows_ports()
    dev = root + "/dev"
    sys_root = root + "/sys"
    ports = []
    try:
        names = os.listdir(dev)
    except OSError:
        names = []
    for name in names:
        uart = name.startswith("ttyS") and len(name) > 4
        if not uart and not name.startswith(("ttyUSB", "ttyACM")):
            continue
        sys_tty = os.path.join(sys_root, "class", "tty", name)
        device = os.path.join(dev, name)
        if uart and not _uart_present(sys_tty, device):
            continue
        ports.append(PortInfo(device, _port_detail(sys_root, sys_tty)))
    ports.sort()
    stable = []
    by_id = os.path.join(dev, "serial", "by-id")
    try:
        links = os.listdir(by_id)
    except OSError:
        links = []
    for name in links:
        path = os.path.join(by_id, name)
        try:
            target = os.readlink(path)
        except OSError:
            continue
        if not os.path.isabs(target):
            target = os.path.normpath(os.path.join(by_id, target))
        stable.append(PortInfo(path, "-> " + target))
    return ports + sorted(stable)


def _windows_ports() -> List[PortInfo]:
    if sys.platform != "win32":
        return []
    import winreg

    ports = []
    try:
        key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"HARDWARE\DEVICEMAP\SERIALCOMM")
    except OSError:
        return []
    with key:
        index = 0
        while True:
            try:
                device, port, _ = winreg.EnumValue(key, index)
            except OSError:
                break
            index += 1
            if isinstance(port, str) and port:
                ports.append(PortInfo(port, device))
    return sorted(ports, key=lambda p: (len(p.device), p.device))
