/*
 * vek: host library for a barcode data-collection terminal on a serial line
 * or an RS-485 multi-drop line.
 *
 * Every function runs to completion on the caller's thread and blocks for at
 * most the configured read wait time per answer it awaits. A NULL text or
 * area argument gives 0 with no code recorded. Results are 1 for success and
 * 0 for failure unless noted; the cause of a failure is kept as a negative
 * code, fetched (and cleared) by VEK_Get_Last_Error. The library never
 * allocates for the caller and writes only inside the caller areas whose
 * sizes are documented here.
 *
 * Links. Everything the library keeps (the port and its settings, the
 * online state, the error code, the debug switch, the handlers, the upload
 * flags and format, the file table, the barcode form, the open task file,
 * the system error text) belongs to a link. The functions below without a
 * handle, VEK_X(...), work on the default link, the one a program has at
 * load. A program that talks to several terminals at once makes one link
 * per port with VEK_Link_Create and calls the handle forms
 * VEK_Link_X(link, ...): every VEK_X has one, with the same arguments after
 * the link and the same result and behaviour, on that link's state only.
 * VEK_Link_Default gives the default link as a handle, so code written with
 * handles can share it with code that uses VEK_X.
 *
 * Threads. Calls on one link from several threads are served one at a time
 * (a sequence of calls is not atomic: keep one conversation on one thread).
 * Calls on different links run at the same time; no lock is shared between
 * links. A port held by one link cannot be opened by another (-8, as a port
 * held by another program).
 *
 * Handlers. A call made from inside one of the library's handlers
 * (message, trace, progress, record), on whatever link, is refused: it
 * returns 0 (or nothing), records no code and sends nothing;
 * VEK_Error_Message, VEK_Version and VEK_System_Error_Message still answer
 * there.
 *
 * A NULL link given to a handle form: the refusal (0, NULL or nothing),
 * no code recorded anywhere.
 */
#ifndef VEK_VEK_H
#define VEK_VEK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VEK_CALL __stdcall
#else
#define VEK_CALL
#endif

#if defined(VEK_STATIC)
#define VEK_API
#elif defined(_WIN32)
#if defined(VEK_BUILDING_DLL)
#define VEK_API __declspec(dllexport)
#else
#define VEK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VEK_API __attribute__((visibility("default")))
#else
#define VEK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes kept by the library (VEK_Get_Last_Error). */
#define VEK_ERR_NONE 0
#define VEK_ERR_NOT_OPEN (-1)      /* "Error Comm. Not Open" */
#define VEK_ERR_TIMEOUTS (-2)      /* read time-outs cannot be set */
#define VEK_ERR_SEND_CHAR (-3)     /* "Error Send Char." */
#define VEK_ERR_READ_TIMEOUT (-4)  /* "Read Time Out" */
#define VEK_ERR_PARITY (-5)        /* "Parity Error" */
#define VEK_ERR_REMOTE (-6)        /* "Remote Error" */
#define VEK_ERR_NOT_ONLINE (-7)    /* "Error Not Remote Online" */
#define VEK_ERR_COMM (-8)          /* port cannot be opened or configured */
#define VEK_ERR_CHECKSUM (-9)      /* upload field with a wrong checksum */
#define VEK_ERR_UPLOAD_SET (-10)   /* "Upload Set Error" */
#define VEK_ERR_OPEN_FILE (-11)    /* "Error Open File." */
#define VEK_ERR_TASK_FILE (-20)    /* "Open file Error" */

/* ---- Library state, errors, diagnostics ---- */
VEK_API int VEK_CALL VEK_Get_Last_Error(void);
VEK_API int VEK_CALL VEK_Remot_Set_Debug_On(void);
VEK_API int VEK_CALL VEK_Remot_Set_Debug_Off(void);

/* Static text for an error code ("No error" for 0, "Unknown error" for
 * codes the library never records). */
