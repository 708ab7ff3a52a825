// Linux implementation of the folder, environment and error-text services.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kelm/platform.h"

namespace kelm::platform {

// Appends the number to the library's message, for example ENOENT gives its message followed by "
// (os error 2)".
std::string system_error_text(int error_number) {
    std::string text = std::system_category().message(error_number);
    text += " (os error ";
    text += std::to_string(error_number);
    text += ")";
    return text;
}

// Must be called straight after the failing call, before anything else can change errno.
std::string last_system_error_text() { return system_error_text(errno); }

Result<std::string> current_folder() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return fail(last_system_error_text());
        // getcwd reports ERANGE when the path does not fit; the buffer doubles from 4096 until it
        // does.
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::string> executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return fail(last_system_error_text());
        // readlink adds no terminator and truncates without an error, so a result that fills the
        // whole buffer may be cut short; the buffer doubles and the read repeats.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    // stat follows symbolic links, so a link to an executable regular file counts; access checks
    // with the real user and group ids.
    return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Unlike `OwnedFolder::create`, the folder carries no lock and nothing removes it; the caller
// must.
Result<std::string> make_private_work_folder(std::string_view name_prefix) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / std::string(name_prefix)).string() + "XXXXXX";
    // mkdtemp makes the folder with mode 0700: the plain segments stay private.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(last_system_error_text());
    return pattern;
}

// Does nothing on Linux.
void hide_console() {}

}  // namespace kelm::platform
