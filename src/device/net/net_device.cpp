// Network device server backend: a TCP connection made within the connect
// time-out, raw bytes or Telnet with the COM port option on it, and the
// read time-outs kept in user space like the serial port's. The sockets
// themselves are platform code (net_socket.h).
#include <cstdint>
#include <new>
#include <vector>

#include "device/clock.h"
#include "device/device.h"
#include "device/net/net_address.h"
#include "device/net/net_socket.h"
#include "device/net/telnet.h"
#include "device/read_deadline.h"
#include "device/system_error.h"

namespace vek::dev {

// The connection behind a network port. Its own name, not dev::Device: the
// serial backend of the same build defines that one, and two different
// definitions of one class would break the program (the one-definition
// rule). The table's handle is this object, cast at the border.
struct NetDevice {
    net::SocketHandle socket = net::kNoSocket;
    bool telnet = false;
    Timeouts timeouts{};
    telnet::Decoder decoder;
    // Bytes taken from the socket but not yet decoded and asked for.
    std::uint8_t ahead[1024];
    std::size_t ahead_pos = 0;
    std::size_t ahead_len = 0;
    std::vector<std::uint8_t> out;  // an escaped write or the commands of one step
};

namespace {

// A server that takes nothing for this long is gone.
constexpr std::uint32_t kWriteStuckMs = 5000;
// How long a close waits for the server to end its side.
constexpr std::uint32_t kCloseWaitMs = 1000;

bool Send(NetDevice* d, const std::vector<std::uint8_t>& bytes) {
    return bytes.empty() || net::Send_All(d->socket, bytes.data(), bytes.size(), kWriteStuckMs);
}

// The negotiation answers the decoder has collected.
bool Send_Replies(NetDevice* d) {
    std::vector<std::uint8_t>& r = d->decoder.Replies();
    const bool ok = Send(d, r);
    r.clear();
    return ok;
}

// What d->out holds, after the negotiation answers; d->out is emptied.
bool Send_Out(NetDevice* d) {
    const bool ok = Send_Replies(d) && Send(d, d->out);
    d->out.clear();
    return ok;
}

bool Flush_Input(NetDevice* d);
void Close(NetDevice* d);

NetDevice* Open(const char* name, std::uint32_t connect_ms) {
    auto* address = new (std::nothrow) NetAddress;
    if (address == nullptr) {
        Keep_System_Error("Out of memory");
        return nullptr;
    }
    if (!Parse_Net_Address(name, address)) {
        delete address;
        Keep_System_Error("Not a network port name: socket://HOST:PORT or rfc2217://HOST:PORT, "
                          "plain TCP, no user name, port 1 to 65535");
        return nullptr;
    }
    const std::int64_t deadline = Monotonic_Ns() + static_cast<std::int64_t>(connect_ms) * kNsPerMs;
    const net::SocketHandle s = net::Connect(address->host, address->port, deadline);
    const bool telnet = address->kind == NetKind::Rfc2217;
    delete address;
    if (s == net::kNoSocket) return nullptr;
    auto* d = new (std::nothrow) NetDevice;
    if (d == nullptr) {
        Keep_System_Error("Out of memory");
        net::Close(s, 0);
        return nullptr;
    }
    d->socket = s;
    d->telnet = telnet;
    if (telnet) d->decoder.Greeting(d->out);
    // Input flushed, as a serial port's at open: nothing of an earlier
    // session is taken for an answer.
    if (!Send_Out(d) || !Flush_Input(d)) {
        Close(d);
        return nullptr;
    }
    return d;
}

void Close(NetDevice* d) {
    if (d == nullptr) return;
    // Our end first, then the server's: a device server lets the serial
    // port go as it ends the connection, and a port opened again right
    // after (the settings test, then the open) would find it still busy
    // and be turned away.
    net::Close(d->socket, kCloseWaitMs);
    delete d;
}

ConfigureStep Configure(NetDevice* d, const LineSettings& s) {
    if (!d->telnet) {
        // A raw port has no line to set; the server's own settings apply.
        // Settings no serial line could have are refused all the same.
        const bool valid = s.baud != 0 && s.data_bits >= 5 && s.data_bits <= 8 && s.stop_bits <= 2 && s.parity <= 4;
        if (!valid) Keep_System_Error("Invalid line settings");
        return valid ? ConfigureStep::Ok : ConfigureStep::ApplyFailed;
    }
    d->out.clear();
    if (!telnet::Append_Line_Settings(s, d->out)) {
        Keep_System_Error("Line settings the COM port option cannot carry");
        return ConfigureStep::ApplyFailed;
    }
    return Send_Out(d) ? ConfigureStep::Ok : ConfigureStep::ApplyFailed;
}

void Control_Lines(NetDevice* d, bool dtr, bool rts) {
    if (!d->telnet) return;  // a raw port has no control lines
    d->out.clear();
    telnet::Append_Control_Lines(dtr, rts, d->out);
    (void)Send_Out(d);  // best effort, as on a serial port
}

bool Get_Timeouts(NetDevice* d, Timeouts* t) {
    *t = d->timeouts;
    return true;
}

TimeoutsStep Set_Timeouts(NetDevice* d, const Timeouts& t) {
    d->timeouts = t;
    return TimeoutsStep::Ok;
}

// One receive into the look-ahead: 1 bytes arrived, 0 nothing waiting,
// -1 the connection is gone.
int Receive(NetDevice* d) {
    std::size_t got = 0;
    const int r = net::Receive(d->socket, d->ahead, sizeof d->ahead, &got);
    if (r > 0) {
        d->ahead_pos = 0;
        d->ahead_len = got;
    }
    return r;
}

// Decodes look-ahead bytes into buf up to n; the Telnet commands among
// them are taken care of on the way.
void Take_Ahead(NetDevice* d, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    while (*got < n && d->ahead_pos < d->ahead_len) {
        const std::uint8_t b = d->ahead[d->ahead_pos++];
        if (!d->telnet) {
            buf[(*got)++] = b;
        } else if (d->decoder.Feed(b, buf + *got)) {
            ++*got;
        }
    }
}

bool Read(NetDevice* d, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t* got) {
    *got = 0;
    const std::int64_t start = Monotonic_Ns();
    const ReadDeadline rule(d->timeouts, n, start, held);
    std::int64_t last_arrival = start;
    while (*got < n) {
        const std::size_t before = *got;
        Take_Ahead(d, buf, n, got);
        if (*got > before) last_arrival = Monotonic_Ns();
        if (d->telnet && !Send_Replies(d)) return *got > 0;
        if (*got >= n) break;
        const int w = rule.At_Once() ? 1 : net::Wait_Readable(d->socket, rule.Wait_Until(*got, last_arrival));
        if (w == 0) break;
        if (w < 0) return *got > 0;
        const int r = Receive(d);
        if (r < 0) return *got > 0;
        if (r == 0 && rule.At_Once()) {
            break;
        }
    }
    return true;
}

bool Write(NetDevice* d, const std::uint8_t* buf, std::size_t n) {
    if (!d->telnet) return net::Send_All(d->socket, buf, n, kWriteStuckMs);
    d->out.clear();
    telnet::Append_Escaped(buf, n, d->out);
    return Send_Out(d);
}

constexpr int kFlushChunksMax = 64;

bool Flush_Input(NetDevice* d) {
    // Everything that has arrived goes, but Telnet commands among it still
    // count (a line state report, a negotiation to answer).
    // Bounded: a server that never stops sending cannot hold the open.
    std::uint8_t junk[64];
    for (int chunks = 0; chunks < kFlushChunksMax; ++chunks) {
        for (;;) {
            std::size_t got = 0;
            Take_Ahead(d, junk, sizeof junk, &got);
            if (got == 0) break;
        }
        const int r = Receive(d);
        if (r < 0) return false;
        if (r == 0) break;
    }
    if (!d->telnet) return true;
    // What the server holds from the line goes too (a serial port's flush
    // drops the driver's queue the same way).
    d->out.clear();
    telnet::Append_Com_Port(telnet::kPurgeData, &telnet::kPurgeReceived, 1, d->out);
    return Send_Out(d);
}

bool Line_Errors(NetDevice* d, unsigned* errors) {
    *errors = 0;
    if (!d->telnet) return true;
    const std::uint8_t state = d->decoder.Take_Line_State();
    if (state & telnet::kLineParity) *errors |= ERR_RX_PARITY;
    if (state & telnet::kLineFraming) *errors |= ERR_FRAMING;
    if (state & telnet::kLineOverrun) *errors |= ERR_OVERRUN;
    return true;
}

void Delay(NetDevice*, std::uint32_t ms) { Sleep_Until(Monotonic_Ns() + static_cast<std::int64_t>(ms) * kNsPerMs); }

bool Carries_Parity(NetDevice* d) { return d->telnet; }

NetDevice* Of(Device* d) { return reinterpret_cast<NetDevice*>(d); }

const DeviceOps kNetOps = {
    .name = "net",
    .open = [](const char* name, std::uint32_t connect_ms) {
        return reinterpret_cast<Device*>(Open(name, connect_ms));
    },
    .close = [](Device* d) { Close(Of(d)); },
    .configure = [](Device* d, const LineSettings& s) { return Configure(Of(d), s); },
    .control_lines = [](Device* d, bool dtr, bool rts) { Control_Lines(Of(d), dtr, rts); },
    .get_timeouts = [](Device* d, Timeouts* t) { return Get_Timeouts(Of(d), t); },
    .set_timeouts = [](Device* d, const Timeouts& t) { return Set_Timeouts(Of(d), t); },
    .read = [](Device* d, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t* got) {
        return Read(Of(d), buf, n, held, got);
    },
    // Bytes through a device server come in bursts, whatever its line
    // speed: nothing to sleep through.
    .read_rest = nullptr,
    .write = [](Device* d, const std::uint8_t* buf, std::size_t n) { return Write(Of(d), buf, n); },
    .flush_input = [](Device* d) { return Flush_Input(Of(d)); },
    .line_errors = [](Device* d, unsigned* errors) { return Line_Errors(Of(d), errors); },
    .delay_ms = [](Device* d, std::uint32_t ms) { Delay(Of(d), ms); },
    .carries_parity = [](Device* d) { return Carries_Parity(Of(d)); },
    // A line state report arrives apart from the bytes it concerns, so no
    // byte can be told marked: every read goes through Read.
    .take_ready = nullptr,
    .take_arrived = nullptr,
};

}  // namespace

const DeviceOps& Net_Ops() { return kNetOps; }

}  // namespace vek::dev
