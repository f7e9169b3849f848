# Precompiled headers. Most of a unit's compile time goes to parsing the same heavy headers (the
# standard library, Boost.JSON, fmt, GoogleTest); each is parsed once per tree into a precompiled
# header that every library, test binary and benchmark of the same flags reuses.
#
#   quarvel_pch(TARGET KIND)  KIND is LIB (libraries and programs), TEST (GoogleTest binaries)
#                             or BENCH (benchmarks, which have flags of their own).
#
# GCC takes a precompiled header only when every macro defined on the command line when it was
# made is defined the same way where it is used (a target may define more), so the header of each
# kind is made by a target of its own (quarvel_pch_<kind>) that links only what every user links
# (not Boost.URL, whose macros only some areas have; RE2 for its -pthread); a target whose flags
# differ gets -Winvalid-pch, which the -Werror builds turn into an error. Boost.Beast and Asio are left out: a handful of
# files use them, and every other unit would pay for loading them.
option(QUARVEL_PCH "Compile the heavy shared headers once per tree (precompiled headers)" ON)

set(QUARVEL_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex>
    <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <tuple>
    <unordered_map> <utility> <vector> <fmt/format.h> <boost/json.hpp>)
set(QUARVEL_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(QUARVEL_PCH_BENCH_HEADERS <benchmark/benchmark.h>)

# The fuzz tree instruments every unit with its own flags; it keeps plain compiles.
if(QUARVEL_FUZZ)
  set(QUARVEL_PCH OFF)
endif()

# quarvel_pch_host(KIND LIBS...): the target that makes the precompiled header of KIND, in the
# calling folder (its compile options are the folder's).
function(quarvel_pch_host kind)
  if(NOT QUARVEL_PCH)
    return()
  endif()
  string(TOLOWER ${kind} lower)
  set(host quarvel_pch_${lower})
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${host}.cpp)
  file(WRITE ${stub} "// makes the precompiled header of its target\n")
  add_library(${host} OBJECT ${stub})
  target_link_libraries(${host} PRIVATE ${ARGN})
  set(headers ${QUARVEL_PCH_HEADERS})
  list(APPEND headers ${QUARVEL_PCH_${kind}_HEADERS})
  target_precompile_headers(${host} PRIVATE ${headers})
endfunction()

function(quarvel_pch target kind)
  if(NOT QUARVEL_PCH)
    return()
  endif()
  string(TOLOWER ${kind} lower)
  target_precompile_headers(${target} REUSE_FROM quarvel_pch_${lower})
endfunction()
