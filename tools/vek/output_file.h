// Where the tool writes an upload so that a file that looks complete is
// complete and a good file is never lost:
//  - a regular file (or a new name) is written under a private temporary
//    name in the same folder and renamed into place only by Commit; until
//    then the target is untouched;
//  - a link is followed to the file it names, which is then replaced (or
//    made, when the link dangles into a folder that exists); the link stays;
//  - "-" is standard output, and an existing device or pipe named as the
//    output (/dev/null, a FIFO) is written in place: nothing to rename.
// A temporary's name carries the writer's process id (and the writer holds
// a lock on it): a temporary left by a process that was killed is removed
// by the next Open of the same target, never one whose writer still runs.
// Each Write is all or nothing in the temporary file: a write that fails
// half-way is cut off again, so a kept partial file holds only whole
// records. Temporaries are removed by SIGINT/SIGTERM/SIGPIPE/SIGHUP too
// (signals.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "signals.h"

namespace vek::cli {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // an output neither committed nor kept is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    enum class Accept {
        Any,
        Regular_File,  // not "-", a device or a pipe: written in place, it
                       // would be reported complete with nothing stored
    };
    // False with the system's reason in *why ("No such file or
    // directory", "Permission denied", "is a folder", "not a regular
    // file").
    bool Open(const std::string& target, std::string* why, Accept accept = Accept::Any);
    bool Write(std::string_view bytes, std::string* why);
    // The complete output in place. False with *why when it could not be
    // (the temporary then stays, for Keep_Partial or removal).
    bool Commit(std::string* why);
    // After Commit: a regular file took the target's name with its bytes
    // and the rename written through to the disk (the folder synced too).
    // What a caller may rely on before it deletes the source.
    bool Stored() const { return stored_; }
    // After a failure: the temporary renamed to TARGET.partial (the name
    // cut when too long, output_file_names.h; an older one
    // replaced), its name in *path. False with *why when it could not be
    // renamed so (the name a folder): it then goes to the first free
    // TARGET.partial.N, a name no later run removes, or, when no name can
    // be had, keeps its temporary name; where it is, in *path.
    bool Keep_Partial(std::string* path, std::string* why);
    // After a failure: the temporary removed.
    void Discard();

    // Written in place (standard output, a device, a pipe): no temporary,
    // nothing to keep or remove.
    bool In_Place() const { return in_place_; }
    const std::string& Target() const { return target_; }
    std::uint64_t Bytes_Written() const { return written_; }

private:
    std::string target_;       // as resolved (a link followed to its file)
    std::string temporary_;    // empty when in place or once gone
    std::intptr_t handle_ = -1;  // fd, or a Windows HANDLE
    bool in_place_ = false;
    bool stored_ = false;
    bool owns_handle_ = false;  // false for standard output
    int slot_ = -1;             // signals.h registration of temporary_
    std::uint64_t written_ = 0;
    unsigned mode_ = 0;  // permissions the committed file takes (POSIX)

    void Close_Handle();
    // The temporary is gone (renamed or removed): no signal removes it now.
    void Release_Temporary() {
        Forget_Temporary(slot_);
        slot_ = -1;
        temporary_.clear();
    }
};

}  // namespace vek::cli
