"""Python binding of the vek library: a barcode data-collection terminal on a
serial line.

    import vek

    with vek.Link("/dev/ttyUSB0", baud=9600) as link:
        link.online()
        print(link.get("RX"))                 # status text
        link.upload_file("0", "data0.csv")    # format from ./UPLOAD.SET
        header, records = link.upload_records(1)
        link.download("orders.tsk")           # clears the data files first
        link.offline()

The library keeps one link for the whole process (port settings, the open
port, the conversation state and the last error), so only one Link may be
open at a time: opening a second one raises RuntimeError until the first is
closed. Calls are serialised by a process-wide lock; the library itself is
not meant to be called from two threads at once.

Every failure raises VekError with the library's error code (0 when the
library refused the call without recording one) and its failure message.
"""

import contextlib
import ctypes
import os
import secrets
import stat
import threading
from typing import Any, Callable, Iterator, List, NamedTuple, Optional, Tuple, Union


from . import _lib
from ._lib import lib

__all__ = [
    "Link",
    "Terminal",
    "Records",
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


# What the binding takes as a text (str as Latin-1) and as a path.
Text = Union[str, bytes, bytearray, memoryview]
StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
TraceCallback = Callable[[int, bytes, int], None]
ProgressCallback = Callable[[int, int], None]
RecordCallback = Callable[[int, int, List[bytes]], Any]

_WINDOWS = os.name == "nt"


def version() -> str:
    """The loaded library's version text, e.g. "0.1.0"."""
    return lib.VEK_Version().decode("ascii", "replace")


def error_message(code: int) -> str:
    """The library's static text for an error code."""
    return lib.VEK_Error_Message(int(code)).decode("ascii", "replace")


def system_error_message() -> str:
    """The system's text for the last failed system call ("" when none).

    Waits for a Link call in progress on another thread, so the text is
    never that of a step half way through someone else's sequence.
    """
    with _lock:
        return lib.VEK_System_Error_Message().decode("utf-8", "replace")


def exported(name: str) -> bool:
    """True when the loaded library exports the C function ``name``."""
    return _lib.has(name)


class VekError(Exception):
    """A failed library call.

    ``code`` is the library's error code (``ERR_...``; 0 when the call was
    refused without one), ``message`` its failure message, ``function`` the
    C function that failed.
    """

    def __init__(self, code: int, message: str, function: Optional[str] = None) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.function = function

    def __str__(self) -> str:
        where = self.function + ": " if self.function else ""
        return "%s%s (%d)" % (where, self.message, self.code)


# ---- process-wide state ----------------------------------------------------

_lock = threading.RLock()
_active: "Optional[Link]" = None    # the open Link, if any
_messages: List[str] = []    # failure messages of the call in progress


def _on_message(ctx, message):
    _messages.append(message.decode("latin-1") if message else "")


# Installed for as long as a Link is open; kept here for the whole process so
# the library can never call a collected callback.
_message_handler = _lib.MESSAGE_HANDLER(_on_message)
_NO_MESSAGE = ctypes.cast(None, _lib.MESSAGE_HANDLER)
_NO_TRACE = ctypes.cast(None, _lib.TRACE_HANDLER)
_NO_PROGRESS = ctypes.cast(None, _lib.PROGRESS_HANDLER)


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
    if isinstance(file, int) and not isinstance(file, bool):
        file = str(file)
    return _text(file, "file")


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
            self.file = open(self._path, "wb")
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

    def __exit__(self, *exc) -> bool:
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
        return False


def _output_error(e: OSError) -> VekError:
    """The library's account of an output file that failed, with the
    system's reason."""
    return VekError(ERR_OPEN_FILE, "%s %s" % (error_message(ERR_OPEN_FILE), e.strerror or e))


class Records(NamedTuple):
    """What upload_records() without a handler gives: the leading field (the
    data file's name) and every record as a tuple of its fields."""

    header: bytes
    records: List[Tuple[bytes, ...]]


class Link:
    """The link to one terminal on a serial port.

    port: "COMn" (``/dev/ttyS<n-1>`` on Linux) or a device path.
    stop_bits: 0 one, 1 one and a half, 2 two.
    parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
    wait_ms: read wait time per answer; 0 no limit.

    Only one Link may be open in a process at a time (the library holds one
    port); a second ``open()`` raises RuntimeError.
    """

    def __init__(self, port: StrPath, baud: int = 9600, data_bits: int = 8, stop_bits: int = 0, parity: int = 0,
                 wait_ms: int = 1000) -> None:
        self.port = port
        self.baud = baud
        self.data_bits = data_bits
        self.stop_bits = stop_bits
        self.parity = parity
        self.wait_ms = wait_ms
        self._open = False
        self._trace_callback: Optional[TraceCallback] = None
        self._trace_handler = None
        self._callback_error: Optional[BaseException] = None

    # ---- calling into the library ----

    def _run(self, name: str, *args) -> Tuple[int, int, List[str]]:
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
    def _error(name: str, code: int, messages: List[str], refused: str) -> VekError:
        if code == 0:
            return VekError(0, refused, name)
        return VekError(code, messages[-1] if messages else error_message(code), name)

    def _check(self, name: str, *args, refused: str = "refused (no error code)") -> None:
        result, code, messages = self._run(name, *args)
        if result != 1:
            raise self._error(name, code, messages, refused)

    def _require_open(self) -> None:
        if not self._open:
            raise RuntimeError("vek: the link is not open")

    # ---- port ----

    @property
    def is_open(self) -> bool:
        return self._open

    def open(self) -> "Link":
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

    def close(self) -> None:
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
    def _release() -> None:
        lib.VEK_Set_Trace_Handler(_NO_TRACE, None)
        lib.VEK_Set_Progress_Handler(_NO_PROGRESS, None)
        lib.VEK_Remot_Set_Debug_Off()
        lib.VEK_Set_Message_Handler(_NO_MESSAGE, None)

    def __enter__(self) -> "Link":
        return self.open()

    def __exit__(self, *exc) -> bool:
        self.close()
        return False

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def set_wait(self, ms: int) -> None:
        """Changes the read wait time (ms; 0 no limit) now and for later handshakes."""
        self._require_open()
        self._check("VEK_Wait_Time", int(ms) & 0xFFFFFFFF)
        self.wait_ms = ms

    def trace(self, callback: Optional[TraceCallback]) -> None:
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

            def on_trace(ctx, direction, data, count, time_ns):  # type: ignore[no-untyped-def]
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

    def online(self) -> None:
        self._require_open()
        self._check("VEK_Remot_Online")

    def offline(self) -> None:
        self._require_open()
        self._check("VEK_Remot_Offline")

    # ---- RS-485 multi-drop ----

    def multidrop_start(self) -> None:
        """Sends the start sequence that wakes every terminal on a shared
        RS-485 line (SYN 'M' 'D' at space parity). The library closes the
        port for it; the link opens it again afterwards, at space parity."""
        self._require_open()
        with _lock:
            try:
                self._check("VEK_Rs485_MDropStart")
            finally:
                self._reopen()

    def select(self, id: Text) -> None:
        """Selects the terminal with identifier ``id`` on a shared RS-485
        line: the start sequence, then the selection frame at mark parity
        (only the first 8 characters of ``id`` are sent). Afterwards the
        port is open again and everything that follows (online(),
        upload_file() ...) talks to the selected terminal, at mark parity.

        Raises VekError when no terminal took the selection:
        ERR_READ_TIMEOUT no answer, ERR_PARITY a parity error, code 0 an
        answer other than ACK."""
        ident = _text(id, "id")
        self._require_open()
        with _lock:
            try:
                self._check("VEK_Rs485_MDropStart")
                self._check("VEK_Rs485_CheckID", ident,
                            refused="the terminal answered the selection of %r, but not with ACK" % (id,))
            finally:
                self._reopen()

    def _reopen(self) -> None:
        """Opens the port again after a multi-drop call closed it (or left it
        as a failure did), with the parity that call left; the link is
        closed when that fails."""
        global _active
        lib.VEK_Remot_Close_Comm()
        _, code, messages = self._run("VEK_Remot_Open_Comm")
        if code == 0:
            result, code, messages = self._run("VEK_Wait_Time", int(self.wait_ms) & 0xFFFFFFFF)
            if result == 1:
                return
        lib.VEK_Remot_Close_Comm()
        self._open = False
        _active = None
        self._release()
        raise self._error("VEK_Remot_Open_Comm", code, messages, "the port cannot be opened again")

    # ---- terminal commands ----

    def get(self, code: Text) -> bytes:
        """A value by request code: "RD" date, "RT" time, "RX" status (texts),
        "RC" the 17-byte settings block."""
        self._require_open()
        c = _text(code, "code")
        area = ctypes.create_string_buffer(SETTINGS_SIZE if c == b"RC" else TEXT_AREA)
        self._check("VEK_Get_Data", c, area, refused="code %r refused" % (code,))
        return area.raw if c == b"RC" else area.value

    def put(self, code: Text, data: Text) -> None:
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

    def flag(self, command: Text, text: Text = b"") -> None:
        """A control command ("CA" ... "CV"), with any text behind the two
        letters, sent whole."""
        self._require_open()
        whole = _text(command, "command") + _text(text, "text")
        self._check("VEK_Set_Flag", whole, refused="command %r refused" % (command,))

    def ram_test(self) -> None:
        self._require_open()
        self._check("VEK_Ram_Test")

    def scan(self) -> bytes:
        """The scan data text."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Scan_Data", area)
        return area.value

    def get_amble(self) -> Tuple[bytes, bytes]:
        """The two amble texts, as (first, second)."""
        self._require_open()
        first = ctypes.create_string_buffer(AMBLE1_AREA)
        second = ctypes.create_string_buffer(AMBLE2_AREA)
        self._check("VEK_Get_Amble", first, second)
        return first.value, second.value

    def put_amble(self, first: Text, second: Text) -> None:
        """Sets the ambles (at most 10 and 11 characters)."""
        self._require_open()
        self._check("VEK_Put_Amble", _text(first, "first"), _text(second, "second"),
                    refused="ambles refused (at most 10 and 11 characters)")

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
        self._require_open()
        designator = _designator(file)
        choice = _csv_format(format, sep, eol, header)
        if choice is None:
            output = _path(path, "path")
            with self._progress_installed(progress):
                self._check("VEK_Upload_File", designator, output)
            return
        separator, line_end, with_header = choice
        target = os.fspath(path)
        if isinstance(target, bytes):
            target = os.fsdecode(target)
        try:
            replaced = _ReplacedFile(target)
        except OSError as e:
            raise _output_error(e) from e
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
                raise _output_error(e) from e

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
        self._require_open()
        designator = _designator(file)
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

    def _upload_records(self, designator: bytes, handler: RecordCallback,
                        progress: Optional[ProgressCallback]) -> bool:
        """VEK_Upload_Records with handler: True when complete, False when the
        handler stopped it; raises for every other end."""
        stopped = []

        def on_record(ctx, record, total, fields, count):  # type: ignore[no-untyped-def]
            try:
                texts = [ctypes.string_at(fields[i].bytes, fields[i].length) for i in range(count)]
                go_on = handler(record, total, texts)
            except BaseException as e:
                if self._callback_error is None:
                    self._callback_error = e
                return 0
            if go_on is not None and not go_on:
                stopped.append(record)
                return 0
            return 1

        callback = _lib.RECORD_HANDLER(on_record)
        with self._progress_installed(progress):
            result, code, messages = self._run("VEK_Upload_Records", designator, callback, None)
        if result == 1:
            return True
        if stopped:
            return False
        raise self._error("VEK_Upload_Records", code, messages, "refused (no error code)")

    @contextlib.contextmanager
    def _progress_installed(self, progress: Optional[ProgressCallback]) -> Iterator[None]:
        """progress as the library's progress handler for the calls made in
        the context, under the process-wide lock; none afterwards."""
        handler = self._progress_handler(progress)
        with _lock:
            lib.VEK_Set_Progress_Handler(handler if handler is not None else _NO_PROGRESS, None)
            try:
                yield
            finally:
                lib.VEK_Set_Progress_Handler(_NO_PROGRESS, None)

    def _progress_handler(self, progress: Optional[ProgressCallback]):  # type: ignore[no-untyped-def]
        """A library progress handler calling progress(done, total), or None.
        An exception it raises is raised again when the call returns."""
        if progress is None:
            return None

        def on_progress(ctx, done, total):  # type: ignore[no-untyped-def]
            try:
                progress(done, total)
            except BaseException as e:
                if self._callback_error is None:
                    self._callback_error = e

        return _lib.PROGRESS_HANDLER(on_progress)

    def upload(self, file: Union[int, Text]) -> None:
        """Opens the upload of data file '0'..'8'; get_field() fetches the
        leading field (the file's name) first, then every field in turn."""
        self._require_open()
        self._check("VEK_Upload", _designator(file))

    def get_field(self) -> bytes:
        """The next upload field. ERR_CHECKSUM: call resend()."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Get_Field", area)
        return area.value

    def resend(self) -> bytes:
        """The last upload field again."""
        self._require_open()
        area = ctypes.create_string_buffer(TEXT_AREA)
        self._check("VEK_Upload_Resend", area)
        return area.value

    def pause(self) -> None:
        self._require_open()
        self._check("VEK_Upload_Pause")

    def continue_(self) -> None:
        self._require_open()
        self._check("VEK_Upload_Continue")

    def terminate(self) -> None:
        """Breaks off the upload."""
        self._require_open()
        self._check("VEK_Upload_Terminate")

    def finish(self) -> None:
        """Acknowledges the last field; the terminal's silence is the success."""
        self._require_open()
        self._check("VEK_Upload_Finish", refused="the terminal answered instead of falling silent")

    def delete_data(self, file: Union[int, Text]) -> None:
        """Empties data file '0'..'8'."""
        self._require_open()
        self._check("VEK_Upload_Deletedata", _designator(file))

    # ---- download ----

    def _transfer(self, progress: Optional[ProgressCallback], name: str, path: bytes, refused: str) -> None:
        """A one-call download with progress installed for its length."""
        with self._progress_installed(progress):
            result, code, messages = self._run(name, path)
        if result != 1:
            # A download that failed after its check may hold no code (the
            # check starts from 0, a refused block records none); the step
            # it names in its message is then the best account.
            if code == 0 and messages:
                refused = messages[-1]
            raise self._error(name, code, messages, refused)

    def download(self, task: StrPath, progress: Optional[ProgressCallback] = None) -> None:
        """Downloads the task file at path ``task`` in one call: online, the
        terminal's nine data files cleared, every part of the file sent,
        offline. The last part of the path (at most 12 characters) is the
        task's name. progress(done, total) is called with the blocks sent."""
        self._require_open()
        self._transfer(progress, "VEK_Download_File", _path(task, "task"), "download failed (no error code)")

    def free_task(self, path: StrPath, progress: Optional[ProgressCallback] = None) -> None:
        """Downloads the free task file at path (up to 16 form field lines)
        as form 0 in one call; clears data file 0. progress(done, total) is
        called with the blocks sent."""
        self._require_open()
        self._transfer(progress, "VEK_Download_Freetask", _path(path, "path"),
                       "free task download failed (no error code)")

    # The download step by step, the terminal online, in this order:
    # download_open, download_check, download_delete, the six parts
    # (download_barcode ... download_table), download_finish.

    def download_open(self, task: StrPath) -> None:
        """Opens the task file (its first line must be "###TASKFILE")."""
        self._require_open()
        self._check("VEK_Download_Openfile", _path(task, "task"))

    def download_check(self) -> bool:
        """Reads the terminal's settings and file table. True when any of
        its nine data files holds records, False when all are empty."""
        self._require_open()
        result, code, messages = self._run("VEK_Download_Checkdata")
        if result not in (1, 2):
            raise self._error("VEK_Download_Checkdata", code, messages, "check failed (no error code)")
        return result == 2

    def download_delete(self) -> None:
        """Clears all nine data files of the terminal."""
        self._require_open()
        self._check("VEK_Download_Deletedata")

    def download_barcode(self) -> None:
        """The barcode settings line and the two amble lines."""
        self._require_open()
        self._check("VEK_Download_Barcode", refused="the barcode settings were not taken")

    def download_dataform(self) -> None:
        self._require_open()
        self._check("VEK_Download_Dataform", refused="a form was not taken")

    def download_variable(self) -> None:
        self._require_open()
        self._check("VEK_Download_Variable", refused="the variables were not taken")

    def download_constant(self) -> None:
        self._require_open()
        self._check("VEK_Download_Constant", refused="the constants were not taken")

    def download_procedure(self) -> None:
        self._require_open()
        self._check("VEK_Download_Procdure", refused="a procedure was not taken")

    def download_table(self) -> None:
        self._require_open()
        self._check("VEK_Download_Table", refused="a table was not taken")

    def download_finish(self) -> None:
        """Closes the task file (also after a failed part)."""
        self._require_open()
        self._check("VEK_Download_Finish")


Terminal = Link
