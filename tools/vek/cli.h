// Shared pieces of the vek command-line tool: global options, the port
// session, error reporting and the subcommand registry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line_options.h"
#include "shown_name.h"
#include "status_table.h"
#include "vek/vek.h"

namespace vek::cli {

// The port name of the simulated terminal built into the tool.
inline constexpr const char kBuiltinPort[] = "sim";

struct GlobalOptions : vek::line::LineFormat {
    // --port, else VEK_PORT (resolved before a subcommand that uses a port
    // runs); kBuiltinPort: the built-in simulated terminal.
    std::string port;
    unsigned wait_ms = 1000;
    bool trace = false;
    bool debug = false;
    // -q: no chatter (Say), only results and failures.
    bool quiet = false;
    // Multi-drop: the terminal selected on a shared line before the
    // subcommand runs; empty for a point-to-point line.
    std::string id;
    // The built-in terminal is a multi-drop line (--id, vek select).
    bool multi_drop = false;
};

// Longest terminal identifier a selection frame carries.
inline constexpr std::size_t kIdentifierMax = 8;

// What is wrong with a terminal identifier, empty when nothing: 1 to 8
// printable ASCII characters, for a control byte in the selection frame
// (SYN, ENQ, CR) would be taken by every terminal on the line.
inline std::string Identifier_Problem(const std::string& id) {
    if (id.empty() || id.size() > kIdentifierMax) return "an identifier has 1 to 8 characters";
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c > 0x7E) {
            return "an identifier has printable ASCII characters only; character " + std::to_string(i + 1) + " is " +
                   Shown(id.substr(i, 1));
        }
    }
    return {};
}

// Runs a subcommand once its command line is parsed.
using Runner = std::function<int(const GlobalOptions&)>;

struct Subcommand {
    const char* name;
    const char* summary;
    const char* usage;  // after "vek [options] NAME "
    const char* help;   // further lines for --help, may be empty
    // Declares the subcommand's options and arguments on its CLI11 app;
    // returns what runs it with the values parsed into them.
    Runner (*define)(CLI::App& app);
    // Talks to a terminal: the port must be known before it runs.
    bool uses_port = true;
};

// The definition of a subcommand without arguments or options of its own.
template <int (*run)(const GlobalOptions&)>
Runner No_Arguments(CLI::App&) {
    return run;
}

// Subcommands register themselves from their own files.
struct RegisterSubcommand {
    explicit RegisterSubcommand(const Subcommand& sub);
};
const std::vector<Subcommand>& Subcommands();

// printf's format checks for the tool's own printf-like functions, which
// format through the C++ runtime's vsnprintf: MinGW's formats as GNU's does
// (%zu), not as the Microsoft runtime the plain "printf" check assumes there.
#if defined(__MINGW_PRINTF_FORMAT)
#define VEK_CLI_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define VEK_CLI_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define VEK_CLI_FORMAT(f, a)
#endif

// Chatter on stderr (what the tool is doing, not its result): left out
// under -q. Set up by the PortSession.
void Say(const char* format, ...)
    VEK_CLI_FORMAT(1, 2);
bool Quiet();

// The link the calling thread talks through: the default link, or the one an
// OwnLink of the thread holds. What the tool keeps of a conversation (the
// last message, the port, --debug and --trace) goes with the link.
VEK_Link* Link();

// A link of its own for the calling thread while it lives (one terminal of
// vek collect on a thread of its own), destroyed with it. The lines the tool
// would print on stderr for this thread go to *errors instead, one line
// each ending in "\n". Made and ended on the same thread.
class OwnLink {
public:
    explicit OwnLink(std::string* errors);
    ~OwnLink();
    OwnLink(const OwnLink&) = delete;
    OwnLink& operator=(const OwnLink&) = delete;
    // False when the library could not make the link.
    bool Ok() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// One line of a failure message ("vek: ..."), to stderr or to the thread's
// OwnLink errors.
void Error_Line(const std::string& line);
// The same from a printf format (its text ends in "\n", as on stderr).
void Error_Say(const char* format, ...)
    VEK_CLI_FORMAT(1, 2);
// Whether this thread's error lines are kept by an OwnLink (no progress bar
// is drawn then).
bool Errors_Captured();

// Prints "vek: <what>: <the library's message>" and returns the exit status 1;
// a hang-up of the port is reported as such (Report_Hang_Up).
int Fail(const std::string& what);
// After a failed call: when the system's reason says the device went away
// since the port opened, prints "vek: <what>: PORT: the device hung up
// (<reason>)" and returns true.
bool Report_Hang_Up(const std::string& what);
// The same as a text ("PORT: the device hung up (<reason>)"); empty when the
// device did not go away.
std::string Hang_Up_Reason();
// Prints a usage error for a subcommand and returns the exit status 2.
int Usage_Error(const Subcommand& sub, const std::string& message);

// The port set up and opened (the built-in terminal started first when no
// port was given); closed again on destruction.
class PortSession {
public:
    explicit PortSession(const GlobalOptions& options);
    ~PortSession();
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;
    bool Ok() const { return ok_; }
    // The handshake; false after printing the failure.
    bool Online();
    void Offline();
    // Ends the session without the offline byte (vek online).
    void Stay_Online() { online_ = false; }
    // Multi-drop: the start sequence and the selection of terminal id, then
    // the port opened again with the parity the selection left; false after
    // printing the failure (the port may then be closed).
    bool Select(const std::string& id);

private:
    VEK_Link* link_ = nullptr;
    bool builtin_ = false;  // started the built-in terminal
    bool ok_ = false;
    bool online_ = false;
    unsigned wait_ms_ = 1000;
    std::string port_;
};

// The last failure message the library showed (the debug switch is kept on
// with a handler that records it; --debug also prints every one).
const std::string& Last_Message();
void Clear_Last_Message();

// Whether --trace lines go to stderr (set up by the PortSession).
bool Tracing();

// The --trace hex dump of one chunk of bytes (direction VEK_TRACE_OUT or
// VEK_TRACE_IN); a subcommand that watches the bytes itself passes them on.
void Trace_Bytes(int direction, const unsigned char* bytes, std::size_t count, std::uint64_t time_ns);

}  // namespace vek::cli
