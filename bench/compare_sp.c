/* One variant of bench/compare: the same exchanges written on
 * libserialport as a careful application without vek would. Never linked
 * into the library.
 *
 * How it is written, so that the calls it makes are the ones the work needs:
 * - Writes go out with sp_nonblocking_write, one write() each: a few bytes
 *   to a port whose output is idle are always taken at once, and
 *   sp_blocking_write would wait in select before every write. Whatever is
 *   left (never, here) goes through sp_blocking_write.
 * - Reads go through one input buffer filled by sp_blocking_read_next, which
 *   returns what has arrived (at least one byte) in one wait and one read: a
 *   counted block (length, payload, checksum) and a text reply are taken
 *   out of that buffer as they complete, not read field by field.
 *
 * libserialport does not open a pty as shipped: sp_get_port_by_name looks
 * the name up under /sys/class/tty (no entry for /dev/pts/N), and sp_open
 * reads the modem lines (TIOCMGET), which a pty does not have (ENOTTY).
 * bench/compare therefore runs this program inside a private mount
 * namespace (unshare -m) with the pty bind-mounted over /dev/ttyS0, and
 * with bench_compare_modem_shim.so preloaded, which answers the modem-line
 * ioctls on a descriptor without modem lines as "no lines raised" (see
 * compare_modem_shim.c). Reads and writes go through libserialport as is.
 *
 *   bench_compare_sp --port /dev/ttyS0 --case read|upload|download
 *                    [--count N] [--wait MS] [--script FILE] [--out FILE]
 *
 * The download replays the script a vek run wrote (the same bytes, read
 * through the same buffer, the counts recorded): the task file's reader is
 * not what this comparison is about. */
#include <libserialport.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

enum { STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, ESC = 0x1B };
static const unsigned kTimeoutMs = 2000;

static struct sp_port* port;
static unsigned wait_ms = 20;
static unsigned long long host_bytes, term_bytes;
static long long silence_ns;

static long long Now_Ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int Put(const void* bytes, size_t n) {
    host_bytes += n;
    const int now = sp_nonblocking_write(port, bytes, n);
    if (now < 0) return 0;
    if ((size_t)now == n) return 1;
    const size_t rest = n - (size_t)now;
    return sp_blocking_write(port, (const unsigned char*)bytes + now, rest, kTimeoutMs) == (int)rest;
}

/* The input buffer: in[at, have) has arrived and is not used yet. */
static unsigned char in[4096];
static size_t at, have;

/* At least n bytes waiting in the buffer (n <= its size). */
static int Need(size_t n) {
    if (have - at >= n) return 1;
    if (at > 0) {
        memmove(in, in + at, have - at);
        have -= at;
        at = 0;
    }
    while (have < n) {
        const int got = sp_blocking_read_next(port, in + have, sizeof in - have, kTimeoutMs);
        if (got <= 0) return 0;
        term_bytes += (unsigned long long)got;
        have += (size_t)got;
    }
    return 1;
}

static int Get(void* area, size_t n) {
    if (n > sizeof in || !Need(n)) return 0;
    memcpy(area, in + at, n);
    at += n;
    return 1;
}

static int Exchange(unsigned char b, unsigned char* answer) {
    return Put(&b, 1) && Get(answer, 1);
}

static int Online(void) {
    unsigned char a;
    return Exchange(ENQ, &a) && Exchange('U', &a) && Exchange('T', &a);
}

static int Command(const char* text) {
    unsigned char frame[64];
    unsigned char a;
    const size_t n = strlen(text);
    if (!Exchange(ENQ, &a)) return 0;
    frame[0] = STX;
    memcpy(frame + 1, text, n);
    frame[n + 1] = ETX;
    return Put(frame, n + 2) && Get(&a, 1) && a == ACK;
}

/* A text reply: what arrives, as it arrives, up to ETX; then ACK. */
static int Text_Reply(char* out, size_t size) {
    size_t len = 0;
    int done = 0;
    while (!done) {
        if (!Need(1)) return 0;
        while (at < have && !done) {
            const unsigned char b = in[at++];
            if (b == STX) len = 0;
            else if (b == ETX) done = 1;
            else if (len + 1 < size) out[len++] = (char)b;
        }
    }
    out[len] = 0;
    const unsigned char ack = ACK;
    return Put(&ack, 1);
}

/* A counted block: length, payload, checksum, taken from the buffer once
 * all of it has arrived. */
static int Block(unsigned char* payload, size_t* n) {
    if (!Need(1)) return 0;
    const size_t len = in[at];
    if (!Need(len + 2)) return 0;
    unsigned char check = 0;
    for (size_t i = 0; i < len; ++i) check = (unsigned char)(check + in[at + 1 + i]);
    memcpy(payload, in + at + 1, len);
    const unsigned char sum = in[at + 1 + len];
    at += len + 2;
    *n = len;
    return check == sum;
}

static int Offline(void) {
    const unsigned char esc = ESC;
    return Put(&esc, 1);
}

static int Value_Read(long count) {
    char reply[256];
    if (!Online()) return 0;
    for (long i = 0; i < count; ++i) {
        if (!Command("RX") || !Text_Reply(reply, sizeof reply)) return 0;
    }
    return Offline();
}

