/*
 * A whole conversation through the shared library as a host written in
 * another language drives it: the library loaded at run time, every export
 * looked up by its plain name and called through a pointer of the library's
 * calling convention (__stdcall on 32-bit Windows, as Visual Basic and
 * Delphi declare it). On 32-bit x86 each call also checks that the stack
 * pointer is where it was: a convention mismatch shows there first.
 *
 *   host_conversation LIBRARY PORT DROP_PORT UPLOAD_OUT TASK_FILE FREE_TASK
 *   host_conversation LIBRARY --two-links PORT_A PORT_B OUT_A OUT_B TASK_FILE
 *
 * PORT serves one terminal (data file 0 uploaded into UPLOAD_OUT, data file
 * 1 two records of two fields, uploaded step by step), DROP_PORT a
 * multi-drop line with a terminal "A1".
 * With --two-links, two link handles hold PORT_A and PORT_B (a terminal
 * each, as PORT's) at once, a thread each: data file 0 into OUT_A and OUT_B,
 * data file 1 record by record, TASK_FILE downloaded; a third link and the
 * default one are refused the ports held.
 * Prints one line per step (the lines that start with "ok" or "FAIL" and
 * the count are the same on every system; indented lines are notes); exit
 * status 0 when every step gave what it should.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#endif

#include "vek/vek.h"

/* Every export: result, name, parameters. The wine stage checks this list
 * against vek.def, so a new export cannot be left out. */