VEK_API const char* VEK_CALL VEK_Error_Message(int code);
/* Library version, e.g. "0.1.0". */
VEK_API const char* VEK_CALL VEK_Version(void);
/* The operating system's text for the last failed system call the library
 * made (opening the port, its settings, a read, a write, the upload output
 * file), e.g. "No such file or directory" or "Device or resource busy";
 * "" when none has failed. It says why a call failed; the error code and
 * its message stay the library's own. A port name the library refuses
 * itself (a relative name, one too long) reads as the system's "invalid
 * argument" text.
 * A device that went away during a read or write (a hang-up, an adapter
 * pulled out) leaves the text of EIO ("Input/output error"; a network
 * device server that closed the connection: ECONNRESET), beside the
 * failing call's own code (-3 or -4).
 * The text is a copy for the calling thread, owned by the library: it stays
 * valid and unchanged until the same thread calls VEK_System_Error_Message
 * (or VEK_Link_System_Error_Message, for any link) again, or ends; calls on
 * other threads never change it. Also answers from inside a handler, for
 * the handler's own link ("" for another link). A port another link of this
 * program holds reads as the system's text for a held port ("Device or
 * resource busy", "Access is denied.") followed by " (held by another link
 * in this process)". */
VEK_API const char* VEK_CALL VEK_System_Error_Message(void);

/* Receives each failure message while the debug switch is on.
 * NULL restores the default: a message box with an empty title on Windows,
 * one line "vek: <message>" on stderr elsewhere. */
typedef void(VEK_CALL* VEK_Message_Handler)(void* ctx, const char* message);
VEK_API void VEK_CALL VEK_Set_Message_Handler(VEK_Message_Handler fn, void* ctx);

/* Receives every byte sent (direction VEK_TRACE_OUT) and received
 * (VEK_TRACE_IN), in the order they crossed the port, with a monotonic time
 * stamp in nanoseconds: received bytes are stamped when the library took
 * them from the port, and bytes taken together come in one call. NULL:
 * silent. */
#define VEK_TRACE_OUT 0
#define VEK_TRACE_IN 1
typedef void(VEK_CALL* VEK_Trace_Handler)(void* ctx, int direction, const unsigned char* bytes,
                                          size_t count, uint64_t time_ns);
VEK_API void VEK_CALL VEK_Set_Trace_Handler(VEK_Trace_Handler fn, void* ctx);

/* Called by the one-call transfers with (done, total): VEK_Upload_File
 * and VEK_Upload_Records after each record; VEK_Download_File and
 * VEK_Download_Freetask after each block the terminal acknowledged. A block is one counted block sent from
 * the file: for a task file the announcement, the barcode settings, the
 * amble block, and each section header and line (table cells included); for
 * a free task the header and each line. The total is counted from the file
 * before the first block is sent. NULL: none. */
typedef void(VEK_CALL* VEK_Progress_Handler)(void* ctx, long done, long total);
VEK_API void VEK_CALL VEK_Set_Progress_Handler(VEK_Progress_Handler fn, void* ctx);

/* ---- Serial port ----
 * port: "COMn" (n = 1..256; /dev/ttyS<n-1> on Linux) or an absolute device
 * path of at most 255 characters; only a serial device opens (a regular
 * file, a folder or a relative name gives -8 "Error opening COM port" and
 * nothing is written to it). NULL port: 0, no code, nothing stored.
 * stop_bits: 0 one, 1 one and a half, 2 two.
 * parity: 0 none, 1 odd, 2 even, 3 mark, 4 space. data_bits, stop_bits and
 * parity outside 0..255 are refused: 0, -8 "Error Set Comm. State", the
 * stored settings unchanged, no device touched. Values that fit but that
 * the device refuses, and baud 0, fail at VEK_Remot_Open_Comm with -8
 * "Error Set Comm. State", the device held until VEK_Remot_Close_Comm.
 * VEK_Remot_Open_Comm applies the stored wait time to the port, so every
 * read is bounded from the open on (a port that cannot keep read time-outs
 * gives -2 there). */
VEK_API int VEK_CALL VEK_Remot_Set_Comm(const char* port, int baud, int data_bits, int stop_bits,
                                        int parity);
VEK_API void VEK_CALL VEK_Remot_Open_Comm(void);
VEK_API int VEK_CALL VEK_Remot_Close_Comm(void);
/* Read wait time in ms; 0 = no limit, 0xFFFFFFFF = return at once. Stored
 * also when the port is open (and applied to it at once), so the next
 * VEK_Remot_Online keeps it. */
VEK_API int VEK_CALL VEK_Wait_Time(unsigned int ms);

/* ---- Online handshake ---- */
VEK_API int VEK_CALL VEK_Remot_Online(void);
VEK_API int VEK_CALL VEK_Remot_Offline(void);

