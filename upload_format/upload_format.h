// The upload format (separator, line end, header choice): the words of a
// settings text that choose it, and the bytes it puts between fields and
// records. Pure: no file, no library state, so that a program can apply the
// very same rules (built on its own as the vek_upload_format library).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vek {

struct UploadFormat {
    char separator[2] = "";   // empty or one character
    char line_end[3] = "";    // empty, CR LF, CR or LF
    bool header = false;      // the leading field goes first, as a header line
};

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

// The first three words of a settings text (separator, line end, header),
// split at white space, as the text arrives in pieces: a file is read a
// piece at a time and never held whole. Words of any length are matched by
// their beginning; a zero byte inside a word ends what is compared of it.
class SettingsWords {
public:
    // Of each word this much is kept: every keyword has at most 5
    // characters, so the start decides the match as the whole word would,
    // and a message can still show the word.
    static constexpr std::size_t kWordKept = 40;

    // Takes the next piece of the text. False once the third word has
    // ended: nothing after it is needed.
    bool Feed(const char* bytes, std::size_t n);
    // After the last piece: *format from the words that selected a keyword,
    // and the defaults from the first word that did not on. A text that ran
    // out of words repeats its last word. 1 when all three selected one.
    int Finish(UploadFormat* format);

    // After Finish: which word (0-2) selected nothing, -1 when none failed;
    // the words found (at most 3), each cut to kWordKept characters.
    int Unmatched() const { return unmatched_; }
    int Count() const { return count_; }
    const std::string& Word(int i) const { return words_[i]; }
    bool Word_Cut(int i) const { return cut_[i]; }

private:
    std::string words_[3];
    bool cut_[3] = {false, false, false};
    int count_ = 0;         // words begun
    bool in_word_ = false;  // the last byte taken belonged to word count_-1
    bool done_ = false;
    int unmatched_ = -1;
};

// SettingsWords over a whole text of length bytes (nullptr: no text).
int Parse_Upload_Settings(const char* text, std::size_t length, UploadFormat* format);

// What follows a field's text: the separator after every field of a record
// but the last, the line end after the last. The header line is the leading
// field's text followed by the line end, written only when format.header.
std::string_view Field_End(const UploadFormat& format, bool is_last);

// The same pieces appended to a text: a field with what follows it, and
// the header line (nothing without the header choice).
void Append_Field(std::string& out, const UploadFormat& format, std::string_view field, bool is_last);
void Append_Header(std::string& out, const UploadFormat& format, std::string_view leading);

}  // namespace vek
