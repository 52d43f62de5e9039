// vek: the terminal from the command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "vek/vek.h"

namespace {

using vek::cli::GlobalOptions;

const char kGlobalHelp[] =
    "global options (anywhere on the line):\n"
    "  --port NAME      serial port (COMn or a device path) or a network device\n"
    "                   server (socket://HOST:PORT raw, rfc2217://HOST:PORT); without\n"
    "                   it the built-in simulated terminal is started on a pseudo-terminal\n"
    "  --baud N         line speed (default 9600)\n"
    "  --data-bits N    5 to 8 (default 8)\n"
    "  --stop-bits N    1, 1.5 or 2 (default 1)\n"
    "  --parity P       none, odd, even, mark, space (or n/o/e/m/s, 0-4)\n"
    "  --wait MS        read wait time in ms (default 1000; 0 = no limit)\n"
    "  --id ID          RS-485 multi-drop: select terminal ID (at most 8 characters)\n"
    "                   on the shared line before the subcommand runs\n"
    "  --trace          hex dump of every byte on stderr, with direction and time\n"
    "  --debug          print every failure message of the library\n"
    "  --help           help (vek SUBCOMMAND --help for one subcommand)\n";

void Print_Usage(FILE* out) {
    std::fprintf(out, "usage: vek [options] SUBCOMMAND [arguments]\n\nsubcommands:\n");
    for (const auto& sub : vek::cli::Subcommands()) std::fprintf(out, "  %-10s %s\n", sub.name, sub.summary);
    std::fprintf(out, "\n%s", kGlobalHelp);
}

void Print_Subcommand_Help(const vek::cli::Subcommand& sub) {
    std::printf("usage: vek [options] %s %s\n%s\n", sub.name, sub.usage, sub.summary);
    if (sub.help[0] != '\0') std::printf("\n%s", sub.help);
    std::printf("\n%s", kGlobalHelp);
}

bool Parse_Parity(const std::string& v, int* out) {
    static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
    for (int i = 0; i < 5; ++i) {
        if (v == kNames[i] || v == std::string(1, kNames[i][0]) || v == std::to_string(i)) {
            *out = i;
            return true;
        }
    }
    return false;
}

bool Parse_Stop_Bits(const std::string& v, int* out) {
    if (v == "1") *out = 0;
    else if (v == "1.5") *out = 1;
    else if (v == "2") *out = 2;
    else return false;
    return true;
}

// Takes a global option at argv[*i]; 1 taken, 0 not a global option, -1 bad.
int Take_Global(int argc, char** argv, int* i, GlobalOptions& o) {
    const std::string a = argv[*i];
    auto value = [&](std::string* v) {
        if (*i + 1 >= argc) return false;
        *v = argv[++*i];
        return true;
    };
    std::string v;
    unsigned long n = 0;
    auto bad = [&](const char* what) {
        std::fprintf(stderr, "vek: bad %s value '%s'\n", what, v.c_str());
        return -1;
    };
    if (a == "--trace") { o.trace = true; return 1; }
    if (a == "--debug") { o.debug = true; return 1; }
    if (a == "--port") {
        if (!value(&v) || v.empty()) return bad("--port");
        o.port = v;
        return 1;
    }
    if (a == "--baud") {
        if (!value(&v) || !vek::cli::Parse_Unsigned(v, 4000000, &n) || n == 0) return bad("--baud");
        o.baud = static_cast<unsigned>(n);
        return 1;
    }
    if (a == "--data-bits") {
        if (!value(&v) || !vek::cli::Parse_Unsigned(v, 8, &n) || n < 5) return bad("--data-bits");
        o.data_bits = static_cast<int>(n);
        return 1;
    }
    if (a == "--stop-bits") {
        if (!value(&v) || !Parse_Stop_Bits(v, &o.stop_bits)) return bad("--stop-bits");
        return 1;
    }
    if (a == "--parity") {
        if (!value(&v) || !Parse_Parity(v, &o.parity)) return bad("--parity");
        return 1;
    }
    if (a == "--id") {
        // Longer identifiers would be cut to 8 characters and could select
        // another terminal; they are refused instead.
        if (!value(&v) || v.empty() || v.size() > vek::cli::kIdentifierMax) return bad("--id");
        o.id = v;
        o.multi_drop = true;
        return 1;
    }
    if (a == "--wait") {
        if (!value(&v) || !vek::cli::Parse_Unsigned(v, 0xFFFFFFFFul, &n)) return bad("--wait");
        o.wait_ms = static_cast<unsigned>(n);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    GlobalOptions options;
    const vek::cli::Subcommand* sub = nullptr;
    vek::cli::Args args;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        const int taken = Take_Global(argc, argv, &i, options);
        if (taken < 0) return 2;
        if (taken > 0) continue;
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (sub == nullptr && a == "--version") {
            std::printf("vek %s\n", VEK_Version());
            return 0;
        } else if (sub == nullptr && !a.empty() && a[0] == '-') {
            std::fprintf(stderr, "vek: unknown option '%s'\n", a.c_str());
            return 2;
        } else if (sub == nullptr) {
            for (const auto& s : vek::cli::Subcommands()) {
                if (a == s.name) sub = &s;
            }
            if (sub == nullptr) {
                std::fprintf(stderr, "vek: unknown subcommand '%s'\n\n", a.c_str());
                Print_Usage(stderr);
                return 2;
            }
        } else {
            args.push_back(a);
        }
    }
    if (sub == nullptr) {
        Print_Usage(help ? stdout : stderr);
        return help ? 0 : 2;
    }
    if (help) {
        Print_Subcommand_Help(*sub);
        return 0;
    }
    return sub->run(options, args);
}
