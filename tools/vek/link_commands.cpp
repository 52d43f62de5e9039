// vek status, vek online, vek offline.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

std::string Printable(const char* text, std::size_t len, std::size_t pos, std::size_t width) {
    std::string out;
    for (std::size_t i = pos; i < pos + width && i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

int Run_Status(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    char status[256] = {};
    Clear_Last_Message();
    if (VEK_Get_Data("RX", status) != 1) return Fail("status read failed");
    session.Offline();
    const std::size_t len = std::strlen(status);
    std::printf("terminal online; status (%zu characters)\n", len);
    std::printf("  file  name      records  fields\n");
    const StatusTable table = Parse_Status(status, len);
    for (int i = 0; i < table.files; ++i) {
        const StatusEntry& e = table.entry[i];
        std::printf("  %4d  %-8s  %7ld  %6ld\n", i, Printable(e.name.data(), e.name.size(), 0, 8).c_str(), e.records,
                    e.fields);
    }
    if (len > 200) std::printf("  info  %s\n", Printable(status, len, 200, len - 200).c_str());
    std::printf("terminal offline\n");
    return 0;
}

int Run_Online(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    std::printf("terminal online\n");
    session.Stay_Online();
    return 0;
}

int Run_Offline(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok()) return 1;
    session.Offline();
    std::printf("offline sent\n");
    return 0;
}

const RegisterSubcommand kStatus({"status", "bring the terminal online, show its status, take it offline", "",
                                   "Shows the record and field counts of the nine data files.\n", No_Arguments<Run_Status>});
const RegisterSubcommand kOnline({"online", "bring the terminal online (and leave it so)", "",
                                   "Runs the online handshake and reports its outcome.\n", No_Arguments<Run_Online>});
const RegisterSubcommand kOffline({"offline", "take the terminal offline", "", "Sends the offline byte.\n",
                                    No_Arguments<Run_Offline>});

}  // namespace
}  // namespace vek::cli
