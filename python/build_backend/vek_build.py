"""Build backend of the vek Python package (PEP 517 and PEP 660).

Wheels are assembled here with the standard library alone: Debian's
setuptools needs the separate `wheel` package for that, which a fresh
`python3 -m venv` does not have and which there is no package index to
fetch from. The package is plain Python plus a copy of libvek; nothing is
compiled. Source archives are left to setuptools, which reads the same
[project] table.

The library the wheel carries, in this order:

1. one already in the package folder (``vek_python_package`` stages it);
2. the one built in the source checkout around this folder (``build/``,
   then other ``build*/`` folders that are not sanitizer or fuzzing
   builds), so that ``pip install ./python`` after the README's build
   gives a package that works with no environment variable;
3. none, when the system's loader finds an installed libvek (a ``.deb``,
   ``cmake --install``): the wheel then uses that one.

With none of these the build fails and says which command makes the
library. ``--config-settings library=system`` builds a wheel without a
copy (for a system library installed later), ``library=PATH`` takes the
library at PATH.
"""

import base64
import ctypes
import ctypes.util
import glob
import hashlib
import os
import re
import sysconfig
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "vek"
_LIBRARIES = re.compile(r"^(libvek\.so(\.\d+)*|libvek\.\d+\.dylib|libvek\.dylib|vek\.dll)$")


def _project():
    with open(os.path.join(_ROOT, "pyproject.toml"), "rb") as f:
        text = f.read()
    try:
        import tomllib
    except ImportError:  # Python before 3.11
        try:
            import tomli as tomllib
        except ImportError:
            tomllib = None
    if tomllib is not None:
        return tomllib.loads(text.decode("utf-8"))["project"]
    # Enough of TOML for the [project] table's plain keys.
    project, section = {}, None
    for line in text.decode("utf-8").splitlines():
        header = re.match(r"^\[(.+)\]\s*$", line)
        if header:
            section = header.group(1).strip()
            continue
        item = re.match(r'^(\w[\w-]*)\s*=\s*"(.*)"\s*$', line)
        if section == "project" and item:
            project[item.group(1)] = item.group(2)
    return project


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        "Name: " + project["name"],
        "Version: " + project["version"],
    ]
    if project.get("description"):
        lines.append("Summary: " + project["description"])
    if project.get("requires-python"):
        lines.append("Requires-Python: " + project["requires-python"])
    for classifier in project.get("classifiers", []):
        lines.append("Classifier: " + classifier)
    readme = os.path.join(_ROOT, project.get("readme", "README.md"))
    body = ""
    if os.path.isfile(readme):
        lines.append("Description-Content-Type: text/markdown")
        with open(readme, encoding="utf-8") as f:
            body = f.read()
    return "\n".join(lines) + "\n\n" + body


_WINDOWS = os.name == "nt"
_SONAME = "vek.dll" if _WINDOWS else "libvek.so.0"

# What the build says when there is no library to carry.
NO_LIBRARY = (
    "vek: no libvek to put into the package, and none installed on this system. "
    "Build it first: in the vek checkout, `cmake -S . -B build && cmake --build build --target vek`, "
    "then install again (`python3 -m pip install --no-build-isolation ./python`). "
    "`--config-settings library=system` builds the package without a copy, for a library installed later."
)


def _sanitized_tree(tree):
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


def _checkout_library():
    """The library built in the source checkout around the package, or None."""
    checkout = os.path.dirname(_ROOT)
    if not os.path.isfile(os.path.join(checkout, "include", "vek", "vek.h")):
        return None
    trees = [os.path.join(checkout, "build")]
    trees += [t for t in sorted(glob.glob(os.path.join(checkout, "build*"))) if t not in trees]
    for tree in trees:
        path = os.path.join(tree, _SONAME)
        if os.path.isfile(path) and not _sanitized_tree(tree):
            return path
    return None


def _system_library():
    """True when the system's loader finds an installed libvek."""
    try:
        ctypes.CDLL(_SONAME)
        return True
    except OSError:
        return bool(ctypes.util.find_library("vek"))


def _package_files(config_settings=None):
    """(path in the wheel, path on disk) of the package; libraries apart."""
    choice = (config_settings or {}).get("library")
    folder = os.path.join(_ROOT, _PACKAGE)
    files, libraries = [], []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        if name.endswith(".py") or name == "py.typed":
            files.append((_PACKAGE + "/" + name, path))
        elif _LIBRARIES.match(name):
            libraries.append((_PACKAGE + "/" + name, path))
    if choice == "system":
        return files, []
    if choice:
        if not os.path.isfile(choice):
            raise RuntimeError("vek: library=%s: no such file" % choice)
        return files, [(_PACKAGE + "/" + _SONAME, choice)]
    if not libraries:
        built = _checkout_library()
        if built is not None:
            # The file itself (the SONAME is a link to it), by the name the
            # package loads first.
            libraries.append((_PACKAGE + "/" + _SONAME, os.path.realpath(built)))
        elif not _system_library():
            raise RuntimeError(NO_LIBRARY)
    return files, libraries


def _platform_tag():
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


class _Wheel:
    def __init__(self, path):
        self._zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self._records = []

    def add(self, arcname, data, mode=0o644):
        info = zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
        self._records.append("%s,sha256=%s,%d" % (arcname, digest, len(data)))

    def close(self, record_name):
        self._records.append(record_name + ",,")
        self._zip.writestr(zipfile.ZipInfo(record_name, date_time=(1980, 1, 1, 0, 0, 0)),
                           "\n".join(self._records) + "\n")
        self._zip.close()


def _build(wheel_directory, editable, config_settings=None):
    project = _project()
    name = project["name"].replace("-", "_")
    version = project["version"]
    # An editable install uses the package where it stands, and the
    # checkout's library with it.
    files, libraries = _package_files(config_settings) if not editable else _package_files({"library": "system"})
    # A wheel that carries the library works on this platform only.
    tag = "py3-none-" + _platform_tag() if libraries and not editable else "py3-none-any"
    filename = "%s-%s-%s.whl" % (name, version, tag)
    info = "%s-%s.dist-info" % (name, version)
    wheel = _Wheel(os.path.join(wheel_directory, filename))
    if editable:
        # The package is used where it stands, library lookup included.
        wheel.add(name + ".pth", (_ROOT + "\n").encode("utf-8"))
    else:
        for arcname, path in files + libraries:
            with open(path, "rb") as f:
                data = f.read()
            wheel.add(arcname, data, 0o755 if (arcname, path) in libraries else 0o644)
    wheel.add(info + "/METADATA", _metadata(project).encode("utf-8"))
    wheel.add(info + "/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: vek_build\nRoot-Is-Purelib: %s\nTag: %s\n"
        % ("false" if tag != "py3-none-any" else "true", tag)).encode("ascii"))
    wheel.add(info + "/top_level.txt", (_PACKAGE + "\n").encode("ascii"))
    wheel.close(info + "/RECORD")
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, editable=False, config_settings=config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, editable=True)


def get_requires_for_build_sdist(config_settings=None):
    from setuptools import build_meta
    return build_meta.get_requires_for_build_sdist(config_settings)


def build_sdist(sdist_directory, config_settings=None):
    from setuptools import build_meta
    return build_meta.build_sdist(sdist_directory, config_settings)
