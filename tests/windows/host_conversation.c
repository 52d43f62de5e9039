/*
 * A whole conversation through the shared library as a host written in
 * another language drives it: the library loaded at run time, every export
 * looked up by its plain name and called through a pointer of the library's
 * calling convention (__stdcall on 32-bit Windows, as Visual Basic and
 * Delphi declare it). On 32-bit x86 each call also checks that the stack
 * pointer is where it was: a convention mismatch shows there first.
 *
 *   host_conversation LIBRARY PORT DROP_PORT UPLOAD_OUT TASK_FILE FREE_TASK
 *
 * PORT serves one terminal (data file 0 uploaded into UPLOAD_OUT, data file
 * 1 two records of two fields, uploaded step by step), DROP_PORT a
 * multi-drop line with a terminal "A1". Prints one line per step; exit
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
#include <time.h>
#endif

#include "vek/vek.h"

/* Every export: result, name, parameters. The wine stage checks this list
 * against vek.def, so a new export cannot be left out. */
#define VEK_EXPORTS(X)                                                              \
    X(int, VEK_Get_Last_Error, (void))                                              \
    X(int, VEK_Remot_Set_Debug_On, (void))                                          \
    X(int, VEK_Remot_Set_Debug_Off, (void))                                         \
    X(const char*, VEK_Error_Message, (int))                                        \
    X(const char*, VEK_Version, (void))                                             \
    X(const char*, VEK_System_Error_Message, (void))                                \
    X(void, VEK_Set_Message_Handler, (VEK_Message_Handler, void*))                  \
    X(void, VEK_Set_Trace_Handler, (VEK_Trace_Handler, void*))                      \
    X(void, VEK_Set_Progress_Handler, (VEK_Progress_Handler, void*))                \
    X(int, VEK_Remot_Set_Comm, (const char*, int, int, int, int))                   \
    X(void, VEK_Remot_Open_Comm, (void))                                            \
    X(int, VEK_Remot_Close_Comm, (void))                                            \
    X(int, VEK_Wait_Time, (unsigned int))                                           \
    X(int, VEK_Remot_Online, (void))                                                \
    X(int, VEK_Remot_Offline, (void))                                               \
    X(int, VEK_Get_Data, (const char*, char*))                                      \
    X(int, VEK_Put_Data, (const char*, const char*))                                \
    X(int, VEK_Set_Flag, (const char*))                                             \
    X(int, VEK_Ram_Test, (void))                                                    \
    X(int, VEK_Scan_Data, (char*))                                                  \
    X(int, VEK_Get_Amble, (char*, char*))                                           \
    X(int, VEK_Put_Amble, (const char*, const char*))                               \
    X(int, VEK_Upload, (const char*))                                               \
    X(int, VEK_Get_Field, (char*))                                                  \
    X(int, VEK_Upload_Pause, (void))                                                \
    X(int, VEK_Upload_Continue, (void))                                             \
    X(int, VEK_Upload_Terminate, (void))                                            \
    X(int, VEK_Upload_Finish, (void))                                               \
    X(int, VEK_Upload_Resend, (char*))                                              \
    X(int, VEK_Upload_Deletedata, (const char*))                                    \
    X(int, VEK_Upload_File, (const char*, const char*))                             \
    X(int, VEK_Upload_Records, (const char*, VEK_Record_Handler, void*))            \
    X(int, VEK_Download_Barcode, (void))                                            \
    X(int, VEK_Download_Dataform, (void))                                           \
    X(int, VEK_Download_Variable, (void))                                           \
    X(int, VEK_Download_Constant, (void))                                           \
    X(int, VEK_Download_Procdure, (void))                                           \
    X(int, VEK_Download_Table, (void))                                              \
    X(int, VEK_Download_File, (const char*))                                        \
    X(int, VEK_Download_Openfile, (const char*))                                    \
    X(int, VEK_Download_Checkdata, (void))                                          \
    X(int, VEK_Download_Deletedata, (void))                                         \
    X(int, VEK_Download_Finish, (void))                                             \
    X(int, VEK_Download_Freetask, (const char*))                                    \
    X(int, VEK_Rs485_Set_Comm, (const char*, int, int, int, int))                   \
    X(int, VEK_Rs485_MDropStart, (void))                                            \
    X(int, VEK_Rs485_CheckID, (char*))

/* Makes one static pointer p_<name> per export, with the library's calling convention in its type.
   The pointers start out null, and Load has to fill them before the first CALL. */
#define DECLARE(result, name, params) static result(VEK_CALL* p_##name) params;
VEK_EXPORTS(DECLARE)

static int failures, passes;

