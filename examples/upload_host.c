/*
 * upload_host: what a host application does with the library, start to end.
 *
 *   upload_host PORT FILE OUTPUT
 *
 * Opens PORT (a device path or "COMn") at 9600 baud, 8 data bits, no
 * parity, brings the terminal online, prints what its status says about
 * data file FILE (0..8), uploads that file into the text file OUTPUT (the
 * format comes from UPLOAD.SET in the current folder), takes the terminal
 * offline and closes the port. Exit status 0 on success; on failure the
 * library's message goes to stderr and the status is 1 (2 for bad usage).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vek/vek.h"

/* The status text holds 17 characters per data file: the name (8), the
 * record count (5 digits at 8) and the field count (2 digits at 14). */
#define STATUS_ENTRY 17
#define STATUS_AREA 256

static int report(const char* step, int code) {
    const char* reason = VEK_System_Error_Message();
    fprintf(stderr, "upload_host: %s failed: %s (%d)", step, VEK_Error_Message(code), code);
    if (reason[0] != '\0') fprintf(stderr, ": %s", reason);
    fputc('\n', stderr);
    VEK_Remot_Close_Comm();
    return 1;
}

/* The failed call's code is the last one the library kept. */
static int fail(const char* step) { return report(step, VEK_Get_Last_Error()); }

static void VEK_CALL on_progress(void* ctx, long done, long total) {
    (void)ctx;
    if (done == total) printf("%ld of %ld records\n", done, total);
}

int main(int argc, char** argv) {
    char status[STATUS_AREA];
    char entry[STATUS_ENTRY + 1];
    int file;
    int code;

    if (argc != 4 || strlen(argv[2]) != 1 || argv[2][0] < '0' || argv[2][0] > '8') {
        fprintf(stderr, "usage: upload_host PORT FILE(0-8) OUTPUT\n");
        return 2;
    }
    file = argv[2][0] - '0';

    if (!VEK_Remot_Set_Comm(argv[1], 9600, 8, 0, 0)) return fail("port settings");
    /* Opening has no result of its own: a failure leaves its code. */
    (void)VEK_Get_Last_Error();
    VEK_Remot_Open_Comm();
    code = VEK_Get_Last_Error();
    if (code != VEK_ERR_NONE) return report("opening the port", code);
    if (!VEK_Remot_Online()) return fail("online");

    memset(status, 0, sizeof status);
    if (!VEK_Get_Data("RX", status)) return fail("status");
    memcpy(entry, status + STATUS_ENTRY * file, STATUS_ENTRY);
    entry[STATUS_ENTRY] = '\0';
    printf("status of file %d: %s\n", file, entry);

    VEK_Set_Progress_Handler(on_progress, NULL);
    if (!VEK_Upload_File(argv[2], argv[3])) return fail("upload");
    /* A complete upload ends on the terminal's silence, kept as -4. */
    (void)VEK_Get_Last_Error();
    VEK_Set_Progress_Handler(NULL, NULL);

    if (!VEK_Remot_Offline()) return fail("offline");
    /* Closing has no result to test (it returns 0); a byte it could not
     * send leaves a code. */
    VEK_Remot_Close_Comm();
    code = VEK_Get_Last_Error();
    if (code != VEK_ERR_NONE) return report("closing the port", code);
    printf("data file %d uploaded into %s\n", file, argv[3]);
    return 0;
}
