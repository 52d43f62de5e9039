#include "upload/upload_settings.h"

#include <cstdio>
#include <cstring>

#include "context/context.h"
#include "link/errors.h"

namespace vek {

const char* const kSeparatorList[kSeparatorKeywords] = {"None", "','", "';'", "Space"};
const char* const kLineEndList[kLineEndKeywords] = {"None", "CRLF", "CR", "LF"};
const char* const kHeaderList[kHeaderKeywords] = {"Yes", "No"};

namespace {

UploadFormat& Format() { return Part<UploadFormat>(); }

constexpr const char* kSeparatorText[kSeparatorKeywords] = {"", ",", ";", " "};
constexpr const char* kLineEndText[kLineEndKeywords] = {"", "\r\n", "\r", "\n"};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// White space as the C library's scanning sees it.
bool Blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Every keyword has at most 5 characters, so keeping the start of a longer
// word decides its match exactly as the whole word would.
constexpr std::size_t kWordKept = 11;

// Next word of the file into word; the rest of a long word is read and
// dropped. When no word is left, word keeps what it held.
void Next_Word(std::FILE* f, char (&word)[kWordKept + 1]) {
    int c = std::fgetc(f);
    while (c != EOF && Blank(c)) c = std::fgetc(f);
    if (c == EOF) return;
    std::size_t n = 0;
    while (c != EOF && !Blank(c)) {
        if (n < kWordKept) word[n++] = static_cast<char>(c);
        c = std::fgetc(f);
    }
    word[n] = '\0';
}

}  // namespace

const UploadFormat& Upload_Format() { return Format(); }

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

int Read_Upload_Settings() {
    int separator = kDefaultSeparator;
    int line_end = kDefaultLineEnd;
    int header = kDefaultHeader;
    int result = 0;
    char word[kWordKept + 1] = "";

    // Only read, never written: a read-only file serves as well.
    if (std::FILE* f = std::fopen(kSettingsFile, "r")) {
        Next_Word(f, word);
        if (Match_Keyword(kSeparatorList, kSeparatorKeywords, word, &separator) != 0) {
            Next_Word(f, word);
            if (Match_Keyword(kLineEndList, kLineEndKeywords, word, &line_end) != 0) {
                Next_Word(f, word);
                if (Match_Keyword(kHeaderList, kHeaderKeywords, word, &header) != 0) result = 1;
            }
        }
        std::fclose(f);
    }

    std::strcpy(Format().separator, kSeparatorText[separator]);
    std::strcpy(Format().line_end, kLineEndText[line_end]);
    Format().header = header != 1;  // "No" is the keyword at 1

    if (result == 0) Report_Error(ERR_UPLOAD_SET, "Upload Set Error");
    return result;
}


}  // namespace vek
