"""The package as an installation sees it: where the library is found,
the wheels the build backend makes, and paths on Windows (ANSI code page)."""

import codecs
import hashlib
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import vek

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(vek.__file__)))  # python/


def built_library():
    path = os.environ.get("VEK_LIBRARY")
    if not path:
        raise unittest.SkipTest("VEK_LIBRARY is not set (path of the built libvek.so)")
    return os.path.abspath(path)


class LibraryLookupTest(unittest.TestCase):
    """Each case runs a fresh interpreter on a copy of the package outside
    the checkout, and asks which library it loaded."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vek-lookup-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        shutil.copytree(os.path.join(SOURCE, "vek"), os.path.join(self.folder, "vek"),
                        ignore=shutil.ignore_patterns("__pycache__", "libvek.so*"))

    def loaded(self, **env_changes):
        env = {k: v for k, v in os.environ.items() if k not in ("VEK_LIBRARY", "LD_LIBRARY_PATH")}
        env.update(env_changes)
        env["PYTHONPATH"] = self.folder
        out = subprocess.run([sys.executable, "-c", "import vek; print(vek._lib.library_path)"],
                             cwd=self.folder, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def test_the_order_of_the_places(self):
        library = built_library()
        # the system's library path: by SONAME
        self.assertEqual(self.loaded(LD_LIBRARY_PATH=os.path.dirname(library)), "libvek.so.0")
        # a copy inside the package comes before it
        copy = os.path.join(self.folder, "vek", "libvek.so.0")
        shutil.copy(library, copy)
        self.assertEqual(self.loaded(LD_LIBRARY_PATH=os.path.dirname(library)), copy)
        # and VEK_LIBRARY before everything
        self.assertEqual(self.loaded(VEK_LIBRARY=library), library)

    def test_no_library_anywhere_is_a_clear_error(self):
        env = {k: v for k, v in os.environ.items() if k not in ("VEK_LIBRARY", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = self.folder
        out = subprocess.run([sys.executable, "-c", "import vek"], cwd=self.folder, env=env,
                             capture_output=True, text=True, timeout=60)
        if out.returncode == 0:
            self.skipTest("a libvek is installed on this machine")
        self.assertIn("VEK_LIBRARY", out.stderr)
        self.assertIn("cmake -S . -B build && cmake --build build --target vek", out.stderr)


class SurfaceTest(unittest.TestCase):
    def test_the_public_names_are_listed_documented_and_nothing_else_shows(self):
        shown = [n for n in dir(vek) if not n.startswith("_")]
        self.assertEqual(sorted(shown), sorted(n for n in vek.__all__ if not n.startswith("_")))
        for name in ("os", "ctypes", "threading", "Optional", "Union", "lib"):
            self.assertNotIn(name, dir(vek))
        undocumented = []
        for name in vek.__all__:
            value = getattr(vek, name)
            if isinstance(value, type) or callable(value):
                if not (value.__doc__ or "").strip():
                    undocumented.append(name)
                if isinstance(value, type):
                    for attr, member in vars(value).items():
                        if attr.startswith("_") or not (callable(member) or isinstance(member, property)):
                            continue
                        if not (member.__doc__ or "").strip():
                            undocumented.append("%s.%s" % (name, attr))
        self.assertEqual(undocumented, [])

    def test_the_version_is_the_packages_and_the_librarys(self):
        with open(os.path.join(SOURCE, "pyproject.toml"), encoding="utf-8") as f:
            self.assertIn('\nversion = "%s"\n' % vek.__version__, f.read())
        self.assertEqual(vek.__version__, vek.version())


def make_ports_root(root):
    """A /dev and /sys of a machine with a USB adapter, a UART port, a
    placeholder ttyS port and a stable name."""
    def write(path, text=""):
        path = os.path.join(root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def link(path, target):
        path = os.path.join(root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)

    for name in ("ttyUSB0", "ttyS0", "ttyS1", "ttyACM0", "tty0", "ttyS"):
        write("dev/" + name)
    usb = "sys/devices/pci0000:00/usb1/1-1"
    write(usb + "/idVendor", "0403\n")
    write(usb + "/idProduct", "6001\n")
    write(usb + "/product", "FT232R USB UART\n")
    os.makedirs(os.path.join(root, usb, "1-1:1.0", "ttyUSB0"))
    os.makedirs(os.path.join(root, "sys/bus/usb-serial/drivers/ftdi_sio"))
    link(usb + "/1-1:1.0/ttyUSB0/driver", "../../../../../../bus/usb-serial/drivers/ftdi_sio")
    link("sys/class/tty/ttyUSB0/device", "../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0")
    write("sys/class/tty/ttyS0/type", "0\n")   # a placeholder: no UART
    write("sys/class/tty/ttyS1/type", "4\n")
    link("dev/serial/by-id/usb-FTDI_FT232R_A123-if00-port0", "../../ttyUSB0")


class PortListTest(unittest.TestCase):
    def test_the_ports_vek_ports_lists(self):
        root = tempfile.mkdtemp(prefix="vek-ports-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        make_ports_root(root)
        ports = vek.list_ports(root=root)
        self.assertEqual(ports, [
            vek.PortInfo(root + "/dev/ttyACM0", ""),
            vek.PortInfo(root + "/dev/ttyS1", ""),
            vek.PortInfo(root + "/dev/ttyUSB0", "driver ftdi_sio, USB 0403:6001 FT232R USB UART"),
            vek.PortInfo(root + "/dev/serial/by-id/usb-FTDI_FT232R_A123-if00-port0", "-> " + root + "/dev/ttyUSB0"),
        ])
        cli = os.environ.get("VEK_CLI")
        if not cli:
            self.skipTest("VEK_CLI is not set (path of the vek tool)")
        out = subprocess.run([cli, "ports", "--root", root], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        listed = [line.split(None, 1) for line in out.stdout.splitlines()]
        self.assertEqual([tuple(p) for p in ports], [(l[0], l[1] if len(l) > 1 else "") for l in listed])

    def test_a_machine_without_ports(self):
        self.assertEqual(vek.list_ports(root="/nonexistent-root"), [])


def make_checkout(folder):
    """folder as a vek checkout after the README's build: the header that
    marks one, and the library in build/ (a file and its SONAME link)."""
    os.makedirs(os.path.join(folder, "include", "vek"))
    shutil.copy(os.path.join(os.path.dirname(SOURCE), "include", "vek", "vek.h"),
                os.path.join(folder, "include", "vek", "vek.h"))
    os.makedirs(os.path.join(folder, "build"))
    shutil.copy(built_library(), os.path.join(folder, "build", "libvek.so.0.1.0"))
    os.symlink("libvek.so.0.1.0", os.path.join(folder, "build", "libvek.so.0"))


def readme_block(kind, after):
    """The first ```kind block of the README after the line `after`."""
    with open(os.path.join(os.path.dirname(SOURCE), "README.md"), encoding="utf-8") as f:
        text = f.read()
    text = text[text.index(after + "\n"):]
    start = text.index("```%s\n" % kind) + len(kind) + 4
    return text[start:text.index("```\n", start)]


