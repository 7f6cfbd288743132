# Fuzz targets. Each target is a LLVMFuzzerTestOneInput in fuzz/ with a small seed corpus
# in fuzz/corpus/<name>/, and is built two ways:
#  - with the tests, by whatever compiler builds the project: a replay program that feeds
#    every corpus file to the target once (fuzz/replay_main.cpp). ctest runs it as
#    fuzz_replay_<name>, so the sanitizer build checks every corpus without clang;
#  - with -DQXAPP_FUZZ=ON (clang only): the libFuzzer program qxfuzz_<name>. Everything
#    else is then built with coverage instrumentation, AddressSanitizer and UBSan.
# scripts/fuzz.sh builds and runs one target for a number of seconds.
option(QXAPP_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(QXAPP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QXAPP_FUZZ needs clang (CXX=clang++): libFuzzer is part of clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(QX_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../fuzz/replay_main.cpp)

# qx_add_fuzz_target(<name> <sources>...): the replay test and, with QXAPP_FUZZ, the fuzzer.
function(qx_add_fuzz_target name)
  set(sources ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(QXAPP_BUILD_TESTS)
    add_executable(qxfuzz_replay_${name} ${sources} ${QX_FUZZ_REPLAY_MAIN})
    target_link_libraries(qxfuzz_replay_${name} PRIVATE qxapp_internal)
    add_test(NAME fuzz_replay_${name} COMMAND qxfuzz_replay_${name} ${corpus})
    # A regression check over the checked-in inputs, not a timed run: the bound only
    # keeps a hang from holding CI.
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "QXAPP_READER=none;QXAPP_PIN_UI=none;QXAPP_TRACE=")
  endif()
  if(QXAPP_FUZZ)
    add_executable(qxfuzz_${name} ${sources})
    target_link_libraries(qxfuzz_${name} PRIVATE qxapp_internal)
    target_link_options(qxfuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