#define VEK_EXPORTS(X)                                                                   \
    X(int, VEK_Get_Last_Error, (void))                                                   \
    X(int, VEK_Remot_Set_Debug_On, (void))                                               \
    X(int, VEK_Remot_Set_Debug_Off, (void))                                              \
    X(const char*, VEK_Error_Message, (int))                                             \
    X(const char*, VEK_Version, (void))                                                  \
    X(const char*, VEK_System_Error_Message, (void))                                     \
    X(void, VEK_Set_Message_Handler, (VEK_Message_Handler, void*))                       \
    X(void, VEK_Set_Trace_Handler, (VEK_Trace_Handler, void*))                           \
    X(void, VEK_Set_Progress_Handler, (VEK_Progress_Handler, void*))                     \
    X(int, VEK_Remot_Set_Comm, (const char*, int, int, int, int))                        \
    X(void, VEK_Remot_Open_Comm, (void))                                                 \
    X(int, VEK_Remot_Close_Comm, (void))                                                 \
    X(int, VEK_Wait_Time, (unsigned int))                                                \
    X(int, VEK_Remot_Online, (void))                                                     \
    X(int, VEK_Remot_Offline, (void))                                                    \
    X(int, VEK_Get_Data, (const char*, char*))                                           \
    X(int, VEK_Put_Data, (const char*, const char*))                                     \
    X(int, VEK_Set_Flag, (const char*))                                                  \
    X(int, VEK_Ram_Test, (void))                                                         \
    X(int, VEK_Scan_Data, (char*))                                                       \
    X(int, VEK_Get_Amble, (char*, char*))                                                \
    X(int, VEK_Put_Amble, (const char*, const char*))                                    \
    X(int, VEK_Upload, (const char*))                                                    \
    X(int, VEK_Get_Field, (char*))                                                       \
    X(int, VEK_Upload_Pause, (void))                                                     \
    X(int, VEK_Upload_Continue, (void))                                                  \
    X(int, VEK_Upload_Terminate, (void))                                                 \
    X(int, VEK_Upload_Finish, (void))                                                    \
    X(int, VEK_Upload_Resend, (char*))                                                   \
    X(int, VEK_Upload_Deletedata, (const char*))                                         \
    X(int, VEK_Upload_File, (const char*, const char*))                                  \
    X(int, VEK_Upload_Records, (const char*, VEK_Record_Handler, void*))                 \
    X(int, VEK_Download_Barcode, (void))                                                 \
    X(int, VEK_Download_Dataform, (void))                                                \
    X(int, VEK_Download_Variable, (void))                                                \
    X(int, VEK_Download_Constant, (void))                                                \
    X(int, VEK_Download_Procdure, (void))                                                \
    X(int, VEK_Download_Table, (void))                                                   \
    X(int, VEK_Download_File, (const char*))                                             \
    X(int, VEK_Download_Openfile, (const char*))                                         \
    X(int, VEK_Download_Checkdata, (void))                                               \
    X(int, VEK_Download_Deletedata, (void))                                              \
    X(int, VEK_Download_Finish, (void))                                                  \
    X(int, VEK_Download_Freetask, (const char*))                                         \
    X(void, VEK_Download_Stop, (void))                                                   \
    X(int, VEK_Check_Task, (const char*, int, VEK_Task_Problem_Handler, void*))          \
    X(int, VEK_Rs485_Set_Comm, (const char*, int, int, int, int))                        \
    X(int, VEK_Rs485_MDropStart, (void))                                                 \
    X(int, VEK_Rs485_CheckID, (char*))                                                   \
    X(VEK_Link*, VEK_Link_Create, (void))                                                \
    X(void, VEK_Link_Destroy, (VEK_Link*))                                               \
    X(VEK_Link*, VEK_Link_Default, (void))                                               \
    X(int, VEK_Link_Get_Last_Error, (VEK_Link*))                                         \
    X(int, VEK_Link_Remot_Set_Debug_On, (VEK_Link*))                                     \
    X(int, VEK_Link_Remot_Set_Debug_Off, (VEK_Link*))                                    \
    X(const char*, VEK_Link_Error_Message, (VEK_Link*, int))                             \
    X(const char*, VEK_Link_Version, (VEK_Link*))                                        \
    X(const char*, VEK_Link_System_Error_Message, (VEK_Link*))                           \
    X(void, VEK_Link_Set_Message_Handler, (VEK_Link*, VEK_Message_Handler, void*))       \
    X(void, VEK_Link_Set_Trace_Handler, (VEK_Link*, VEK_Trace_Handler, void*))           \
    X(void, VEK_Link_Set_Progress_Handler, (VEK_Link*, VEK_Progress_Handler, void*))     \
    X(int, VEK_Link_Remot_Set_Comm, (VEK_Link*, const char*, int, int, int, int))        \
    X(void, VEK_Link_Remot_Open_Comm, (VEK_Link*))                                       \
    X(int, VEK_Link_Remot_Close_Comm, (VEK_Link*))                                       \
    X(int, VEK_Link_Wait_Time, (VEK_Link*, unsigned int))                                \
    X(int, VEK_Link_Remot_Online, (VEK_Link*))                                           \
    X(int, VEK_Link_Remot_Offline, (VEK_Link*))                                          \
    X(int, VEK_Link_Get_Data, (VEK_Link*, const char*, char*))                           \
    X(int, VEK_Link_Put_Data, (VEK_Link*, const char*, const char*))                     \
    X(int, VEK_Link_Set_Flag, (VEK_Link*, const char*))                                  \
    X(int, VEK_Link_Ram_Test, (VEK_Link*))                                               \
    X(int, VEK_Link_Scan_Data, (VEK_Link*, char*))                                       \
    X(int, VEK_Link_Get_Amble, (VEK_Link*, char*, char*))                                \
    X(int, VEK_Link_Put_Amble, (VEK_Link*, const char*, const char*))                    \
    X(int, VEK_Link_Upload, (VEK_Link*, const char*))                                    \
    X(int, VEK_Link_Get_Field, (VEK_Link*, char*))                                       \
    X(int, VEK_Link_Upload_Pause, (VEK_Link*))                                           \
    X(int, VEK_Link_Upload_Continue, (VEK_Link*))                                        \
    X(int, VEK_Link_Upload_Terminate, (VEK_Link*))                                       \
    X(int, VEK_Link_Upload_Finish, (VEK_Link*))                                          \
    X(int, VEK_Link_Upload_Resend, (VEK_Link*, char*))                                   \
    X(int, VEK_Link_Upload_Deletedata, (VEK_Link*, const char*))                         \
    X(int, VEK_Link_Upload_File, (VEK_Link*, const char*, const char*))                  \
    X(int, VEK_Link_Upload_Records, (VEK_Link*, const char*, VEK_Record_Handler, void*)) \
    X(int, VEK_Link_Download_Barcode, (VEK_Link*))                                       \
    X(int, VEK_Link_Download_Dataform, (VEK_Link*))                                      \
    X(int, VEK_Link_Download_Variable, (VEK_Link*))                                      \
    X(int, VEK_Link_Download_Constant, (VEK_Link*))                                      \
    X(int, VEK_Link_Download_Procdure, (VEK_Link*))                                      \
    X(int, VEK_Link_Download_Table, (VEK_Link*))                                         \
    X(int, VEK_Link_Download_File, (VEK_Link*, const char*))                             \
    X(int, VEK_Link_Download_Openfile, (VEK_Link*, const char*))                         \
    X(int, VEK_Link_Download_Checkdata, (VEK_Link*))                                     \
    X(int, VEK_Link_Download_Deletedata, (VEK_Link*))                                    \
    X(int, VEK_Link_Download_Finish, (VEK_Link*))                                        \
    X(int, VEK_Link_Download_Freetask, (VEK_Link*, const char*))                         \
    X(void, VEK_Link_Download_Stop, (VEK_Link*))                                         \
    X(int, VEK_Link_Check_Task, (VEK_Link*, const char*, int, VEK_Task_Problem_Handler, void*)) \
    X(int, VEK_Link_Rs485_Set_Comm, (VEK_Link*, const char*, int, int, int, int))        \
    X(int, VEK_Link_Rs485_MDropStart, (VEK_Link*))                                       \
    X(int, VEK_Link_Rs485_CheckID, (VEK_Link*, char*))

/* Turns each export into a static pointer p_NAME with the library's calling convention. The
   pointers are null until Load fills them, so no CALL may come before it. */
#define DECLARE(result, name, params) static result(VEK_CALL* p_##name) params;
VEK_EXPORTS(DECLARE)

static int failures, passes;

/* Counts without atomics, so it belongs to the main thread. The link threads only store their
   results, and the main thread checks them after the threads have ended. */
static void Check(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) ++passes;
    else ++failures;
}

/* The stack pointer, to compare around a call (x86 only). */
#if defined(__i386__)
#define STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v))
#else
/* Both readings are 0 here, so Balance has nothing to report on other processors. */
#define STACK_POINTER(v) ((v) = 0)
#endif
/* Kept apart from failures so that the summary step can speak about the stack alone. */
static int unbalanced;
/* Silent when balanced, so it adds no lines to a good run. The x86 stack grows downwards: a
   positive difference means that more bytes were popped than pushed, a negative one that arguments
   were left behind. */
