// One call that uploads a terminal data file into a delimited PC text file.
#pragma once

namespace vek {

// Online, settings, file table, output file, every field, finish, offline.
// 1 only for a complete upload (which leaves the -4 of the final silence);
// 0 when: the designator is not '0'-'8' (nothing sent, no code); the terminal
// does not come online; the status read fails (ESC sent, file not opened);
// the output file cannot be opened or is held (-11, terminal left online);
// the upload is refused or a field fails (complete fields kept, file cut,
// ESC sent, -4 or -9 kept); the output cannot be written (-11, ESC sent).
int Upload_File(const char* file, const char* path);

}  // namespace vek