/* Counts and prints a step but does not stop the run, so later steps still report after a failure.
   main turns the failure count into the exit status. */
static void Check(int ok, const char* what) {
    printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) ++passes;
    else ++failures;
}

/* The stack pointer, to compare around a call (x86 only). */
#if defined(__i386__)
#define STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v))
#else
/* Elsewhere both samples are 0, so Balance finds them equal and the CALL macros need no second
   form. */
#define STACK_POINTER(v) ((v) = 0)
#endif
/* Counted apart from failures so that main can give the balance its own line at the end on 32-bit
   x86. */
static int unbalanced;
/* Silent when the two agree, so balanced calls do not add to the passes. The difference is
   unsigned and gets its sign from the cast: on 32-bit x86, 0x1000 before and 0x0FF8 after give
   0xFFFFFFF8, printed as -8. */
static void Balance(const char* name, uintptr_t before, uintptr_t after) {
    if (before == after) return;
    printf("FAIL: %s left the stack pointer %ld bytes off\n", name, (long)(after - before));
    ++unbalanced;
    ++failures;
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
/* The form for exports without a result, where CALL's assignment would not compile. The args
   parameter brings its own parentheses, so p_##name args becomes a complete call. The trailing
   underscores keep the two locals from hiding a variable named in those arguments. */
#define CALL_VOID(name, args)           \
    do {                                \
        uintptr_t sp0_, sp1_;           \
        STACK_POINTER(sp0_);            \
        p_##name args;                  \
        STACK_POINTER(sp1_);            \
        Balance(#name, sp0_, sp1_);     \
    } while (0)

/* Milliseconds on a clock that changes of the system time do not set back. The starting point is
   arbitrary, so only differences mean anything. */
static double Now_Ms(void) {
#ifdef _WIN32
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    /* Multiplied as a double, so the count cannot overflow on the way: 25,000,000 ticks at
       10,000,000 per second give 2500.0 ms. */
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
#endif
}

/* Handlers in the library's convention; they count what reaches them. */
static int messages, traced_in, traced_out, progress_calls;
/* Each progress call overwrites these, so after an upload they hold the final report. */
static long last_done, last_total;
static void VEK_CALL On_Message(void* ctx, const char* message) {
    (void)ctx;
    ++messages;
    printf("      message: %s\n", message);
}
/* While recording, the time stamp of every write (a paced write is one
 * byte each). */
static int recording, stamps_taken;
/* Sixteen is ample for the sequences timed here, of 3 and 4 bytes; the surplus still shows as a
   wrong stamp count. */
static uint64_t stamps[16];
static void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t n, uint64_t time_ns) {
    (void)ctx;
    (void)bytes;
    if (direction == VEK_TRACE_OUT) {
        traced_out += (int)n;
        /* One stamp is taken per call, not per byte, so the count equals the number of bytes only
           when they are written singly. The bound keeps a longer sequence inside the array. */
        if (recording && stamps_taken < 16) stamps[stamps_taken++] = time_ns;
    } else {
        traced_in += (int)n;
    }
}

/* The shortest gap between the first count recorded writes, in ms; -1 when
 * fewer were recorded. */
static double Shortest_Gap_Ms(int count) {
    /* Too few stamps must not look like a good result: -1 fails the callers' test for 25 ms or
       more. */
    if (stamps_taken < count) return -1.0;
    double shortest = 1e9;
    for (int i = 1; i < count; ++i) {
        /* Nanoseconds to milliseconds: stamps at 0, 26,000,000 and 51,500,000 give gaps of 26.0
           and 25.5, and 25.5 is returned. */
        const double gap = (double)(stamps[i] - stamps[i - 1]) / 1e6;
        if (gap < shortest) shortest = gap;
    }
    return shortest;
}
static void VEK_CALL On_Progress(void* ctx, long done, long total) {
    (void)ctx;
    ++progress_calls;
    last_done = done;
    last_total = total;
}

/* Records as the record handler gets them: the last one's number, total,
 * field count and its second and fourth field; it stops after *ctx. */
static long record_last, record_total;
static int record_fields;
static char record_second[16], record_fourth[16];
/* Makes a zero-terminated copy that strcmp can take, since a field comes as bytes and a length.
   "item 20" has 7 bytes, so the zero goes to out[7]; a field too long for the 16-byte buffer is
   cut to 15 bytes. */
static void Copy_Field(char* out, size_t size, const VEK_Field* field) {
    const size_t n = field->length >= 0 && (size_t)field->length < size ? (size_t)field->length : size - 1;
    memcpy(out, field->bytes, n);
    out[n] = '\0';
}
static int VEK_CALL On_Record(void* ctx, long record, long total, const VEK_Field* fields, int count) {
    record_last = record;
    record_total = total;
    record_fields = count;
    /* The leading field comes as record 0 with a single field, so without this test fields[1] and
       fields[3] would be read past the end of the array. */
    if (count >= 4) {
        Copy_Field(record_second, sizeof record_second, &fields[1]);
        Copy_Field(record_fourth, sizeof record_fourth, &fields[3]);
    }
    /* Nonzero asks for more. With a limit of 3, records 0 to 2 give 1 and record 3 gives 0, so
       record 3 has been handed over when the upload stops. */
    return record < *(const long*)ctx;
}

/* Returns 1 when every export was found. The library is not unloaded again, because the p_
   pointers lead into it until the program ends. */
static int Load(const char* path) {
#ifdef _WIN32
    HMODULE lib = LoadLibraryA(path);
    if (lib == NULL) {
        printf("FAIL: cannot load %s (%lu)\n", path, (unsigned long)GetLastError());
        return 0;
    }
/* The step through void (*)(void) is the customary way to change a function pointer's type without
   a compiler warning. */
#define RESOLVE(result, name, params) \
    p_##name = (result(VEK_CALL*) params)(void (*)(void))GetProcAddress(lib, #name);
#else
    void* lib = dlopen(path, RTLD_NOW);
    if (lib == NULL) {
        printf("FAIL: cannot load %s (%s)\n", path, dlerror());
        return 0;
    }
/* ISO C defines no conversion from void* to a function pointer, so the address is stored through a
   void** instead, the way POSIX programs use dlsym. */
#define RESOLVE(result, name, params) *(void**)&p_##name = dlsym(lib, #name);
#endif
    /* Resolves the whole list before anything is tested, so that the pass below can name all
       missing exports in one run. */
    VEK_EXPORTS(RESOLVE)
    int missing = 0;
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
    /* For i = 1 the digits start at 17 + 8 = 25, and "00002" adds up to 2. The reply's length is
       not checked here, so call this only on a status reply that was read successfully. */
    int n = 0;
    for (int k = 0; k < 5; ++k) n = n * 10 + (status[17 * i + 8 + k] - '0');
    return n;
}

/* Needs an open, online connection and data file 1 with its two records of two fields. Uploading
   does not empty the file: the second upload below starts from the same data, and the caller
   deletes it afterwards. */
static int Whole_Upload_Step_By_Step(void) {
    int r;
    char field[256];
    char again[256];
    CALL(r, VEK_Upload, ("1"));
    Check(r == 1, "upload of data file 1 started");
    CALL(r, VEK_Get_Field, (field));
    Check(r == 1 && strncmp(field, "SMALL", 5) == 0, "leading field: the data file's name");
    const char* expected[] = {"a1", "b1", "a2", "b2"};
    for (int i = 0; i < 4; ++i) {
        CALL(r, VEK_Get_Field, (field));
        if (r != 1 || strcmp(field, expected[i]) != 0) {
            printf("      field %d: %d \"%s\"\n", i, r, field);
            Check(0, "fields of data file 1 in order");
            return 0;
        }
        /* After "b1", the last field of the first record, the upload is paused, continued and
           asked for the same field again. The next VEK_Get_Field must then give "a2", so the loop
           also shows that the resend did not move the position. */
        if (i == 1) {
            CALL(r, VEK_Upload_Pause, ());
            Check(r == 1, "pause");
            CALL(r, VEK_Upload_Continue, ());
            Check(r == 1, "continue");
            /* Goes into a buffer of its own; written into field, the comparison would match
               itself. */
            CALL(r, VEK_Upload_Resend, (again));
            Check(r == 1 && strcmp(again, field) == 0, "resend gives the same field again");
        }
    }
    Check(1, "fields of data file 1 in order");
    CALL(r, VEK_Upload_Finish, ());
    Check(r == 1, "finish: the terminal's silence after the last field");
    CALL(r, VEK_Get_Last_Error, ());
    /* VEK_Upload_Finish returns 1 and still leaves a timeout code, since silence is how the
       terminal ends. Judge the finish by its result, not by the last error. */
    Check(r == VEK_ERR_READ_TIMEOUT, "finish leaves the silence's -4");

    CALL(r, VEK_Upload, ("1"));
    CALL(r, VEK_Get_Field, (field));
    CALL(r, VEK_Upload_Terminate, ());
    Check(r == 1, "an upload broken off after its leading field");
    return 1;
}

/* The steps build on each other: the status counts need both data files full, the step-by-step
   upload needs file 1 before it is emptied, and the record uploads and the check for held records
   need the 20 records of file 0, which the download then deletes. */
static void Point_To_Point(const char* port, const char* upload_out, const char* task, const char* free_task) {
    int r;
    char text[256];
    char status[256];
    /* Baud 0: stored, refused at the open with -8, the port held until closed. */
    CALL(r, VEK_Remot_Set_Comm, (port, 0, 8, 0, 0));
    CALL(r, VEK_Get_Last_Error, ());
    CALL_VOID(VEK_Remot_Open_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_COMM, "baud 0 refused at the open (-8)");
    /* The refused open still holds the port, so it is closed before the same port gets its working
       settings. */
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
    /* Without an open port every later step would fail as well, so one failure is left to speak
       for them. main goes on to the multi-drop part. */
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
    char first[11] = {0}, second[12] = {0};
    CALL(r, VEK_Get_Amble, (first, second));
    Check(r == 1 && strcmp(first, "PRE") == 0 && strcmp(second, "POST") == 0, "ambles read back");
    char settings[17];
    CALL(r, VEK_Get_Data, ("RC", settings));
    Check(r == 1, "barcode settings read");
    /* VEK_Put_Data takes text without a length, so the block must end in a zero. The 17 bytes of
       settings fill their array, hence the copy with one byte more. */
    char block[18];
    memcpy(block, settings, 17);
    block[17] = '\0';
    CALL(r, VEK_Put_Data, ("TC", block));
    Check(r == 1, "barcode settings written back");
    CALL(r, VEK_Get_Data, ("RX", status));
    /* The result is tested first: on a failed read, && keeps Records away from a buffer that may
       never have been written. */
    Check(r == 1 && Records(status, 0) == 20 && Records(status, 1) == 2, "status: 20 records in file 0, 2 in file 1");

    Whole_Upload_Step_By_Step();
    CALL(r, VEK_Upload_Deletedata, ("1"));
    Check(r == 1, "data file 1 emptied");
    CALL(r, VEK_Remot_Online, ());
    CALL(r, VEK_Get_Data, ("RX", status));
    Check(r == 1 && Records(status, 1) == 0 && Records(status, 0) == 20, "status: file 1 empty, file 0 kept");

    CALL_VOID(VEK_Set_Progress_Handler, (On_Progress, NULL));
    CALL(r, VEK_Upload_File, ("0", upload_out));
    Check(r == 1, "data file 0 uploaded into the output file");
    /* Calls alone would not show completion, so the last report must also have done equal to
       total, and total equal to the 20 records from the status. */
    Check(progress_calls > 0 && last_done == last_total && last_total == 20, "progress reached 20 of 20 records");
    CALL(r, VEK_Get_Last_Error, ());

    /* The same file into a record handler: stopped after record 3, then whole. */
    long stop_after = 3;
    CALL(r, VEK_Upload_Records, ("0", On_Record, &stop_after));
    Check(r == 0 && record_last == 3 && record_total == 20, "record handler stopped the upload after record 3");
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == 0, "a stop by the handler records no code");
    /* Above the 20 records of the file, so the handler does not stop this run. */
    stop_after = 1000;
    CALL(r, VEK_Upload_Records, ("0", On_Record, &stop_after));
    /* The last record is looked at. Its fourth field "x,y" holds the comma that can also serve as
       a separator in upload files, so a field count of 5 shows that the handler gets fields whole
       rather than split text. */
    Check(r == 1 && record_last == 20 && record_fields == 5 && strcmp(record_second, "item 20") == 0 &&
              strcmp(record_fourth, "x,y") == 0,
          "data file 0 handed over record by record");
    CALL(r, VEK_Get_Last_Error, ());

    /* The download step by step, then whole, then a free task. */
    CALL(r, VEK_Remot_Online, ());
    CALL(r, VEK_Download_Openfile, (task));
    Check(r == 1, "task file opened");
    CALL(r, VEK_Download_Checkdata, ());
    /* This call has a third outcome: 2 stands for a terminal that still holds records, here those
       of file 0, so testing for nonzero would not be enough. */
    Check(r == 2, "check: the terminal holds records");
    CALL(r, VEK_Download_Deletedata, ());
    Check(r == 1, "nine data files emptied");
    int sections = 1;
    int s;
    CALL(s, VEK_Download_Barcode, ());
    /* Stays 1 only while the lowest bit of each result is set: a single 0 clears it for good, and
       so would a 2. All six transfers are run even after one has failed. */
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
    /* Starts from offline on purpose: the one-call download has to bring the terminal online
       itself. */
    CALL(r, VEK_Download_File, (task));
    Check(r == 1, "the whole download in one call");
    CALL(r, VEK_Download_Freetask, (free_task));
    Check(r == 1, "free task");
    CALL_VOID(VEK_Set_Progress_Handler, (NULL, NULL));

    /* A failure reported through the message handler under the debug switch. */
    CALL(r, VEK_Remot_Set_Debug_On, ());
    /* Earlier steps may already have raised messages, so the check looks for an increase rather
       than a fixed number. */
    const int before = messages;
    CALL(r, VEK_Get_Data, ("RD", text));
    Check(r == 0 && messages > before, "offline command refused, with its message");
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_NOT_ONLINE, "code -7");
    CALL(r, VEK_Remot_Set_Debug_Off, ());
    CALL(r, VEK_Remot_Close_Comm, ());
    CALL(r, VEK_Get_Last_Error, ());
    Check(r == VEK_ERR_NONE, "port closed");
}

