// The upload format (separator, line end, header choice) and its settings
// file "UPLOAD.SET" in the current folder.
#pragma once
#include <cstdint>

namespace vek {

struct UploadFormat {
    char separator[2] = "";   // empty or one character
    char line_end[3] = "";    // empty, CR LF, CR or LF
    bool header = false;      // the leading field goes first, as a header line
};

// As the last Read_Upload_Settings left it (all empty before the first).
const UploadFormat& Upload_Format();

inline constexpr const char* kSettingsFile = "UPLOAD.SET";

// Keyword lists; a keyword's place in its list is its index.
inline constexpr int kSeparatorKeywords = 4;
inline constexpr int kLineEndKeywords = 4;
inline constexpr int kHeaderKeywords = 2;
extern const char* const kSeparatorList[kSeparatorKeywords];  // None ',' ';' Space
extern const char* const kLineEndList[kLineEndKeywords];      // None CRLF CR LF
extern const char* const kHeaderList[kHeaderKeywords];        // Yes No

// Indexes used when a word is missing or selects nothing: ',' CR, header line.
inline constexpr int kDefaultSeparator = 1;
inline constexpr int kDefaultLineEnd = 2;
inline constexpr int kDefaultHeader = 0;

// 1 and *index when word begins with a keyword of list (letters compared
// without regard to case; the first in list order wins); else 0, *index kept.
int Match_Keyword(const char* const* list, int count, const char* word, int* index);

// Reads three words (separator, line end, header) from "UPLOAD.SET", opened
// for reading only. The format is always set: from the words that selected a
// keyword, and the defaults from the first word that did not on. Returns 1
// when all three selected one; 0 with -10 otherwise (also for a missing
// file). A file that runs out of words repeats its last word. Words of any
// length are read whole and matched by their beginning.
int Read_Upload_Settings();

}  // namespace vek
