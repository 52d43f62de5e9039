// Registry, error reporting and the port session shared by the subcommands.
#include <cstdarg>
#include <cstdio>

#include "builtin_terminal.h"
#include "cli.h"
#include "platform.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

std::vector<Subcommand>& Registry() {
    static std::vector<Subcommand> subs;
    return subs;
}

std::string g_last_message;
bool g_print_messages = false;
bool g_tracing = false;
bool g_quiet = false;
// The port of the session, and the system's text when it had opened: a
// failure after that whose reason says the device is gone is a hang-up.
std::string g_port;
std::string g_system_text_at_open;

// "vek: cannot open PORT: <the system's reason> (hint)"; the library's
// own message when the system gave none. Exit status 1.
int Port_Failed(const std::string& port) {
    const std::string reason = VEK_System_Error_Message();
    if (reason.empty()) {
        std::string why = g_last_message;
        if (why.empty()) why = VEK_Error_Message(VEK_Get_Last_Error());
        std::fprintf(stderr, "vek: cannot open %s: %s (error %d)\n", Shown(port).c_str(), Shown(why).c_str(),
                     VEK_Get_Last_Error());
    } else {
        std::fprintf(stderr, "vek: cannot open %s: %s%s\n", Shown(port).c_str(), Shown(reason).c_str(),
                     Port_Open_Hint(reason).c_str());
    }
    return 1;
}

void VEK_CALL On_Message(void*, const char* message) {
    g_last_message = message;
    if (g_print_messages) std::fprintf(stderr, "vek: debug: %s\n", message);
}

void VEK_CALL On_Trace(void*, int direction, const unsigned char* bytes, size_t count, uint64_t time_ns) {
    Trace_Bytes(direction, bytes, count, time_ns);
}

}  // namespace

void Trace_Bytes(int direction, const unsigned char* bytes, std::size_t count, std::uint64_t time_ns) {
    static uint64_t start = time_ns;
    const double ms = static_cast<double>(time_ns - start) / 1e6;
    for (size_t line = 0; line < count; line += 16) {
        std::fprintf(stderr, "%10.3f ms %s", ms, direction == VEK_TRACE_OUT ? "host >" : "host <");
        char text[17] = {};
        size_t i = 0;
        for (; i < 16 && line + i < count; ++i) {
            const unsigned char b = bytes[line + i];
            std::fprintf(stderr, " %02X", b);
            text[i] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        std::fprintf(stderr, "%*s  %s\n", static_cast<int>(3 * (16 - i)), "", text);
    }
}

bool Tracing() { return g_tracing; }

bool Quiet() { return g_quiet; }

void Say(const char* format, ...) {
    if (g_quiet) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

RegisterSubcommand::RegisterSubcommand(const Subcommand& sub) { Registry().push_back(sub); }
const std::vector<Subcommand>& Subcommands() { return Registry(); }

const std::string& Last_Message() { return g_last_message; }
void Clear_Last_Message() { g_last_message.clear(); }

std::string Hang_Up_Reason() {
    const std::string reason = VEK_System_Error_Message();
    if (g_port.empty() || reason == g_system_text_at_open || !Says_Device_Gone(reason)) return {};
    return g_port + ": the device hung up (" + reason + ")";
}

bool Report_Hang_Up(const std::string& what) {
    const std::string reason = Hang_Up_Reason();
    if (reason.empty()) return false;
    std::fprintf(stderr, "vek: %s: %s\n", Shown(what).c_str(), Shown(reason).c_str());
    return true;
}

int Fail(const std::string& what) {
    if (Report_Hang_Up(what)) return 1;
    const int code = VEK_Get_Last_Error();
    std::string why = g_last_message;
    if (why.empty()) why = code != 0 ? VEK_Error_Message(code) : "refused by the terminal";
    if (code != 0) {
        std::fprintf(stderr, "vek: %s: %s (error %d)\n", Shown(what).c_str(), Shown(why).c_str(), code);
    } else {
        std::fprintf(stderr, "vek: %s: %s\n", Shown(what).c_str(), Shown(why).c_str());
    }
    return 1;
}

int Usage_Error(const Subcommand& sub, const std::string& message) {
    std::fprintf(stderr, "vek %s: %s\nusage: vek [options] %s %s\n", sub.name, Shown(message).c_str(), sub.name,
                 sub.usage);
    return 2;
}

PortSession::PortSession(const GlobalOptions& options) {
    // The library shows its failure messages only while the debug switch is
    // on; the tool keeps it on to say exactly what failed.
    g_print_messages = options.debug;
    g_quiet = options.quiet;
    VEK_Set_Message_Handler(&On_Message, nullptr);
    VEK_Remot_Set_Debug_On();
    g_tracing = options.trace;
    if (options.trace) VEK_Set_Trace_Handler(&On_Trace, nullptr);

    std::string port = options.port;
    if (port == kBuiltinPort) {
        port = Start_Builtin_Terminal(options);
        if (port.empty()) return;
    }
    if (VEK_Remot_Set_Comm(port.c_str(), static_cast<int>(options.baud), options.data_bits, options.stop_bits,
                           options.parity) != 1) {
        Port_Failed(port);
        return;
    }
    Clear_Last_Message();
    VEK_Remot_Open_Comm();
    if (VEK_Get_Last_Error() != 0) {
        Port_Failed(port);
        VEK_Remot_Close_Comm();
        return;
    }
    g_port = port;
    g_system_text_at_open = VEK_System_Error_Message();
    VEK_Wait_Time(options.wait_ms);
    wait_ms_ = options.wait_ms;
    port_ = port;
    ok_ = options.id.empty() || Select(options.id);
}

bool PortSession::Select(const std::string& id) {
    Clear_Last_Message();
    if (VEK_Rs485_MDropStart() != 1) {
        Fail("cannot send the multi-drop start sequence on " + port_);
        return false;
    }
    Clear_Last_Message();
    if (VEK_Rs485_CheckID(const_cast<char*>(id.c_str())) != 1) {  // only read
        Fail("terminal " + id + " did not take the selection");
        return false;
    }
    // The selection closed the port; the conversation goes on at the parity
    // it left (mark), with the wait time the user asked for.
    Clear_Last_Message();
    VEK_Remot_Open_Comm();
    if (VEK_Get_Last_Error() != 0) {
        if (!Report_Hang_Up("opening the port again after the selection")) Port_Failed(port_);
        return false;
    }
    VEK_Wait_Time(wait_ms_);
    return true;
}

PortSession::~PortSession() {
    if (online_) VEK_Remot_Offline();
    VEK_Remot_Close_Comm();
    VEK_Set_Trace_Handler(nullptr, nullptr);
    Stop_Builtin_Terminal();
}

bool PortSession::Online() {
    Clear_Last_Message();
    if (VEK_Remot_Online() != 1) {
        Fail("the terminal did not come online");
        return false;
    }
    online_ = true;
    return true;
}

void PortSession::Offline() {
    VEK_Remot_Offline();
    online_ = false;
}

}  // namespace vek::cli
