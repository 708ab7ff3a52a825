// Linux: getrandom(2) on the kernel's pool (blocks only until the pool is seeded).
#include "modules/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelm {

Status fill_secure_random(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            return fail("内部错误: 系统安全随机源不可用: " + std::string(std::strerror(code)) +
                        " (os error " + std::to_string(code) + ")");
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace kelm
