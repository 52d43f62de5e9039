// Decodes the PARMRK marking of received bytes: 0xFF 0xFF is a literal 0xFF,
// 0xFF 0x00 c is the byte c received with a parity (or framing) error. The
// state survives read boundaries, since a mark may be split between reads.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek::dev {

class ParmrkDecoder {
public:
    // Takes one raw byte; true when it completes a received byte in *out.
    // A byte left over (see Has_Pending) must be taken before the next Feed.
    bool Feed(std::uint8_t b, std::uint8_t* out) {
        switch (state_) {
            case State::Plain:
                if (b == 0xFF) {
                    state_ = State::Mark;
                    return false;
                }
                *out = b;
                return true;
            case State::Mark:
                state_ = State::Plain;
                if (b == 0xFF) {
                    *out = 0xFF;
                    return true;
                }
                if (b == 0x00) {
                    state_ = State::Marked;
                    return false;
                }
                // Not a mark the driver makes: both bytes are data.
                *out = 0xFF;
                pending_ = b;
                has_pending_ = true;
                return true;
            case State::Marked:
                state_ = State::Plain;
                error_ = true;
                *out = b;
                return true;
        }
        return false;
    }

    bool Has_Pending() const { return has_pending_; }
    std::uint8_t Take_Pending() {
        has_pending_ = false;
        return pending_;
    }

    // Decodes n raw bytes into out, which must hold 2 * n bytes.
    std::size_t Decode(const std::uint8_t* raw, std::size_t n, std::uint8_t* out) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (Feed(raw[i], out + k)) ++k;
            if (Has_Pending()) out[k++] = Take_Pending();
        }
        return k;
    }

    // Between the bytes of a mark: the next byte needs Feed.
    bool In_Mark() const { return state_ != State::Plain; }

    // A marked byte came out since the last Take_Errors.
    bool Has_Errors() const { return error_; }

    bool Take_Errors() {
        const bool e = error_;
        error_ = false;
        return e;
    }

private:
    enum class State { Plain, Mark, Marked };
    State state_ = State::Plain;
    bool error_ = false;
    bool has_pending_ = false;
    std::uint8_t pending_ = 0;
};

}  // namespace vek::dev
