// The parity-mark decoder against raw line bytes, cut into reads at any
// points: the bytes and the error it gives must be those of a plain
// reading of the marking, whatever the read boundaries.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "context/context.h"
#include "device/posix/parmrk_decoder.h"

namespace {

struct Decoded {
    std::vector<std::uint8_t> bytes;
    bool error = false;
};

// 0xFF 0xFF: a literal 0xFF; 0xFF 0x00 c: c with an error; 0xFF c (any
// other c): both are data. An unfinished mark at the end yields nothing.
Decoded Reference(const std::uint8_t* raw, std::size_t n) {
    Decoded d;
    std::size_t i = 0;
    while (i < n) {
        if (raw[i] != 0xFF) {
            d.bytes.push_back(raw[i++]);
            continue;
        }
        if (i + 1 >= n) break;
        const std::uint8_t next = raw[i + 1];
        if (next == 0xFF) {
            d.bytes.push_back(0xFF);
            i += 2;
        } else if (next == 0x00) {
            if (i + 2 >= n) break;
            d.bytes.push_back(raw[i + 2]);
            d.error = true;
            i += 3;
        } else {
            d.bytes.push_back(0xFF);
            d.bytes.push_back(next);
            i += 2;
        }
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vek::Reset_Library();
    if (size < 1) return 0;
    // The first byte sets where the reads are cut; the rest is the line.
    const std::size_t step = 1 + data[0] % 7;
    const std::uint8_t* raw = data + 1;
    const std::size_t n = size - 1;

    // As the backend reads: whole chunks through Feed, one byte at a time,
    // a pending byte taken before the next.
    vek::dev::ParmrkDecoder feeder;
    Decoded fed;
    for (std::size_t at = 0; at < n; at += step) {
        const std::size_t end = at + step < n ? at + step : n;
        for (std::size_t i = at; i < end; ++i) {
            std::uint8_t b = 0;
            if (feeder.Feed(raw[i], &b)) fed.bytes.push_back(b);
            if (feeder.Has_Pending()) fed.bytes.push_back(feeder.Take_Pending());
        }
        fed.error = feeder.Take_Errors() || fed.error;
    }

    // The same through Decode, in chunks of the same size.
    vek::dev::ParmrkDecoder decoder;
    std::vector<std::uint8_t> out(2 * n + 2);
    std::size_t k = 0;
    for (std::size_t at = 0; at < n; at += step) {
        const std::size_t len = at + step < n ? step : n - at;
        k += decoder.Decode(raw + at, len, out.data() + k);
        if (k > 2 * n) std::abort();
    }
    out.resize(k);

    const Decoded want = Reference(raw, n);
    if (fed.bytes != want.bytes || fed.error != want.error || out != want.bytes) std::abort();
    return 0;
}
