# orv_package([DEPS pkg/path ...] [LIBS target ...] [TEST_DEPS pkg/path ...] [TEST_LIBS target ...])
#
# Declares the package of the current directory: a static library of its *.cpp files (an
# interface library when it has none) named after its path ("orvane/common/lib/tlv" ->
# orvane_common_lib_tlv). DEPS name other packages by path, LIBS other link targets. The
# package's *_test.cpp files join the test binary of its area; with ORV_TEST_PER_PACKAGE they
# also get a binary of their own (<name>_test), which is handy while working on one package.
# Under ThreadSanitizer with ORV_TEST_PER_PACKAGE only the tests of the packages matched by
# ORV_TSAN_PACKAGES are built, in one binary (tsan_test).
function(orv_target_name out path)
  string(REPLACE "/" "_" n "${path}")
  string(REPLACE "-" "_" n "${n}")
  set(${out} "${n}" PARENT_SCOPE)
endfunction()

# The area a package's tests belong to: one test binary each.
function(orv_area out rel)
  if(rel MATCHES "^quorvel/")
    set(a quorvel)
  elseif(rel MATCHES "^orvane/common/")
    set(a common)
  elseif(rel MATCHES "^orvane/fiscal-drive-emulator/")
    set(a emulator)
  else()
    set(a operator)
  endif()
  set(${out} ${a} PARENT_SCOPE)
endfunction()

function(orv_package)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  orv_target_name(name "${rel}")
  file(GLOB all_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(srcs ${all_srcs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(deps)
  foreach(d ${P_DEPS})
    orv_target_name(dn "${d}")
    list(APPEND deps ${dn})
  endforeach()
  foreach(d ${P_TEST_DEPS})
    orv_target_name(dn "${d}")
    list(APPEND P_TEST_LIBS ${dn})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    list(LENGTH srcs nsrcs)
    if(ORV_UNITY_PACKAGES AND nsrcs GREATER 1)
      # One unit for the whole package: the headers every file includes are compiled once.
      # The files then share one anonymous namespace, so a helper two files need lives in a
      # header of the package, not twice.
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${deps} ${P_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${deps} ${P_LIBS})
  endif()
  if(tests AND ORV_BUILD_TESTS)
    orv_area(area "${rel}")
    set_property(GLOBAL APPEND PROPERTY ORV_TESTS_${area} ${tests})
    set_property(GLOBAL APPEND PROPERTY ORV_TESTLIBS_${area} ${name} ${P_TEST_LIBS})
    set_property(GLOBAL APPEND PROPERTY ORV_AREAS ${area})
    if(ORV_TEST_PER_PACKAGE AND ORV_TSAN)
      # Under ThreadSanitizer only the chosen packages' tests, in one binary (tsan_test).
      if(rel MATCHES "${ORV_TSAN_PACKAGES}")
        set_property(GLOBAL APPEND PROPERTY ORV_TSAN_SRCS ${tests})
        set_property(GLOBAL APPEND PROPERTY ORV_TSAN_LIBS ${name} ${P_TEST_LIBS})
      endif()
    elseif(ORV_TEST_PER_PACKAGE)
      orv_test_binary(${name}_test "${tests}" "${name};${P_TEST_LIBS}" NO_BINARY)
    endif()
  endif()
endfunction()

# Adds to executable `target` the definitions of testenv/paths.h: the clone's paths go into one
# small generated source per binary, not into the definitions of every source, so that those
# compile the same in every clone (and come from the compiler cache).
function(orv_paths_source target)
  set(paths_src ${PROJECT_BINARY_DIR}/test_paths/${target}.cpp)
  file(GENERATE OUTPUT ${paths_src} CONTENT
"#include \"orvane/common/lib/testenv/paths.h\"
namespace orvane::common::lib::testenv {
const char* SourceDir() { return \"${PROJECT_SOURCE_DIR}\"; }
const char* BinaryDir() { return \"${PROJECT_BINARY_DIR}\"; }
const char* QuorvelBin() { return \"$<TARGET_FILE:quorvel>\"; }
}  // namespace orvane::common::lib::testenv
")
  target_sources(${target} PRIVATE ${paths_src})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# The test sources of one binary as batches: generated sources that each include up to
# ORV_UNITY_BATCH test files, at most one of each package. Test files share most of their
# compile work (GoogleTest, the JSON library, the standard library's templates, the fixtures):
# a batch does it once, which halves the time of a test build. Helpers live in an anonymous
# namespace inside the package namespace, so files of different packages do not clash; files
# of one package go to different batches. A file with compile options of its own is compiled
# alone. The batches include the files by their path in the checkout, so they compile the same
# in every clone.
function(orv_unity_batches out target sources)
  set(alone)
  set(count 0)
  foreach(src ${sources})
    get_filename_component(dir ${src} DIRECTORY)
    get_source_file_property(opts ${src} DIRECTORY ${dir} COMPILE_OPTIONS)
    get_source_file_property(defs ${src} DIRECTORY ${dir} COMPILE_DEFINITIONS)
    if(opts OR defs)
      # Compiled alone, with the options its package gives it.
      if(opts)
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${opts}")
      endif()
      if(defs)
        set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS "${defs}")
      endif()
      list(APPEND alone ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    set(placed FALSE)
    set(i 0)
    while(i LESS count)
      list(LENGTH files_${i} n)
      list(FIND dirs_${i} "${dir}" seen)
      if(n LESS ORV_UNITY_BATCH AND seen EQUAL -1)
        list(APPEND files_${i} ${rel})
        list(APPEND dirs_${i} ${dir})
        set(placed TRUE)
        break()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(NOT placed)
      set(files_${count} ${rel})
      set(dirs_${count} ${dir})
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(batches)
  set(i 0)
  while(i LESS count)
    set(content "// Generated by cmake/Package.cmake: a batch of the test sources of ${target}.\n")
    foreach(rel ${files_${i}})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    set(batch ${PROJECT_BINARY_DIR}/unity/${target}_${i}.cpp)
    file(GENERATE OUTPUT ${batch} CONTENT "${content}")
    list(APPEND batches ${batch})
    math(EXPR i "${i} + 1")
  endwhile()
  set(${out} ${batches} ${alone} PARENT_SCOPE)
endfunction()

# A GoogleTest binary registered with CTest, suite by suite.
# With NO_BINARY the test does not wait for the quorvel executable to be built (per-package
# binaries: build `quorvel` yourself when the test runs it).
#
# With UNITY the sources are compiled in batches (orv_unity_batches).
function(orv_test_binary target sources libs)
  cmake_parse_arguments(T "NO_BINARY;UNITY" "" "" ${ARGN})
  if(T_UNITY)
    orv_unity_batches(sources ${target} "${sources}")
  endif()
  add_executable(${target} ${sources})
  orv_paths_source(${target})
  target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_NO_BINARY)
    add_dependencies(${target} quorvel)
  endif()
  # One CTest test per test suite (see GTestSuites.cmake).
  orv_gtest_suites(${target} WORKING_DIRECTORY ${PROJECT_BINARY_DIR} TIMEOUT 300 LOCKS ${ORV_TEST_LOCKS})
endfunction()

# A libFuzzer target (built only with ORV_FUZZ, under clang).
function(orv_fuzz_target name source)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  if(NOT ORV_FUZZ)
    return()
  endif()
  set(deps)
  foreach(d ${F_DEPS})
    orv_target_name(dn "${d}")
    list(APPEND deps ${dn})
  endforeach()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${deps})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY ORV_FUZZ_TARGETS ${name})
endfunction()