static void Balance(const char* name, uintptr_t before, uintptr_t after) {
    if (before == after) return;
    printf("FAIL: %s left the stack pointer %ld bytes off\n", name, (long)(after - before));
    /* Also on the two links' threads. */
    __atomic_add_fetch(&unbalanced, 1, __ATOMIC_SEQ_CST);
    /* Counted as a failure as well, so the exit status is not 0 even if no later step goes wrong. */
    __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
}
/* r = name(args), checked for balance. */
#define CALL(r, name, args)             \
    do {                                \
        uintptr_t sp0_, sp1_;           \
        STACK_POINTER(sp0_);            \
        (r) = p_##name args;            \
        STACK_POINTER(sp1_);            \
        Balance(#name, sp0_, sp1_);     \
    } while (0)
/* The same check for exports without a result. As with CALL, args brings its own parentheses, and
   an export without parameters is given (). */
#define CALL_VOID(name, args)           \
    do {                                \
        uintptr_t sp0_, sp1_;           \
        STACK_POINTER(sp0_);            \
        p_##name args;                  \
        STACK_POINTER(sp1_);            \
        Balance(#name, sp0_, sp1_);     \
    } while (0)

/* Milliseconds from a clock that does not jump when the time of day is set. The starting point is
   arbitrary, so only differences between two readings mean anything. */
static double Now_Ms(void) {
#ifdef _WIN32
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    /* Calculated in floating point, because an integer division by the frequency would drop the
       fractions of a millisecond. */
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
#endif
}

/* Handlers in the library's convention; they count what reaches them. */
static int messages, traced_in, traced_out, progress_calls;
static long last_done, last_total;
static void VEK_CALL On_Message(void* ctx, const char* message) {
    (void)ctx;
    /* The count is compared before and after a refused command to show that the handler was
       reached. */
    ++messages;
    printf("      message: %s\n", message);
}
/* While recording, the time stamp of every write (a paced write is one
 * byte each). */
static int recording, stamps_taken;
/* Further writes are counted in traced_out but not stamped. The steps expect 3 and 4 stamps, so
   there is room for surplus writes to show up as a wrong number. */
static uint64_t stamps[16];
/* The byte totals run through the whole conversation, while stamps are taken only between
   recording = 1 and recording = 0. One stamp stands for one call, however many bytes it carries. */
static void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t n, uint64_t time_ns) {
    (void)ctx;
    (void)bytes;
    if (direction == VEK_TRACE_OUT) {
        traced_out += (int)n;
        if (recording && stamps_taken < 16) stamps[stamps_taken++] = time_ns;
    } else {
        traced_in += (int)n;
    }
}

/* The shortest gap between the first count recorded writes, in ms; -1 when
 * fewer were recorded. */
static double Shortest_Gap_Ms(int count) {
    /* The negative value fails the 25 ms comparison, so missing writes cannot pass as well-paced
       ones. */
    if (stamps_taken < count) return -1.0;
    double shortest = 1e9;
    for (int i = 1; i < count; ++i) {
        /* The stamps are in nanoseconds: a difference of 25000000 gives 25.0. */
        const double gap = (double)(stamps[i] - stamps[i - 1]) / 1e6;
        if (gap < shortest) shortest = gap;
    }
    return shortest;
}
static void VEK_CALL On_Progress(void* ctx, long done, long total) {
    (void)ctx;
    ++progress_calls;
    /* Each call overwrites the pair, so after an upload it holds the final report, 20 of 20 for
       data file 0. */
    last_done = done;
    last_total = total;
}

/* Records as the record handler gets them: the last one's number, total,
 * field count and its second and fourth field; it stops after *ctx. */
static long record_last, record_total;
static int record_fields;
static char record_second[16], record_fourth[16];
static void Copy_Field(char* out, size_t size, const VEK_Field* field) {
    /* A field comes as pointer and length, so the terminator is added here. Text that does not fit
       is cut: in a 16-byte buffer 20 bytes become 15 and the zero. */
    const size_t n = field->length >= 0 && (size_t)field->length < size ? (size_t)field->length : size - 1;
    memcpy(out, field->bytes, n);
    out[n] = '\0';
}
static int VEK_CALL On_Record(void* ctx, long record, long total, const VEK_Field* fields, int count) {
    record_last = record;
    record_total = total;
    record_fields = count;
    /* A shorter record leaves the two texts of an earlier one in place, so they count only
       together with record_fields. */
    if (count >= 4) {
        Copy_Field(record_second, sizeof record_second, &fields[1]);
        Copy_Field(record_fourth, sizeof record_fourth, &fields[3]);
    }
    /* Returning 0 stops the upload. With a limit of 3, records 1 and 2 return 1 and record 3
       returns 0, so the third record is still delivered. */
    return record < *(const long*)ctx;
}

/* Loads the library and fills all pointers before it reports anything. The library stays loaded
   until the process ends, because the pointers lead into it. */
static int Load(const char* path) {
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(path);
    if (lib == NULL) {
        printf("FAIL: cannot load %s (%lu)\n", path, (unsigned long)GetLastError());
        return 0;
    }
/* The cast goes through a plain function pointer type, since GetProcAddress returns a type that
   does not match the export's signature. */
#define RESOLVE(result, name, params) \
    p_##name = (result(VEK_CALL*) params)(void (*)(void))GetProcAddress(lib, #name);
#else
    /* RTLD_NOW binds the library's own undefined functions at once, so a missing dependency fails
       here and not in the middle of a conversation. */
    void* lib = dlopen(path, RTLD_NOW);
    if (lib == NULL) {
        printf("FAIL: cannot load %s (%s)\n", path, dlerror());
        return 0;
    }
/* ISO C defines no conversion from an object pointer to a function pointer, so the address is
   stored through a void** as is usual with dlsym. */
#define RESOLVE(result, name, params) *(void**)&p_##name = dlsym(lib, #name);
#endif
    VEK_EXPORTS(RESOLVE)
    int missing = 0;
/* Prints each missing name instead of stopping at the first, so one run shows the complete list. */
#define MISSING(result, name, params)                         \
    if (p_##name == NULL) {                                   \
        printf("FAIL: %s is not exported by name\n", #name);  \
        ++missing;                                            \
    }
    VEK_EXPORTS(MISSING)
    return missing == 0;
}

/* Status reply: the record count of data file i (five digits at 17i+8). */
static int Records(const char* status, int i) {
    int n = 0;
    /* For i = 1 the digits are at 25 to 29, and "00002" gives 2. Nothing here checks that they are
       digits, so callers look at the result of the status request first. */
    for (int k = 0; k < 5; ++k) n = n * 10 + (status[17 * i + 8 + k] - '0');
    return n;
}

/* Needs the terminal online with data file 1 still holding its two records. It uploads that file
   to the end, then starts a second upload and breaks it off; the caller empties the file only
   afterwards. */
static int Whole_Upload_Step_By_Step(void) {
    int r;
    /* A field has at most 255 bytes, which leaves one for the terminator. */
    char field[256];
    char again[256];
    CALL(r, VEK_Upload, ("1"));
    Check(r == 1, "upload of data file 1 started");
    CALL(r, VEK_Get_Field, (field));
    Check(r == 1 && strncmp(field, "SMALL", 5) == 0, "leading field: the data file's name");
    /* Fields come record by record: both fields of record 1, then both of record 2. */
    const char* expected[] = {"a1", "b1", "a2", "b2"};
    for (int i = 0; i < 4; ++i) {
        CALL(r, VEK_Get_Field, (field));
        /* A wrong field ends the step, since the ones after it would be compared out of step. The
           FAIL line carries the same text as the ok line further down. */
        if (r != 1 || strcmp(field, expected[i]) != 0) {
            printf("      field %d: %d \"%s\"\n", i, r, field);
            Check(0, "fields of data file 1 in order");
            return 0;
        }
        /* Tried after b1, with a whole record still to come. The resend must give b1 once more,
           and the next pass must still get a2, so neither the pause nor the resend may shift the
           position. */
        if (i == 1) {
            CALL(r, VEK_Upload_Pause, ());
            Check(r == 1, "pause");
            CALL(r, VEK_Upload_Continue, ());
            Check(r == 1, "continue");
            CALL(r, VEK_Upload_Resend, (again));
            Check(r == 1 && strcmp(again, field) == 0, "resend gives the same field again");
        }
    }
    Check(1, "fields of data file 1 in order");
    CALL(r, VEK_Upload_Finish, ());
    Check(r == 1, "finish: the terminal's silence after the last field");
    /* Finishing succeeds because the terminal stays silent, and that same silence is what leaves
       the timeout code behind. */
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_READ_TIMEOUT, "finish leaves the silence's -4");

    /* The first upload did not remove the records, so the same file can be started again. Only the
       result of breaking it off is checked. */
    CALL(r, VEK_Upload, ("1"));
    CALL(r, VEK_Get_Field, (field));
    CALL(r, VEK_Upload_Terminate, ());
    Check(r == 1, "an upload broken off after its leading field");
    return 1;
}

/* The steps build on each other: data file 1 is uploaded before it is emptied, and data file 0 has
   to keep its 20 records until the check before the download finds them. */
static void Point_To_Point(const char* port, const char* upload_out, const char* task, const char* free_task) {
    int r;
    char text[256];
    char status[256];
    /* Baud 0: stored, refused at the open with -8, the port held until closed. */
    CALL(r, VEK_Remot_Set_Comm, (port, 0, 8, 0, 0));
    /* Takes out whatever code earlier calls left, so that the next reading speaks about the open. */
    CALL(r, VEK_Get_Last_Error, ());
    /* The open has no result of its own; whether it worked is known only from the last error read
       after it. */
    CALL_VOID(VEK_Remot_Open_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_COMM, "baud 0 refused at the open (-8)");
    /* The refused open still holds the port, so it is closed before the real settings are stored
       and opened. */
    CALL(r, VEK_Remot_Close_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());

    CALL(r, VEK_Remot_Set_Comm, (port, 9600, 8, 0, 0));
    Check(r == 1, "port settings stored");
    CALL(r, VEK_Wait_Time, (2000));
    Check(r == 1, "wait time 2000 ms");
    CALL(r, VEK_Get_Last_Error, ());
    CALL_VOID(VEK_Remot_Open_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_NONE, "port opened");
    /* Without an open port, each of the steps below could only fail in turn. */
    if (r != VEK_ERR_NONE) return;
    CALL(r, VEK_Remot_Online, ());
    Check(r == 1, "online");

    CALL(r, VEK_Put_Data, ("TD", "12/23/26"));
    Check(r == 1, "date set");
    CALL(r, VEK_Get_Data, ("RD", text));
    Check(r == 1 && strcmp(text, "12/23/26") == 0, "date read back");
    CALL(r, VEK_Put_Data, ("TI", "HOST01"));
    Check(r == 1, "identifier set");
    CALL(r, VEK_Set_Flag, ("CA1"));
    Check(r == 1, "flag CA");
    CALL(r, VEK_Ram_Test, ());
    Check(r == 1, "memory test");
    CALL(r, VEK_Scan_Data, (text));
    Check(r == 1, "scan data read");
    CALL(r, VEK_Put_Amble, ("PRE", "POST"));
    Check(r == 1, "ambles written");
    /* Zeroed so that a buffer the call did not fill compares as an empty string. */
    char first[11] = {0}, second[12] = {0};
    CALL(r, VEK_Get_Amble, (first, second));
    Check(r == 1 && strcmp(first, "PRE") == 0 && strcmp(second, "POST") == 0, "ambles read back");
    char settings[17];
    CALL(r, VEK_Get_Data, ("RC", settings));
    Check(r == 1, "barcode settings read");
    /* The command takes text ending in zero, and the 17 bytes just read have no room for one. The
       copy is therefore one byte longer. */
    char block[18];
    memcpy(block, settings, 17);
    block[17] = '\0';
    CALL(r, VEK_Put_Data, ("TC", block));
    Check(r == 1, "barcode settings written back");
    CALL(r, VEK_Get_Data, ("RX", status));
    /* These counts come from the terminal that the port serves, and the steps below depend on both
       numbers. */
    Check(r == 1 && Records(status, 0) == 20 && Records(status, 1) == 2, "status: 20 records in file 0, 2 in file 1");

    Whole_Upload_Step_By_Step();
    CALL(r, VEK_Upload_Deletedata, ("1"));
    Check(r == 1, "data file 1 emptied");
    /* A new handshake comes before the status request. The emptying is then judged by the
       terminal's own count and not just by the call's result. */
    CALL(r, VEK_Remot_Online, ());
    CALL(r, VEK_Get_Data, ("RX", status));
    Check(r == 1 && Records(status, 1) == 0 && Records(status, 0) == 20, "status: file 1 empty, file 0 kept");

    CALL_VOID(VEK_Set_Progress_Handler, (On_Progress, NULL));
    CALL(r, VEK_Upload_File, ("0", upload_out));
    Check(r == 1, "data file 0 uploaded into the output file");
    Check(progress_calls > 0 && last_done == last_total && last_total == 20, "progress reached 20 of 20 records");
    /* A good upload leaves -4 from its final silence. It is read out here so that the zero
       expected after the handler's stop is not mixed up with it. */
    CALL(r, VEK_Get_Last_Error, ());

    /* The same file into a record handler: stopped after record 3, then whole. */
    long stop_after = 3;
    /* The limit is passed by address, so changing stop_after is enough to give the next call a
       different one. */
    CALL(r, VEK_Upload_Records, ("0", On_Record, &stop_after));
    Check(r == 0 && record_last == 3 && record_total == 20, "record handler stopped the upload after record 3");
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == 0, "a stop by the handler records no code");
    /* Above the 20 records of the file, so the handler lets each of them through. */
    stop_after = 1000;
    CALL(r, VEK_Upload_Records, ("0", On_Record, &stop_after));
    /* The fourth field contains a comma and must arrive whole: the handler gets separate fields
       and not a line split at separators. */
    Check(r == 1 && record_last == 20 && record_fields == 5 && strcmp(record_second, "item 20") == 0 &&
              strcmp(record_fourth, "x,y") == 0,
          "data file 0 handed over record by record");
    CALL(r, VEK_Get_Last_Error, ());

    /* The download step by step, then whole, then a free task. */
    CALL(r, VEK_Remot_Online, ());
    CALL(r, VEK_Download_Openfile, (task));
    Check(r == 1, "task file opened");
    CALL(r, VEK_Download_Checkdata, ());
    /* 2 is the answer expected while data file 0 still holds its records. They have to go before
       the sections are sent. */
    Check(r == 2, "check: the terminal holds records");
    CALL(r, VEK_Download_Deletedata, ());
    Check(r == 1, "nine data files emptied");
    /* Stays 1 only while each transfer returns 1; a single 0 clears it for good. The remaining
       transfers still run, so all six exports are called either way. */
    int sections = 1;
    int s;
    CALL(s, VEK_Download_Barcode, ());
    sections &= s;
    CALL(s, VEK_Download_Dataform, ());
    sections &= s;
    CALL(s, VEK_Download_Variable, ());
    sections &= s;
    CALL(s, VEK_Download_Constant, ());
    sections &= s;
    CALL(s, VEK_Download_Procdure, ());
    sections &= s;
    CALL(s, VEK_Download_Table, ());
    sections &= s;
    Check(sections == 1, "six section transfers");
    CALL(r, VEK_Download_Finish, ());
    Check(r == 1, "task file closed");
    CALL(r, VEK_Remot_Offline, ());
    Check(r == 1, "offline");
    /* Called after going offline, because checking the task file needs no terminal. A result of 0
       means no problem was found. */
    CALL(r, VEK_Check_Task, (task, 0, NULL, NULL));
    Check(r == 0, "the task file checked: no problem");
    /* The line is offline here, so this call has to make its own handshake before it sends
       anything. */
    CALL(r, VEK_Download_File, (task));
    Check(r == 1, "the whole download in one call");
    CALL(r, VEK_Download_Freetask, (free_task));
    Check(r == 1, "free task");
    CALL_VOID(VEK_Set_Progress_Handler, (NULL, NULL));

    /* A failure reported through the message handler under the debug switch. */
    CALL(r, VEK_Remot_Set_Debug_On, ());
    /* The handler has run before, so only the growth of the count shows that this refusal produced
       a message. */
    const int before = messages;
    /* Relies on the line being offline after the download; online, the same command would succeed,
       as it did above. */
    CALL(r, VEK_Get_Data, ("RD", text));
    Check(r == 0 && messages > before, "offline command refused, with its message");
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_NOT_ONLINE, "code -7");
    CALL(r, VEK_Remot_Set_Debug_Off, ());
    CALL(r, VEK_Remot_Close_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_NONE, "port closed");
}

