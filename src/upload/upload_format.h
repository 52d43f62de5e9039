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

// The three words of a settings text (separator, line end, header), split
// at white space. *format is always set: from the words that selected a
// keyword, and the defaults from the first word that did not on. Returns 1
// when all three selected one, else 0. A text that runs out of words
// repeats its last word; words of any length are matched by their
// beginning; a zero byte inside a word ends what is compared of it.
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
