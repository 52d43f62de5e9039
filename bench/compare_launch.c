/* Starts one variant of bench/compare and reports what that process alone
 * used. Linux keeps a process's peak RSS across exec, so a variant started
 * straight from the Python driver would report the driver's memory; this
 * launcher is small, forks, and the child execs the variant, whose peak is
 * then its own (wait4's rusage of the child). Never linked into the library.
 *
 *   bench_compare_launch [--bind SRC DST] [--env NAME=VALUE] -- PROGRAM ARGS...
 *
 * --bind runs the child in a private mount namespace with SRC bind-mounted
 * over DST (needs root or CAP_SYS_ADMIN); --env sets a variable for the
 * child only. After the child ends, one line goes to stdout:
 * "launch status=S rss_kb=K user_ns=U sys_ns=Y", and the launcher exits
 * with the child's status. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static long long Tv_Ns(struct timeval tv) { return (long long)tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL; }

int main(int argc, char** argv) {
    const char *bind_src = NULL, *bind_dst = NULL;
    int i = 1;
    enum { kMaxEnv = 8 };
    char* env[kMaxEnv];
    int envs = 0;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (strcmp(argv[i], "--bind") == 0 && i + 2 < argc) {
            bind_src = argv[++i];
            bind_dst = argv[++i];
        } else if (strcmp(argv[i], "--env") == 0 && i + 1 < argc && envs < kMaxEnv && strchr(argv[i + 1], '=')) {
            env[envs++] = argv[++i];
        } else {
            fprintf(stderr, "bench_compare_launch: bad option %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: bench_compare_launch [--bind SRC DST] [--env NAME=VALUE] -- PROGRAM ARGS...\n");
        return 2;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("bench_compare_launch: fork");
        return 2;
    }
    if (pid == 0) {
        if (bind_src != NULL) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
                mount(bind_src, bind_dst, NULL, MS_BIND, NULL) != 0) {
                fprintf(stderr, "bench_compare_launch: cannot bind %s over %s: %s\n", bind_src, bind_dst,
                        strerror(errno));
                _exit(126);
            }
        }
        for (int k = 0; k < envs; ++k) putenv(env[k]);
        execvp(argv[i], argv + i);
        fprintf(stderr, "bench_compare_launch: cannot run %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            perror("bench_compare_launch: wait4");
            return 2;
        }
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("launch status=%d rss_kb=%ld user_ns=%lld sys_ns=%lld\n", code, ru.ru_maxrss, Tv_Ns(ru.ru_utime),
           Tv_Ns(ru.ru_stime));
    return code;
}
