// Every part a context holds: one list, so that what one link keeps can be
// read in one place. Each type is defined and used in its own folder only;
// Part<T>() takes no type that is missing here.
#pragma once
#include <cstddef>
#include <type_traits>

namespace vek {

namespace dev {
struct SystemError;  // device/system_error.cpp: the system's reason for the last failed call
}  // namespace dev
struct LinkState;      // link/link_state.h: the port, line settings, error code, look-ahead, output queue
struct Hooks;          // link/hooks.h: the message, trace and progress handlers
struct FileTable;      // terminal/file_table.cpp: the status's file table
struct SettingsForm;   // terminal/barcode_settings.cpp: the form the terminal sends its settings in
struct UploadFlags;    // upload/upload_control.cpp: first field and pause
struct UploadFormat;   // upload_format/upload_format.h: the settings words of an upload to a file
struct TaskFileState;  // download/task_file.h: the open task stream and its line buffers

namespace context_detail {

template <class... T>
struct PartList {
    static constexpr std::size_t kCount = sizeof...(T);
    template <class U>
    static constexpr bool kHas = (std::is_same_v<U, T> || ...);
    // U's place in the list: its slot in every context, known at compile
    // time, so a lookup tests no guard of a run-time id.
    template <class U>
    static constexpr std::size_t kIndex = [] {
        std::size_t i = 0;
        // Counts the types before U: the fold stops at U.
        const bool past_the_end = ((std::is_same_v<U, T> ? false : (++i, true)) && ...);
        static_cast<void>(past_the_end);
        return i;
    }();
};

using Parts =
    PartList<dev::SystemError, LinkState, Hooks, FileTable, SettingsForm, UploadFlags, UploadFormat, TaskFileState>;

}  // namespace context_detail
}  // namespace vek
