// A seed file that breaks the form's rules must stop the configure step and name the field.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// Writes the JSON into a folder named by process id, then runs the seed script through cmake -P
// with SEED_FILE and OUTPUT set, capturing all its output in log.txt. It returns the exit code
// together with the log; the folder, including the generated file, is removed before returning.
std::pair<int, std::string> check_seed_file(const nlohmann::json& seed) {
    const fs::path folder = fs::temp_directory_path() / ("kelm-seed-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "seed.json") << seed.dump();
    const std::string command = std::string("cmake -DSEED_FILE='") + (folder / "seed.json").string() +
                                "' -DOUTPUT='" + (folder / "seed.cpp").string() + "' -P '" + KELM_SEED_SCRIPT +
                                "' > '" + (folder / "log.txt").string() + "' 2>&1";
    // std::system runs the command through the shell, which the redirection to log.txt needs;
    // WEXITSTATUS below extracts the exit code from its wait status.
    const int status = std::system(command.c_str());
    std::ifstream log(folder / "log.txt");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    fs::remove_all(folder);
    return {WEXITSTATUS(status), text};
}

TEST(SeedMaterial, BrokenFilesStopTheConfigureStepNamingTheField) {
    std::ifstream file(KELM_DEFAULT_SEED_FILE);
    const nlohmann::json good = nlohmann::json::parse(file);
    // The message operand is evaluated only on failure, so the script runs a second time only to
    // show its log.
    EXPECT_EQ(check_seed_file(good).first, 0) << check_seed_file(good).second;

    // Each case breaks one field: a string where a number goes, a dropped element, or 256 or -1
    // where a byte goes. The script's log must name that field in double quotes.
    const std::pair<const char*, std::function<void(nlohmann::json&)>> cases[] = {
        {"seed_words[1]", [](auto& s) { s["seed_words"][1] = "0x123"; }},
        {"seed_words", [](auto& s) { s["seed_words"].erase(1); }},
        {"probe_values[2]", [](auto& s) { s["probe_values"][2] = 256; }},
        {"masks", [](auto& s) { s["masks"].erase(0); }},
        {"fallback_byte", [](auto& s) { s.erase("fallback_byte"); }},
        {"column_mask", [](auto& s) { s["column_mask"] = -1; }},
        {"spreading[0].multiplier", [](auto& s) { s["spreading"][0]["multiplier"] = 4; }},
        {"schedule_offsets[0]", [](auto& s) { s["schedule_offsets"][0] = 0; }},
        {"whitening_offsets[1]", [](auto& s) { s["whitening_offsets"][1] = 32; }},
    };
    for (const auto& [field, breakage] : cases) {
        nlohmann::json seed = good;
        breakage(seed);
        const auto [status, log] = check_seed_file(seed);
        EXPECT_NE(status, 0) << field;
        EXPECT_NE(log.find("\"" + std::string(field) + "\""), std::string::npos) << field << "\n" << log;
    }
}

}  // namespace
