#include "upload/upload_file.h"

#include <cstring>

#include "link/errors.h"
#include "link/hooks.h"
#include "link/link.h"
#include "protocol/exchange.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"
#include "terminal/file_table.h"
#include "device/output_file.h"
#include "upload/upload_control.h"
#include "upload/upload_settings.h"

namespace vek {
namespace {

// Collects the pieces and writes them in large chunks; a failed write stops
// the upload at the next piece.
class Writer {
public:
    explicit Writer(dev::OutputFile* file) : file_(file) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { Close(); }

    bool Put(const std::uint8_t* bytes, std::size_t n) {
        if (n > sizeof buffer_ - count_ && !Flush()) return false;
        std::memcpy(buffer_ + count_, bytes, n);
        count_ += n;
        return ok_;
    }
    bool Put(const char* text) { return Put(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)); }

    // Writes what is left, cuts the file there and closes it. False when any
    // write failed.
    bool Close() {
        if (file_ == nullptr) return ok_;
        Flush();
        dev::Close_Output(file_);
        file_ = nullptr;
        return ok_;
    }

private:
    bool Flush() {
        if (ok_ && count_ > 0) ok_ = dev::Write_Output(file_, buffer_, count_);
        count_ = 0;
        return ok_;
    }

    dev::OutputFile* file_;
    bool ok_ = true;
    std::size_t count_ = 0;
    std::uint8_t buffer_[64 * 1024];
};

// Any counted block with its terminator, whatever the length byte says.
constexpr std::size_t kUploadFieldArea = kReplyArea + 2;

// The next field into area; a field that fails its checksum is asked again.
// A recovered field leaves the error code as it was before it.
bool Fetch_Field(std::uint8_t* area) {
    const std::int32_t before = Last_Error();
    if (Get_Field(area, kFieldArea) != 0) return true;
    if (Last_Read_Silent()) return false;  // silence: nothing to ask again
    for (int i = 0; i < kFieldResends; ++i) {
        if (Upload_Resend(area, kFieldArea) != 0) {
            Set_Last_Error(before);
            return true;
        }
        if (Last_Read_Silent()) return false;
    }
    return false;  // -9 of the first try kept
}

// The field's text: its bytes up to the first zero byte.
std::size_t Text_Length(const std::uint8_t* area) {
    const void* zero = std::memchr(area, 0, kFieldArea);
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - area) : kFieldArea;
}

enum class Outcome { Complete, Refused, Stopped, Write_Failed };

Outcome Transfer(const char* file, const FileEntry& entry, Writer& out) {
    const UploadFormat& format = Upload_Format();
    std::uint8_t area[kUploadFieldArea] = {};

    if (Upload(file) == 0) return Outcome::Refused;
    if (!Fetch_Field(area)) return Outcome::Stopped;
    if (format.header && !(out.Put(area, Text_Length(area)) && out.Put(format.line_end))) {
        return Outcome::Write_Failed;
    }

    const long records = entry.record_count;
    const int fields = entry.field_count;
    for (long r = 1; r <= records; ++r) {
        for (int f = 1; f <= fields; ++f) {
            if (!Fetch_Field(area)) return Outcome::Stopped;
            const char* after = f < fields ? format.separator : format.line_end;
            if (!(out.Put(area, Text_Length(area)) && out.Put(after))) return Outcome::Write_Failed;
        }
        Report_Progress(r, records);
    }
    return Outcome::Complete;
}

}  // namespace

int Upload_File(const char* file, const char* path) {
    // Only '0'-'8' name a data file; anything else is refused before the line
    // is touched.
    if (file == nullptr || path == nullptr || file[0] < '0' || file[0] > '8') return 0;

    Forget_Silence();
    if (Remot_Online() == 0) return 0;
    Read_Upload_Settings();  // a faulty file still leaves a complete format

    // Counts from a failed status read would look like an empty terminal.
    if (Load_File_Table() == 0) {
        Remot_Offline();
        return 0;
    }
    const FileEntry entry = File_Entry(file[0] - '0');

    dev::OutputFile* output = dev::Open_Output(path);
    if (output == nullptr) {
        Report_Error(ERR_OPEN_FILE, "Error Open File.");
        return 0;
    }
    Outcome outcome = Outcome::Stopped;
    bool written = false;
    {
        Writer out(output);
        outcome = Transfer(file, entry, out);
        if (outcome == Outcome::Complete) Upload_Finish();
        written = out.Close();
    }
    if (outcome == Outcome::Complete) {
        Remot_Offline();
    } else {
        // The code of the step that stopped the upload is what the host asks
        // for; an ESC that cannot be sent on a line that went away (-3) must
        // not replace it.
        const KeepErrorCode keep;
        Remot_Offline();
        // The terminal answers an ESC in the middle of an upload; left on the
        // line, that byte would be read as the answer to the next handshake.
        if (outcome != Outcome::Refused) {
            const std::uint32_t wait = Configured_Wait_Time();
            Drain_Within(wait == 0 || wait > 1000 ? 1000 : wait);
        }
    }
    if (!written) {
        Report_Error(ERR_OPEN_FILE, "Error Open File.");
        return 0;
    }
    return outcome == Outcome::Complete ? 1 : 0;
}

}  // namespace vek