/* The order is fixed: store the settings, wake all terminals, select one by its identifier, and
   only then open the port and talk to the selected terminal as on a plain line. */
static void Multi_Drop(const char* port) {
    int r;
    char status[256];
    /* An array and not a string literal, because the parameter is a plain char* and a literal must
       not be written to. */
    char id[] = "A1";
    CALL(r, VEK_Rs485_Set_Comm, (port, 9600, 8, 0, 0));
    Check(r == 1, "multi-drop port settings stored");
    /* Paced writes: every gap 25 ms or more, whatever the system's tick. */
    double t0 = Now_Ms();
    /* Cleared before recording starts, so stamps of earlier writes cannot enter the gaps. */
    stamps_taken = 0;
    recording = 1;
    CALL(r, VEK_Rs485_MDropStart, ());
    recording = 0;
    double took = Now_Ms() - t0;
    double gap = Shortest_Gap_Ms(3);
    Check(r == 1, "terminals woken");
    printf("      wake-up: 3 bytes in %.1f ms, shortest gap %.2f ms\n", took, gap);
    /* Three bytes have two gaps, hence at least 50 ms in total. The total comes from this
       program's clock and the gaps from the library's stamps, so the two checks do not rest on the
       same source. */
    Check(stamps_taken == 3 && gap >= 25.0 && took >= 50.0, "25 ms or more between the wake-up's bytes");
    t0 = Now_Ms();
    stamps_taken = 0;
    recording = 1;
    CALL(r, VEK_Rs485_CheckID, (id));
    recording = 0;
    took = Now_Ms() - t0;
    gap = Shortest_Gap_Ms(4);
    Check(r == 1, "terminal A1 selected");
    printf("      selection: 4 bytes and the answer in %.1f ms, shortest gap %.2f ms\n", took, gap);
    /* Four bytes have three gaps, hence 75 ms. The total also contains the wait for the answer, so
       only a lower bound is possible. */
    Check(stamps_taken == 4 && gap >= 25.0 && took >= 75.0, "25 ms or more between the selection's bytes");
    CALL(r, VEK_Get_Last_Error, ());
    CALL_VOID(VEK_Remot_Open_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_NONE, "multi-drop port opened at mark parity");
    CALL(r, VEK_Remot_Online, ());
    Check(r == 1, "A1 online");
    CALL(r, VEK_Get_Data, ("RX", status));
    Check(r == 1, "A1 status");
    CALL(r, VEK_Remot_Offline, ());
    Check(r == 1, "A1 offline");
    CALL(r, VEK_Remot_Close_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_NONE, "multi-drop port closed");
}

