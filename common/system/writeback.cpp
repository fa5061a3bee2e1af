// A helper thread syncs files that are being written, so that the disk's flush (which
// on a virtual disk costs about as much as the writing itself) overlaps the pass
// instead of following it.
//
// The helper works on its own open of each file: it holds no lock of the tool's, and
// a write-back error that its sync sees is still reported to the tool's own sync.
#include "system/writeback.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::array<int, 16> fds{};
    std::size_t first = 0;
    std::size_t count = 0;
    bool started = false;
    bool failed = false;  // no helper could be started: the disk is only asked to start
};

// Never destroyed: the helper may still be syncing while the program ends.
Queue& TheQueue() {
    static auto* queue = new Queue;
    return *queue;
}

[[noreturn]] void Serve(Queue& q) {
    for (;;) {
        int fd = -1;
        {
            std::unique_lock<std::mutex> held(q.lock);
            q.wake.wait(held, [&q] { return q.count > 0; });
            fd = q.fds[q.first];
            q.first = (q.first + 1) % q.fds.size();
            --q.count;
        }
        (void)fdatasync(fd);
        close(fd);
    }
}

// Starts the helper with every signal blocked, so that the break key and the end
// signals still reach the tool's own thread. Called with the queue held.
bool Start(Queue& q) {
    if (q.started || q.failed) return q.started;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(Serve, std::ref(q)).detach();
        q.started = true;
    } catch (...) {
        q.failed = true;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return q.started;
}

}  // namespace

void StartWriteBack(int fd) {
    Queue& q = TheQueue();
    {
        std::lock_guard<std::mutex> held(q.lock);
        if (q.count < q.fds.size() && Start(q)) {
            char path[40];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            const int own = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (own >= 0) {
                q.fds[(q.first + q.count) % q.fds.size()] = own;
                ++q.count;
                q.wake.notify_one();
                return;
            }
        }
    }
    // No helper, a full queue or no way to open the file again: the disk at least starts.
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}
