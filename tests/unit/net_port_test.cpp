// Network ports: the Telnet / COM port option codec byte by byte, the port
// names accepted and refused, and the connect time-out the link gives a
// backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/net/net_address.h"
#include "device/net/telnet.h"
#include "support/mem_fixture.h"

namespace vek::test {
namespace {

using dev::telnet::Decoder;
using Wire = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// Data bytes out of feeding the decoder `in` in pieces of `chunk` bytes
// (the pieces only matter for a decoder that forgot its state in between).
Wire Decode(Decoder& d, const Wire& in, std::size_t chunk = 1) {
    Wire data;
    for (std::size_t i = 0; i < in.size(); i += chunk) {
        for (std::size_t j = i; j < in.size() && j < i + chunk; ++j) {
            std::uint8_t b = 0;
            if (d.Feed(in[j], &b)) data.push_back(b);
        }
    }
    return data;
}

TEST(TelnetCodec, DataBytesAreEscapedAndUnescapedBothWays) {
    const Wire data = {0x02, 0xFF, 0x00, 0x0D, 0xFF, 0xFF, 0x03};
    Wire wire;
    dev::telnet::Append_Escaped(data.data(), data.size(), wire);
    EXPECT_EQ(wire, (Wire{0x02, IAC, IAC, 0x00, 0x0D, IAC, IAC, IAC, IAC, 0x03}));
    for (std::size_t chunk : {1u, 2u, 3u, 64u}) {
        Decoder d;
        EXPECT_EQ(Decode(d, wire, chunk), data) << "pieces of " << chunk;
        EXPECT_TRUE(d.Replies().empty());
    }
}

TEST(TelnetCodec, LineSettingsUseTheOptionsValueCodes) {
    struct Case {
        std::uint8_t parity, stop_bits, parity_value, stop_value;
    };
    // Parity is our code + 1; stop size 1 one, 2 two, 3 one and a half.
    const Case cases[] = {{0, 0, 1, 1}, {1, 2, 2, 2}, {2, 1, 3, 3}, {3, 0, 4, 1}, {4, 0, 5, 1}};
    for (const Case& c : cases) {
        dev::LineSettings s;
        s.baud = 115200;
        s.data_bits = 7;
        s.parity = c.parity;
        s.stop_bits = c.stop_bits;
        Wire wire;
        ASSERT_TRUE(dev::telnet::Append_Line_Settings(s, wire));
        const Wire expected = {
            IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE,  // 115200 big-endian
            IAC, SB, 44, 2, 7, IAC, SE,                       //
            IAC, SB, 44, 3, c.parity_value, IAC, SE,          //
            IAC, SB, 44, 4, c.stop_value, IAC, SE,            //
            IAC, SB, 44, 10, 0x0E, IAC, SE,                   // report parity, framing, overrun
        };
        EXPECT_EQ(wire, expected) << "parity " << int(c.parity) << " stop " << int(c.stop_bits);
    }
}

TEST(TelnetCodec, ValuesHoldingIacAreEscapedAndSettingsWithoutACodeRefused) {
    dev::LineSettings s;
    s.baud = 0x0000FFFF;  // a rate whose low byte is IAC
    Wire wire;
    ASSERT_TRUE(dev::telnet::Append_Line_Settings(s, wire));
    EXPECT_EQ(Wire(wire.begin(), wire.begin() + 12), (Wire{IAC, SB, 44, 1, 0, 0, IAC, IAC, IAC, IAC, IAC, SE}));
    for (auto bad : {dev::LineSettings{0, 8, 0, 0}, dev::LineSettings{9600, 9, 0, 0},
                     dev::LineSettings{9600, 8, 3, 0}, dev::LineSettings{9600, 8, 0, 5}}) {
        Wire out = {0x42};
        EXPECT_FALSE(dev::telnet::Append_Line_Settings(bad, out));
        EXPECT_EQ(out, Wire{0x42});
    }
}

TEST(TelnetCodec, ControlLinesDtrThenRts) {
    Wire wire;
    dev::telnet::Append_Control_Lines(true, false, wire);
    EXPECT_EQ(wire, (Wire{IAC, SB, 44, 5, 8, IAC, SE, IAC, SB, 44, 5, 12, IAC, SE}));
    wire.clear();
    dev::telnet::Append_Control_Lines(false, true, wire);
    EXPECT_EQ(wire, (Wire{IAC, SB, 44, 5, 9, IAC, SE, IAC, SB, 44, 5, 11, IAC, SE}));
}

TEST(TelnetCodec, NegotiationIsAnsweredOnceAndNeverLoops) {
    Decoder d;
    Wire greeting;
    d.Greeting(greeting);
    EXPECT_EQ(greeting, (Wire{IAC, WILL, 44, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3}));
    // The server agrees to what we offered: nothing to answer.
    EXPECT_TRUE(Decode(d, {IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0, IAC, WILL, 3}).empty());
    EXPECT_TRUE(d.Replies().empty());
    EXPECT_TRUE(d.Com_Port_Accepted());
    // Options we do not speak are refused, each request answered.
    Decode(d, {IAC, DO, 24, IAC, WILL, 1});
    EXPECT_EQ(d.Replies(), (Wire{IAC, WONT, 24, IAC, DONT, 1}));
    d.Replies().clear();
    // The server turns binary off: acknowledged once, a repeat changes nothing.
    Decode(d, {IAC, DONT, 0, IAC, DONT, 0, IAC, WONT, 3, IAC, WONT, 3});
    EXPECT_EQ(d.Replies(), (Wire{IAC, WONT, 0, IAC, DONT, 3}));
    d.Replies().clear();
    // And back on: agreed once.
    Decode(d, {IAC, DO, 0, IAC, DO, 0});
    EXPECT_EQ(d.Replies(), (Wire{IAC, WILL, 0}));
    // Refusing the COM port option is seen.
    Decode(d, {IAC, DONT, 44});
    EXPECT_FALSE(d.Com_Port_Accepted());
}

TEST(TelnetCodec, SubnegotiationsSplitAcrossReadsAndAmongData) {
    // A parity error report and a baud answer holding an escaped 0xFF,
    // between data bytes, fed in every piece size.
    const Wire wire = {'A', IAC, SB,  44,  106, 0x04, IAC, SE,  'B', IAC, SB, 44,
                       101, 0,   0,   IAC, IAC, IAC,  IAC, IAC, SE,  IAC, IAC, 'C'};
    for (std::size_t chunk = 1; chunk <= wire.size(); ++chunk) {
        Decoder d;
        EXPECT_EQ(Decode(d, wire, chunk), (Wire{'A', 'B', 0xFF, 'C'})) << "pieces of " << chunk;
        EXPECT_EQ(d.Take_Line_State(), dev::telnet::kLineParity);
        EXPECT_EQ(d.Take_Line_State(), 0) << "reported once";
        EXPECT_EQ(d.Last_Answer(), 101);
        EXPECT_EQ(d.Last_Answer_Value(), (Wire{0, 0, 0xFF, 0xFF}));
    }
}

TEST(TelnetCodec, HostileStreamsStayBounded) {
    Decoder d;
    // A subnegotiation that never ends is kept to its bound; the data after
    // its IAC SE comes through.
    Wire wire = {IAC, SB, 44, 106};
    wire.insert(wire.end(), 10000, 0x04);
    wire.insert(wire.end(), {IAC, SE, 'x', IAC, 241 /* NOP */, 'y', IAC, SE, 'z'});
    EXPECT_EQ(Decode(d, wire, 7), (Wire{'x', 'y', 'z'}));
    EXPECT_EQ(d.Last_Answer_Value().size(), dev::telnet::kSubnegotiationMax - 2);
    // Subnegotiations of other options and client commands are ignored.
    Decoder e;
    EXPECT_EQ(Decode(e, {IAC, SB, 24, 1, IAC, SE, IAC, SB, 44, 6, 4, IAC, SE, 'q'}), Wire{'q'});
    EXPECT_EQ(e.Take_Line_State(), 0);
}

TEST(NetAddress, AcceptsPlainTcpNamesOnly) {
    struct Case {
        const char* name;
        bool ok;
        dev::NetKind kind;
        const char* host;
        unsigned port;
    };
    const Case cases[] = {
        {"socket://127.0.0.1:4001", true, dev::NetKind::Raw, "127.0.0.1", 4001},
        {"rfc2217://localhost:1", true, dev::NetKind::Rfc2217, "localhost", 1},
        {"rfc2217://term-7.site.example:65535", true, dev::NetKind::Rfc2217, "term-7.site.example", 65535},
        {"socket://[::1]:2000", true, dev::NetKind::Raw, "::1", 2000},
        {"socket://user@127.0.0.1:4001", false, {}, "", 0},
        {"rfc2217://user:secret@host:4001", false, {}, "", 0},
        {"socket://127.0.0.1:0", false, {}, "", 0},
        {"socket://127.0.0.1:65536", false, {}, "", 0},
        {"socket://127.0.0.1:04001", false, {}, "", 0},
        {"socket://127.0.0.1:-1", false, {}, "", 0},
        {"socket://127.0.0.1", false, {}, "", 0},
        {"socket://:4001", false, {}, "", 0},
        {"socket://127.0.0.1:4001/path", false, {}, "", 0},
        {"socket://127.0.0.1:4001?x", false, {}, "", 0},
        {"socket://host..x:1", false, {}, "", 0},
        {"socket://[fe80::1%eth0]:1", false, {}, "", 0},
        {"socket://[::1]2000", false, {}, "", 0},
        {"telnet://127.0.0.1:23", false, {}, "", 0},
        {"SOCKET://127.0.0.1:1", false, {}, "", 0},
    };
    for (const Case& c : cases) {
        dev::NetAddress a;
        EXPECT_EQ(dev::Parse_Net_Address(c.name, &a), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_STREQ(a.host, c.host) << c.name;
        EXPECT_EQ(a.port, c.port) << c.name;
    }
    const std::string long_host = "socket://" + std::string(254, 'a') + ":1";
    dev::NetAddress a;
    EXPECT_FALSE(dev::Parse_Net_Address(long_host.c_str(), &a));
}

using NetLinkTest = MemTest;

// The connect time-out follows the wait time, 5 s at most, and 5 s when
// the wait time sets no limit (0) or reads at once (all ones).
TEST_F(NetLinkTest, ConnectTimeOutFollowsTheWaitTime) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {1000, 1000}, {1, 1}, {4999, 4999}, {5000, 5000}, {5001, 5000}, {0, 5000}, {0xFFFFFFFFu, 5000},
    };
    for (const auto& [wait, connect] : cases) {
        ASSERT_EQ(VEK_Wait_Time(wait), 1);
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, 0), 1);
        EXPECT_EQ(dev().connect_ms, connect) << "settings test, wait " << wait;
        VEK_Remot_Open_Comm();
        EXPECT_EQ(dev().connect_ms, connect) << "open, wait " << wait;
        VEK_Remot_Close_Comm();
    }
}

// A name the network backend refuses is -8 with a reason, never a port of
// the file system.
TEST_F(NetLinkTest, RefusedNetworkNamesAreMinusEightWithAReason) {
    for (const char* name : {"socket://user@127.0.0.1:4001", "rfc2217://127.0.0.1:99999", "socket://127.0.0.1"}) {
        EXPECT_EQ(VEK_Remot_Set_Comm(name, 9600, 8, 0, 0), 0) << name;
        EXPECT_EQ(VEK_Get_Last_Error(), -8) << name;
        EXPECT_NE(std::string(VEK_System_Error_Message()).find("socket://HOST:PORT"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace vek::test