/* ---- Terminal commands ----
 * All need the terminal online (-7 otherwise). Codes are exact, upper case;
 * an unknown code is refused (0) with nothing sent and no error code, and so
 * is a NULL code, text or area. A frame goes to the line in one write: when
 * it cannot be written whole the call fails with -3 and awaits no answer.
 * VEK_Get_Data: "RD", "RT", "RX" fill a 256-byte text area (always
 *   terminated; a longer reply keeps its first 255 characters);
 *   "RC" writes exactly 17 bytes and no terminator.
 * VEK_Put_Data: "TD", "TI", "TT" with a text of at most 13 characters (a
 *   longer one is refused, never cut); "TC" with the 17-byte settings block.
 * VEK_Set_Flag: "CA" "CB" "CC" "CO" "CP" "CR" "CS" "CV", with any text
 *   behind the two letters, sent whole.
 * A text reply (VEK_Get_Data "RD" "RT" "RX", VEK_Scan_Data, the status read
 *   of the uploads and downloads) must end within 256 times the wait time
 *   (10 ms for a wait time below 10) from its STX, the time the longest
 *   reply takes at one wait time per byte; one that keeps trickling fails
 *   there with -4, as silence does (the terminal still gets its ACK). With
 *   wait time 0 nothing bounds it. */
VEK_API int VEK_CALL VEK_Get_Data(const char* code, char* out);
VEK_API int VEK_CALL VEK_Put_Data(const char* code, const char* data);
VEK_API int VEK_CALL VEK_Set_Flag(const char* command);
VEK_API int VEK_CALL VEK_Ram_Test(void);
/* out: 256-byte area. */
VEK_API int VEK_CALL VEK_Scan_Data(char* out);
/* Copies exactly as many bytes as each text has (first at most 10, second
 * at most 11) and writes no terminator: clear areas of 11 and 12 bytes
 * first for terminated texts. VEK_Put_Amble refuses longer texts. */
VEK_API int VEK_CALL VEK_Get_Amble(char* first, char* second);
VEK_API int VEK_CALL VEK_Put_Amble(const char* first, const char* second);

/* ---- Upload ----
 * file: designator '0'..'8' (its first character is used).
 * field: a 256-byte area; never more than 256 bytes are written there.
 * A NULL designator, area or path: 0, no code, nothing sent.
 * VEK_Upload_Pause always gives 1 (a -3 records an ENQ that failed).
 * VEK_Upload_Finish waits the wait time for silence (1000 ms when the port
 *   has no read limit), and its success leaves -4 from that silence; an ACK
 *   that cannot be sent fails it (0, -3) without waiting.
 * VEK_Upload_File (port open): online, "UPLOAD.SET" of the current folder
 *   (a regular file only; missing, faulty, a FIFO, a device or a folder:
 *   -10 and the defaults, the upload goes on), status, the whole data file into output_path (created, or overwritten
 *   from its start and cut to length; held locked while written), offline.
 *   A field with a wrong checksum is asked again up to 3 times. Result 1 for
 *   a complete upload (the -4 of the final silence stays); 0 when the
 *   terminal did not come online, the status read failed, the designator is
 *   not '0'..'8', the file cannot be opened or written (-11), or the upload
 *   stopped early (-4 silence, -9 checksum; the complete fields before the
 *   fault stay in the file). */
/* VEK_Upload and VEK_Upload_Deletedata refuse a designator other than
 * '0'..'8' (0, nothing sent). */
VEK_API int VEK_CALL VEK_Upload(const char* file);
VEK_API int VEK_CALL VEK_Get_Field(char* field);
VEK_API int VEK_CALL VEK_Upload_Pause(void);
VEK_API int VEK_CALL VEK_Upload_Continue(void);
VEK_API int VEK_CALL VEK_Upload_Terminate(void);
VEK_API int VEK_CALL VEK_Upload_Finish(void);
VEK_API int VEK_CALL VEK_Upload_Resend(char* field);
VEK_API int VEK_CALL VEK_Upload_Deletedata(const char* file);
VEK_API int VEK_CALL VEK_Upload_File(const char* file, const char* output_path);

/* One field of a record handed to a record handler: its text (the field's
 * bytes up to its first zero byte; not zero-terminated), valid only during
 * the handler call. */
