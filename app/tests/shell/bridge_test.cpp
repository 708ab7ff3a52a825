// The command table's argument reading and its exact rejection texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "commands.h"
#include "progress_event.h"

namespace kelm::bridge {
namespace {

// All arguments are valid except segmentDuration, whose raw JSON text lets each case choose the
// exact JSON kind: integer, float, string and so on.
Json job_args(const std::string& segment_duration_json) {
    Json args = Json::parse(R"({"mp4File":"/in/a.mp4","outputDir":"/out","controlJson":"{}","taskId":"single"})");
    args["segmentDuration"] = Json::parse(segment_duration_json);
    return args;
}

// Only JSON integers from 0 to 4294967295 are accepted; 10.0 and 1e3 are refused although whole,
// and 2^32 and 2^64 are out of range.
TEST(BridgeArgs, SegmentDurationKinds) {
    struct Case {
        const char* json;
        bool accepted;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"10", true, 10},           {"0", true, 0},          {"4294967295", true, 4294967295u},
        {"10.5", false, 0},         {"-1", false, 0},        {"4294967296", false, 0},
        {"null", false, 0},         {"\"10\"", false, 0},    {"1e3", false, 0},
        {"10.0", false, 0},         {"true", false, 0},      {"[10]", false, 0},
        {"18446744073709551616", false, 0},
    };
    // Each refusal starts with this prefix and carries a non-empty description after it.
    const std::string prefix = "invalid args `segmentDuration` for command `process_mp4`: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Result<JobRequest> request = read_process_mp4_args(job_args(c.json));
        ASSERT_EQ(request.ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(request.value().segment_duration, c.value);
        } else {
            // rfind at position 0 returning 0 is a starts-with test.
            EXPECT_EQ(request.error().rfind(prefix, 0), 0u) << request.error();
            EXPECT_GT(request.error().size(), prefix.size());
        }
    }
}

// A negative integer is an invalid value, while null, a float or a string is an invalid type, and
// each description repeats the value given.
TEST(BridgeArgs, DescriptionNamesTheValue) {
    EXPECT_EQ(read_process_mp4_args(job_args("null")).error(),
              "invalid args `segmentDuration` for command `process_mp4`: invalid type: null, expected u32");
    EXPECT_EQ(read_process_mp4_args(job_args("10.5")).error(),
              "invalid args `segmentDuration` for command `process_mp4`: invalid type: floating point `10.5`, "
              "expected u32");
    EXPECT_EQ(read_process_mp4_args(job_args("-1")).error(),
              "invalid args `segmentDuration` for command `process_mp4`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_process_mp4_args(job_args("\"10\"")).error(),
              "invalid args `segmentDuration` for command `process_mp4`: invalid type: string \"10\", expected u32");
}

// Keys are read in the order mp4File, outputDir, segmentDuration, controlJson, taskId, and the
// first missing or malformed one is reported; the second case lacks both mp4File and taskId and
// reports mp4File.
TEST(BridgeArgs, MissingKeysInReadingOrder) {
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {R"({})", "command process_mp4 missing required key mp4File"},
        {R"({"outputDir":"/o","segmentDuration":5,"controlJson":"{}"})",
         "command process_mp4 missing required key mp4File"},
        {R"({"mp4File":"/a.mp4","segmentDuration":5,"controlJson":"{}","taskId":"t"})",
         "command process_mp4 missing required key outputDir"},
        {R"({"mp4File":"/a.mp4","outputDir":"/o","controlJson":"{}","taskId":"t"})",
         "command process_mp4 missing required key segmentDuration"},
        {R"({"mp4File":"/a.mp4","outputDir":"/o","segmentDuration":5,"taskId":"t"})",
         "command process_mp4 missing required key controlJson"},
        {R"({"mp4File":"/a.mp4","outputDir":"/o","segmentDuration":5,"controlJson":"{}"})",
         "command process_mp4 missing required key taskId"},
        // The first argument in reading order wins over later faults.
        {R"({"mp4File":5,"segmentDuration":null})",
         "invalid args `mp4File` for command `process_mp4`: invalid type: integer `5`, expected a string"},
        {R"({"mp4File":"/a.mp4","outputDir":null,"segmentDuration":-1})",
         "invalid args `outputDir` for command `process_mp4`: invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result<JobRequest> request = read_process_mp4_args(parse_args(c.args));
        ASSERT_FALSE(request.ok());
        EXPECT_EQ(request.error(), c.error);
    }
}

