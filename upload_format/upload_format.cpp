/*
 * Turns the words of a settings text into a separator, a line end and a header choice, and builds
 * record text from them. Feed splits the arriving pieces into up to three words and keeps its
 * place between calls; Finish, called after the last piece, matches them against the keyword lists
 * and fills the format. Parse_Upload_Settings does both for a text held whole.
 */
#include "upload_format.h"

#include <cstring>

namespace vek {

const char* const kSeparatorList[kSeparatorKeywords] = {"None", "','", "';'", "Space"};
// CRLF must stand before CR: the first match wins, and "CRLF" begins with CR too.
const char* const kLineEndList[kLineEndKeywords] = {"None", "CRLF", "CR", "LF"};
const char* const kHeaderList[kHeaderKeywords] = {"Yes", "No"};

namespace {

// An index found in the keyword lists picks the bytes here, so both must keep the same order.
constexpr const char* kSeparatorText[kSeparatorKeywords] = {"", ",", ";", " "};
constexpr const char* kLineEndText[kLineEndKeywords] = {"", "\r\n", "\r", "\n"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// White space as the C library's scanning sees it.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int Match_Keyword(const char* const* list, int count, const char* word, int* index) {
    for (int k = 0; k < count; ++k) {
        const char* key = list[k];
        std::size_t i = 0;
        while (key[i] != '\0' && word[i] != '\0' && Upper(word[i]) == Upper(key[i])) ++i;
        // Only the keyword must be used up: "crlfx" selects CRLF, while "C" selects nothing.
        if (key[i] == '\0') {
            *index = k;
            return 1;
        }
    }
    return 0;
}

bool SettingsWords::Feed(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n && !done_; ++i) {
        const char c = bytes[i];
        if (Blank(c)) {
            if (in_word_ && count_ == 3) done_ = true;
            in_word_ = false;
            continue;
        }
        if (!in_word_) {
            in_word_ = true;
            // Never passes 3: the white space that ends the third word sets done_ before a fourth
            // can begin.
            ++count_;
        }
        std::string& word = words_[count_ - 1];
        if (word.size() < kWordKept) {
            word.push_back(c);
        } else {
            cut_[count_ - 1] = true;
        }
    }
    return !done_;
}

int SettingsWords::Finish(UploadFormat* format) {
    int indexes[3] = {kDefaultSeparator, kDefaultLineEnd, kDefaultHeader};
    const char* const* lists[3] = {kSeparatorList, kLineEndList, kHeaderList};
    const int counts[3] = {kSeparatorKeywords, kLineEndKeywords, kHeaderKeywords};
    unmatched_ = -1;
    for (int i = 0; i < 3; ++i) {
        // Empty before the first word, else the last one found.
        const char* word = count_ == 0 ? "" : words_[i < count_ ? i : count_ - 1].c_str();
        // "Space CR" repeats CR as the header word, which matches neither Yes nor No: unmatched_
        // becomes 2 and the header stays at its default.
        if (Match_Keyword(lists[i], counts[i], word, &indexes[i]) == 0) {
            unmatched_ = i;
            break;
        }
    }
    // A miss leaves its index, and every index after it, at the default.
    std::strcpy(format->separator, kSeparatorText[indexes[0]]);
    std::strcpy(format->line_end, kLineEndText[indexes[1]]);
    format->header = indexes[2] != 1;  // "No" is the keyword at 1
    return unmatched_ < 0 ? 1 : 0;
}

int Parse_Upload_Settings(const char* text, std::size_t length, UploadFormat* format) {
    SettingsWords words;
    if (text != nullptr) words.Feed(text, length);
    return words.Finish(format);
}

std::string_view Field_End(const UploadFormat& format, bool is_last) {
    return is_last ? std::string_view(format.line_end) : std::string_view(format.separator);
}

void Append_Field(std::string& out, const UploadFormat& format, std::string_view field, bool is_last) {
    out.append(field);
    out.append(Field_End(format, is_last));
}

void Append_Header(std::string& out, const UploadFormat& format, std::string_view leading) {
    if (format.header) Append_Field(out, format, leading, true);
}

}  // namespace vek
