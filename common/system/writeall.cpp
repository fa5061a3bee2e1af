// The write loop of the console, the reports and the usage text.
#include "system/writeall.h"

#include <unistd.h>

#include <cerrno>

bool WriteAll(int fd, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t w = write(fd, p, count);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        count -= static_cast<std::size_t>(w);
    }
    return true;
}
