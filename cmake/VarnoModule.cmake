# varno_module(NAME SOURCES... [DEPS targets...])
# Declares the static library `varno_<NAME>` for the module folder src/<NAME>.
# Headers are included as "<module>/<file>.h" from src/.
function(varno_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(varno_${name} STATIC ${ARG_SOURCES})
  target_include_directories(varno_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varno_${name} PUBLIC ${ARG_DEPS})
endfunction()

# varno_test(NAME SOURCES... [DEPS targets...] [LABELS ...] [RESOURCE_LOCK ...])
# One GoogleTest executable registered with CTest, tests discovered per case.
function(varno_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} varno_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# varno_loadable_module(<target> FILE <name> SOURCES... [DEPS targets...])
# A shared object `<name>.so` that the program loads at run time from beside its own file (see
# platform/module_loader.h). It exports only what its sources mark with default visibility; what it takes
# from static libraries stays inside it.
function(varno_loadable_module target)
  cmake_parse_arguments(ARG "" "FILE" "SOURCES;DEPS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${ARG_FILE} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE LINKER:--exclude-libs,ALL LINKER:-z,defs)
endfunction()

# varno_module_beside(<module target> <program target>...)
# Puts a copy of the loadable module (or helper program) beside each program (a program finds its modules
# only there), whenever the module is built anew. A test program that reaches a module's code lists itself
# here too.
function(varno_module_beside module)
  # The copy's name, which a custom command's output cannot take from $<TARGET_FILE_NAME>.
  get_target_property(name ${module} OUTPUT_NAME)
  if(NOT name)
    set(name ${module})
  endif()
  get_target_property(type ${module} TYPE)
  if(type STREQUAL "MODULE_LIBRARY")
    get_target_property(prefix ${module} PREFIX)
    if(prefix MATCHES "-NOTFOUND$")
      set(prefix ${CMAKE_SHARED_MODULE_PREFIX})
    endif()
    set(name ${prefix}${name}${CMAKE_SHARED_MODULE_SUFFIX})
  elseif(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "varno_module_beside: ${module} is neither a loadable module nor a program")
  endif()
  foreach(program IN LISTS ARGN)
    get_target_property(dir ${program} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT dir)
      get_target_property(dir ${program} BINARY_DIR)
    endif()
    add_custom_command(
      OUTPUT ${dir}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${module}> ${dir}/${name}
      DEPENDS ${module}
      VERBATIM)
    add_custom_target(${program}_${module}_beside DEPENDS ${dir}/${name})
    add_dependencies(${program} ${program}_${module}_beside)
  endforeach()
endfunction()