static int Upload(const char* out_path) {
    char reply[256];
    if (!Online() || !Command("RX") || !Text_Reply(reply, sizeof reply) || strlen(reply) < 16) return 0;
    const long records = strtol((char[]){reply[8], reply[9], reply[10], reply[11], reply[12], 0}, NULL, 10);
    const long fields = strtol((char[]){reply[14], reply[15], 0}, NULL, 10);
    FILE* out = fopen(out_path, "wb");
    if (out == NULL) return 0;
    int ok = Command("CU0");
    unsigned char field[256];
    size_t n = 0;
    const unsigned char enq = ENQ, ack = ACK;
    ok = ok && Put(&enq, 1) && Block(field, &n); /* the file's name */
    for (long r = 0; ok && r < records; ++r) {
        for (long f = 0; ok && f < fields; ++f) {
            ok = Put(&ack, 1) && Block(field, &n);
            if (ok) {
                fwrite(field, 1, n, out);
                fputc(f + 1 < fields ? ',' : '\n', out);
            }
        }
    }
    if (ok) {
        /* The last block's ACK, then one wait time of silence. */
        unsigned char extra;
        ok = Put(&ack, 1);
        const long long s0 = Now_Ns();
        ok = ok && have == at && sp_blocking_read(port, &extra, 1, wait_ms) == 0;
        silence_ns += Now_Ns() - s0;
    }
    ok = fclose(out) == 0 && ok;
    return Offline() && ok;
}

static int Replay(const char* script) {
    FILE* f = fopen(script, "r");
    if (f == NULL) return 0;
    static char line[4096];
    static unsigned char buf[4096];
    int ok = 1;
    while (ok && fgets(line, sizeof line, f) != NULL) {
        if (line[0] == 'W') {
            size_t n = 0;
            for (const char* p = line + 2; p[0] != '\0' && p[0] != '\n' && p[1] != '\0'; p += 2) {
                const char hex[3] = {p[0], p[1], 0};
                buf[n++] = (unsigned char)strtoul(hex, NULL, 16);
            }
            ok = Put(buf, n);
        } else if (line[0] == 'R') {
            size_t n = strtoul(line + 2, NULL, 10);
            ok = n <= sizeof buf && Get(buf, n);
        } else if (line[0] == 'S') {
            const long long s0 = Now_Ns();
            ok = have == at && sp_blocking_read(port, buf, 1, wait_ms) == 0;
            silence_ns += Now_Ns() - s0;
        }
    }
    fclose(f);
    return ok;
}

static long long Tv_Ns(struct timeval tv) { return (long long)tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL; }

int main(int argc, char** argv) {
    const char *name = "/dev/ttyS0", *kase = "read", *script = "", *out = "compare_upload.out";
    long count = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) name = argv[i + 1];
        else if (strcmp(argv[i], "--case") == 0) kase = argv[i + 1];
        else if (strcmp(argv[i], "--count") == 0) count = atol(argv[i + 1]);
        else if (strcmp(argv[i], "--wait") == 0) wait_ms = (unsigned)atol(argv[i + 1]);
        else if (strcmp(argv[i], "--script") == 0) script = argv[i + 1];
        else if (strcmp(argv[i], "--out") == 0) out = argv[i + 1];
        else if (strcmp(argv[i], "--variant") != 0) {
            fprintf(stderr, "bench_compare_sp: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (sp_get_port_by_name(name, &port) != SP_OK || sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        fprintf(stderr, "bench_compare_sp: cannot open %s: %s\n", name, sp_last_error_message());
        return 1;
    }
    sp_set_baudrate(port, 115200);
    sp_set_bits(port, 8);
    sp_set_parity(port, SP_PARITY_NONE);
    sp_set_stopbits(port, 1);
    sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE);

    struct rusage r0, r1;
    struct timespec c0, c1;
    getrusage(RUSAGE_SELF, &r0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const long long t0 = Now_Ns();
    int ok = 0;
    if (strcmp(kase, "read") == 0) ok = Value_Read(count);
    else if (strcmp(kase, "upload") == 0) ok = Upload(out);
    else if (strcmp(kase, "download") == 0) ok = Replay(script);
    const long long t1 = Now_Ns();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    getrusage(RUSAGE_SELF, &r1);
    sp_close(port);
    sp_free_port(port);
    printf("ok=%d wall_ns=%lld silence_ns=%lld cpu_ns=%lld user_ns=%lld sys_ns=%lld rss_kb=%ld host_bytes=%llu term_bytes=%llu "
           "turn_p50_ns=-1 turn_p99_ns=-1\n",
           ok, t1 - t0, silence_ns,
           (c1.tv_sec - c0.tv_sec) * 1000000000LL + (c1.tv_nsec - c0.tv_nsec), Tv_Ns(r1.ru_utime) - Tv_Ns(r0.ru_utime), Tv_Ns(r1.ru_stime) - Tv_Ns(r0.ru_stime),
           r1.ru_maxrss, host_bytes, term_bytes);
    return ok ? 0 : 1;
}
