// How a record's fields, which are bytes without a character set, are kept
// as database text without losing one:
//   every byte b is the character U+00b (Latin-1), written in UTF-8. Text
//   that is plain ASCII reads as itself; any other byte reads as one
//   character from U+0080 to U+00FF, and the exact bytes come back by
//   encoding the text as Latin-1 (Python: s.encode("latin-1"); PostgreSQL:
//   convert_to(s, 'LATIN1')).
// SQLite keeps a record as a JSON array of such strings (control
// characters, '"' and '\' escaped as JSON does); PostgreSQL as text[].
// A field never holds a zero byte: the upload ends a field's text there.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vek::store {

using Record = std::vector<std::string>;

// The field's bytes as UTF-8 text, one character per byte.
std::string Latin1_Text(std::string_view bytes);
// Back again; false when the text holds a character above U+00FF or is not
// UTF-8.
bool Latin1_Bytes(std::string_view text, std::string* bytes);

// ["a","b"]: the JSON array SQLite keeps.
std::string Json_Fields(const Record& fields);
// The fields of such an array (any JSON string escapes accepted); false
// when it is not an array of strings of characters up to U+00FF.
bool Parse_Json_Fields(std::string_view json, Record* fields);

// {"a","b"}: a PostgreSQL array literal of the fields' text.
std::string Pg_Array_Literal(const Record& fields);
// The fields of a text[] as PostgreSQL prints it ({a,"b c",NULL}); false on
// a literal it cannot read.
bool Parse_Pg_Array(std::string_view literal, Record* fields);

}  // namespace vek::store
