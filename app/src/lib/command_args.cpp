/*
 * Reads typed values from a command's JSON argument object and builds the exact error texts the
 * page receives. parse_args turns any argument text into an object. read_text and read_u32 report
 * a missing key or a wrong type through missing_key and invalid_arg, and describe_unexpected names
 * the value found.
 */
#include "command_args.h"

#include <limits>

#include "package_writer.h"

namespace kelm::bridge {
namespace {

// Compact one-line form; invalid UTF-8 is replaced instead of throwing.
std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A non-object, or an absent key, returns nullptr, so callers report a missing key.
const Json* find_key(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

Json parse_args(std::string_view args_json) {
    // The bounded reader: a page's arguments nested without end are refused
    // instead of being copied recursively.
    Result<Json> args = parse_json_text(args_json);
    // Malformed text and non-object JSON both become an empty object. Later reads then fail with a
    // missing-key error instead of a parse error.
    if (!args.ok() || !args.value().is_object()) return Json::object();
    return std::move(args).value();
}

std::string command_not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_arg(std::string_view command, std::string_view key, std::string_view description) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(description);
}

// Strings are shown through the JSON dump, so they keep their quotes. Arrays and objects are named
// only by their kind.
std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + to_text(value) + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + to_text(value) + "`";
        case Json::value_t::number_float: return "floating point `" + to_text(value) + "`";
        case Json::value_t::string: return "string " + to_text(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::string> read_text(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = find_key(args, key);
    if (value == nullptr) return fail(missing_key(command, key));
    if (!value->is_string()) {
        return fail(invalid_arg(command, key, "invalid type: " + describe_unexpected(*value) + ", expected a string"));
    }
    return value->get<std::string>();
}

// Traced cases: 10 gives 10. 4294967296 gives "invalid value". -1 is stored as a signed integer
// and also gives "invalid value". 10.0 is a float and gives "invalid type: floating point `10.0`".
// null and strings give "invalid type".
Result<std::uint32_t> read_u32(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = find_key(args, key);
    if (value == nullptr) return fail(missing_key(command, key));
    // The reader keeps whole numbers written without fraction or exponent as
    // integers; every other number is a float and is refused as such.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number);
        return fail(invalid_arg(command, key, "invalid value: integer `" + to_text(*value) + "`, expected u32"));
    }
    if (value->is_number_integer()) {
        return fail(invalid_arg(command, key, "invalid value: integer `" + to_text(*value) + "`, expected u32"));
    }
    return fail(invalid_arg(command, key, "invalid type: " + describe_unexpected(*value) + ", expected u32"));
}

}  // namespace kelm::bridge
