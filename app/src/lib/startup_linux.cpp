#include <pthread.h>

#include <cstring>
#include <string>

#include "startup.h"

namespace kelm::startup {
namespace {

std::string system_error_text(int code) {
    char buffer[256] = {};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

void* run_work(void* data) {
    (*static_cast<const std::function<void()>*>(data))();
    return nullptr;
}

}  // namespace

void hide_console_window() {}

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (int code = pthread_attr_init(&attributes); code != 0) return fail(system_error_text(code));
    // Explicit, so the size does not follow `ulimit -s`.
    int code = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (code == 0) {
        code = pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work));
    }
    pthread_attr_destroy(&attributes);
    if (code != 0) return fail(system_error_text(code));
    if (int join_code = pthread_join(thread, nullptr); join_code != 0) return fail(system_error_text(join_code));
    return {};
}

}  // namespace kelm::startup
