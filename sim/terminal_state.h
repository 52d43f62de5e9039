// Everything the simulated terminal remembers between exchanges: its nine
// data files, the values the host sets, flags, barcode settings, ambles and
// what a download left behind. Plain data; the protocol lives in terminal.h.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vek::sim {

using Bytes = std::string;  // byte strings; any value, zeros included

inline constexpr int kDataFiles = 9;
inline constexpr std::size_t kMaxField = 255;       // a counted block carries at most this
inline constexpr std::size_t kMaxFields = 99;       // two digits in the status reply
inline constexpr std::size_t kMaxRecords = 65535;   // what the host can count
inline constexpr std::size_t kSettingsSize = 17;
inline constexpr std::size_t kAmble1Max = 10;
inline constexpr std::size_t kAmble2Max = 11;

struct DataFile {
    // Shown in the status reply and sent as the leading field of an upload,
    // which the host may write as a header line.
    Bytes name;
    // Every record of a file has this many fields on the wire: the status
    // reply has one field count per file. Short records are padded with
    // empty fields, long ones are cut, when the file is uploaded.
    std::size_t field_count = 0;
    std::vector<std::vector<Bytes>> records;
};

enum class SettingsForm { Raw, Nibble };

// One section a download sent: its command text ("CF1", "CGV", "CGTA") and
// the blocks after it, header first, exactly as received.
struct TaskSection {
    Bytes command;
    std::vector<Bytes> blocks;
};

// What task downloads left in the terminal.
struct TaskStore {
    // The 10-byte block that came with "CGS"; empty until one came. Bytes
    // 0-7 are the task name (zero-padded), 8 and 9 the two characters the
    // task file's barcode line holds around the settings.
    Bytes announcement;
    // Completed sections, in the order they arrived. A section sent again
    // under the same command replaces the earlier one; "CGS" starts a new
    // task and drops them all. A section cut short is not kept.
    std::vector<TaskSection> sections;
    // The free task ("CF0"): its 13-byte header and its form lines.
    bool free_task_held = false;
    Bytes free_header;
    std::vector<Bytes> free_lines;

    // Bytes 0-7 of the announcement, without the zero padding.
    Bytes Task_Name() const;
    // Positions 0-8 of the free task header, without trailing blanks.
    Bytes Free_Task_Name() const;
    // What the status reply counts: the sections, and the free task form.
    std::size_t Sections_Held() const { return sections.size() + (free_task_held ? 1 : 0); }
};

struct TerminalState {
    std::array<DataFile, kDataFiles> files;
    // "CD" sets the date text that "RD" reads back; "CT"/"RT" likewise the
    // time text. The terminal keeps them as given: no clock runs, so tests
    // see exactly what they wrote. "CI" sets the identifier.
    Bytes date = "01-01-00";
    Bytes time = "00:00:00";
    Bytes identifier = "0";
    Bytes scan_data;  // the "RS" reply
    // The text that came with each flag command, by its letter ('A'...).
    std::map<char, Bytes> flags;
    unsigned memory_tests = 0;
    std::array<std::uint8_t, kSettingsSize> settings{};
    SettingsForm settings_form = SettingsForm::Raw;
    Bytes amble1;
    Bytes amble2;
    TaskStore task;

    TerminalState();
    std::size_t Total_Records() const;
};

// A state with `records` records of `fields` fields in data file 0, and
// empty files 1 to 8. Field texts are "R<record>F<field>" (1-based).
TerminalState Sample_State(std::size_t records, std::size_t fields);
// Fills one file with the same sample pattern.
void Fill_Sample(DataFile& file, std::size_t records, std::size_t fields);

}  // namespace vek::sim
