// What the commands that upload share: the upload format as the words of
// UPLOAD.SET, the private folder that holds the tool's own UPLOAD.SET while
// an upload runs, and the progress bar of the one-call transfers.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "cli.h"

#include "vek/vek.h"

namespace vek::cli {

// The upload format as the words of UPLOAD.SET. Options not given keep the
// library's defaults (',' CR, header line).
struct FormatWords {
    bool any = false;  // a format option was given
    std::string separator = "','";
    std::string line_end = "CR";
    std::string header = "Yes";
};

// Only what UPLOAD.SET can express; anything else would silently become the
// default separator.
bool Separator_Word(const std::string& v, std::string* word);
bool Line_End_Word(const std::string& v, std::string* word);

// The format options of vek upload and vek collect as given.
struct FormatArgs {
    bool sep_given = false;
    std::string sep;
    bool eol_given = false;
    std::string eol;
    bool header = false;
    bool no_header = false;
};
// --sep, --eol, --header, --no-header.
void Add_Format_Options(CLI::App& app, FormatArgs& args);
// The words for the options given; false with *error saying why.
bool Format_Words(const FormatArgs& args, FormatWords* words, std::string* error);
// The options again, as a command line takes them.
std::vector<std::string> Format_Command_Line(const FormatArgs& args);

// A folder only this user can enter (mkdtemp: mode 0700), holding the
// tool's UPLOAD.SET; the user's own file is never touched. The process
// works in it from Enter to Leave, so paths must be resolved before. The
// folder is removed on Leave, on destruction and on SIGINT/SIGTERM/SIGHUP.
class WorkFolder {
public:
    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() { Leave(); }

    bool Enter(const FormatWords& words, std::string* error);
    // Back to the previous folder; the temporary folder is removed.
    void Leave();

private:
    bool Failed(std::string* error, const std::string& why);
    int previous_ = -1;
};

// A progress bar on stderr: done/total, percent, rate and time left. Drawn
// only when stderr is a terminal and no --trace lines go there (made after
// the PortSession, which knows), and redrawn at most 10 times a second; the
// last (done, total) is kept either way.
struct Progress {
    explicit Progress(const char* unit_name);
    const char* unit;  // "records", "blocks"
    std::string label;  // drawn before the bar, may be empty
    bool bar = false;
    long done = 0;
    long total = 0;
    // Ends the bar's line when one was drawn.
    void End();

    // Drawing state.
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point drawn_at{};
    bool started = false;
    bool drawn = false;
    std::size_t width = 0;  // of the line last drawn, to blank what is left of it
};
void VEK_CALL On_Progress(void* ctx, long done, long total);

// Prints why VEK_Upload_File failed ("vek: WHAT: ...") and returns the exit
// status 1.
int Upload_Failed(const std::string& what);

}  // namespace vek::cli