typedef struct VEK_Field {
    const unsigned char* bytes;
    int length;
} VEK_Field;
/* Called by VEK_Upload_Records once for the leading field (record 0, one
 * field) and once for each complete record r = 1..total with its fields
 * in order. Return nonzero to go on; 0 stops the upload as an incomplete
 * one (ESC sent, result 0). */
typedef int(VEK_CALL* VEK_Record_Handler)(void* ctx, long record, long total,
                                         const VEK_Field* fields, int count);
/* Does what VEK_Upload_File does (online, status "RX", the whole data file
 * with its resends, finish, offline; the same results and codes), but hands
 * the records to handler instead of writing a file; UPLOAD.SET is not read.
 *   count is the field count the status reply gives, for every record;
 *   with 0 the handler is still called once per record, with no field. A
 *   field text holds at most 255 bytes. The handler runs inside the
 *   library: a VEK_ call made from it is refused (0, nothing sent).
 *   Progress (VEK_Set_Progress_Handler) gets (r, total) after each record
 *   the handler took. Result 1 for a complete upload (the -4 of the final
 *   silence stays); 0 with nothing sent for a NULL file or handler or a
 *   designator not '0'..'8'; 0 when the terminal did not come online, the
 *   status read failed, or the upload stopped early: -4 silence, -9
 *   checksum (the records before the fault were handed over), and no code
 *   of its own when the handler returned 0 (the code stays as the exchanges
 *   before left it: 0 when they all went right, since the handshake clears
 *   it). Every stop after the terminal accepted "CU" sends ESC and takes
 *   the terminal's answer to it off the line, so the next call starts on
 *   an idle terminal. */
VEK_API int VEK_CALL VEK_Upload_Records(const char* file, VEK_Record_Handler handler, void* ctx);

/* ---- Download ----
 * A task file is a text file (LF or CR LF line ends): "###TASKFILE", the
 * barcode settings line, two amble lines, then up to 8 form sections, one
 * variable section, one constant section, up to 8 procedure and up to 8
 * table sections, in that order. A line that is neither the next section's
 * marker nor a later one ends the reading; everything from it on is ignored.
 *
 * path: the file to open; it may contain folders ('/', and '\' as well).
 *   Its last component, at most 12 characters (an 8.3 name), is the task
 *   name the terminal receives; a longer last component is refused (0, -20,
 *   "Open file Error"), never cut.
 *
 * Driving a download step by step: VEK_Remot_Online, VEK_Download_Openfile,
 * VEK_Download_Checkdata, VEK_Download_Deletedata, the six section
 * transfers in the order below, VEK_Download_Finish, VEK_Remot_Offline.
 *
 * Section transfers: each reads its part from where the previous one left
 * the open task file and sends it (command frame, header block, one block
 * per line, each block retried on NAK up to 10 times), then reads the
 * terminal's closing byte. 1 when every section found was acknowledged or
 * the section is absent; 0 when a block failed (the failing exchange's code:
 * -4 silence, -3 a byte could not be sent, -7 offline, or none), when the
 * file ends before a section's header or counted lines (nothing of that
 * section is sent), or when no task file is open (nothing sent).
 * VEK_Download_Barcode: the announcement ("CGS"; the task name without its
 *   last four characters), the barcode settings (as VEK_Put_Data "TC") and
 *   the amble block ("BP"); 0 with nothing sent when the settings line or an
 *   amble line is missing. Under the debug switch it shows "Initial Error",
 *   "Download Barcode Error" or "Download PPamble Error" for the step that
 *   failed; "Initial Error" only when the terminal still sends its closing
 *   byte after the failed announcement (without it: "Read Time Out", -4). */
VEK_API int VEK_CALL VEK_Download_Barcode(void);
/* Up to 8 "###FORMFILE" sections, announced as "CF1" to "CF8". */
VEK_API int VEK_CALL VEK_Download_Dataform(void);
/* One "###VARIABLE" section ("CGV"). */
VEK_API int VEK_CALL VEK_Download_Variable(void);
/* One "###CONSTANT" section ("CGC"). */
VEK_API int VEK_CALL VEK_Download_Constant(void);
/* Up to 8 "###PCDFILE" sections ("CGP1" to "CGP8"). */
VEK_API int VEK_CALL VEK_Download_Procdure(void);
/* "CGF" (sent even when the file has no table), then up to 8 "###TBLFILE"
 * sections, each announced by "CGT" and its name line's first character. */