// Unknown keys such as appHandle and extra are ignored, and controlJson is kept as text.
TEST(BridgeArgs, ReadsEveryJobValueAndIgnoresExtraKeys) {
    Result<JobRequest> request = read_process_mp4_args(parse_args(
        R"({"appHandle":1,"mp4File":"/in/视频.mp4","outputDir":"/out","segmentDuration":6,)"
        R"("controlJson":"{\"domain_whitelist\":[]}","taskId":"task-7","extra":[1,2]})"));
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request.value().mp4_file, "/in/视频.mp4");
    EXPECT_EQ(request.value().output_dir, "/out");
    EXPECT_EQ(request.value().segment_duration, 6u);
    EXPECT_EQ(request.value().control_json, R"({"domain_whitelist":[]})");
    EXPECT_EQ(request.value().task_id, "task-7");
}

// Text that is not a JSON object yields no keys, so the first required key is reported missing.
TEST(BridgeArgs, ArgumentTextThatIsNotAnObjectHasNoKeys) {
    for (const char* text : {"", "not json", "[1,2]", "\"x\"", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_process_mp4_args(parse_args(text)).error(),
                  "command process_mp4 missing required key mp4File");
    }
}

// Only an exact match finds a command: case, a trailing space or a prefix gives none.
TEST(CommandTable, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(find_command("greet"), Command::Greet);
    EXPECT_EQ(find_command("process_mp4"), Command::ProcessMp4);
    EXPECT_EQ(find_command("interrupt_operation"), Command::InterruptOperation);
    EXPECT_EQ(find_command("interrupt_task_operation"), Command::InterruptTaskOperation);
    EXPECT_EQ(find_command("reset_operation"), Command::ResetOperation);
    for (const char* name : {"Process_mp4", "GREET", "greet ", "process", "", "dialog.open"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find_command(name).has_value());
    }
    // The unknown name is repeated exactly as it was given.
    EXPECT_EQ(command_not_found("Process_mp4"), "Command Process_mp4 not found");
    // Processing runs on a worker, while interruption answers on the spot.
    EXPECT_TRUE(runs_on_worker(Command::ProcessMp4));
    EXPECT_FALSE(runs_on_worker(Command::InterruptOperation));
}

// Greet answers with JSON text holding a string, and only its opening is checked.
TEST(CommandTable, ImmediateCommands) {
    Result<std::string> greeting_answer = run_immediate(Command::Greet, parse_args(R"({"name":"Kelm"})"));
    ASSERT_TRUE(greeting_answer.ok());
    const Json answer = Json::parse(greeting_answer.value());
    ASSERT_TRUE(answer.is_string());
    EXPECT_EQ(answer.get<std::string>().rfind("Hello, Kelm", 0), 0u);

    // Greet reports missing and malformed keys in the same formats as process_mp4.
    EXPECT_EQ(run_immediate(Command::Greet, parse_args("{}")).error(), "command greet missing required key name");
    EXPECT_EQ(run_immediate(Command::Greet, parse_args(R"({"name":5})")).error(),
              "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(run_immediate(Command::InterruptTaskOperation, parse_args("{}")).error(),
              "command interrupt_task_operation missing required key taskId");

    // With no job registered the interruption commands change nothing and answer null.
    EXPECT_EQ(run_immediate(Command::InterruptTaskOperation, parse_args(R"({"taskId":"nobody"})")).value(), "null");
    // Both of these answer null as well.
    EXPECT_EQ(run_immediate(Command::InterruptOperation, parse_args("{}")).value(), "null");
    EXPECT_EQ(run_immediate(Command::ResetOperation, parse_args("{}")).value(), "null");
}

// Keys come out in the order task_id, stage, progress. Whole numbers keep a fraction, so 0 gives
// 0.0; NaN and infinity become null because JSON has no such numbers; a quote in the id is
// escaped.
TEST(ProgressEventJson, KeyOrderAndNonFiniteNumbers) {
    EXPECT_EQ(to_json(make_progress_event("single", ProgressStage::Encryption, 37.5)),
              R"({"task_id":"single","stage":"Encryption","progress":37.5})");
    EXPECT_EQ(to_json(make_progress_event("t-1", ProgressStage::Slicing, 0)),
              R"({"task_id":"t-1","stage":"Slicing","progress":0.0})");
    EXPECT_EQ(to_json(make_progress_event("x", ProgressStage::Slicing, std::nan(""))),
              R"({"task_id":"x","stage":"Slicing","progress":null})");
    EXPECT_EQ(to_json(make_progress_event("x", ProgressStage::Slicing, std::numeric_limits<double>::infinity())),
              R"({"task_id":"x","stage":"Slicing","progress":null})");
    EXPECT_EQ(to_json(make_progress_event("引号\"", ProgressStage::Slicing, 100)),
              R"({"task_id":"引号\"","stage":"Slicing","progress":100.0})");
}

}  // namespace
}  // namespace kelm::bridge