/* ---- Two links at once, a thread each ---- */

typedef struct {
    const char* name; /* "A" or "B", for the lines printed */
    const char* port;
    const char* out;
    const char* task;
    VEK_Link* link;
    /* Written by the link's own thread and read by the main thread once that thread has ended, so
       no lock is needed. */
    int uploaded, upload_code /* printed only */, records_result, downloaded, download_code, close_code;
    int other_ran_meanwhile; /* the other link's upload was at record 10 while this one's was */
    /* Overwritten by whichever transfer reports last, which is why the upload's pair is saved
       separately. */
    long progress_done, progress_total; /* the last progress call (the download's too) */
    long upload_done, upload_total;     /* the last one of the upload */
    /* The expected text has 18 characters. The buffer must start out empty, because records are
       appended to it. */
    char fields[64]; /* data file 1 as the record handler got it: "lead;f,f;f,f;" */
} Worker;

/* Shared by both threads and touched only by atomic operations. It is not set back, so it serves
   one pair of uploads in a run. */
static int at_record_ten;

static void Pause_Ms(int ms) {
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    /* The whole time goes into the nanosecond part, which must stay below one second: ms has to be
       under 1000. 5 gives 5000000. */
    struct timespec t = {0, (long)ms * 1000000L};
    nanosleep(&t, NULL);
#endif
}

