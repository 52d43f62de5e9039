// vek get, put, flag, ramtest, scan, amble, settings: the terminal commands.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "record_writers.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// Runs the terminal commands that read or set values, send control codes, start the memory test
// and show the barcode settings. Arguments that can be judged locally are checked before a
// PortSession is opened; then the session goes online, the last message is cleared, the library is
// called, the session goes offline and the result is printed. Where the user supplies the code, or
// the form of the settings matters, a ByteWatch made after going online records the traffic, from
// which the run function explains a refusal or names the form. Subcommand records tie names and
// help to the functions, and the objects at the bottom register them.
constexpr std::size_t kSettingsSize = 17;
// These limits are compared with std::string::size, so they count bytes: a character that UTF-8
// writes in two bytes uses up two.
constexpr std::size_t kPutTextMax = 13;
// Both amble limits also size the read buffers in Run_Amble, so a change here changes the input
// check and the buffers together.
constexpr std::size_t kFirstAmbleMax = 10;
constexpr std::size_t kSecondAmbleMax = 11;
constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;

// Watches the bytes of the library calls while it lives, passing them on to
// --trace. A code that the library refuses sends nothing, which tells it
// apart from a terminal that refused; and the settings block that follows
// the "RC" frame shows the form the terminal chose.
class ByteWatch {
public:
    // The handler gets the address of this object, so the object must stay where it is until the
    // destructor has run; that is why copying is deleted.
    explicit ByteWatch(const GlobalOptions& options) : trace_(options.trace) {
        VEK_Set_Trace_Handler(&On_Bytes, this);
    }
    // Puts back what --trace asks for, not whatever handler was set before. Bytes that pass later
    // are still traced when it is on, without touching the dead object.
    ~ByteWatch() { VEK_Set_Trace_Handler(trace_ ? &Trace_Only : nullptr, nullptr); }
    ByteWatch(const ByteWatch&) = delete;
    ByteWatch& operator=(const ByteWatch&) = delete;

    // Counts outgoing bytes since construction, whether or not they form a frame. Call_Failed
    // takes zero as the sign that a code was refused before it reached the terminal.
    std::size_t Sent() const { return sent_; }
    // What the terminal sent after each command frame, by the frame's text.
    struct Exchange {
        // The text between STX and ETX, without either mark.
        std::string command;
        // Stays empty when nothing came back before the next outgoing chunk.
        std::vector<unsigned char> answer;
    };
    // Entries stand in the order sent, and a repeated frame gets an entry of its own. The
    // reference is good only while the watch lives.
    const std::vector<Exchange>& Exchanges() const { return after_frame_; }

private:
    // Registered with a null context, so it must not use its first parameter.
    static void VEK_CALL Trace_Only(void*, int direction, const unsigned char* bytes, size_t count, uint64_t t) {
        Trace_Bytes(direction, bytes, count, t);
    }
    // A static function because the library takes a plain function pointer; ctx brings back the
    // object that the constructor passed.
    static void VEK_CALL On_Bytes(void* ctx, int direction, const unsigned char* bytes, size_t count, uint64_t t) {
        auto* self = static_cast<ByteWatch*>(ctx);
        if (self->trace_) Trace_Bytes(direction, bytes, count, t);
        self->Take(direction, bytes, count);
    }
    void Take(int direction, const unsigned char* bytes, std::size_t count) {
        if (direction != VEK_TRACE_OUT) {
            // collecting_ is set true just before an entry is pushed, and entries are not removed,
            // so back() has an element here. Bytes that arrive before the first frame are dropped.
            if (collecting_) {
                auto& answer = after_frame_.back().answer;
                answer.insert(answer.end(), bytes, bytes + count);
            }
            return;
        }
        // Counted before the frame test, so that outgoing bytes outside a frame also show that
        // something was sent.
        sent_ += count;
        // The library writes a frame, STX text ETX, as one chunk before it
        // reads the answer; anything else it sends ends the answer.
        const unsigned char* stx = count >= 2 && bytes[count - 1] == kEtx
                                       ? static_cast<const unsigned char*>(std::memchr(bytes, kStx, count))
                                       : nullptr;
        // An outgoing chunk that is no frame sets this to false, and what arrives after it belongs
        // to no exchange.
        collecting_ = stx != nullptr;
        if (collecting_) {
            const auto* text = reinterpret_cast<const char*>(stx + 1);
            // For the chunk 02 52 43 03, count is 4 and STX is at index 0, so the length is 4 - 1
            // - 1 = 2 and the text is "RC". The last byte is ETX, so the STX found lies before it
            // and the length cannot be negative.
            const auto length = static_cast<std::size_t>(bytes + count - 1 - (stx + 1));
            after_frame_.push_back({std::string(text, length), {}});
        }
    }