VEK_API int VEK_CALL VEK_Download_Table(void);
/* The whole download in one call; the port must be open. Online, open the
 * file and check its first line, check the terminal (VEK_Download_Checkdata)
 * and clear its nine data files (VEK_Download_Deletedata; records the
 * terminal holds are deleted), the six section transfers, close the file,
 * offline (ESC). Only the first line is checked before the clearing: a file
 * without amble lines or with a count past its end fails only after the
 * records are gone, so check it first (vek check TASKFILE).
 * 1 when every step succeeded. 0 when: the terminal does not come online
 * (nothing opened); the file cannot be opened or is not a task file (-20;
 * the terminal stays online, no ESC); the check or any clearing command
 * fails (nothing of the task sent, file closed, ESC); a transfer fails (its
 * message under the debug switch: "Download Barcode Error", "Download
 * Dataform Error", "Download Variable Error", "Download Constant Error",
 * "Download Procedure Error", "Download Table Error"; later transfers are
 * not called; file closed, ESC). The error code is 0 afterwards unless a
 * step after the check failed. Progress (VEK_Set_Progress_Handler) counts
 * blocks. */
VEK_API int VEK_CALL VEK_Download_File(const char* path);
/* Closes a task file still open, then opens path: 1 when its first line is
 * exactly "###TASKFILE" (the file stays open at its second line). 0 with -20
 * when the name is too long or the file cannot be opened ("Open file Error"
 * under the debug switch), or its first line is anything else (no message);
 * no file is held open afterwards. */
VEK_API int VEK_CALL VEK_Download_Openfile(const char* path);
/* Clears the error code, reads the barcode settings ("RC", which sets the
 * form the next settings write uses) and the terminal's status ("RX").
 * 0 when either exchange recorded an error code or the status read failed;
 * 2 when at least one of the nine data files holds a record; 1 when all are
 * empty. */
VEK_API int VEK_CALL VEK_Download_Checkdata(void);
/* Sends "CK0" to "CK8", clearing the terminal's nine data files; all nine
 * are sent even when one fails. 1 when all were acknowledged, else 0. */
VEK_API int VEK_CALL VEK_Download_Deletedata(void);
/* Closes the task file if one is open. Always 1. */
VEK_API int VEK_CALL VEK_Download_Finish(void);
/* A free task in one call; the port must be open. The file holds up to 16
 * form field lines, no markers; the list ends at the end of the file, at a
 * line that begins with a blank (an empty line, a space), after a line
 * beginning "TIMESHOT" or "TIMELONG" (any case), or after 16 lines. Online,
 * "CK0", "CF0", a 13-byte header (the name before its '.', the line count as
 * two digits, the time line kind '0', '1' or '2'), each line as a 68-byte
 * block, the closing byte, offline (ESC). 1 when the header and every line
 * were acknowledged. 0 when: a task file opened by VEK_Download_Openfile is
 * still open (-20, nothing sent, not even the handshake); the terminal does
 * not come online; the name is too long or the file cannot be opened (-20,
 * "Open file Error"; the terminal stays online, no ESC); a block failed
 * (file closed, ESC). Progress counts blocks. */
VEK_API int VEK_CALL VEK_Download_Freetask(const char* path);
/* Asks the VEK_Download_File or VEK_Download_Freetask running on the link to
 * stop before its next block: it sends nothing more of the task (no block,
 * nor the next part's command), closes the file,
 * takes the terminal offline (ESC) and returns 0 with no error code of its
 * own, and shows no "Download ... Error" message. Asked before the data
 * files are cleared, it clears none and sends nothing of the task; after
 * that the terminal holds the blocks acknowledged so far (a partial task)
 * until a whole download replaces it. Meant for the time such a call runs:
 * from its progress handler (the one call a handler may make), from another
 * thread, or from a signal handler (it only sets a lock-free flag). Each
 * one-call download forgets the requests made before it began and when it
 * ends; the section transfers a host calls itself never take one. */
VEK_API void VEK_CALL VEK_Download_Stop(void);

