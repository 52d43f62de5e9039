"""Loading the vek shared library and declaring its exported functions.

The library is looked up in this order:

1. the ``VEK_LIBRARY`` environment variable: a path, used as given;
2. a copy inside this package (``libvek.so.0`` / ``libvek.so``, ``vek.dll``
   on Windows), which a CMake build places there for a wheel
   (``cmake --build build --target vek_python_package``);
3. the build folder of the source checkout this package sits in
   (``build/`` first, then other ``build*/`` folders, leaving out sanitizer
   and fuzzing builds, which cannot be loaded into Python);
4. the system's library path: the library by its SONAME, as the system
   loader finds it (``LD_LIBRARY_PATH``, the ld.so cache), then
   ``ctypes.util.find_library("vek")``.

Only the functions the loaded library actually exports are declared, so a
library that lacks a group of them (for instance one built before the
download functions existed) still loads; ``has(name)`` tells which are there.
Every function ``VEK_X`` of the header has a handle form ``VEK_Link_X``
taking the link first; both are declared from the one table below.
"""

import ctypes
import ctypes.util
import glob
import os
import sys
from typing import Any, Dict, FrozenSet, Iterator, Optional, Sequence, Tuple

__all__ = [
    "lib",
    "has",
    "library_path",
    "handle_name",
    "NOT_FOUND",
    "MESSAGE_HANDLER",
    "TRACE_HANDLER",
    "PROGRESS_HANDLER",
    "FIELD",
    "RECORD_HANDLER",
]

_WINDOWS = os.name == "nt"

# VEK_CALL is __stdcall on 32-bit Windows and empty elsewhere; WinDLL and
# WINFUNCTYPE give stdcall there and are the same as the C forms on 64-bit.
if sys.platform == "win32":
    _Loader: Any = ctypes.WinDLL
    _FUNCTYPE: Any = ctypes.WINFUNCTYPE
else:
    _Loader = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

_NAMES = ("vek.dll",) if _WINDOWS else ("libvek.so.0", "libvek.so")

_char_p: Any = ctypes.c_char_p
_out_area: Any = ctypes.POINTER(ctypes.c_char)  # a caller area the library writes
_int: Any = ctypes.c_int

# typedef void (*VEK_Message_Handler)(void* ctx, const char* message);
MESSAGE_HANDLER: Any = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
# typedef void (*VEK_Trace_Handler)(void* ctx, int direction,
#                                   const unsigned char* bytes, size_t count,
#                                   uint64_t time_ns);
TRACE_HANDLER: Any = _FUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t, ctypes.c_uint64
)
# typedef void (*VEK_Progress_Handler)(void* ctx, long done, long total);
PROGRESS_HANDLER: Any = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_long, ctypes.c_long)


# typedef struct VEK_Field { const unsigned char* bytes; int length; } VEK_Field;
class FIELD(ctypes.Structure):
    """One field handed to a record handler: its bytes and their count."""

    _fields_ = [("bytes", ctypes.POINTER(ctypes.c_ubyte)), ("length", ctypes.c_int)]


# typedef int (*VEK_Record_Handler)(void* ctx, long record, long total,
#                                   const VEK_Field* fields, int count);
RECORD_HANDLER: Any = _FUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.POINTER(FIELD),
                           ctypes.c_int)

# typedef void (*VEK_Task_Problem_Handler)(void* ctx, long line, const char* section,
#                                         const char* what);
TASK_PROBLEM_HANDLER = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_long, ctypes.c_char_p, ctypes.c_char_p)

