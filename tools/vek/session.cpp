// Registry, error reporting and the port session shared by the subcommands.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "builtin_terminal.h"
#include "cli.h"
#include "platform.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// Created on the first call, so the registering objects of other source files can add to it during
// static initialization, whatever order those files are initialized in.
std::vector<Subcommand>& Registry() {
    static std::vector<Subcommand> subs;
    return subs;
}

}  // namespace

// What the tool keeps of one link's conversation (outside the anonymous
// namespace: OwnLink::State, a type of the header's, is one).
struct ToolLink {
    VEK_Link* link = nullptr;
    std::string last_message;
    bool print_messages = false;
    bool tracing = false;
    bool quiet = false;
    // The port of the session, and the system's text when it had opened: a
    // failure after that whose reason says the device is gone is a hang-up.
    std::string port;
    std::string system_text_at_open;
    // Where error lines go instead of stderr; null: stderr.
    std::string* errors = nullptr;
};

namespace {

ToolLink& Default_Tool_Link() {
    static ToolLink state = [] {
        ToolLink s;
        s.link = VEK_Link_Default();
        return s;
    }();
    return state;
}

thread_local ToolLink* t_bound = nullptr;

ToolLink& Current() { return t_bound != nullptr ? *t_bound : Default_Tool_Link(); }

// "vek: cannot open PORT: <the system's reason> (hint)"; the library's
// own message when the system gave none. Exit status 1.
int Port_Failed(const std::string& port) {
    const std::string reason = VEK_Link_System_Error_Message(Link());
    if (reason.empty()) {
        std::string why = Current().last_message;
        const int code = VEK_Link_Get_Last_Error(Link());
        if (why.empty()) why = VEK_Error_Message(code);
        Error_Line("vek: cannot open " + Shown(port) + ": " + Shown(why) + " (error " + std::to_string(code) + ")");
    } else {
        Error_Line("vek: cannot open " + Shown(port) + ": " + Shown(reason) + Port_Open_Hint(reason));
    }
    return 1;
}

// ctx: the ToolLink of the link the handler is set on.
void VEK_CALL On_Message(void* ctx, const char* message) {
    auto* state = static_cast<ToolLink*>(ctx);
    state->last_message = message;
    if (!state->print_messages) return;
    const std::string line = std::string("vek: debug: ") + message;
    if (state->errors != nullptr) {
        *state->errors += line + "\n";
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void VEK_CALL On_Trace(void*, int direction, const unsigned char* bytes, size_t count, uint64_t time_ns) {
    Trace_Bytes(direction, bytes, count, time_ns);
}

}  // namespace

VEK_Link* Link() { return Current().link; }

void Error_Line(const std::string& line) {
    std::string* errors = Current().errors;
    if (errors != nullptr) {
        *errors += line + "\n";
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void Error_Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    Error_Line(text);
}

bool Errors_Captured() { return Current().errors != nullptr; }

struct OwnLink::State : ToolLink {};

OwnLink::OwnLink(std::string* errors) : state_(std::make_unique<State>()) {
    state_->link = VEK_Link_Create();
    state_->errors = errors;
    if (state_->link != nullptr) t_bound = state_.get();
}

bool OwnLink::Ok() const { return state_->link != nullptr; }

OwnLink::~OwnLink() {
    if (state_->link == nullptr) return;
    t_bound = nullptr;
    VEK_Link_Destroy(state_->link);
}

void Trace_Bytes(int direction, const unsigned char* bytes, std::size_t count, std::uint64_t time_ns) {
    // Set once, by the first call, so that its line reads 0.000 ms and later ones count from
    // there.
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
        // A short row is padded by three columns for each absent byte to keep the text aligned: 5
        // bytes leave 3 * 11 = 33 columns. The zeroed 17th character ends text even in a full row.
        std::fprintf(stderr, "%*s  %s\n", static_cast<int>(3 * (16 - i)), "", text);
    }
}

bool Tracing() { return Current().tracing; }

bool Quiet() { return Current().quiet; }

void Say(const char* format, ...) {
    // A worker of vek collect says nothing but its result.
    if (Current().quiet || Current().errors != nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

RegisterSubcommand::RegisterSubcommand(const Subcommand& sub) { Registry().push_back(sub); }
const std::vector<Subcommand>& Subcommands() { return Registry(); }

const std::string& Last_Message() { return Current().last_message; }
void Clear_Last_Message() { Current().last_message.clear(); }

std::string Hang_Up_Reason() {
    const ToolLink& state = Current();
    const std::string reason = VEK_Link_System_Error_Message(state.link);
    if (state.port.empty() || reason == state.system_text_at_open || !Says_Device_Gone(reason)) return {};
    return state.port + ": the device hung up (" + reason + ")";
}

bool Report_Hang_Up(const std::string& what) {
    const std::string reason = Hang_Up_Reason();
    if (reason.empty()) return false;
    Error_Line("vek: " + Shown(what) + ": " + Shown(reason));
    return true;
}

int Fail(const std::string& what) {
    if (Report_Hang_Up(what)) return 1;
    const int code = VEK_Link_Get_Last_Error(Link());
    std::string why = Current().last_message;
    if (why.empty()) why = code != 0 ? VEK_Error_Message(code) : "refused by the terminal";
    if (code != 0) {
        Error_Line("vek: " + Shown(what) + ": " + Shown(why) + " (error " + std::to_string(code) + ")");
    } else {
        Error_Line("vek: " + Shown(what) + ": " + Shown(why));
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
    ToolLink& state = Current();
    link_ = state.link;
    state.print_messages = options.debug;
    state.quiet = options.quiet;
    VEK_Link_Set_Message_Handler(link_, &On_Message, &state);
    VEK_Link_Remot_Set_Debug_On(link_);
    state.tracing = options.trace;
    if (options.trace) VEK_Link_Set_Trace_Handler(link_, &On_Trace, nullptr);

    std::string port = options.port;
    if (port == kBuiltinPort) {
        builtin_ = true;
        port = Start_Builtin_Terminal(options);
        if (port.empty()) return;
    }
    if (VEK_Link_Remot_Set_Comm(link_, port.c_str(), static_cast<int>(options.baud), options.data_bits, options.stop_bits,
                           options.parity) != 1) {
        Port_Failed(port);
        return;
    }
    Clear_Last_Message();
    VEK_Link_Remot_Open_Comm(link_);
    if (VEK_Link_Get_Last_Error(link_) != 0) {
        Port_Failed(port);
        VEK_Link_Remot_Close_Comm(link_);
        return;
    }
    state.port = port;
    state.system_text_at_open = VEK_Link_System_Error_Message(link_);
    VEK_Link_Wait_Time(link_, options.wait_ms);
    wait_ms_ = options.wait_ms;
    port_ = port;
    ok_ = options.id.empty() || Select(options.id);
}

bool PortSession::Select(const std::string& id) {
    Clear_Last_Message();
    if (VEK_Link_Rs485_MDropStart(link_) != 1) {
        Fail("cannot send the multi-drop start sequence on " + port_);
        return false;
    }
    Clear_Last_Message();
    if (VEK_Link_Rs485_CheckID(link_, const_cast<char*>(id.c_str())) != 1) {  // only read
        Fail("terminal " + id + " did not take the selection");
        return false;
    }
    // The selection closed the port; the conversation goes on at the parity
    // it left (mark), with the wait time the user asked for.
    Clear_Last_Message();
    VEK_Link_Remot_Open_Comm(link_);
    if (VEK_Link_Get_Last_Error(link_) != 0) {
        if (!Report_Hang_Up("opening the port again after the selection")) Port_Failed(port_);
        return false;
    }
    VEK_Link_Wait_Time(link_, wait_ms_);
    return true;
}

PortSession::~PortSession() {
    if (online_) VEK_Link_Remot_Offline(link_);
    VEK_Link_Remot_Close_Comm(link_);
    VEK_Link_Set_Trace_Handler(link_, nullptr, nullptr);
    // Only the session that started it: the sessions of collect's workers
    // would otherwise all reach for it at once.
    if (builtin_) Stop_Builtin_Terminal();
}

bool PortSession::Online() {
    Clear_Last_Message();
    if (VEK_Link_Remot_Online(link_) != 1) {
        Fail("the terminal did not come online");
        return false;
    }
    online_ = true;
    return true;
}

void PortSession::Offline() {
    VEK_Link_Remot_Offline(link_);
    online_ = false;
}

}  // namespace vek::cli
