#include "upload/upload_file.h"

#include <cstring>
#include <string_view>

#include "device/in_place_file.h"
#include "link/errors.h"
#include "upload/upload_settings.h"
#include "upload/upload_transfer.h"

namespace vek {
namespace {

// Collects the pieces and writes them in large chunks; a failed write stops
// the upload at the next piece.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { Close(); }

    bool Open(const char* path) {
        file_ = dev::Open_Output(path);
        return file_ != nullptr;
    }
    bool Put(const std::uint8_t* bytes, std::size_t n) {
        if (n > sizeof buffer_ - count_ && !Flush()) return false;
        std::memcpy(buffer_ + count_, bytes, n);
        count_ += n;
        return ok_;
    }
    bool Put(std::string_view text) { return Put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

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

    dev::InPlaceFile* file_ = nullptr;
    bool ok_ = true;
    std::size_t count_ = 0;
    std::uint8_t buffer_[64 * 1024];
};

// Each field goes out as it arrives, so a transfer that stops keeps the
// pieces written up to the last complete field.
class FileSink final : public UploadSink {
public:
    explicit FileSink(const char* path) : path_(path) {}

    // The settings are read after the handshake, before the status read.
    void Before_Status() override { Read_Upload_Settings(); }  // a faulty file still leaves a complete format

    bool Begin(const FileEntry&) override {
        if (out_.Open(path_)) return true;
        Report_Error(ERR_OPEN_FILE, "Error Open File.");
        return false;
    }
    bool Leading_Field(const std::uint8_t* text, std::size_t n) override {
        const UploadFormat& format = Upload_Format();
        return !format.header || (out_.Put(text, n) && out_.Put(Field_End(format, true)));
    }
    bool Field(int f, int fields, const std::uint8_t* text, std::size_t n) override {
        return out_.Put(text, n) && out_.Put(Field_End(Upload_Format(), f == fields));
    }
    bool Record_End(long, long) override { return true; }
    void End() override { written_ = out_.Close(); }

    bool Write_Failed() const { return !written_; }

private:
    const char* path_;
    Writer out_;
    bool written_ = true;
};

}  // namespace

int Upload_File(const char* file, const char* path) {
    if (path == nullptr) return 0;
    FileSink sink(path);
    const int result = Run_Upload(file, sink);
    if (sink.Write_Failed()) {
        Report_Error(ERR_OPEN_FILE, "Error Open File.");
        return 0;
    }
    return result;
}

}  // namespace vek