# name: (restype, argtypes), for every function of vek.h.
_PROTOTYPES: Dict[str, Tuple[Any, Sequence[Any]]] = {
    # library state, errors, diagnostics
    "VEK_Get_Last_Error": (_int, ()),
    "VEK_Remot_Set_Debug_On": (_int, ()),
    "VEK_Remot_Set_Debug_Off": (_int, ()),
    "VEK_Error_Message": (_char_p, (_int,)),
    "VEK_Version": (_char_p, ()),
    "VEK_System_Error_Message": (_char_p, ()),
    "VEK_Set_Message_Handler": (None, (MESSAGE_HANDLER, ctypes.c_void_p)),
    "VEK_Set_Trace_Handler": (None, (TRACE_HANDLER, ctypes.c_void_p)),
    "VEK_Set_Progress_Handler": (None, (PROGRESS_HANDLER, ctypes.c_void_p)),
    # serial port
    "VEK_Remot_Set_Comm": (_int, (_char_p, _int, _int, _int, _int)),
    "VEK_Remot_Open_Comm": (None, ()),
    "VEK_Remot_Close_Comm": (_int, ()),
    "VEK_Wait_Time": (_int, (ctypes.c_uint,)),
    # online handshake
    "VEK_Remot_Online": (_int, ()),
    "VEK_Remot_Offline": (_int, ()),
    # terminal commands
    "VEK_Get_Data": (_int, (_char_p, _out_area)),
    "VEK_Put_Data": (_int, (_char_p, _char_p)),
    "VEK_Set_Flag": (_int, (_char_p,)),
    "VEK_Ram_Test": (_int, ()),
    "VEK_Scan_Data": (_int, (_out_area,)),
    "VEK_Get_Amble": (_int, (_out_area, _out_area)),
    "VEK_Put_Amble": (_int, (_char_p, _char_p)),
    # upload
    "VEK_Upload": (_int, (_char_p,)),
    "VEK_Get_Field": (_int, (_out_area,)),
    "VEK_Upload_Pause": (_int, ()),
    "VEK_Upload_Continue": (_int, ()),
    "VEK_Upload_Terminate": (_int, ()),
    "VEK_Upload_Finish": (_int, ()),
    "VEK_Upload_Resend": (_int, (_out_area,)),
    "VEK_Upload_Deletedata": (_int, (_char_p,)),
    "VEK_Upload_File": (_int, (_char_p, _char_p)),
    "VEK_Upload_Records": (_int, (_char_p, RECORD_HANDLER, ctypes.c_void_p)),
    # download
    "VEK_Download_Barcode": (_int, ()),
    "VEK_Download_Dataform": (_int, ()),
    "VEK_Download_Variable": (_int, ()),
    "VEK_Download_Constant": (_int, ()),
    "VEK_Download_Procdure": (_int, ()),
    "VEK_Download_Table": (_int, ()),
    "VEK_Download_File": (_int, (_char_p,)),
    "VEK_Download_Openfile": (_int, (_char_p,)),
    "VEK_Download_Checkdata": (_int, ()),
    "VEK_Download_Deletedata": (_int, ()),
    "VEK_Download_Finish": (_int, ()),
    "VEK_Download_Freetask": (_int, (_char_p,)),
    "VEK_Download_Stop": (None, ()),
    "VEK_Check_Task": (_int, (_char_p, _int, TASK_PROBLEM_HANDLER, ctypes.c_void_p)),
    # RS-485 multi-drop
    "VEK_Rs485_Set_Comm": (_int, (_char_p, _int, _int, _int, _int)),
    "VEK_Rs485_MDropStart": (_int, ()),
    "VEK_Rs485_CheckID": (_int, (_char_p,)),  # declared char*, but only read
}
_LINK = ctypes.c_void_p  # VEK_Link*, opaque


def handle_name(name: str) -> str:
    """The handle form of a classic name: VEK_Get_Data -> VEK_Link_Get_Data."""
    return "VEK_Link_" + name[len("VEK_"):]


# The handle form of every function above: the link first, then the same
# arguments; and the handle's own functions.
_PROTOTYPES.update({handle_name(name): (restype, (_LINK,) + tuple(argtypes))
                    for name, (restype, argtypes) in list(_PROTOTYPES.items())})
_PROTOTYPES.update({
    "VEK_Link_Create": (_LINK, ()),
    "VEK_Link_Destroy": (None, (_LINK,)),
    "VEK_Link_Default": (_LINK, ()),
})


def _sanitized_tree(tree: str) -> bool:
    """True for a build tree whose library cannot be loaded into Python."""
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
            for line in cache:
                if line.startswith(("VEK_SANITIZE:BOOL=", "VEK_FUZZ:BOOL=")):
                    if line.split("=", 1)[1].strip().upper() in ("ON", "1", "TRUE", "YES"):
                        return True
    except OSError:
        pass
    return False


def _candidates() -> Iterator[str]:
    """Library files of steps 2 and 3 of the lookup, in order."""
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [here]
    # python/vek/ inside a source checkout: its build trees are beside python/.
    checkout = os.path.dirname(os.path.dirname(here))
    if os.path.isfile(os.path.join(checkout, "include", "vek", "vek.h")):
        trees = [os.path.join(checkout, "build")]
        trees += [t for t in sorted(glob.glob(os.path.join(checkout, "build*"))) if t not in trees]
        for tree in trees:
            if os.path.isdir(tree) and not _sanitized_tree(tree):
                folders.append(tree)
    for folder in folders:
        for name in _NAMES:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                yield path


# What the import says when no library is anywhere: the commands that make
# one and put it where the package finds it.
NOT_FOUND = (
    "vek: the shared library libvek was not found. In the vek checkout, build it with "
    "`cmake -S . -B build && cmake --build build --target vek`, then install the package again with "
    "`python3 -m pip install --no-build-isolation ./python` (the package takes its own copy of "
    "build/libvek.so.0); or set VEK_LIBRARY to the library's path, or install the library "
    "(`sudo cmake --install build && sudo ldconfig`)"
)


def _open() -> Tuple[str, Any]:
    """(path, library) by the lookup order of this module's docstring."""
    env = os.environ.get("VEK_LIBRARY")
    if env:
        return env, _Loader(env)
    for path in _candidates():
        return path, _Loader(path)
    # The system loader by the library's SONAME (honours LD_LIBRARY_PATH).
    for name in _NAMES:
        try:
            return name, _Loader(name)
        except OSError:
            pass
    found = ctypes.util.find_library("vek")
    if found:
        return found, _Loader(found)
    raise OSError(NOT_FOUND)


def _load() -> Tuple[str, Any, FrozenSet[str]]:
    path, library = _open()
    exported = set()
    for name, (restype, argtypes) in _PROTOTYPES.items():
        if not hasattr(library, name):
            continue
        fn = getattr(library, name)
        fn.restype = restype
        fn.argtypes = list(argtypes)
        exported.add(name)
    return path, library, frozenset(exported)


library_path: str
lib: Any
library_path, lib, _exported = _load()


def has(name: str) -> bool:
    """True when the loaded library exports the function ``name``."""
    return name in _exported