/* Called by VEK_Check_Task once for each problem, in file order: line is
 * the file's line (from 1) where it shows, 0 for the file as a whole;
 * section names the part ("file", "first line", "barcode settings",
 * "amble", "form 3", "variable", "constant", "procedure 2", "table 1",
 * "end", "free task"); what says what is wrong. Both texts are valid only
 * during the call. */
typedef void(VEK_CALL* VEK_Task_Problem_Handler)(void* ctx, long line, const char* section, const char* what);
/* Checks a task file (free_task nonzero: a free task file) before a
 * download, without a port or a terminal: reads it with the download's
 * rules and counts and finds every place where the download would fail,
 * cut a line, or leave lines unread, and the name a download would give it
 * (the last part of path, at most 12 characters). handler (may be NULL)
 * gets each problem. Result: the number of problems, 0 for a file the
 * download takes whole; a file that cannot be opened is one problem
 * ("file", line 0, "cannot be opened"). -1 for a NULL path. No error code
 * is recorded; nothing is sent. The handler runs inside the library: a VEK_
 * call made from it is refused. */
VEK_API int VEK_CALL VEK_Check_Task(const char* path, int free_task, VEK_Task_Problem_Handler handler, void* ctx);

/* ---- RS-485 multi-drop ----
 * Several terminals share one line. The host wakes them with
 * VEK_Rs485_MDropStart, selects one with VEK_Rs485_CheckID, then opens the
 * port and talks to the selected terminal as on a point-to-point line.
 * VEK_Rs485_Set_Comm: the settings of VEK_Remot_Set_Comm, stored for the
 *   next open without opening or testing anything. Result 1; 0 with -8
 *   for a name longer than 255 characters ("Error opening COM port") or a
 *   code outside 0..255 ("Error Set Comm. State"), nothing changed; a NULL
 *   name gives 0 with no code.
 * VEK_Rs485_MDropStart: parity := space (4); closes a held port, clears the
 *   error code, opens the port and sends SYN 'M' 'D', each byte 25 ms after
 *   the one before, then closes the port. Result 1 when all three bytes
 *   were written; 0 when the open failed (-8, the port left as the failed
 *   open left it) or a write failed (no code). No answer is awaited; the
 *   parity stays space.
 * VEK_Rs485_CheckID: parity := mark (3); closes a held port, clears the
 *   error code, opens the port, sets a 1500 ms read time-out and sends SYN
 *   ENQ and the identifier (its first 8 characters; empty: none), each byte
 *   25 ms after the one before; then awaits one byte for up to 1500 ms and
 *   closes the port. The text id is only read, never written (a longer
 *   identifier stays as the caller passed it); it may be a string literal.
 *   Result 1 when the terminal answered ACK: the parity stays mark, so the
 *   next VEK_Remot_Open_Comm opens the port at mark parity for the whole
 *   conversation. Any other answer: 0 with no error code, parity mark.
 *   Failures (result 0, parity back to space):
 *     no answer: -4 and CR sent after the frame, port closed;
 *     a parity error on the answer, or one received earlier and not yet
 *       reported: -5, port closed (this wins over the answer's value);
 *     the port cannot be opened: -8, port as the failed open left it;
 *     the read time-out cannot be set: -1/-2, port left open.
 *   The wait time of VEK_Wait_Time is the same after the call as before
 *   it, whatever the outcome. The online flag is not touched. */
VEK_API int VEK_CALL VEK_Rs485_Set_Comm(const char* port, int baud, int data_bits, int stop_bits,
                                        int parity);
VEK_API int VEK_CALL VEK_Rs485_MDropStart(void);
VEK_API int VEK_CALL VEK_Rs485_CheckID(char* id);

/* ---- Link handles ----
 * VEK_Link_Create: a new link, as the default one is at load (no port
 *   open, wait time 1000 ms, debug off, no handlers); NULL when out of
 *   memory.
 * VEK_Link_Destroy: closes the link's port if open (its settings put back
 *   as they were before the open) and frees the link; the handle is invalid
 *   afterwards. NULL and the default link: nothing happens (the default link
 *   lives as long as the program). Called from inside a handler: nothing
 *   happens. A call another thread has running on the link is waited for;
 *   no thread may start a call on the link during or after its destruction.
 * VEK_Link_Default: the default link; never NULL, never freed. */
