/* Preloaded into bench_compare_sp only (see compare_sp.c): a pty has no
 * modem lines, and libserialport's open fails on the ENOTTY that reading
 * them gives. Where the kernel answers a modem-line ioctl with ENOTTY, this
 * answers "no lines raised" instead; every other ioctl goes through as is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>

typedef int (*Ioctl_Fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...) {
    static Ioctl_Fn real;
    if (real == NULL) {
        void* sym = dlsym(RTLD_NEXT, "ioctl");
        memcpy(&real, &sym, sizeof real);
    }
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int r = real(fd, request, arg);
    if (r != 0 && errno == ENOTTY &&
        (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC)) {
        if (request == TIOCMGET) *(int*)arg = 0;
        return 0;
    }
    return r;
}
