// Frame round trips through the library against a bare write/poll/read
// ping-pong of the same bytes on the same pseudo-terminal, in one run.
// Prints the time per round trip of each and their ratio.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/serial_port.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"
#include "support/pty.h"
#include "vek/vek.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes from fd (plain C calls, as a terminal's firmware would).
bool Read_Exact(int fd, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        const ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void Write_All(int fd, const unsigned char* buf, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, buf, n);
        if (w <= 0) return;
        buf += w;
        n -= static_cast<size_t>(w);
    }
}

// One round: ENQ -> ACK, STX "RX" ETX -> ACK, counted block of 255 -> ACK.
constexpr size_t kTurns[] = {1, 4, 257};

void Peer(int fd, int rounds, std::atomic<bool>* failed) {
    unsigned char buf[300];
    const unsigned char ack = 0x06;
    for (int r = 0; r < rounds; ++r) {
        for (size_t n : kTurns) {
            if (!Read_Exact(fd, buf, n)) {
                failed->store(true);
                return;
            }
            Write_All(fd, &ack, 1);
        }
    }
}

double Bare_Us(const vek::test::Pty& pty, int slave, int rounds) {
    std::vector<unsigned char> block(257, 0x41);
    block[0] = 255;
    const unsigned char cmd[] = {0x02, 'R', 'X', 0x03};
    const unsigned char enq = 0x05;
    std::atomic<bool> failed{false};
    std::thread peer(Peer, pty.Master(), rounds, &failed);
    const auto t0 = Clock::now();
    unsigned char ack = 0;
    for (int r = 0; r < rounds; ++r) {
        Write_All(slave, &enq, 1);
        Read_Exact(slave, &ack, 1);
        Write_All(slave, cmd, sizeof cmd);
        Read_Exact(slave, &ack, 1);
        Write_All(slave, block.data(), block.size());
        Read_Exact(slave, &ack, 1);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    peer.join();
    if (failed) std::fprintf(stderr, "bare peer failed\n");
    return us;
}

double Library_Us(const vek::test::Pty& pty, int rounds) {
    std::vector<std::uint8_t> payload(255, 0x41);
    std::atomic<bool> failed{false};
    std::thread peer(Peer, pty.Master(), rounds, &failed);
    const auto t0 = Clock::now();
    int ok = 0;
    for (int r = 0; r < rounds; ++r) {
        ok += vek::Send_Command("RX");
        ok += vek::Send_Counted_Block(payload.data(), payload.size());
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    peer.join();
    if (failed || ok != 2 * rounds) std::fprintf(stderr, "library round trips failed (%d)\n", ok);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int repeats = 5;
    vek::test::Pty pty;
    // The bare side's descriptor is opened before the library makes the
    // port exclusive.
    const int slave = ::open(pty.Slave().c_str(), O_RDWR | O_NOCTTY);
    if (VEK_Remot_Set_Comm(pty.Slave().c_str(), 115200, 8, 0, 0) != 1) return 1;
    VEK_Remot_Open_Comm();
    VEK_Wait_Time(1000);
    vek::Set_Online(true);  // the round trips, not the handshake, are measured
    vek::Set_Read_Timeouts(1000);
    std::vector<double> bare, lib;
    for (int i = 0; i < repeats; ++i) {  // interleaved, so load on the machine hits both alike
        bare.push_back(Bare_Us(pty, slave, rounds));
        lib.push_back(Library_Us(pty, rounds));
    }
    std::sort(bare.begin(), bare.end());
    std::sort(lib.begin(), lib.end());
    const double b = bare[repeats / 2];
    const double l = lib[repeats / 2];
    std::printf("frame round trip (command frame + ACK, 255-byte block + ACK), median of %d x %d\n", repeats, rounds);
    std::printf("  bare write/poll/read: %8.2f us\n", b);
    std::printf("  library:              %8.2f us\n", l);
    std::printf("  ratio:                %8.3f\n", l / b);
    ::close(slave);
    VEK_Remot_Close_Comm();
    return 0;
}
