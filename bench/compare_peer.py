"""The Python variants of bench/compare: vek through its Python binding
("binding") and the same exchanges written on pyserial ("pyserial") as a
careful Python application without vek would. Run by bench/compare with
/usr/bin/python3; prints one line of figures (key=value) for the run.

How the pyserial peer is written, so that it makes the calls the work needs:
- write_timeout=0: Serial.write is then one os.write (with a write time-out,
  or none, it waits in select after every write); the few bytes of an
  exchange are always taken at once by an idle port, and a short write
  would fall back to a waiting write for the rest.
- A counted block is two reads of known length: its length byte, then
  payload and checksum together (read(n + 1)).
- A text reply, whose length is not known, is read as it arrives: what
  in_waiting says is there, at least one byte, per read, never read_until
  (which reads one byte per call).

The pyserial download replays the script a vek run wrote (the same bytes,
each read a ser.read of the count recorded): the task file's reader is not
what this comparison is about.
"""

import argparse
import os
import resource
import sys
import time

STX, ETX, ENQ, ACK, ESC = b"\x02", b"\x03", b"\x05", b"\x06", b"\x1b"
TIMEOUT_S = 2.0


def usage():
    # The total exact (CLOCK_PROCESS_CPUTIME_ID), the user/system split as the kernel samples it.
    return time.process_time_ns(), resource.getrusage(resource.RUSAGE_SELF)


class Counts:
    host = 0
    term = 0
    silence_ns = 0


def run_binding(args, counts):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import vek  # noqa: E402  (the checkout's binding, on the build's library)

    link = vek.Link(args.port, baudrate=args.baud, timeout=args.wait / 1000.0 if args.wait else None)
    link.open()
    t0, u0 = time.monotonic_ns(), usage()
    if args.case == "read":
        link.online()
        for _ in range(args.count):
            link.get("RX")
        link.offline()
    elif args.case == "upload":
        link.upload_file(0, args.out)
    else:
        for _ in range(args.count):
            link.download(args.task)
    t1, u1 = time.monotonic_ns(), usage()
    link.close()
    return t0, t1, u0, u1


def run_pyserial(args, counts):
    import serial  # Debian python3-serial

    ser = serial.Serial(args.port, args.baud, timeout=TIMEOUT_S, write_timeout=0)

    def put(data):
        counts.host += len(data)
        done = ser.write(data) or 0
        if done < len(data):
            ser.write_timeout = TIMEOUT_S
            ser.write(data[done:])
            ser.write_timeout = 0

    def get(n):
        data = ser.read(n)
        counts.term += len(data)
        if len(data) != n:
            raise RuntimeError("pyserial: time-out")
        return data

    def exchange(b):
        put(b)
        return get(1)

    def online():
        exchange(ENQ)
        exchange(b"U")
        exchange(b"T")

    def command(text):
        exchange(ENQ)
        put(STX + text + ETX)
        if get(1) != ACK:
            raise RuntimeError("pyserial: command refused")

    def text_reply():
        data = b""
        while not data.endswith(ETX):
            chunk = ser.read(ser.in_waiting or 1)
            if not chunk:
                raise RuntimeError("pyserial: time-out")
            data += chunk
        counts.term += len(data)
        put(ACK)
        return data[data.rfind(STX) + 1:-1]

    def block():
        n = get(1)[0]
        rest = get(n + 1)
        payload = rest[:-1]
        if rest[-1] != sum(payload) & 0xFF:
            raise RuntimeError("pyserial: bad checksum")
        return payload

    def silence(where):
        # The wait time passes with nothing read; timed apart from the rest.
        s0 = time.monotonic_ns()
        ser.timeout = args.wait / 1000.0
        if ser.read(1):
            raise RuntimeError("pyserial: no silence" + (" " + where if where else ""))
        counts.silence_ns += time.monotonic_ns() - s0
        ser.timeout = TIMEOUT_S

    t0, u0 = time.monotonic_ns(), usage()
    if args.case == "read":
        online()
        for _ in range(args.count):
            command(b"RX")
            text_reply()
        put(ESC)
    elif args.case == "upload":
        online()
        command(b"RX")
        status = text_reply()
        records, fields = int(status[8:13]), int(status[14:16])
        command(b"CU0")
        with open(args.out, "wb") as out:
            put(ENQ)
            block()  # the file's name
            for _ in range(records):
                for f in range(fields):
                    put(ACK)
                    out.write(block())
                    out.write(b"," if f + 1 < fields else b"\n")
            put(ACK)
            silence("after the last field")
        put(ESC)
    else:
        with open(args.script) as script:
            for line in script:
                if line[0] == "W":
                    put(bytes.fromhex(line[2:].strip()))
                elif line[0] == "R":
                    get(int(line[2:]))
                elif line[0] == "S":
                    silence("")
    t1, u1 = time.monotonic_ns(), usage()
    ser.close()
    return t0, t1, u0, u1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--variant", choices=["binding", "pyserial"], required=True)
    p.add_argument("--port", required=True)
    p.add_argument("--case", choices=["read", "upload", "download"], required=True)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--wait", type=int, default=20)
    p.add_argument("--task", default="")
    p.add_argument("--script", default="")
    p.add_argument("--out", default="compare_upload.out")
    p.add_argument("--baud", type=int, default=115200, help="the emulated line's speed")
    args = p.parse_args()
    counts = Counts()
    ok = 1
    try:
        run = run_binding if args.variant == "binding" else run_pyserial
        t0, t1, u0, u1 = run(args, counts)
    except Exception as e:  # reported as a failed run, with its reason
        print("compare_peer: %s" % e, file=sys.stderr)
        ok, t0, t1, u0, u1 = 0, 0, 0, usage(), usage()
    ns = lambda s: int(s * 1e9)  # noqa: E731
    (c0, r0), (c1, r1) = u0, u1
    print("ok=%d wall_ns=%d silence_ns=%d cpu_ns=%d user_ns=%d sys_ns=%d rss_kb=%d host_bytes=%d term_bytes=%d "
          "turn_p50_ns=-1 turn_p99_ns=-1" % (ok, t1 - t0, counts.silence_ns, c1 - c0, ns(r1.ru_utime - r0.ru_utime),
                                             ns(r1.ru_stime - r0.ru_stime), r1.ru_maxrss, counts.host, counts.term))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
