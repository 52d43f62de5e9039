// The 17-byte barcode settings block: read with "RC", written with "BF", in
// the raw or the nibble form that the terminal last used. Shared by the
// terminal commands and the task download.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

inline constexpr std::size_t kSettingsSize = 17;
// Nibble form: two characters per settings byte, each 0x30 plus four bits.
inline constexpr std::size_t kNibbleSize = 2 * kSettingsSize;

// Form flag values. kFormUnknown holds until the first successful read.
inline constexpr int kFormRaw = 0;
inline constexpr int kFormNibble = 1;
inline constexpr int kFormUnknown = 3;

// The form of the last settings block read, whoever read it.
int Barcode_Form();

// Writes exactly kSettingsSize bytes to out and sets the form flag; on
// failure out and the flag stay as they were (a bad block is answered ENQ).
int Read_Barcode_Settings(std::uint8_t* out);

// Reads the settings first to learn the terminal's form (nothing is written
// if that read fails), then sends "BF" and the kSettingsSize bytes of block
// in that form. 1 when the terminal acknowledged the block.
int Write_Barcode_Settings(const std::uint8_t* block);

}  // namespace vek