/* Runs on the thread that made the call and writes only to the Worker given as ctx, so the two
   links share nothing here but the counter. */
static void VEK_CALL Worker_Progress(void* ctx, long done, long total) {
    Worker* w = (Worker*)ctx;
    w->progress_done = done;
    w->progress_total = total;
    if (done != 10) return;
    /* This link's call waits here, in its handler, for the other link's
     * upload to reach the same record: with one lock for the whole process
     * the other could not, and the wait ends after 10 s as a failure. */
    __atomic_add_fetch(&at_record_ten, 1, __ATOMIC_SEQ_CST);
    /* The first link to arrive sees 1 and sleeps in steps of 5 ms. The second raises the count to
       2 and passes at once, and the first follows within one step. */
    for (int i = 0; i < 2000 && __atomic_load_n(&at_record_ten, __ATOMIC_SEQ_CST) < 2; ++i) Pause_Ms(5);
    /* Read again after the loop, because the loop also ends when the tries run out. */
    w->other_ran_meanwhile = __atomic_load_n(&at_record_ten, __ATOMIC_SEQ_CST) >= 2;
}

/* Joins the fields with commas and closes each record with a semicolon, so the whole file can be
   compared as one text. The leading field arrives as a record of one field and gives "SMALL;". */
static int VEK_CALL Worker_Record(void* ctx, long record, long total, const VEK_Field* fields, int count) {
    Worker* w = (Worker*)ctx;
    (void)record;
    (void)total;
    for (int i = 0; i < count; ++i) {
        const size_t used = strlen(w->fields);
        const size_t n = fields[i].length > 0 ? (size_t)fields[i].length : 0;
        /* The two extra bytes are for the separator and the terminator. Returning 0 stops the
           upload, so a text that does not fit shows as a failed step and not as a shortened one. */
        if (used + n + 2 > sizeof w->fields) return 0;
        memcpy(w->fields + used, fields[i].bytes, n);
        w->fields[used + n] = i + 1 < count ? ',' : ';';
        w->fields[used + n + 1] = '\0';
    }
    return 1;
}

