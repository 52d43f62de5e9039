// vek: the terminal from the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "platform.h"
#include "vek/vek.h"

namespace {

using vek::cli::GlobalOptions;
using vek::cli::Subcommand;

const char kPortHelp[] =
    "a serial port (a device path such as /dev/ttyUSB0, or\n"
    "COMn), a network device server (socket://HOST:PORT raw,\n"
    "rfc2217://HOST:PORT), or sim: the built-in simulated\n"
    "terminal. Without it, the port VEK_PORT names (vek ports\n"
    "lists the serial ports of this machine)";

// Keeps the parser together with what its options write into. CLI11 holds a reference to
// help_topic, and app owns the subcommand objects that help and apps point to, so a Tool has to
// stay in place from the first option added until the runner returns. main fills help, apps and
// runners before it parses, and the printing methods rely on that.
struct Tool {
    CLI::App app{"the terminal from the command line", "vek"};
    CLI::App* help = nullptr;
    std::string help_topic;
    // The CLI11 app of each subcommand, in the registry's order.
    std::vector<CLI::App*> apps;
    // runners[i], apps[i] and Subcommands()[i] belong to the same subcommand, so the index from
    // Parsed serves for all three. A runner can also own the variables its options write to, as in
    // Define_Ports, and therefore has to be stored before the parse starts.
    std::vector<vek::cli::Runner> runners;

    std::string Global_Help() const { return "global options (anywhere on the line):\n" + vek::line::Options_Help(app); }

    void Print_Usage(FILE* out) const {
        std::fprintf(out, "usage: vek [options] SUBCOMMAND [arguments]\n\nsubcommands:\n");
        for (const auto& sub : vek::cli::Subcommands()) std::fprintf(out, "  %-10s %s\n", sub.name, sub.summary);
        // help is not in the registry, so its line is added by hand from its CLI11 app; the
        // pointer must be set by then.
        std::fprintf(out, "  %-10s %s\n", "help", help->get_description().c_str());
        std::fprintf(out, "\n%s", Global_Help().c_str());
    }

    void Print_Subcommand_Help(std::size_t i) const {
        const Subcommand& sub = vek::cli::Subcommands()[i];
        std::printf("usage: vek [options] %s %s\n%s\n", sub.name, sub.usage, sub.summary);
        // The subcommand's own options; its --help is the tool's.
        const std::string own = vek::line::Options_Help(*apps[i], apps[i]->get_help_ptr());
        if (!own.empty()) std::printf("\noptions:\n%s", own.c_str());
        if (sub.help[0] != '\0') std::printf("\n%s", sub.help);
        // The global options are the tool's; its help lists them.
        std::printf("\nglobal options (--port, --baud, --wait, --trace, -q, ...): vek --help\n");
    }

    // The subcommand the command line named (parsed so far), or -1.
    int Parsed() const {
        // The help subcommand is not in apps: vek help gives -1 here, just like a line without a
        // subcommand, and main has to tell the two apart itself.
        for (std::size_t i = 0; i < apps.size(); ++i) {
            if (apps[i]->parsed()) return static_cast<int>(i);
        }
        return -1;
    }
};

// The topic of vek help: a subcommand's help, or the tool's.
int Print_Help_Topic(const Tool& tool, const std::string& topic) {
    // Both vek help and vek help help end here. The status is 0 because the text was asked for;
    // main prints the same text to stderr with status 2 when the subcommand is missing.
    if (topic.empty() || topic == "help") {
        tool.Print_Usage(stdout);
        return 0;
    }
    const auto& subs = vek::cli::Subcommands();
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if (topic == subs[i].name) {
            tool.Print_Subcommand_Help(i);
            return 0;
        }
    }
    std::string known;
    for (const auto& sub : subs) known += std::string(known.empty() ? "" : ", ") + sub.name;
    std::fprintf(stderr, "vek help: unknown subcommand '%s'; known: %s\n", vek::cli::Shown(topic).c_str(),
                 known.c_str());
    return 2;
}

// Edit distance, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
    // One row of the Levenshtein table is enough. After pass i, row[j] is the number of
    // insertions, deletions and substitutions that turn the first i characters of a into the first
    // j of b; at the start it is j, since an empty prefix needs j insertions. For stats and status
    // the last cell is 1, the inserted u.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten because it is the diagonal of the
            // next column. In the minimum below, row[j] is still the cell above and row[j - 1]
            // already the new cell to the left.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "; did you mean 'status'?" for the nearest of names within two edits,
