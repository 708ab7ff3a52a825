// The environment a child is started with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kelm/platform.h"

namespace kelm::platform {
namespace {

// What the child sees as GLIBC_TUNABLES ("<unset>" when it has none).
std::string tunables_seen_by_child(ChildProcess::FreedMemory freed_memory) {
    // The shell writes the variable, or "<unset>" when it is not set, to standard error, the only
    // output a child's output pipe carries.
    auto child = ChildProcess::start(
        "/bin/sh", {"-c", "printf %s \"${GLIBC_TUNABLES-<unset>}\" >&2"}, freed_memory);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    if (!child.ok()) return {};
    std::string seen;
    char buffer[256];
    // Reading stops at 0, which comes once the child exits and its end of the pipe closes.
    for (;;) {
        auto count = child.value().read_error_output(buffer);
        if (!count.ok() || count.value() == 0) break;
        seen.append(buffer, count.value());
    }
    auto status = child.value().wait([] {});
    EXPECT_TRUE(status.ok() && status.value().success());
    return seen;
}

TEST(ChildEnvironment, KeepingFreedMemoryAddsAllocatorSettingsTheUsersOwnStillWin) {
    // Must match the allocator settings `child_environment` adds for Keep.
    const std::string ours = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=268435456";
    struct Case {
        std::optional<std::string> users;
        ChildProcess::FreedMemory freed_memory;
        std::string seen;
    };
    const Case cases[] = {
        {std::nullopt, ChildProcess::FreedMemory::Return, "<unset>"},
        {std::nullopt, ChildProcess::FreedMemory::Keep, ours},
        {"glibc.malloc.trim_threshold=0", ChildProcess::FreedMemory::Return,
         "glibc.malloc.trim_threshold=0"},
        // Later settings override earlier ones, so the user's come last.
        {"glibc.malloc.trim_threshold=0", ChildProcess::FreedMemory::Keep,
         ours + ":glibc.malloc.trim_threshold=0"},
    };
    // The variable is changed for each case and restored at the end, so later tests in the process
    // see the original; each start reads the environment afresh, so setenv here changes what the
    // child gets.
    const char* before = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const Case& c : cases) {
        if (c.users) {
            ::setenv("GLIBC_TUNABLES", c.users->c_str(), 1);
        } else {
            ::unsetenv("GLIBC_TUNABLES");
        }
        EXPECT_EQ(tunables_seen_by_child(c.freed_memory), c.seen) << c.users.value_or("(none)");
    }
    if (saved) {
        ::setenv("GLIBC_TUNABLES", saved->c_str(), 1);
    } else {
        ::unsetenv("GLIBC_TUNABLES");
    }
}

}  // namespace
}  // namespace kelm::platform
