# Sanitizer and fuzzing builds.
#   KELM_SANITIZE=address,undefined  every target built and linked with these sanitizers
#   KELM_FUZZ=ON                     also the libFuzzer targets in fuzz/ (needs clang); the
#                                    code they reach is built with coverage for the fuzzer
set(KELM_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined")
option(KELM_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

# The crypto library computes its AES table at compile time, past clang's default
# budget for constant evaluation.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fconstexpr-steps=33554432>)
endif()

if(KELM_SANITIZE)
  add_compile_options(-fsanitize=${KELM_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KELM_SANITIZE})
endif()

if(KELM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELM_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_subdirectory("${CMAKE_CURRENT_LIST_DIR}/../fuzz" "${CMAKE_BINARY_DIR}/fuzz")
endif()
