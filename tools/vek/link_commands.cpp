// vek status, vek online, vek offline.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "record_writers.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// Takes the slice of width bytes from pos, cut off at len, and makes it fit for a table: bytes
// outside printable ASCII become dots, then trailing spaces go. The bytes of "AB", 0x01 and five
// spaces come out as "AB.".
std::string Printable(const char* text, std::size_t len, std::size_t pos, std::size_t width) {
    std::string out;
    for (std::size_t i = pos; i < pos + width && i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The text's bytes as a JSON string (each byte its Latin-1 character).
std::string Json(const char* text, std::size_t len, std::size_t pos, std::size_t width) {
    // Unlike Printable, this leaves control bytes in place for Append_Json_String to deal with.
    // Trailing spaces are dropped here too, so even the whole status text can come out shorter
    // than its reported length.
    std::string field;
    for (std::size_t i = pos; i < pos + width && i < len; ++i) field.push_back(text[i]);
    while (!field.empty() && field.back() == ' ') field.pop_back();
    std::string out;
    Append_Json_String(field, &out);
    return out;
}

int Run_Status(const GlobalOptions& options, bool json) {
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    char status[256] = {};
    Clear_Last_Message();
    if (VEK_Get_Data("RX", status) != 1) return Fail("status read failed");
    // All that is needed has been read, so the terminal is released before anything is formatted
    // or printed.
    session.Offline();
    const std::size_t len = std::strlen(status);
    // Only the table goes to standard output: a script reads it alone.
    Say("terminal online; status (%zu characters)\n", len);
    const StatusTable table = Parse_Status(status, len);
    if (json) {
        std::string out = "{\"files\": [";
        // Goes by the entries that Parse_Status found, so a short status gives a shorter list
        // instead of made-up rows.
        for (int i = 0; i < table.files; ++i) {
            const StatusEntry& e = table.entry[i];
            // The std::string is needed for the + to join text; two literals cannot be added.
            out += std::string(i > 0 ? ", " : "") + "{\"file\": " + std::to_string(i) +
                   ", \"name\": " + Json(e.name.data(), e.name.size(), 0, 8) +
                   ", \"records\": " + std::to_string(e.records) + ", \"fields\": " + std::to_string(e.fields) +
                   "}";
        }
        // The length test also protects the subtraction, which is unsigned and would wrap for a
        // shorter status. A length of 200 gives an empty info, 201 gives one character. The key is
        // present either way, so a script can rely on it.
        out += "], \"info\": " + (len > 200 ? Json(status, len, 200, len - 200) : std::string("\"\"")) +
               ", \"status\": " + Json(status, len, 0, len) + "}";
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("  file  name      records  fields\n");
        for (int i = 0; i < table.files; ++i) {
            const StatusEntry& e = table.entry[i];
            std::printf("  %4d  %-8s  %7ld  %6ld\n", i, Printable(e.name.data(), e.name.size(), 0, 8).c_str(),
                        e.records, e.fields);
        }
        // The table leaves the line out when there is no info, where the JSON has an empty string.
        if (len > 200) std::printf("  info  %s\n", Printable(status, len, 200, len - 200).c_str());
    }
    Say("terminal offline\n");
    return 0;
}

Runner Define_Status(CLI::App& app) {
    // Shared between CLI11, which writes it while parsing, and the runner, which reads it later.
    auto json = std::make_shared<bool>(false);
    app.add_flag("--json", *json, "print the status as one JSON object (files, info, the whole status text)");
    return [json](const GlobalOptions& options) { return Run_Status(options, *json); };
}

int Run_Online(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    std::printf("terminal online\n");
    // Tells the session to leave the terminal online when the command ends.
    session.Stay_Online();
    return 0;
}

int Run_Offline(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok()) return 1;
    // Sent without a handshake before it, so the message below claims the sending and not the
    // terminal's state.
    session.Offline();
    std::printf("offline sent\n");
    return 0;
}

// The objects register their commands when they are constructed at program start. The two without
// options of their own use No_Arguments to wrap a plain run function.
const RegisterSubcommand kStatus({"status", "bring the terminal online, show its status, take it offline", "[--json]",
                                   "Shows the record and field counts of the nine data files on standard output\n"
                                   "(with --json as one JSON object); what is said besides goes to stderr.\n",
                                   Define_Status});
const RegisterSubcommand kOnline({"online", "bring the terminal online (and leave it so)", "",
                                   "Runs the online handshake and reports its outcome.\n", No_Arguments<Run_Online>});
const RegisterSubcommand kOffline({"offline", "take the terminal offline", "", "Sends the offline byte.\n",
                                    No_Arguments<Run_Offline>});

}  // namespace
}  // namespace vek::cli
