// Decodes the PARMRK marking of received bytes: 0xFF 0xFF is a literal 0xFF,
// 0xFF 0x00 c is the byte c received with a parity (or framing) error. The
// state survives read boundaries, since a mark may be split between reads.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek::dev {

class ParmrkDecoder {
public:
    // Decodes n raw bytes into out (at most n bytes); returns the count.
    std::size_t Decode(const std::uint8_t* raw, std::size_t n, std::uint8_t* out) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = raw[i];
            switch (state_) {
                case State::Plain:
                    if (b == 0xFF) {
                        state_ = State::Mark;
                    } else {
                        out[k++] = b;
                    }
                    break;
                case State::Mark:
                    if (b == 0xFF) {
                        out[k++] = 0xFF;
                        state_ = State::Plain;
                    } else if (b == 0x00) {
                        state_ = State::Marked;
                    } else {
                        // Not a mark the driver makes; keep both bytes.
                        out[k++] = 0xFF;
                        out[k++] = b;
                        state_ = State::Plain;
                    }
                    break;
                case State::Marked:
                    out[k++] = b;
                    error_ = true;
                    state_ = State::Plain;
                    break;
            }
        }
        return k;
    }

    bool Take_Errors() {
        const bool e = error_;
        error_ = false;
        return e;
    }

private:
    enum class State { Plain, Mark, Marked };
    State state_ = State::Plain;
    bool error_ = false;
};

}  // namespace vek::dev
