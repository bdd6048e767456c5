// A scan web service on 127.0.0.1 (a free port) that reads each request whole and gives it one hostile answer,
// written on and on until the client hangs up. An answer still being written after 20 seconds is ended by the
// service itself, and the service remembers that the client never hung up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace scan_test {

class HostileScanService {
public:
    enum class Answer {
        EndlessErrorBody,  // status 500 with a chunked body that never ends
        HugeErrorLength,   // status 503 announcing 100000000000 bytes, and sending them
        OversizedSuccess,  // status 200 with a chunked body that never ends
        DrippedSuccess,    // status 200 announcing 100000 bytes, sent one byte every 50 ms
        DrippedHeaders,    // status 503 whose header lines come one byte every 50 ms, without end
    };

    explicit HostileScanService(Answer answer);
    ~HostileScanService();
    HostileScanService(const HostileScanService&) = delete;
    HostileScanService& operator=(const HostileScanService&) = delete;

    int port() const { return port_; }
    // Requests read whole so far.
    size_t requests();
    // Waits until every answer begun has ended, then says whether one of them ran out the 20 seconds.
    bool outlasted();

private:
    void acceptLoop();
    void serve(int fd);

    const Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t requests_ = 0;
    int answering_ = 0;
    bool outlasted_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace scan_test