    bool trace_;
    std::size_t sent_ = 0;
    bool collecting_ = false;
    std::vector<Exchange> after_frame_;
};

// The form of the first settings block that the terminal sent, read from its
// first payload byte as the library reads it: ACK, length, payload, sum.
const char* Settings_Form(const ByteWatch& watch) {
    for (const auto& ex : watch.Exchanges()) {
        // The whole frame text must be "RC"; a frame with more text behind the letters is passed
        // over.
        if (ex.command != "RC") continue;
        // Without a length byte the form cannot be told. The break gives "unknown" and leaves
        // later "RC" exchanges unread.
        if (ex.answer.size() < 2) break;
        // Index 0 is the ACK, 1 the length and 2 the first payload byte. A first byte of 0x34
        // gives 0x34 & 0xF0 = 0x30, so "nibble"; 0x04 gives 0, so "raw". A zero length or an
        // absent payload also ends as "raw".
        const bool nibble = ex.answer[1] > 0 && ex.answer.size() > 2 && (ex.answer[2] & 0xF0u) == 0x30u;
        return nibble ? "nibble" : "raw";
    }
    return "unknown";
}

// Bytes as a terminal shows them safely: printable ASCII as it is, a
// backslash doubled, anything else as \xHH.
std::string Printable(const char* text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // Without the cast, a byte such as 0xE9 would be negative where char is signed, and %02X
        // would print more than two digits and overrun the idea of a fixed-width escape.
        const auto c = static_cast<unsigned char>(text[i]);
        // Doubling keeps the output unambiguous: a byte 0x41 prints as A, while the four
        // characters \x41 sent as text print as \\x41.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the backslash, the x, two digits and the terminator.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}
// Goes by size(), so a zero byte inside the string is shown as \x00 and does not end the output.
std::string Printable(const std::string& text) { return Printable(text.data(), text.size()); }

// Two upper-case digits a byte with nothing between them, which is what Parse_Hex reads back: 17
// bytes become 34 digits.
std::string Hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// Takes both cases and gives 0 to 15; -1 marks any other character, and Parse_Hex tests for it
// before it converts.
int Hex_Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly 2 * n hex digits into n bytes; an explanation in *why otherwise.
bool Parse_Hex(const std::string& text, unsigned char* out, std::size_t n, std::string* why) {
    // Characters are checked before the length, so a stray one is reported by its position,
    // counted from 1, even when the length is wrong too. On either failure out is left untouched.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (Hex_Digit(text[i]) < 0) {
            *why = "bad hex digit '" + Printable(text.data() + i, 1) + "' at position " + std::to_string(i + 1);
            return false;
        }
    }
    if (text.size() != 2 * n) {
        *why = "needs " + std::to_string(2 * n) + " hex digits (" + std::to_string(n) + " bytes), got " +
               std::to_string(text.size());
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // "3F" gives 3 * 16 + 15 = 63. The first loop has ruled out -1 for both digits.
        out[i] = static_cast<unsigned char>(Hex_Digit(text[2 * i]) * 16 + Hex_Digit(text[2 * i + 1]));
    }
    return true;
}

// Compares the first two characters, case included, and ignores what follows: "RCx" starts with
// "RC", "rc" does not. The argument two must hold at least two characters.
bool Starts(const std::string& code, const char* two) {
    return code.size() >= 2 && code[0] == two[0] && code[1] == two[1];
}

