// `kelm-cli verify`: reads a package back as a player would and checks every seal.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "commands.h"
#include "kelm/platform.h"
#include "modules/ciphers.h"
#include "package_reader.h"

namespace kelm::cli {
namespace {

namespace fs = std::filesystem;

// Checks a package by reading the named playlist and passing its text to read_package. The
// callbacks load each segment from the playlist's folder, print the sealed configuration, and
// print each decrypted segment, optionally also writing it under --decrypt-to. The first error
// from reading, checking or writing ends the run. The action prints that error and returns 1; a
// clean run returns 0.
struct VerifyOptions {
    std::string playlist;
    std::string decrypt_to;
};

Status verify_package(const VerifyOptions& options, std::ostream& out) {
    const fs::path playlist_path(options.playlist);
    // A bare file name reads from the current folder.
    const fs::path folder = playlist_path.has_parent_path() ? playlist_path.parent_path() : fs::path(".");
    // The playlist the user names may be a link; the segments beside it may not.
    auto playlist = platform::read_regular_file(folder.string(), playlist_path.filename().string(), true);
    if (!playlist) return fail("读取播放列表失败: " + playlist_path.string() + " " + playlist.error());
    const std::string_view text(reinterpret_cast<const char*>(playlist->data()), playlist->size());

    PackageReading reading;
    reading.read_segment = [&](const std::string& entry) -> Result<Bytes> {
        return platform::read_regular_file(folder.string(), entry);
    };
    reading.on_config = [&](std::string_view config) { out << config << '\n'; };
    reading.on_segment = [&](const std::string& entry, const Bytes& plain) -> Status {
        if (!options.decrypt_to.empty()) {
            // Each decrypted segment keeps its playlist entry name inside the target folder.
            const fs::path target = fs::path(options.decrypt_to) / entry;
            if (auto written = platform::write_private_file(target.string(), plain); !written) {
                return fail("写入失败 " + target.string() + ": " + written.error());
            }
        }
        out << entry << ' ' << plain.size() << " bytes OK\n";
        return {};
    };
    // A failure from read_package, including one returned by the callbacks above, is passed up as
    // it is.
    if (Status read = read_package(text, playlist_path.filename().string(), reading); !read) return read;
    // A report that could not be written is no success.
    if (!out.flush()) return fail("写入标准输出失败");
    return {};
}

}  // namespace

std::function<int()> add_verify_command(CLI::App& app) {
    auto options = std::make_shared<VerifyOptions>();
    auto* sub = app.add_subcommand(
        "verify", "Check a protected package: the sealed configuration and every segment's seal");
    sub->add_option("PLAYLIST", options->playlist, "The package's sealed .m3u8 playlist")->required();
    sub->add_option("--decrypt-to", options->decrypt_to, "Also write the decrypted segments into this folder")
        ->check(CLI::ExistingDirectory);
    return [sub, options]() -> int {
        if (!sub->parsed()) return -1;
        auto verified = verify_package(*options, std::cout);
        if (!verified) {
            std::cerr << "校验失败: " << verified.error() << '\n';
            return 1;
        }
        return 0;
    };
}

}  // namespace kelm::cli
