# The sanitizer build (-DNTA_SANITIZE=ON, a tree of its own; scripts/run-sanitized is the CI's
# leg): AddressSanitizer with LeakSanitizer, and UBSan with every finding fatal.
#
# NTA_SANITIZE_ONLY, a list of directories below src/ ("platform/http;upload"), limits the
# instrumented code to those modules and to the test code, main and test support; the other
# modules are compiled as in the ordinary tree (and so come from ccache after it). All of the
# program is linked with the sanitizers' runtime: every allocation goes through its allocator
# (freed blocks held back and poisoned, leaks found), and what the C library's interceptors
# see (memcpy, read, ...) is checked whoever calls them; only the loads and stores of the
# uninstrumented modules' own code are not checked. Empty: everything is instrumented.

set(NTA_SANITIZE_ONLY "" CACHE STRING "Directories below src/ whose modules the sanitizer build instruments (empty: all)")
set(NTA_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# Before the targets are made: the link, and the compile flags when everything is instrumented.
macro(nta_sanitize_setup)
  if(NTA_SANITIZE)
    # With NTA_FUZZ (clang): one tree for the sanitizer leg and the fuzz targets (CMakeLists.txt).
    if(NTA_FUZZ AND NTA_SANITIZE_ONLY)
      message(FATAL_ERROR "NTA_FUZZ instruments every module: NTA_SANITIZE_ONLY does not apply")
    endif()
    add_link_options(-fsanitize=address,undefined)
    if(NOT NTA_SANITIZE_ONLY)
      add_compile_options(${NTA_SANITIZE_FLAGS})
    endif()
  endif()
endmacro()

# After every target is made: the chosen modules, the test code and main get the flags.
function(nta_sanitize_targets)
  if(NOT NTA_SANITIZE OR NOT NTA_SANITIZE_ONLY)
    return()
  endif()
  set(chosen "")
  foreach(dir ${NTA_SANITIZE_ONLY})
    nta_module_name(name ${CMAKE_SOURCE_DIR}/src/${dir})
    if(NOT TARGET ${name})
      message(FATAL_ERROR "NTA_SANITIZE_ONLY: no module src/${dir}")
    endif()
    list(APPEND chosen ${name})
    # A module that shares the common precompiled header would find it built without the
    # flags: it is compiled without one instead.
    get_target_property(reused ${name} PRECOMPILE_HEADERS_REUSE_FROM)
    if(reused)
      set_target_properties(${name} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  list(APPEND chosen nta nta_testing)
  if(TARGET nta_test_pch)
    list(APPEND chosen nta_test_pch)
  endif()
  get_property(groups GLOBAL PROPERTY NTA_TEST_GROUPS)
  foreach(g ${groups})
    if(TARGET nta_${g}_test)
      list(APPEND chosen nta_${g}_test)
    endif()
  endforeach()
  foreach(t ${chosen})
    target_compile_options(${t} PRIVATE ${NTA_SANITIZE_FLAGS})
  endforeach()
endfunction()
