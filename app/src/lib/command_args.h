// Reading a command's arguments from the page's argument object. Plain C++:
// the texts here reach the user and keep their exact form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelm/result.h"

namespace kelm::bridge {

using Json = nlohmann::json;

// The page's argument text as an object; anything that is not an object
// (or not JSON at all) reads as an object without keys.
Json parse_args(std::string_view args_json);

std::string command_not_found(std::string_view command);
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_arg(std::string_view command, std::string_view key, std::string_view description);

// A JSON string.
Result<std::string> read_text(const Json& args, std::string_view command, std::string_view key);
// A JSON number written as a whole number from 0 to 4294967295; fractions,
// exponents, negative or larger numbers, null and strings are refused.
Result<std::uint32_t> read_u32(const Json& args, std::string_view command, std::string_view key);

// How the reader names a value it did not expect, e.g. "floating point `10.5`".
std::string describe_unexpected(const Json& value);

}  // namespace kelm::bridge
