# Three ways to build faster, all off by default; the test command
# (scripts/test.sh, scripts/fuzz.sh) turns them on:
# - CMAKE_UNITY_BUILD=ON (CMake's own switch): a target's files are compiled
#   several in one unit, so the library code they share (templates, inline
#   functions) is compiled once per unit instead of once per file;
# - KL_PCH=ON: the heavy library headers (cmake/kl_pch.h) are compiled once
#   for all libraries and once for all test programs, not in every unit;
# - KL_GOLD=ON: programs are linked by gold, in a third of the time the
#   default linker takes for a test program with the sanitizers.
# The first two make a unit see headers it does not include itself; the
# default build compiles every file on its own, which shows a missing include.
# kl_build_speed() applies them to every target of the project once all are
# defined, so a new file or folder needs nothing here.
include_guard(GLOBAL)

option(KL_PCH "Precompile the heavy library headers of cmake/kl_pch.h" OFF)
option(KL_GOLD "Link with gold" OFF)
if(KL_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# Files that do not compile in one unit with the other files of their target:
# a name of their own (in an anonymous namespace) is also defined in another.
# They are compiled on their own. Paths from the source root.
set(KL_UNITY_SKIP
  config/kl_parameter_rules.cpp
  dimensioning/kl_blade_incline.cpp
  dimensioning/kl_forklift_dim.cpp
  dimensioning/kl_point_cloud_dim.cpp
  retriever/kl_imaging.cpp
  rfid/kl_llrp_reader.cpp
  scales/kl_dini_indicator.cpp
  scales/kl_mt_sics.cpp
  scales/kl_usb_hid_scale.cpp
  sensors/kl_floor_fit.cpp
  sensors/kl_lens_fit.cpp
  sim/kl_sim_scene_file.cpp
  sim/kl_sim_truth.cpp
  tests/app/ct_scales_test.cpp
  tests/app/start_test.cpp
  tests/common/kl_small_fs.cpp
  tests/control/audit_trail_test.cpp
  tests/control/tcp_server_test.cpp
  tests/retriever/camera_family_test.cpp
  tests/retriever/capture_override_test.cpp
  tests/retriever/sick_calibration_test.cpp
  tests/rfid/llrp_reader_test.cpp
  tests/rfid/reader_test.cpp
  tests/rfid/tag_list_test.cpp
  tests/rfid/yanzeo_test.cpp
  tests/scales/corvale_test.cpp
  tests/sensors/calib_rig_test.cpp
  tests/sensors/calibration_monitor_test.cpp
)

# The targets that compile something, of dir and the folders below it.
function(kl_compiled_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(compiled "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND compiled ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kl_compiled_targets(${sub} more)
    list(APPEND compiled ${more})
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()

# Marks the files of KL_UNITY_SKIP among the target's to be compiled alone.
function(kl_unity_skip target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    if(relative IN_LIST KL_UNITY_SKIP)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# A target that only builds a precompiled header, for the others to reuse.
# It has the compile definitions of the targets that reuse it (through the
# utilities), as GCC takes a precompiled header only where the macros it
# depends on are defined alike.
function(kl_pch_carrier name header)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/kl_pch.cpp)
  target_link_libraries(${name} PRIVATE kl_utilities Boost::regex ${ARGN})
  target_include_directories(${name} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/${header}>")
endfunction()

function(kl_build_speed)
  kl_compiled_targets(${PROJECT_SOURCE_DIR} targets)
  if(CMAKE_UNITY_BUILD)
    foreach(t IN LISTS targets)
      kl_unity_skip(${t})
      # Up to 16 files a unit (CMake's default is 8): on two cores 12% less
      # time, and a unit of a big target still fits a small machine's memory.
      if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
        set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
      endif()
      # GCC takes the files of a unit for headers, and a header's class with
      # a member or base from an anonymous namespace (every test fixture
      # there) for a fault; compiled alone they are none.
      target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endforeach()
  endif()
  if(NOT KL_PCH)
    return()
  endif()

  find_package(OpenCV REQUIRED COMPONENTS core)
  kl_pch_carrier(kl_pch_lib kl_pch.h)
  if(KL_BUILD_TESTS)
    kl_pch_carrier(kl_pch_test kl_pch_tests.h GTest::gtest)
    # Compiled as the test programs are (KlTest.cmake).
    set_target_properties(kl_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(sources ${t} SOURCES)
    get_target_property(libs ${t} LINK_LIBRARIES)
    list(LENGTH sources count)
    # One file compiles its headers once anyway; the utilities are what the
    # carriers are built with.
    if(count LESS 2 OR t STREQUAL "kl_utilities")
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::" AND TARGET kl_pch_test)
      target_precompile_headers(${t} REUSE_FROM kl_pch_test)
    elseif(NOT type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM kl_pch_lib)
    else()
      continue()
    endif()
    # A header that cannot be used (other macros or options) is only slower:
    # a warning, not an error. -fpch-preprocess lets ccache cache these units.
    target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-error=invalid-pch -fpch-preprocess>)
  endforeach()
endfunction()
