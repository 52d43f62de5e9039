#include "upload/upload_records.h"

#include <cstring>
#include <new>
#include <vector>

#include "upload/upload_control.h"
#include "upload/upload_transfer.h"

namespace vek {
namespace {

// Longest field text a counted block carries.
constexpr std::size_t kFieldText = kFieldArea - 1;

// Collects the fields of one record in one area, made once the counts are
// known, and hands the record over when it is complete.
class RecordSink final : public UploadSink {
public:
    RecordSink(VEK_Record_Handler handler, void* ctx) : handler_(handler), ctx_(ctx) {}

    bool Begin(const FileEntry& entry) override {
        total_ = entry.record_count;
        const std::size_t fields = entry.field_count > 0 ? entry.field_count : 1;
        try {
            area_.resize(fields * kFieldText);
            fields_.resize(fields, VEK_Field{nullptr, 0});
        } catch (const std::bad_alloc&) {
            return false;  // (at most 255 x 255 bytes) ends the call as an output that cannot be opened does
        }
        return true;
    }
    bool Leading_Field(const std::uint8_t* text, std::size_t n) override {
        const VEK_Field leading{text, static_cast<int>(n)};
        return handler_(ctx_, 0, total_, &leading, 1) != 0;
    }
    bool Field(int f, int, const std::uint8_t* text, std::size_t n) override {
        std::uint8_t* slot = area_.data() + static_cast<std::size_t>(f - 1) * kFieldText;
        const std::size_t kept = n < kFieldText ? n : kFieldText;
        std::memcpy(slot, text, kept);
        fields_[static_cast<std::size_t>(f - 1)] = VEK_Field{slot, static_cast<int>(kept)};
        count_ = f;
        return true;
    }
    bool Record_End(long r, long) override {
        const int count = count_;
        count_ = 0;
        return handler_(ctx_, r, total_, fields_.data(), count) != 0;
    }

private:
    VEK_Record_Handler handler_;
    void* ctx_;
    long total_ = 0;
    int count_ = 0;
    std::vector<std::uint8_t> area_;
    std::vector<VEK_Field> fields_;
};

}  // namespace

int Upload_Records(const char* file, VEK_Record_Handler handler, void* ctx) {
    if (handler == nullptr) return 0;
    RecordSink sink(handler, ctx);
    return Run_Upload(file, sink);
}

}  // namespace vek
