#include "upload/upload_format.h"

#include <cstring>

namespace vek {

const char* const kSeparatorList[kSeparatorKeywords] = {"None", "','", "';'", "Space"};
const char* const kLineEndList[kLineEndKeywords] = {"None", "CRLF", "CR", "LF"};
const char* const kHeaderList[kHeaderKeywords] = {"Yes", "No"};

namespace {

constexpr const char* kSeparatorText[kSeparatorKeywords] = {"", ",", ";", " "};
constexpr const char* kLineEndText[kLineEndKeywords] = {"", "\r\n", "\r", "\n"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// White space as the C library's scanning sees it.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Every keyword has at most 5 characters, so keeping the start of a longer
// word decides its match exactly as the whole word would.
constexpr std::size_t kWordKept = 11;

// Walks the words of a text; the word area keeps its last word when the
// text has no further one.
class Words {
public:
    Words(const char* text, std::size_t length) : text_(text), length_(text != nullptr ? length : 0) {}

    const char* Next() {
        while (at_ < length_ && Blank(text_[at_])) ++at_;
        if (at_ == length_) return word_;
        std::size_t n = 0;
        while (at_ < length_ && !Blank(text_[at_])) {
            if (n < kWordKept) word_[n++] = text_[at_];
            ++at_;
        }
        word_[n] = '\0';
        return word_;
    }

private:
    const char* text_;
    std::size_t length_;
    std::size_t at_ = 0;
    char word_[kWordKept + 1] = "";
};

}  // namespace

int Match_Keyword(const char* const* list, int count, const char* word, int* index) {
    for (int k = 0; k < count; ++k) {
        const char* key = list[k];
        std::size_t i = 0;
        while (key[i] != '\0' && word[i] != '\0' && Upper(word[i]) == Upper(key[i])) ++i;
        if (key[i] == '\0') {
            *index = k;
            return 1;
        }
    }
    return 0;
}

int Parse_Upload_Settings(const char* text, std::size_t length, UploadFormat* format) {
    int separator = kDefaultSeparator;
    int line_end = kDefaultLineEnd;
    int header = kDefaultHeader;
    int result = 0;
    Words words(text, length);
    if (Match_Keyword(kSeparatorList, kSeparatorKeywords, words.Next(), &separator) != 0 &&
        Match_Keyword(kLineEndList, kLineEndKeywords, words.Next(), &line_end) != 0 &&
        Match_Keyword(kHeaderList, kHeaderKeywords, words.Next(), &header) != 0) {
        result = 1;
    }
    std::strcpy(format->separator, kSeparatorText[separator]);
    std::strcpy(format->line_end, kLineEndText[line_end]);
    format->header = header != 1;  // "No" is the keyword at 1
    return result;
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
