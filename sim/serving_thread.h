// What the pty and the TCP server share: the thread that serves the line,
// the pipe that wakes it to stop, and the "serving has ended" signal.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vek::sim {

void Close_Fd(int& fd);

// Writes all n bytes to a non-blocking fd, waiting for room; false when the
// fd fails or the wake fd becomes readable (stopping). A socket is written
// with send(MSG_NOSIGNAL), so a vanished peer is a failure, not a SIGPIPE.
bool Write_All(int fd, const std::uint8_t* bytes, std::size_t n, int wake_fd, bool socket);

class ServingThread {
public:
    ServingThread() = default;
    ~ServingThread() { Stop(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Makes the wake pipe; false (errno set) when it cannot be made.
    bool Prepare();
    // Readable once a stop is asked for: serving loops poll it.
    int Wake_Fd() const { return wake_[0]; }
    bool Started() const { return thread_.joinable(); }

    // Runs body on the thread; when it returns, serving has ended.
    void Start(std::function<void()> body);
    void Request_Stop();
    // Asks for a stop, joins the thread and closes the pipe.
    void Stop();

    // Until serving has ended (at once when it never started).
    void Wait();
    bool Wait_For(std::chrono::milliseconds timeout);

private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool started_ = false;
};

}  // namespace vek::sim