/* The order matters: wake the terminals, select one by its identifier, then open the port and go
   online with it. The commands after that carry no identifier and reach the terminal selected
   here. */
static void Multi_Drop(const char* port) {
    int r;
    char status[256];
    /* A writable array, because VEK_Rs485_CheckID takes a char* and not a const one. */
    char id[] = "A1";
    CALL(r, VEK_Rs485_Set_Comm, (port, 9600, 8, 0, 0));
    Check(r == 1, "multi-drop port settings stored");
    /* Paced writes: every gap 25 ms or more, whatever the system's tick. */
    double t0 = Now_Ms();
    /* Cleared before each timed call, and recording is on only around that call, so stamps of
       other writes cannot mix in. */
    stamps_taken = 0;
    recording = 1;
    CALL(r, VEK_Rs485_MDropStart, ());
    recording = 0;
    double took = Now_Ms() - t0;
    double gap = Shortest_Gap_Ms(3);
    Check(r == 1, "terminals woken");
    printf("      wake-up: 3 bytes in %.1f ms, shortest gap %.2f ms\n", took, gap);
    /* Three bytes have two gaps, so at least 2 x 25 = 50 ms must pass. The gap comes from the
       trace's time stamps and the total from this program's own clock, so each checks the other. */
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
    /* Four bytes have three gaps, hence 3 x 25 = 75 ms. The total also includes the wait for the
       answer, so it has no upper limit. */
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

int main(int argc, char** argv) {
    /* The program's own name and six arguments. Wrong usage gives 2, to tell it apart from the 1
       of a failed step. */
    if (argc != 7) {
        fprintf(stderr, "usage: host_conversation LIBRARY PORT DROP_PORT UPLOAD_OUT TASK_FILE FREE_TASK\n");
        return 2;
    }
    /* Unbuffered, so that the lines of the finished steps are still there if a call through a
       wrong convention crashes the process. */
    setvbuf(stdout, NULL, _IONBF, 0);
    /* Nothing can be called before this has succeeded, so a missing export ends the run here. */
    if (!Load(argv[1])) return 1;
    Check(1, "every export found by its plain name");

    const char* version;
    const char* text;
    CALL(version, VEK_Version, ());
    Check(version != NULL && version[0] != '\0', "version");
    printf("      library %s\n", version);
    /* The calls up to here need no port, so they test the loading and the calling convention
       before any line is touched. */
    CALL(text, VEK_Error_Message, (VEK_ERR_READ_TIMEOUT));
    Check(text != NULL && strcmp(text, "Read Time Out") == 0, "message of -4");
    CALL(text, VEK_System_Error_Message, ());
    Check(text != NULL, "system error text");
    CALL_VOID(VEK_Set_Message_Handler, (On_Message, NULL));
    /* Registered before the first port is opened. The timing checks in Multi_Drop depend on it,
       since the stamps come from this handler. */
    CALL_VOID(VEK_Set_Trace_Handler, (On_Trace, NULL));

    Point_To_Point(argv[2], argv[4], argv[5], argv[6]);
    Multi_Drop(argv[3]);

    CALL_VOID(VEK_Set_Trace_Handler, (NULL, NULL));
    CALL_VOID(VEK_Set_Message_Handler, (NULL, NULL));
    printf("      traced %d bytes out, %d in; %d messages\n", traced_out, traced_in, messages);
    Check(traced_out > 0 && traced_in > 0, "trace handler saw both directions");
#if defined(__i386__)
    Check(unbalanced == 0, "every __stdcall call left the stack balanced");
#endif
    printf("%d passed, %d failed\n", passes, failures);
    /* Unbalanced calls count here too, as Balance raises the same failure counter. */
    return failures == 0 ? 0 : 1;
}