/* The whole work of one link, run on its own thread. It prints no step lines itself, since lines
   from two threads would come in changing order. */
static void Work(Worker* w) {
    int r;
    CALL(r, VEK_Link_Upload_File, (w->link, "0", w->out));
    w->uploaded = r;
    /* Saved before the download, whose progress calls go to the same handler and overwrite the
       pair. */
    w->upload_done = w->progress_done;
    w->upload_total = w->progress_total;
    /* Not checked, since a successful upload leaves the code of its final silence. It is printed
       only if the upload step fails. */
    CALL(w->upload_code, VEK_Link_Get_Last_Error, (w->link));
    CALL(r, VEK_Link_Upload_Records, (w->link, "1", Worker_Record, w));
    w->records_result = r;
    CALL(r, VEK_Link_Download_File, (w->link, w->task));
    w->downloaded = r;
    CALL(w->download_code, VEK_Link_Get_Last_Error, (w->link));
    /* The port is closed here, but the link itself is destroyed by the main thread after the
       results have been printed. */
    CALL(r, VEK_Link_Remot_Close_Comm, (w->link));
    CALL(w->close_code, VEK_Link_Get_Last_Error, (w->link));
}

#ifdef _WIN32
/* The system requires this signature for a thread; the result is not used because everything goes
   into the Worker. */
static DWORD WINAPI Worker_Main(LPVOID w) {
    Work((Worker*)w);
    return 0;
}
#else
static void* Worker_Main(void* w) {
    Work((Worker*)w);
    return NULL;
}
#endif

/* Makes the link and brings it online on the main thread, so both ports are held before any thread
   starts. It returns 0 at the first step that rules out the rest. */
static int Open_Link(Worker* w) {
    int r;
    char line[160];
    CALL(w->link, VEK_Link_Create, ());
    snprintf(line, sizeof line, "%s: link made", w->name);
    Check(w->link != NULL, line);
    if (w->link == NULL) return 0;
    /* The Worker is the handler's context, so it has to stay where it is as long as the link is in
       use. */
    CALL_VOID(VEK_Link_Set_Progress_Handler, (w->link, Worker_Progress, w));
    CALL(r, VEK_Link_Remot_Set_Comm, (w->link, w->port, 9600, 8, 0, 0));
    CALL(r, VEK_Link_Wait_Time, (w->link, 2000));
    CALL_VOID(VEK_Link_Remot_Open_Comm, (w->link));
    CALL(r, VEK_Link_Get_Last_Error, (w->link));
    snprintf(line, sizeof line, "%s: port opened", w->name);
    Check(r == VEK_ERR_NONE, line);
    if (r != VEK_ERR_NONE) return 0;
    CALL(r, VEK_Link_Remot_Online, (w->link));
    snprintf(line, sizeof line, "%s: online", w->name);
    Check(r == 1, line);
    return r == 1;
}

/* A port one link holds, opened by another link of this process: -8, and a
 * reason that says who holds it. */
static void Expect_Held(VEK_Link* link, const char* port, const char* what) {
    int r;
    const char* reason;
    CALL(r, VEK_Link_Remot_Set_Comm, (link, port, 9600, 8, 0, 0));
    CALL_VOID(VEK_Link_Remot_Open_Comm, (link));
    CALL(r, VEK_Link_Get_Last_Error, (link));
    /* Read before the close, so that the text is still the one belonging to the refused open. */
    CALL(reason, VEK_Link_System_Error_Message, (link));
    printf("      %s: %d \"%s\"\n", what, r, reason != NULL ? reason : "(null)");
    /* Only the ending is compared, because what comes before it may differ between systems. */
    Check(r == VEK_ERR_COMM && reason != NULL && strstr(reason, " (held by another link in this process)") != NULL,
          what);
    /* A refused open is followed by a close here too, which leaves the link ready for other
       settings. */
    CALL(r, VEK_Link_Remot_Close_Comm, (link));
}

/* Both links are opened before the refusals are tried, since a port can only be refused while
   another link holds it. The threads start after that, and the results are printed in a fixed
   order at the end. */
static void Two_Links(const char* ports[2], const char* outs[2], const char* task) {
    Worker w[2];
    /* Gives each Worker an empty text, zero results and a null link, so a thread that did not
       start shows up as failed steps. */
    memset(w, 0, sizeof w);
    const char* names[2] = {"A", "B"};
    int r;
    for (int i = 0; i < 2; ++i) {
        w[i].name = names[i];
        w[i].port = ports[i];
        w[i].out = outs[i];
        w[i].task = task;
        if (!Open_Link(&w[i])) return;
    }

    VEK_Link* third;
    CALL(third, VEK_Link_Create, ());
    Check(third != NULL, "a third link made");
    if (third == NULL) return;
    Expect_Held(third, ports[0], "a third link refused A's port, held by A (-8)");
    CALL_VOID(VEK_Link_Destroy, (third));
    /* Comes from the library and is not destroyed here, unlike the third link that was created
       above. */
    VEK_Link* classic;
    CALL(classic, VEK_Link_Default, ());
    Expect_Held(classic, ports[1], "the default link refused B's port, held by B (-8)");
    /* Shows that error codes are kept for each link: two opens have just failed with -8 on others,
       and A must still have none. */
    CALL(r, VEK_Link_Get_Last_Error, (w[0].link));
    Check(r == VEK_ERR_NONE, "A's code untouched by the refusals");

#ifdef _WIN32
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) threads[i] = CreateThread(NULL, 0, Worker_Main, &w[i], 0, NULL);
    Check(threads[0] != NULL && threads[1] != NULL, "a thread for each link");
    for (int i = 0; i < 2; ++i)
        if (threads[i] != NULL) {
            /* The results are complete only when the thread has ended. The Workers are on this
               function's stack, so it must not return before that either. */
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        }
#else
    pthread_t threads[2];
    int started[2];
    /* Remembers which threads exist, because the handle of one that could not be created must not
       be joined. */
    for (int i = 0; i < 2; ++i) started[i] = pthread_create(&threads[i], NULL, Worker_Main, &w[i]) == 0;
    Check(started[0] && started[1], "a thread for each link");
    for (int i = 0; i < 2; ++i)
        if (started[i]) pthread_join(threads[i], NULL);