// A call that returned 0. Nothing sent and nothing said: the library did not
// accept the code. Otherwise the library's own account of the failure.
int Call_Failed(const char* sub, const std::string& what, const ByteWatch& watch, const char* accepted) {
    // Both tests depend on the caller's order of steps: the watch is made after the session went
    // online, so earlier traffic is not counted, and the last message is cleared just before the
    // call, so an old one cannot hide a refusal.
    if (watch.Sent() == 0 && Last_Message().empty()) {
        std::fprintf(stderr, "vek %s: code '%s' not accepted, nothing sent (%s)\n", sub, Printable(what).c_str(),
                     accepted);
        return 1;
    }
    return Fail(std::string(sub) + " " + Printable(what));
}

// The codes the library takes: a first letter and the second from a set;
// whatever follows the two letters is the command's text.
bool Code_Accepted(const std::string& code, char first, const char* seconds) {
    return code.size() >= 2 && code[0] == first && code[1] != '\0' && std::strchr(seconds, code[1]) != nullptr;
}

// Checked before the port is opened: a code the library would refuse costs
// no handshake. The usage error's exit status 2, else 0.
int Check_Code(const Subcommand& sub, const std::string& code, char first, const char* seconds,
               const char* accepted) {
    if (Code_Accepted(code, first, seconds)) return 0;
    return Usage_Error(sub, "code '" + Printable(code) + "' not accepted (" + accepted + ")");
}

// These lists are only the hint that Call_Failed prints; they do not filter anything, so they must
// be kept in step by hand with the codes the library takes.
const char kReadCodes[] = "codes: RC RD RT RX; scan data: vek scan";
const char kWriteCodes[] = "codes: TC TD TI TT";
const char kFlagCodes[] = "codes: CA CB CC CO CP CR CS CV, with any text behind";

// Declared ahead because the records below name these functions, while some functions name the
// records in turn: kPutSub leads to Define_Put, and Run_Put passes kPutSub to Usage_Error.
int Run_Ramtest(const GlobalOptions& options);
int Run_Scan(const GlobalOptions& options);
int Run_Settings(const GlobalOptions& options);
Runner Define_Get(CLI::App& app);
Runner Define_Put(CLI::App& app);
Runner Define_Flag(CLI::App& app);
Runner Define_Amble(CLI::App& app);

const Subcommand kGetSub{"get", "read a terminal value by request code", "CODE [--json]",
                         "CODE: RD, RT or RX print the terminal's text (bytes outside printable ASCII\n"
                         "as \\xHH); RC prints the 17 barcode settings bytes as 34 hex digits.\n",
                         Define_Get};
const Subcommand kPutSub{"put", "set a terminal value by request code", "CODE TEXT",
                         "CODE: TD, TI or TT with a TEXT of at most 13 characters; TC with the 17\n"
                         "barcode settings bytes as 34 hex digits (as vek get RC prints them),\n"
                         "written in the form the terminal uses.\n",
                         Define_Put};
const Subcommand kFlagSub{"flag", "send a control command", "CODE",
                          "CODE: CA, CB, CC, CO, CP, CR, CS or CV, with any text behind the two\n"
                          "letters (vek flag CA, vek flag CAtext); the whole CODE is sent.\n",
                          Define_Flag};
const Subcommand kRamtestSub{"ramtest", "start the terminal's memory test", "",
                             "Sends the memory test command; the terminal's acknowledgement is the result.\n",
                             No_Arguments<Run_Ramtest>};
const Subcommand kScanSub{"scan", "read the terminal's scan data", "", "Prints the scan data text.\n", No_Arguments<Run_Scan>};
const Subcommand kAmbleSub{"amble", "read (or set) the two amble texts", "[--set PRE POST]",
                           "Prints both amble texts. With --set, writes PRE (at most 10 characters)\n"
                           "and POST (at most 11) first, then reads them back.\n",
                           Define_Amble};
const Subcommand kSettingsSub{"settings", "show the barcode settings", "",
                              "Prints the 17 barcode settings bytes, numbered, in hex and decimal, then\n"
                              "as 34 hex digits (the form vek put TC takes), and the form the terminal\n"
                              "sent them in: raw (17 bytes) or nibble (34 characters).\n",
                              No_Arguments<Run_Settings>};


// One positional argument, required.
std::shared_ptr<std::string> Add_Code(CLI::App& app) {
    // CLI11 keeps a reference to the string and fills it while parsing, after the Define function
    // has returned. The runner's lambda holds the shared pointer, so the string is still there
    // when the command runs.
    auto code = std::make_shared<std::string>();
    app.add_option("CODE", *code, "the request code")->required();
    return code;
}

