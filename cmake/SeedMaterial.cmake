# Reads the root key's seed material from a JSON file, checks its form and writes a
# C++ source that holds the values as volatile constants, so the compiler has to read
# them at run time and can never fold the assembled key into the program image.
#
# kelm_generate_seed_material(<json file> <output .cpp>)

function(_kelm_seed_fail field message)
  message(FATAL_ERROR "Seed material ${KELM_SEED_FILE}: field \"${field}\": ${message}")
endfunction()

function(_kelm_seed_int json field out)
  string(JSON value ERROR_VARIABLE err GET "${json}" ${ARGN})
  if(err)
    _kelm_seed_fail("${field}" "missing (${err})")
  endif()
  string(JSON type TYPE "${json}" ${ARGN})
  if(NOT type STREQUAL "NUMBER" OR NOT value MATCHES "^[0-9]+$")
    _kelm_seed_fail("${field}" "must be a whole number, got ${value}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_kelm_seed_ranged json field low high out)
  _kelm_seed_int("${json}" "${field}" value ${ARGN})
  if(value LESS low OR value GREATER high)
    _kelm_seed_fail("${field}" "${value} is outside ${low} to ${high}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_kelm_seed_array_length json field expected)
  string(JSON type ERROR_VARIABLE err TYPE "${json}" ${field})
  if(err OR NOT type STREQUAL "ARRAY")
    _kelm_seed_fail("${field}" "must be an array of ${expected} elements")
  endif()
  string(JSON length LENGTH "${json}" ${field})
  if(NOT length EQUAL expected)
    _kelm_seed_fail("${field}" "must hold ${expected} elements, holds ${length}")
  endif()
endfunction()

# Reads an array of bytes into a C initialiser list.
function(_kelm_seed_bytes json field count out)
  _kelm_seed_array_length("${json}" ${field} ${count})
  set(items "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    _kelm_seed_ranged("${json}" "${field}[${i}]" 0 255 v ${field} ${i})
    list(APPEND items "${v}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

function(kelm_generate_seed_material json_file out_file)
  set(KELM_SEED_FILE "${json_file}")
  if(NOT EXISTS "${json_file}")
    message(FATAL_ERROR "Seed material file not found: ${json_file}")
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${json_file}")
  endif()
  file(READ "${json_file}" json)
  string(JSON type ERROR_VARIABLE err TYPE "${json}")
  if(err OR NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "Seed material ${json_file}: not a JSON object (${err})")
  endif()

  _kelm_seed_array_length("${json}" seed_words 2)
  set(words "")
  foreach(i 0 1)
    string(JSON word GET "${json}" seed_words ${i})
    if(NOT word MATCHES "^0x[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$")
      _kelm_seed_fail("seed_words[${i}]" "must be \"0x\" followed by 16 hexadecimal digits, got ${word}")
    endif()
    list(APPEND words "${word}ULL")
  endforeach()
  list(JOIN words ", " seed_words)

  _kelm_seed_bytes("${json}" probe_values 5 probe_values)
  _kelm_seed_bytes("${json}" masks 14 masks)
  _kelm_seed_ranged("${json}" fallback_byte 0 255 fallback_byte fallback_byte)
  _kelm_seed_ranged("${json}" column_mask 0 255 column_mask column_mask)

  _kelm_seed_array_length("${json}" spreading 2)
  set(spreading "")
  foreach(i 0 1)
    _kelm_seed_ranged("${json}" "spreading[${i}].offset" 0 255 offset spreading ${i} offset)
    _kelm_seed_ranged("${json}" "spreading[${i}].multiplier" 1 255 multiplier spreading ${i} multiplier)
    math(EXPR odd "${multiplier} % 2")
    if(NOT odd EQUAL 1)
      _kelm_seed_fail("spreading[${i}].multiplier" "must be odd, got ${multiplier}")
    endif()
    list(APPEND spreading "${offset}, ${multiplier}")
  endforeach()
  list(JOIN spreading ", " spreading)

  foreach(name schedule_offsets whitening_offsets)
    _kelm_seed_array_length("${json}" ${name} 2)
    set(values "")
    foreach(i 0 1)
      _kelm_seed_ranged("${json}" "${name}[${i}]" 1 31 v ${name} ${i})
      list(APPEND values "${v}")
    endforeach()
    list(JOIN values ", " ${name})
  endforeach()

  set(content "// Generated from ${json_file} at configure time. Do not edit.
#include \"modules/seed_material.h\"

namespace kelm::seed {

const volatile std::uint64_t seed_words[2] = {${seed_words}};
const volatile std::uint8_t probe_values[5] = {${probe_values}};
const volatile std::uint8_t masks[14] = {${masks}};
const volatile std::uint8_t fallback_byte = ${fallback_byte};
const volatile std::uint8_t column_mask = ${column_mask};
const volatile std::uint8_t spreading[4] = {${spreading}};
const volatile std::uint8_t schedule_offsets[2] = {${schedule_offsets}};
const volatile std::uint8_t whitening_offsets[2] = {${whitening_offsets}};

}  // namespace kelm::seed
")
  file(CONFIGURE OUTPUT "${out_file}" CONTENT "${content}")
endfunction()

# Script mode, for checking a file by hand or in tests:
#   cmake -DSEED_FILE=<json> -DOUTPUT=<cpp> -P cmake/SeedMaterial.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kelm_generate_seed_material("${SEED_FILE}" "${OUTPUT}")
endif()