// else empty.
std::string Did_You_Mean(const std::string& typed, const std::vector<std::string>& names) {
    std::string best;
    // One more than the two edits allowed, as the comparison below is strict. Being strict, it
    // also keeps the earlier of two equally near names.
    std::size_t best_distance = 3;
    for (const std::string& name : names) {
        const std::size_t d = Distance(typed, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best.empty() ? std::string() : "; did you mean '" + vek::cli::Shown(best) + "'?";
}

// Every --long and -s spelling of the options of the apps.
std::vector<std::string> Option_Names(const std::vector<const CLI::App*>& apps) {
    std::vector<std::string> names;
    for (const CLI::App* app : apps) {
        for (const CLI::Option* o : app->get_options()) {
            // CLI11 stores the names without their dashes; they are put back so that the list
            // compares directly with what was typed.
            for (const auto& l : o->get_lnames()) names.push_back("--" + l);
            for (const auto& sn : o->get_snames()) names.push_back("-" + sn);
        }
    }
    return names;
}

// The parser's complaints in the tool's own words. Value checks of our own
// ("--baud: bad value 'x'; ...") pass as they are.
std::string Our_Words(const CLI::ParseError& e) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        // "--port: 1 required NAME missing"
        const auto colon = what.find(": ");
        const auto required = what.find(" required ");
        // Searched from the end, so that an earlier " missing" inside the names does not cut them
        // short.
        const auto missing = what.rfind(" missing");
        // A text without these three marks in the expected order is not cut up but falls through
        // to the general return.
        if (colon != std::string::npos && required != std::string::npos && missing != std::string::npos &&
            required < missing) {
            // In the example above, colon is 6, required 9 and missing 23; the 10 is the length of
            // " required ". That gives --port, 1 and NAME, and the message "--port needs a value
            // (NAME)".
            const std::string option = what.substr(0, colon);
            const std::string count = what.substr(colon + 2, required - colon - 2);
            const std::string names = what.substr(required + 10, missing - required - 10);
            return option + " needs " + (count == "1" ? "a value" : count + " values") + " (" + names + ")";
        }
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        // "ID is required" becomes "missing ID".
        const auto at = what.find(" is required");
        if (at != std::string::npos) return "missing " + what.substr(0, at);
    }
    return what;
}

