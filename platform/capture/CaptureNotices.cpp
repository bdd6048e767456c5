#include "CaptureNotices.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zcapture {

FolderNotices::FolderNotices() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderNotices::~FolderNotices() {
    if (fd_ >= 0) ::close(fd_);
}

int FolderNotices::watch(const std::string& folder) {
    if (fd_ < 0) return -1;
    // Everything that can change which entries exist or what a file holds; IN_ONLYDIR so that a file in the
    // folder's place is not watched instead.
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                          IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int handle = ::inotify_add_watch(fd_, folder.c_str(), mask);
    return handle < 0 ? -1 : handle;
}

void FolderNotices::unwatch(int handle) {
    if (fd_ >= 0 && handle >= 0) ::inotify_rm_watch(fd_, handle);
}

std::vector<FolderNotices::Notice> FolderNotices::take() {
    std::vector<Notice> notices;
    if (fd_ < 0) return notices;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // EAGAIN: nothing more. Any other error: the notices can no longer be trusted.
            if (errno != EAGAIN) notices.push_back(Notice{-1, {}});
            return notices;
        }
        if (n == 0) return notices;
        // A read that left room found the queue empty: later notices are for the next look.
        const bool drained = static_cast<size_t>(n) < sizeof buffer - sizeof(struct inotify_event) - NAME_MAX - 1;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            struct inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                notices.push_back(Notice{-1, {}});
            } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                notices.push_back(Notice{event.wd, {}});
            } else if (event.len > 0) {
                notices.push_back(Notice{event.wd, std::string(name, strnlen(name, event.len))});
            }
        }
        if (drained) return notices;
    }
}

}  // namespace zcapture