class ReadmeInstallTest(unittest.TestCase):
    """The README's Python install, as written, with the system's python3,
    in a made-up checkout whose build/ holds the library the README's build
    line makes; then the package used from another folder, with no
    environment variable."""

    def setUp(self):
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("no /usr/bin/python3")
        self.folder = tempfile.mkdtemp(prefix="vek-readme-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.checkout = os.path.join(self.folder, "vek")
        shutil.copytree(SOURCE, os.path.join(self.checkout, "python"),
                        ignore=shutil.ignore_patterns("__pycache__", "libvek.so*", "tests", "*.egg-info", "build"))
        bin_dir = os.path.join(self.folder, "bin")
        os.mkdir(bin_dir)
        os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("VEK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "VIRTUAL_ENV")}
        self.env["PATH"] = bin_dir + os.pathsep + "/usr/bin:/bin"
        self.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        self.env["PIP_NO_INDEX"] = "1"

    def sh(self, command, cwd):
        return subprocess.run(["/bin/sh", "-c", command], cwd=cwd, env=self.env, capture_output=True, text=True,
                              timeout=300)

    def install_lines(self):
        lines = [l for l in readme_block("sh", "## Python").splitlines() if l.strip()]
        # The build line is the checkout's own (make_checkout stands in for
        # it); every other line runs as written.
        self.assertTrue(lines[0].startswith("cmake "), lines)
        return lines[1:]

    def test_the_readme_install_then_its_snippet_from_another_folder(self):
        make_checkout(self.checkout)
        lines = self.install_lines()
        install, check = lines[0], lines[1:]
        run = self.sh(install, self.checkout)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        outside = os.path.join(self.folder, "elsewhere")
        os.mkdir(outside)
        # The checkout's build goes away: the package keeps its own copy.
        shutil.rmtree(os.path.join(self.checkout, "build"))
        python = os.path.join(self.checkout, "v", "bin", "python")
        for line in check:
            run = self.sh(line.replace("v/bin/python", python), outside)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.strip(), vek.__version__)
        where = subprocess.run([python, "-c", "import vek; print(vek._lib.library_path)"], cwd=outside,
                               env=self.env, capture_output=True, text=True, timeout=60)
        self.assertTrue(where.stdout.strip().startswith(os.path.join(self.checkout, "v")), where.stdout + where.stderr)

        # The README's snippet, on a simulated terminal's port.
        from simulator import Simulator
        sim = Simulator()
        self.addCleanup(sim.stop)
        snippet = readme_block("python", "## Python").replace("/dev/ttyUSB0", sim.path)
        run = subprocess.run([python, "-c", snippet], cwd=outside, env=self.env, capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        expected = b"".join(b"R%dF1;R%dF2;R%dF3\r\n" % (r, r, r) for r in range(1, 21))
        with open(os.path.join(outside, "data0.csv"), "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(run.stdout.replace(b"\r\n", b"\n"), expected.replace(b"\r\n", b"\n") + b"\n")

    def test_without_the_build_the_install_names_the_command(self):
        os.makedirs(os.path.join(self.checkout, "include", "vek"))
        shutil.copy(os.path.join(os.path.dirname(SOURCE), "include", "vek", "vek.h"),
                    os.path.join(self.checkout, "include", "vek", "vek.h"))
        probe = subprocess.run(["/usr/bin/python3", "-c", "import ctypes; ctypes.CDLL('libvek.so.0')"],
                               env=self.env, capture_output=True)
        if probe.returncode == 0:
            self.skipTest("a libvek is installed on this machine")
        run = self.sh(self.install_lines()[0], self.checkout)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("cmake --build build --target vek", run.stdout + run.stderr)


class WheelTest(unittest.TestCase):
    """The in-tree build backend: what its wheels hold."""

    def build(self, with_library, settings=None, checkout=False, fails=False):
        """Builds a wheel of a copy of the package (inside a made-up checkout
        with the built library in build/ when `checkout`)."""
        folder = tempfile.mkdtemp(prefix="vek-wheel-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        tree = os.path.join(folder, "python")
        shutil.copytree(SOURCE, tree, ignore=shutil.ignore_patterns("__pycache__", "libvek.so*", "tests", "*.egg-info",
                                                                    "build"))
        if with_library:
            shutil.copy(built_library(), os.path.join(tree, "vek", "libvek.so.0"))
        if checkout:
            make_checkout(folder)
        out = os.path.join(folder, "dist")
        os.mkdir(out)
        code = ("import sys; sys.path.insert(0, 'build_backend'); import vek_build; "
                "print(vek_build.build_wheel(sys.argv[1], %r))" % (settings,))
        env = {k: v for k, v in os.environ.items() if k not in ("VEK_LIBRARY", "LD_LIBRARY_PATH")}
        run = subprocess.run([sys.executable, "-c", code, out], cwd=tree, capture_output=True, text=True, timeout=60,
                             env=env)
        if fails:
            self.assertNotEqual(run.returncode, 0)
            return run.stderr
        self.assertEqual(run.returncode, 0, run.stderr)
        return zipfile.ZipFile(os.path.join(out, run.stdout.strip())), run.stdout.strip()

    def check_record(self, wheel):
        names = wheel.namelist()
        record = [n for n in names if n.endswith(".dist-info/RECORD")]
        self.assertEqual(len(record), 1)
        rows = [line.split(",") for line in wheel.read(record[0]).decode().splitlines()]
        self.assertEqual(sorted(r[0] for r in rows), sorted(names))
        for name, digest, size in rows:
            if name == record[0]:
                continue
            data = wheel.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            self.assertEqual((digest, int(size)), ("sha256=" + expected, len(data)), name)

    def test_a_pure_wheel_and_one_that_carries_the_library(self):
        wheel, name = self.build(with_library=False, settings={"library": "system"})
        self.assertTrue(name.endswith("-py3-none-any.whl"), name)
        self.assertIn("vek/py.typed", wheel.namelist())
        self.assertIn("vek/__init__.py", wheel.namelist())
        self.assertNotIn("vek/libvek.so.0", wheel.namelist())
        metadata = wheel.read("vek-%s.dist-info/METADATA" % vek.version()).decode()
        self.assertIn("Version: %s\n" % vek.version(), metadata)  # the package and the library agree
        self.check_record(wheel)

        wheel, name = self.build(with_library=True)
        self.assertNotIn("-any.whl", name)
        self.assertIn("vek/libvek.so.0", wheel.namelist())
        self.assertIn("Root-Is-Purelib: false", wheel.read("vek-%s.dist-info/WHEEL" % vek.version()).decode())
        self.check_record(wheel)

    def test_the_library_built_in_the_checkout_goes_into_the_wheel(self):
        wheel, name = self.build(with_library=False, checkout=True)
        self.assertNotIn("-any.whl", name)
        with open(built_library(), "rb") as f:
            self.assertEqual(wheel.read("vek/libvek.so.0"), f.read())
        self.check_record(wheel)

    def test_no_library_anywhere_stops_the_build_with_the_command_that_makes_it(self):
        probe = subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libvek.so.0')"],
                               env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"},
                               capture_output=True)
        if probe.returncode == 0:
            self.skipTest("a libvek is installed on this machine")
        error = self.build(with_library=False, fails=True)
        self.assertIn("cmake -S . -B build && cmake --build build --target vek", error)


class SourceArchiveTest(unittest.TestCase):
    def test_the_source_archive_can_build_its_wheel(self):
        try:
            import setuptools  # noqa: F401  (the source archive comes from setuptools)
        except ImportError:
            self.skipTest("setuptools is not installed for this interpreter")
        import tarfile

        folder = tempfile.mkdtemp(prefix="vek-sdist-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        tree = os.path.join(folder, "python")
        shutil.copytree(SOURCE, tree, ignore=shutil.ignore_patterns("__pycache__", "libvek.so*", "tests", "*.egg-info",
                                                                    "build"))
        code = ("import sys; sys.path.insert(0, 'build_backend'); import vek_build; "
                "print(vek_build.build_sdist(sys.argv[1]))")
        run = subprocess.run([sys.executable, "-c", code, folder], cwd=tree, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        archive = os.path.join(folder, run.stdout.strip().splitlines()[-1])
        with tarfile.open(archive) as tar:
            names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
        # pyproject.toml names the backend by its path: without it no wheel.
        for name in ("pyproject.toml", "build_backend/vek_build.py", "vek/__init__.py", "vek/_lib.py", "vek/py.typed"):
            self.assertIn(name, names)


def _fake_code_page(name):
    # A code page of Latin-1's characters, under the name the binding uses
    # on Windows (which has the real one).
    if name != "mbcs":
        return None
    latin = codecs.lookup("latin-1")
    return codecs.CodecInfo(latin.encode, latin.decode, name="mbcs")


class WindowsPathTest(unittest.TestCase):
    def setUp(self):
        if os.name == "nt":
            self.skipTest("the real code page is used on Windows")
        codecs.register(_fake_code_page)
        self.addCleanup(codecs.unregister, _fake_code_page)
        self.addCleanup(setattr, vek, "_WINDOWS", vek._WINDOWS)
        vek._WINDOWS = True

    def test_paths_go_in_the_code_page_or_not_at_all(self):
        self.assertEqual(vek._path("za\u00efre.csv", "path"), b"za\xefre.csv")  # not UTF-8's C3 AF
        self.assertEqual(vek._path(b"raw\xef.csv", "path"), b"raw\xef.csv")
        with self.assertRaises(ValueError) as caught:
            vek._path("\u4e2d.csv", "path")
        self.assertIn("ANSI code page", str(caught.exception))
        with self.assertRaises(ValueError):
            vek._path("a\0b", "path")


if __name__ == "__main__":
    unittest.main()
