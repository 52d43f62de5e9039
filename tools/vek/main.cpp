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

struct Tool {
    CLI::App app{"the terminal from the command line", "vek"};
    CLI::App* help = nullptr;
    std::string help_topic;
    // The CLI11 app of each subcommand, in the registry's order.
    std::vector<CLI::App*> apps;
    std::vector<vek::cli::Runner> runners;

    std::string Global_Help() const { return "global options (anywhere on the line):\n" + vek::line::Options_Help(app); }

    void Print_Usage(FILE* out) const {
        std::fprintf(out, "usage: vek [options] SUBCOMMAND [arguments]\n\nsubcommands:\n");
        for (const auto& sub : vek::cli::Subcommands()) std::fprintf(out, "  %-10s %s\n", sub.name, sub.summary);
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
        std::printf("\n%s", Global_Help().c_str());
    }

    // The subcommand the command line named (parsed so far), or -1.
    int Parsed() const {
        for (std::size_t i = 0; i < apps.size(); ++i) {
            if (apps[i]->parsed()) return static_cast<int>(i);
        }
        return -1;
    }
};

// The topic of vek help: a subcommand's help, or the tool's.
int Print_Help_Topic(const Tool& tool, const std::string& topic) {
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

// A command line CLI11 refused: the subcommand's usage when one was named.
int Parse_Failed(const Tool& tool, const CLI::ParseError& e) {
    const int parsed = tool.Parsed();
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    if (parsed < 0) {
        const std::vector<std::string> rest = tool.app.remaining();
        if (extras && !rest.empty() && !rest[0].empty() && rest[0][0] != '-') {
            std::fprintf(stderr, "vek: unknown subcommand '%s'\n\n", vek::cli::Shown(rest[0]).c_str());
            tool.Print_Usage(stderr);
        } else if (extras && !rest.empty()) {
            std::fprintf(stderr, "vek: unknown option '%s' (vek --help lists them)\n", vek::cli::Shown(rest[0]).c_str());
        } else {
            std::fprintf(stderr, "vek: %s\n", vek::cli::Shown(e.what()).c_str());
        }
        return 2;
    }
    const CLI::App* app = tool.apps[static_cast<std::size_t>(parsed)];
    std::string message = e.what();
    if (extras) {
        // What neither the subcommand nor the tool took.
        std::vector<std::string> rest = app->remaining();
        for (const std::string& a : tool.app.remaining()) rest.push_back(a);
        const auto option = std::find_if(rest.begin(), rest.end(),
                                         [](const std::string& a) { return a.size() > 1 && a[0] == '-'; });
        if (option != rest.end()) {
            message = "unknown option '" + *option + "'";
        } else if (app->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty()) {
            message = "takes no arguments";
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
    app.set_version_flag("--version", std::string("vek ") + VEK_Version(), "print the version of vek and exit");
    vek::line::Add_Port(app, options.port, kPortHelp);
    vek::line::Add_Line_Format(app, options);
    vek::line::Add_Wait(app, options.wait_ms);
    // Longer identifiers would be cut to 8 characters and could select
    // another terminal; they are refused instead, as are control bytes.
    app.add_option_function<std::string>(
           "--id",
           [&options](const std::string& v) {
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
    // Global options may follow the subcommand; at most one subcommand.
    app.fallthrough();
    app.require_subcommand(0, 1);
    for (const auto& sub : vek::cli::Subcommands()) {
        CLI::App* s = app.add_subcommand(sub.name, sub.summary);
        tool.apps.push_back(s);
        tool.runners.push_back(sub.define(*s));
    }
    tool.help = app.add_subcommand("help", "help for the tool, or for one subcommand");
    tool.help->add_option("SUBCOMMAND", tool.help_topic, "the subcommand");

    try {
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
    if (tool.help->parsed()) return Print_Help_Topic(tool, tool.help_topic);
    const int parsed = tool.Parsed();
    if (parsed < 0) {
        tool.Print_Usage(stderr);
        return 2;
    }
    const auto i = static_cast<std::size_t>(parsed);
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
    return tool.runners[i](options);
}