typedef struct VEK_Link VEK_Link;
VEK_API VEK_Link* VEK_CALL VEK_Link_Create(void);
VEK_API void VEK_CALL VEK_Link_Destroy(VEK_Link* link);
VEK_API VEK_Link* VEK_CALL VEK_Link_Default(void);

/* BEGIN HANDLE FORMS */
/* Handle forms, written by scripts/gen-exports from src/exports/api_table.h. */
VEK_API int VEK_CALL VEK_Link_Get_Last_Error(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Remot_Set_Debug_On(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Remot_Set_Debug_Off(VEK_Link* link);
VEK_API const char* VEK_CALL VEK_Link_Error_Message(VEK_Link* link, int code);
VEK_API const char* VEK_CALL VEK_Link_Version(VEK_Link* link);
VEK_API const char* VEK_CALL VEK_Link_System_Error_Message(VEK_Link* link);
VEK_API void VEK_CALL VEK_Link_Set_Message_Handler(VEK_Link* link, VEK_Message_Handler fn,
                                                   void* ctx);
VEK_API void VEK_CALL VEK_Link_Set_Trace_Handler(VEK_Link* link, VEK_Trace_Handler fn, void* ctx);
VEK_API void VEK_CALL VEK_Link_Set_Progress_Handler(VEK_Link* link, VEK_Progress_Handler fn,
                                                    void* ctx);
VEK_API int VEK_CALL VEK_Link_Remot_Set_Comm(VEK_Link* link, const char* port, int baud,
                                             int data_bits, int stop_bits, int parity);
VEK_API void VEK_CALL VEK_Link_Remot_Open_Comm(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Remot_Close_Comm(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Wait_Time(VEK_Link* link, unsigned int ms);
VEK_API int VEK_CALL VEK_Link_Remot_Online(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Remot_Offline(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Get_Data(VEK_Link* link, const char* code, char* out);
VEK_API int VEK_CALL VEK_Link_Put_Data(VEK_Link* link, const char* code, const char* data);
VEK_API int VEK_CALL VEK_Link_Set_Flag(VEK_Link* link, const char* command);
VEK_API int VEK_CALL VEK_Link_Ram_Test(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Scan_Data(VEK_Link* link, char* out);
VEK_API int VEK_CALL VEK_Link_Get_Amble(VEK_Link* link, char* first, char* second);
VEK_API int VEK_CALL VEK_Link_Put_Amble(VEK_Link* link, const char* first, const char* second);
VEK_API int VEK_CALL VEK_Link_Upload(VEK_Link* link, const char* file);
VEK_API int VEK_CALL VEK_Link_Get_Field(VEK_Link* link, char* field);
VEK_API int VEK_CALL VEK_Link_Upload_Pause(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Upload_Continue(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Upload_Terminate(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Upload_Finish(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Upload_Resend(VEK_Link* link, char* field);
VEK_API int VEK_CALL VEK_Link_Upload_Deletedata(VEK_Link* link, const char* file);
VEK_API int VEK_CALL VEK_Link_Upload_File(VEK_Link* link, const char* file,
                                          const char* output_path);
VEK_API int VEK_CALL VEK_Link_Upload_Records(VEK_Link* link, const char* file,
                                             VEK_Record_Handler handler, void* ctx);
VEK_API int VEK_CALL VEK_Link_Download_Barcode(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Dataform(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Variable(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Constant(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Procdure(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Table(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_File(VEK_Link* link, const char* path);
VEK_API int VEK_CALL VEK_Link_Download_Openfile(VEK_Link* link, const char* path);
VEK_API int VEK_CALL VEK_Link_Download_Checkdata(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Deletedata(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Finish(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Download_Freetask(VEK_Link* link, const char* path);
VEK_API void VEK_CALL VEK_Link_Download_Stop(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Check_Task(VEK_Link* link, const char* path, int free_task,
                                         VEK_Task_Problem_Handler handler, void* ctx);
VEK_API int VEK_CALL VEK_Link_Rs485_Set_Comm(VEK_Link* link, const char* port, int baud,
                                             int data_bits, int stop_bits, int parity);
VEK_API int VEK_CALL VEK_Link_Rs485_MDropStart(VEK_Link* link);
VEK_API int VEK_CALL VEK_Link_Rs485_CheckID(VEK_Link* link, char* id);
/* END HANDLE FORMS */

#ifdef __cplusplus
}
#endif

#endif /* VEK_VEK_H */
