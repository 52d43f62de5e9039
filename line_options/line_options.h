// The serial line options of vek and vek-sim, defined once: their names,
// short forms, checks (with the valid choices in the message) and help
// texts, on CLI11. Also the help layout both programs print their option
// lists in.
#pragma once
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace vek::line {

// What the library's VEK_Remot_Set_Comm takes.
struct LineFormat {
    unsigned baud = 9600;
    int data_bits = 8;
    int stop_bits = 0;  // 0 one, 1 one and a half, 2 two
    int parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
};

inline constexpr const char* kParityNames[] = {"none", "odd", "even", "mark", "space"};
inline constexpr const char kParityChoices[] = "none, odd, even, mark, space (or n, o, e, m, s, 0-4)";
inline constexpr const char kStopBitsChoices[] = "1, 1.5, 2";

// A parity by name, first letter or code; false for anything else.
inline bool Parity_Code(const std::string& v, int* out) {
    for (int i = 0; i < 5; ++i) {
        if (v == kParityNames[i] || v == std::string(1, kParityNames[i][0]) || v == std::to_string(i)) {
            *out = i;
            return true;
        }
    }
    return false;
}

inline bool Stop_Bits_Code(const std::string& v, int* out) {
    if (v == "1") *out = 0;
    else if (v == "1.5") *out = 1;
    else if (v == "2") *out = 2;
    else return false;
    return true;
}

// The stop bits as the option spells them (for a command line passed on).
inline const char* Stop_Bits_Word(int code) { return code == 1 ? "1.5" : code == 2 ? "2" : "1"; }

// An unsigned decimal number, digits only; false on anything else.
inline bool Parse_Unsigned(const std::string& text, unsigned long max, unsigned long* out) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// A number option from min to max, checked with a message that gives the
// range; stored through `store` once valid.
template <typename T>
CLI::Option* Add_Number(CLI::App& app, const std::string& names, T& target, unsigned long min, unsigned long max,
                        const std::string& range, const std::string& help, const char* type = "N") {
    return app
        .add_option_function<std::string>(
            names,
            [&target](const std::string& v) {
                unsigned long n = 0;
                Parse_Unsigned(v, ~0ul, &n);
                target = static_cast<T>(n);
            },
            help)
        ->type_name(type)
        ->check(CLI::Validator(
            [min, max, range](std::string& v) -> std::string {
                unsigned long n = 0;
                if (!Parse_Unsigned(v, max, &n) || n < min) return "bad value '" + v + "'; " + range;
                return {};
            },
            ""));
}

// An option of a few named values, stored as the code `code_of` gives; an
// unknown value is refused with the list of the known ones.
inline CLI::Option* Add_Choice(CLI::App& app, const std::string& names, int& target,
                               bool (*code_of)(const std::string&, int*), const std::string& what,
                               const std::string& choices, const char* type, const std::string& help) {
    return app.add_option_function<std::string>(names, [&target, code_of](const std::string& v) { code_of(v, &target); },
                                                help)
        ->type_name(type)
        ->check(CLI::Validator(
            [code_of, what, choices](std::string& v) -> std::string {
                int code = 0;
                return code_of(v, &code) ? "" : "unknown " + what + " '" + v + "'; known: " + choices;
            },
            ""));
}

// --baud/-b, --data-bits, --stop-bits, --parity.
inline void Add_Line_Format(CLI::App& app, LineFormat& f) {
    Add_Number(app, "-b,--baud", f.baud, 1, 4000000, "a line speed from 1 to 4000000",
               "line speed (default 9600)");
    Add_Number(app, "--data-bits", f.data_bits, 5, 8, "known: 5, 6, 7, 8", "5 to 8 (default 8)");
    Add_Choice(app, "--stop-bits", f.stop_bits, Stop_Bits_Code, "stop bits", kStopBitsChoices, "N",
               "1, 1.5 or 2 (default 1)");
    Add_Choice(app, "--parity", f.parity, Parity_Code, "parity", kParityChoices, "P",
               "none, odd, even, mark, space (or n/o/e/m/s, 0-4)");
}

// -p/--port NAME.
inline CLI::Option* Add_Port(CLI::App& app, std::string& port, const std::string& help) {
    return app.add_option("-p,--port", port, help)
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string { return v.empty() ? std::string("the port name is empty") : ""; },
            ""));
}

// Longest read wait time -w/--wait takes: an hour. Beyond it lies nothing
// a terminal needs, and the all-ones value the library reads as "return at
// once" (never a wait a user means).
inline constexpr unsigned long kMaxWaitMs = 3600000;

// -w/--wait MS.
inline CLI::Option* Add_Wait(CLI::App& app, unsigned& wait_ms) {
    return Add_Number(app, "-w,--wait", wait_ms, 0, kMaxWaitMs,
                      "a time in ms from 0 to " + std::to_string(kMaxWaitMs) + " (0 = no limit)",
                      "read wait time in ms, 0 to 3600000 (an hour; default\n1000; 0 = no limit)", "MS");
}

// The option list of app as help text: "  -p, --port NAME   text", the
// description's further lines indented below its first; options without a
// group (internal ones), positionals and `skip` left out.
inline std::string Options_Help(const CLI::App& app, const CLI::Option* skip = nullptr, std::size_t width = 19) {
    std::string out;
    for (const CLI::Option* opt : app.get_options()) {
        if (opt == skip || opt->get_positional() || opt->get_group().empty()) continue;
        std::string names;
        for (const auto& s : opt->get_snames()) names += "-" + s + ", ";
        for (std::size_t i = 0; i < opt->get_lnames().size(); ++i) {
            names += (i > 0 ? ", --" : "--") + opt->get_lnames()[i];
        }
        if (names.size() >= 2 && names.compare(names.size() - 2, 2, ", ") == 0) names.resize(names.size() - 2);
        const std::string type = opt->get_type_name();
        if (!type.empty() && opt->get_type_size_max() > 0) {
            for (int i = 0; i < opt->get_type_size_max(); ++i) names += " " + type;
        }
        std::string line = "  " + names;
        const std::string indent(width + 2, ' ');
        if (line.size() + 1 > width + 2) {
            out += line + "\n" + indent;
        } else {
            out += line + std::string(width + 2 - line.size(), ' ');
        }
        const std::string& text = opt->get_description();
        for (char c : text) {
            out += c;
            if (c == '\n') out += indent;
        }
        out += "\n";
    }
    return out;
}

}  // namespace vek::line