int Run_Get(const GlobalOptions& options, const std::string& code, bool json) {
    if (const int usage = Check_Code(kGetSub, code, 'R', "CDTX", kReadCodes); usage != 0) return usage;
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    // 256 bytes take any text reply; "RC" fills 17 and adds no terminator.
    char out[256] = {};
    ByteWatch watch(options);
    Clear_Last_Message();
    if (VEK_Get_Data(code.c_str(), out) != 1) return Call_Failed("get", code, watch, kReadCodes);
    session.Offline();
    if (json) {
        // The request code and the value: the text's bytes, or the settings
        // as hex digits.
        std::string line = "{\"code\": ";
        Append_Json_String(code.substr(0, 2), &line);
        if (Starts(code, "RC")) {
            line += ", \"hex\": \"" + Hex(reinterpret_cast<const unsigned char*>(out), kSettingsSize) + "\"}";
        } else {
            line += ", \"text\": ";
            Append_Json_String(std::string_view(out, std::strlen(out)), &line);
            line += "}";
        }
        std::printf("%s\n", line.c_str());
    } else if (Starts(code, "RC")) {
        std::printf("%s\n", Hex(reinterpret_cast<const unsigned char*>(out), kSettingsSize).c_str());
    } else {
        std::printf("%s\n", Printable(out, std::strlen(out)).c_str());
    }
    return 0;
}

Runner Define_Get(CLI::App& app) {
    const auto code = Add_Code(app);
    auto json = std::make_shared<bool>(false);
    app.add_flag("--json", *json, "print {\"code\": CODE, \"text\": TEXT} (RC: \"hex\") as JSON");
    return [code, json](const GlobalOptions& options) { return Run_Get(options, *code, *json); };
}

int Run_Put(const GlobalOptions& options, const std::string& code, const std::string& text) {
    if (const int usage = Check_Code(kPutSub, code, 'T', "CDIT", kWriteCodes); usage != 0) return usage;
    unsigned char settings[kSettingsSize] = {};
    const bool is_settings = Starts(code, "TC");
    if (is_settings) {
        std::string why;
        if (!Parse_Hex(text, settings, kSettingsSize, &why)) return Usage_Error(kPutSub, "TC " + why);
    } else if (Starts(code, "TD") || Starts(code, "TI") || Starts(code, "TT")) {
        // The library refuses these too; saying so here names the limit.
        if (text.size() > kPutTextMax) {
            return Usage_Error(kPutSub, "text too long: " + std::to_string(text.size()) + " characters, at most " +
                                            std::to_string(kPutTextMax));
        }
    }
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    ByteWatch watch(options);
    Clear_Last_Message();
    const char* data = is_settings ? reinterpret_cast<const char*>(settings) : text.c_str();
    if (VEK_Put_Data(code.c_str(), data) != 1) return Call_Failed("put", code, watch, kWriteCodes);
    session.Offline();
    if (is_settings) {
        std::printf("barcode settings written in %s form\n", Settings_Form(watch));
    } else {
        std::printf("%s acknowledged\n", Printable(code.substr(0, 2)).c_str());
    }
    return 0;
}

Runner Define_Put(CLI::App& app) {
    const auto code = Add_Code(app);
    auto text = std::make_shared<std::string>();
    app.add_option("TEXT", *text, "the value")->required();
    return [code, text](const GlobalOptions& options) { return Run_Put(options, *code, *text); };
}

int Run_Flag(const GlobalOptions& options, const std::string& command) {
    if (const int usage = Check_Code(kFlagSub, command, 'C', "ABCOPRSV", kFlagCodes); usage != 0) return usage;
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    ByteWatch watch(options);
    Clear_Last_Message();
    if (VEK_Set_Flag(command.c_str()) != 1) return Call_Failed("flag", command, watch, kFlagCodes);
    session.Offline();
    std::printf("%s acknowledged\n", Printable(command).c_str());
    return 0;
}

Runner Define_Flag(CLI::App& app) {
    const auto code = Add_Code(app);
    return [code](const GlobalOptions& options) { return Run_Flag(options, *code); };
}