// A command line the parser refused: the subcommand's usage when one was named.
int Parse_Failed(const Tool& tool, const CLI::ParseError& e) {
    const int parsed = tool.Parsed();
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    if (parsed < 0) {
        const std::vector<std::string> rest = tool.app.remaining();
        // With no registered subcommand parsed, the first leftover word decides the message: a
        // plain word is reported as a subcommand, one with a leading dash as an option. The two
        // empty tests must come before rest[0][0] is read.
        if (extras && !rest.empty() && !rest[0].empty() && rest[0][0] != '-') {
            std::vector<std::string> names;
            for (const auto& sub : vek::cli::Subcommands()) names.emplace_back(sub.name);
            names.emplace_back("help");
            std::fprintf(stderr, "vek: unknown subcommand '%s'%s (vek --help lists them)\n",
                         vek::cli::Shown(rest[0]).c_str(), Did_You_Mean(rest[0], names).c_str());
        } else if (extras && !rest.empty()) {
            std::fprintf(stderr, "vek: unknown option '%s'%s (vek --help lists them)\n",
                         vek::cli::Shown(rest[0]).c_str(), Did_You_Mean(rest[0], Option_Names({&tool.app})).c_str());
        } else {
            std::fprintf(stderr, "vek: %s\n", vek::cli::Shown(Our_Words(e)).c_str());
        }
        return 2;
    }
    const CLI::App* app = tool.apps[static_cast<std::size_t>(parsed)];
    std::string message = Our_Words(e);
    if (extras) {
        // What neither the subcommand nor the tool took.
        std::vector<std::string> rest = app->remaining();
        for (const std::string& a : tool.app.remaining()) rest.push_back(a);
        // A leftover option is reported ahead of surplus arguments, because an option nobody knows
        // can leave its value behind as an extra word. A lone "-" is too short to match and counts
        // as an argument.
        const auto option = std::find_if(rest.begin(), rest.end(),
                                         [](const std::string& a) { return a.size() > 1 && a[0] == '-'; });
        if (option != rest.end()) {
            std::string typed = *option;
            // --root=/x is looked up as --root, since Option_Names holds names without values.
            if (const auto eq = typed.find('='); eq != std::string::npos) typed.resize(eq);
            const std::vector<std::string> own = Option_Names({app});
            if (std::find(own.begin(), own.end(), typed) != own.end()) {
                // Given before the subcommand, where only the tool's own options go.
                const std::string name = vek::cli::Subcommands()[static_cast<std::size_t>(parsed)].name;
                // For a --root given before ports this reads: '--root' is an option of ports: put
                // it after 'ports' (vek [options] ports --root ...).
                message = "'" + typed + "' is an option of " + name + ": put it after '" + name + "' (vek [options] " +
                          name + " " + typed + " ...)";
            } else {
                // The word is shown as typed, but the distance is taken from the name alone, as a
                // long value after "=" would put each candidate out of reach. The tool's options
                // are candidates too because they may follow the subcommand.
                message = "unknown option '" + *option + "'" + Did_You_Mean(typed, Option_Names({app, &tool.app}));
            }
        } else if (app->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty()) {
            message = "takes no arguments";
        } else if (!rest.empty()) {
            message = "one argument too many: '" + rest[0] + "'";
            // With a and b left over: "2 arguments too many, from 'a'".
            if (rest.size() > 1) message = std::to_string(rest.size()) + " arguments too many, from '" + rest[0] + "'";
        }
    }
    return vek::cli::Usage_Error(vek::cli::Subcommands()[static_cast<std::size_t>(parsed)], message);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed descriptor 0-2 would be taken by
    // the port or an output file, and the messages printed go into it.
    vek::cli::Guard_Standard_Streams();
    GlobalOptions options;
    Tool tool;
    CLI::App& app = tool.app;
    // An option given twice takes the last value, as it always has.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag("-h,--help", "help (vek help SUBCOMMAND for one subcommand)");
    app.set_version_flag("-V,--version", std::string("vek ") + VEK_Version(), "print the version of vek and exit");
    vek::line::Add_Port(app, options.port, kPortHelp);
    vek::line::Add_Line_Format(app, options);
    vek::line::Add_Wait(app, options.wait_ms);
    // Longer identifiers would be cut to 8 characters and could select
    // another terminal; they are refused instead, as are control bytes.
    app.add_option_function<std::string>(
           "--id",
           [&options](const std::string& v) {
               // CLI11 runs the check below before this callback, so an identifier stored here has
               // passed Identifier_Problem, whose empty result means no objection.
               options.id = v;
               options.multi_drop = true;
           },
           "RS-485 multi-drop: select terminal ID (1 to 8 printable\n"
           "ASCII characters) on the shared line before the\n"
           "subcommand runs")
        ->type_name("ID")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string { return vek::cli::Identifier_Problem(v); },
            ""));
    app.add_flag("--trace", options.trace,
                 "hex dump of every byte on stderr, with its direction and\n"
                 "the time since the first byte in ms, to the microsecond");
    app.add_flag("--debug", options.debug, "print every failure message of the library");
    app.add_flag("-q,--quiet", options.quiet,
                 "leave out what is said besides the result: the built-in\n"
                 "terminal's line, online and offline (failures still show)");
    // Global options may follow the subcommand; at most one subcommand.
    app.fallthrough();
    // Zero is allowed so that a bare vek gets past the parser and main can answer with the usage.
    // The maximum of one also makes vek help ports work: once help is taken, ports is no longer
    // matched as a subcommand and becomes the argument of help.
    app.require_subcommand(0, 1);
    for (const auto& sub : vek::cli::Subcommands()) {
        CLI::App* s = app.add_subcommand(sub.name, sub.summary);
        tool.apps.push_back(s);
        // define adds the subcommand's options to s and returns what will run it; nothing runs
        // until the whole line has been parsed.
        tool.runners.push_back(sub.define(*s));
    }
    tool.help = app.add_subcommand("help", "help for the tool, or for one subcommand");
    tool.help->add_option("SUBCOMMAND", tool.help_topic, "the subcommand");

    try {
        // CallForHelp and CallForVersion derive from ParseError, so their handlers must stay ahead
        // of the general one; otherwise --help would be reported as a refused command line.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const int parsed = tool.Parsed();
        if (parsed >= 0) {
            tool.Print_Subcommand_Help(static_cast<std::size_t>(parsed));
        } else {
            tool.Print_Usage(stdout);
        }
        return 0;
    } catch (const CLI::CallForVersion& v) {
        std::printf("%s\n", v.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        return Parse_Failed(tool, e);
    }
    // Tested before Parsed, which would give -1 for help and lead to the usage error below.
    if (tool.help->parsed()) return Print_Help_Topic(tool, tool.help_topic);
    const int parsed = tool.Parsed();
    if (parsed < 0) {
        tool.Print_Usage(stderr);
        return 2;
    }
    const auto i = static_cast<std::size_t>(parsed);
    // The environment is consulted only after the parse, so --port wins over VEK_PORT, and a
    // subcommand that uses no port runs without either. A VEK_PORT that is set but empty counts as
    // not set.
    if (vek::cli::Subcommands()[i].uses_port && options.port.empty()) {
        const char* env = std::getenv("VEK_PORT");
        if (env == nullptr || env[0] == '\0') {
            std::fprintf(stderr,
                         "vek: no port given: name one with --port NAME (or -p NAME) or the environment variable "
                         "VEK_PORT; --port sim uses the built-in simulated terminal, vek ports lists the serial "
                         "ports\n");
            return 2;
        }
        options.port = env;
    }
    // The runner's result is the exit status of the process.
    return tool.runners[i](options);
}