#endif

    char line[160];
    for (int i = 0; i < 2; ++i) {
        const Worker* x = &w[i];
        const char* other = names[1 - i];
        snprintf(line, sizeof line, "%s: data file 0 uploaded, 20 of 20 records", x->name);
        /* The numbers are printed only when something is off, as an indented note, so a good run
           gives the same lines each time. */
        if (x->uploaded != 1 || x->upload_done != 20 || x->upload_total != 20)
            printf("      %s: upload %d (code %d), progress %ld of %ld\n", x->name, x->uploaded, x->upload_code,
                   x->upload_done, x->upload_total);
        Check(x->uploaded == 1 && x->upload_done == 20 && x->upload_total == 20, line);
        snprintf(line, sizeof line, "%s: its upload and %s's were under way at once", x->name, other);
        Check(x->other_ran_meanwhile, line);
        snprintf(line, sizeof line, "%s: data file 1 record by record", x->name);
        if (strcmp(x->fields, "SMALL;a1,b1;a2,b2;") != 0) printf("      %s: data file 1 gave \"%s\"\n", x->name, x->fields);
        Check(x->records_result == 1 && strcmp(x->fields, "SMALL;a1,b1;a2,b2;") == 0, line);
        snprintf(line, sizeof line, "%s: task file downloaded", x->name);
        Check(x->downloaded == 1 && x->download_code == VEK_ERR_NONE, line);
        snprintf(line, sizeof line, "%s: port closed", x->name);
        Check(x->close_code == VEK_ERR_NONE, line);
        /* The results were copied into the Worker, so the link can go now. Its thread has ended
           and closed the port. */
        CALL_VOID(VEK_Link_Destroy, (x->link));
    }
}

int main(int argc, char** argv) {
    /* The two forms are told apart by the argument count together with the flag: eight entries
       with --two-links in third place, otherwise seven. */
    const int two_links = argc == 8 && strcmp(argv[2], "--two-links") == 0;
    if (argc != 7 && !two_links) {
        fprintf(stderr,
                "usage: host_conversation LIBRARY PORT DROP_PORT UPLOAD_OUT TASK_FILE FREE_TASK\n"
                "       host_conversation LIBRARY --two-links PORT_A PORT_B OUT_A OUT_B TASK_FILE\n");
        /* A separate status for wrong usage; 1 stands for a library that could not be loaded or a
           step that failed. */
        return 2;
    }
    /* Unbuffered, so the lines printed so far are not lost if the library brings the process down. */
    setvbuf(stdout, NULL, _IONBF, 0);
    if (!Load(argv[1])) return 1;
    Check(1, "every export found by its plain name");
    if (two_links) {
        const char* ports[2] = {argv[3], argv[4]};
        const char* outs[2] = {argv[5], argv[6]};
        Two_Links(ports, outs, argv[7]);
#if defined(__i386__)
        Check(unbalanced == 0, "every __stdcall call left the stack balanced");
#endif
        printf("%d passed, %d failed\n", passes, failures);
        return failures == 0 ? 0 : 1;
    }

    const char* version;
    const char* text;
    CALL(version, VEK_Version, ());
    Check(version != NULL && version[0] != '\0', "version");
    printf("      library %s\n", version);
    CALL(text, VEK_Error_Message, (VEK_ERR_READ_TIMEOUT));
    Check(text != NULL && strcmp(text, "Read Time Out") == 0, "message of -4");
    CALL(text, VEK_System_Error_Message, ());
    /* Only its presence is checked, because the text depends on the system and on what happened
       before. */
    Check(text != NULL, "system error text");
    /* Set before the first conversation, so that the totals printed at the end cover both of them. */
    CALL_VOID(VEK_Set_Message_Handler, (On_Message, NULL));
    CALL_VOID(VEK_Set_Trace_Handler, (On_Trace, NULL));

    Point_To_Point(argv[2], argv[4], argv[5], argv[6]);
    /* Runs after the first conversation has closed its port. The drop port is the third argument,
       while the files of the first part are the fourth to sixth. */
    Multi_Drop(argv[3]);

    CALL_VOID(VEK_Set_Trace_Handler, (NULL, NULL));
    CALL_VOID(VEK_Set_Message_Handler, (NULL, NULL));
    printf("      traced %d bytes out, %d in; %d messages\n", traced_out, traced_in, messages);
    Check(traced_out > 0 && traced_in > 0, "trace handler saw both directions");
#if defined(__i386__)
    Check(unbalanced == 0, "every __stdcall call left the stack balanced");
#endif
    /* The failures include unbalanced calls, which have no matching entry among the passes. */
    printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