// There is no user-supplied code to refuse here, so no ByteWatch is needed and Fail reports any
// failure.
int Run_Ramtest(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    Clear_Last_Message();
    if (VEK_Ram_Test() != 1) return Fail("memory test");
    session.Offline();
    // Says "started" because a return of 1 stands for the acknowledgement, not for the outcome of
    // the test.
    std::printf("memory test started\n");
    return 0;
}

int Run_Scan(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    // Cleared first, so that strlen below finds an end behind a shorter reply.
    char out[256] = {};
    Clear_Last_Message();
    if (VEK_Scan_Data(out) != 1) return Fail("scan data");
    session.Offline();
    std::printf("%s\n", Printable(out, std::strlen(out)).c_str());
    return 0;
}

// set: empty, or PRE and POST.
int Run_Amble(const GlobalOptions& options, const std::vector<std::string>& args) {
    const bool set = !args.empty();
    // The TakeAll policy gathers the values of a repeated --set, so four can arrive here instead
    // of two.
    if (set && args.size() != 2) return Usage_Error(kAmbleSub, "--set takes PRE and POST");
    if (set && args[0].size() > kFirstAmbleMax) {
        return Usage_Error(kAmbleSub, "PRE too long: " + std::to_string(args[0].size()) + " characters, at most " +
                                          std::to_string(kFirstAmbleMax));
    }
    if (set && args[1].size() > kSecondAmbleMax) {
        return Usage_Error(kAmbleSub, "POST too long: " + std::to_string(args[1].size()) +
                                          " characters, at most " + std::to_string(kSecondAmbleMax));
    }
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    Clear_Last_Message();
    // The arguments are indexed only when set is true. If the write succeeds and the read below
    // fails, the command reports failure although the new texts were written.
    if (set && VEK_Put_Amble(args[0].c_str(), args[1].c_str()) != 1) return Fail("amble write");
    // The library copies the texts without a terminator: cleared areas one
    // longer than each field end them.
    char first[kFirstAmbleMax + 1] = {};
    // A POST of 11 characters fills second[0] to second[10], and second[11] stays zero for strlen.
    char second[kSecondAmbleMax + 1] = {};
    if (VEK_Get_Amble(first, second) != 1) return Fail("amble read");
    session.Offline();
    std::printf("pre-amble:  \"%s\"\npost-amble: \"%s\"\n", Printable(first, std::strlen(first)).c_str(),
                Printable(second, std::strlen(second)).c_str());
    return 0;
}

Runner Define_Amble(CLI::App& app) {
    // Stays empty when --set is not given, which Run_Amble takes as a request to read only.
    auto set = std::make_shared<std::vector<std::string>>();
    app.add_option("--set", *set, "write PRE (at most 10 characters) and POST (at most 11) first")
        ->expected(2)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("PRE POST");
    return [set](const GlobalOptions& options) { return Run_Amble(options, *set); };
}

int Run_Settings(const GlobalOptions& options) {
    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    // Exactly 17 bytes with no room for a terminator, so it must not be handled as a C string.
    char block[kSettingsSize] = {};
    ByteWatch watch(options);
    Clear_Last_Message();
    if (VEK_Get_Data("RC", block) != 1) return Fail("barcode settings read");
    session.Offline();
    // Read as unsigned so that 0xF0 prints as F0 and 240, not as a negative number.
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    std::printf("barcode settings, %s form\n", Settings_Form(watch));
    std::printf("  byte  hex  dec\n");
    for (std::size_t i = 0; i < kSettingsSize; ++i) std::printf("  %4zu   %02X  %3u\n", i, bytes[i], bytes[i]);
    std::printf("hex: %s\n", Hex(bytes, kSettingsSize).c_str());
    return 0;
}

// Objects in one file are initialized in the order of their definitions, so the records must stay
// above these registrations.
const RegisterSubcommand kGet(kGetSub);
const RegisterSubcommand kPut(kPutSub);
const RegisterSubcommand kFlag(kFlagSub);
const RegisterSubcommand kRamtest(kRamtestSub);
const RegisterSubcommand kScan(kScanSub);
const RegisterSubcommand kAmble(kAmbleSub);
const RegisterSubcommand kSettings(kSettingsSub);

}  // namespace
}  // namespace vek::cli
