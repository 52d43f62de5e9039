/*
 * collect_host: several terminals at once from one program, one thread and
 * one link per terminal.
 *
 *   collect_host FILE OUTDIR PORT...
 *
 * For each PORT (a device path, "COMn" or socket://HOST:PORT) a thread
 * makes a link of its own, opens the port at 9600 baud, 8 data bits, no
 * parity, brings the terminal online and uploads data file FILE (0..8) into
 * OUTDIR/N.txt, N being the port's place on the command line from 1 (the
 * format comes from UPLOAD.SET in the current folder). A line per port says
 * how it went. Exit status 0 when every port succeeded, 1 otherwise (2 for
 * bad usage).
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vek/vek.h"

#define MAX_PORTS 64

struct port_job {
    const char* port;
    const char* file;
    char output[1024];
    long records;
    char result[1400];
    int ok;
};

static void VEK_CALL on_progress(void* ctx, long done, long total) {
    (void)total;
    ((struct port_job*)ctx)->records = done;
}

/* The step that failed and the link's own code and system text. */
static void failed(struct port_job* job, VEK_Link* link, const char* step, int code) {
    const char* reason = VEK_Link_System_Error_Message(link);
    snprintf(job->result, sizeof job->result, "%s failed: %s (%d)%s%s", step, VEK_Error_Message(code), code,
             reason[0] != '\0' ? ": " : "", reason);
}

static void* collect_one(void* arg) {
    struct port_job* job = (struct port_job*)arg;
    VEK_Link* link = VEK_Link_Create();
    int code;
    if (link == NULL) {
        snprintf(job->result, sizeof job->result, "no link could be made");
        return NULL;
    }
    if (!VEK_Link_Remot_Set_Comm(link, job->port, 9600, 8, 0, 0)) {
        failed(job, link, "port settings", VEK_Link_Get_Last_Error(link));
        VEK_Link_Destroy(link);
        return NULL;
    }
    (void)VEK_Link_Get_Last_Error(link);
    VEK_Link_Remot_Open_Comm(link);
    code = VEK_Link_Get_Last_Error(link);
    if (code != VEK_ERR_NONE) {
        failed(job, link, "opening the port", code);
        VEK_Link_Destroy(link);
        return NULL;
    }
    VEK_Link_Set_Progress_Handler(link, on_progress, job);
    if (!VEK_Link_Remot_Online(link)) {
        failed(job, link, "online", VEK_Link_Get_Last_Error(link));
    } else if (!VEK_Link_Upload_File(link, job->file, job->output)) {
        failed(job, link, "upload", VEK_Link_Get_Last_Error(link));
    } else {
        /* A complete upload ends on the terminal's silence, kept as -4. */
        (void)VEK_Link_Get_Last_Error(link);
        if (!VEK_Link_Remot_Offline(link)) {
            failed(job, link, "offline", VEK_Link_Get_Last_Error(link));
        } else {
            snprintf(job->result, sizeof job->result, "%ld records into %s", job->records, job->output);
            job->ok = 1;
        }
    }
    /* Destroying the link closes its port. */
    VEK_Link_Destroy(link);
    return NULL;
}

int main(int argc, char** argv) {
    static struct port_job jobs[MAX_PORTS];
    pthread_t threads[MAX_PORTS];
    int started[MAX_PORTS];
    int count;
    int i;
    int failures = 0;

    if (argc < 4 || argc - 3 > MAX_PORTS || strlen(argv[1]) != 1 || argv[1][0] < '0' || argv[1][0] > '8') {
        fprintf(stderr, "usage: collect_host FILE(0-8) OUTDIR PORT... (at most %d ports)\n", MAX_PORTS);
        return 2;
    }
    count = argc - 3;
    for (i = 0; i < count; ++i) {
        jobs[i].port = argv[3 + i];
        jobs[i].file = argv[1];
        if (snprintf(jobs[i].output, sizeof jobs[i].output, "%s/%d.txt", argv[2], i + 1) >=
            (int)sizeof jobs[i].output) {
            fprintf(stderr, "collect_host: OUTDIR is too long\n");
            return 2;
        }
    }
    for (i = 0; i < count; ++i) {
        started[i] = pthread_create(&threads[i], NULL, collect_one, &jobs[i]) == 0;
        if (!started[i]) snprintf(jobs[i].result, sizeof jobs[i].result, "no thread could be started");
    }
    for (i = 0; i < count; ++i) {
        if (started[i]) pthread_join(threads[i], NULL);
        printf("%s: %s\n", jobs[i].port, jobs[i].result);
        if (!jobs[i].ok) ++failures;
    }
    printf("%d ports, %d failed\n", count, failures);
    return failures == 0 ? 0 : 1;
}
