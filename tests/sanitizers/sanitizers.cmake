# Sanitizer builds (VT_SANITIZE = address | thread): compiler flags, and the run-time options that
# every process of the test suite gets.
#
# Reports go to files under sanitizer-logs/ in the build folder, one per process and named after
# its program, not to stderr: a report in a child process (a service, a peer, a JVM) is not lost
# when a test kills the child or drops its stderr. tests/run-all clears that folder before a run
# and fails on any report in it.
#
# What tests use from here (all empty in a build without sanitizers):
#   VT_SANITIZER_ENV     options for every process; run-all runs CTest with them, and they are
#                        written to sanitizer.env in the build folder for running tests by hand
#                        (env $(cat build-asan/sanitizer.env) ctest --test-dir build-asan)
#   VT_JVM_TEST_ENV      to add to the ENVIRONMENT of a test whose command is a JVM
#   VT_ASAN_RUNTIME      what a native test puts in LD_PRELOAD of a JVM that it starts...
#   VT_JVM_ASAN_OPTIONS  ...and in its ASAN_OPTIONS
# and for the build itself:
#   VT_SANITIZER_LIBUTILS_DIR  thread flavour: the folder of Debian's libutils built with TSan
#                              (tsan-libutils), which the build links and runs against
# Tests do not set *SAN_OPTIONS of their own: that would replace these, log path included.

if(NOT VT_SANITIZE MATCHES "^(|address|thread)$")
  message(FATAL_ERROR "VT_SANITIZE must be address, thread or empty, not '${VT_SANITIZE}'")
endif()

set(_san_src ${CMAKE_CURRENT_LIST_DIR})
set(_san_out ${CMAKE_BINARY_DIR}/sanitizers)
set(VT_SANITIZER_LOG_DIR ${CMAKE_BINARY_DIR}/sanitizer-logs)
set(VT_SANITIZER_ENV "")
set(VT_JVM_TEST_ENV "")
set(VT_ASAN_RUNTIME "")
set(VT_JVM_ASAN_OPTIONS "")
set(VT_SANITIZER_LIBUTILS_DIR "")
file(REMOVE_RECURSE ${_san_out})
file(REMOVE ${CMAKE_BINARY_DIR}/sanitizer.env)

# Common to every sanitizer: where reports go, and options for single programs, read from
# sanitizers/PROGRAM.{asan,tsan}.options in the build folder after the common ones (%b is the
# name of the program):
#  - java: a JVM takes SIGSEGV for its own null checks and safepoints, and switches stacks in ways
#    that ASan takes for overflows. LeakSanitizer cannot scan a JVM (its tracer faults on the
#    VM's guard pages), so leaks are checked in native processes only.
#  - binder_peer: the death tests crash it with a SIGSEGV sent from outside, which a sanitizer
#    would report as a fault of its own and turn into an exit.
set(_san_common "log_path=${VT_SANITIZER_LOG_DIR}/report:log_exe_name=1")
# The symbolizer, named by path: without one, reports have no function names and the
# suppressions, which match names, match nothing. Debian's llvm-14 ships it (./vt installs it).
set(VT_SYMBOLIZER /usr/bin/llvm-symbolizer-14)
if(VT_SANITIZE)
  if(NOT EXISTS ${VT_SYMBOLIZER})
    message(FATAL_ERROR "no ${VT_SYMBOLIZER} for the sanitizer reports (Debian's llvm-14)")
  endif()
  string(APPEND _san_common ":external_symbolizer_path=${VT_SYMBOLIZER}")
endif()
set(_san_program "include_if_exists=${_san_out}/%b")

if(VT_SANITIZE STREQUAL "address")
  # The runtime is linked as a shared library, the same file that a JVM gets in LD_PRELOAD:
  # programs that a JVM starts inherit that LD_PRELOAD, and two runtimes in one process abort.
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
    OUTPUT_VARIABLE VT_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${VT_ASAN_RUNTIME}" OR NOT EXISTS "${VT_ASAN_RUNTIME}")
    message(FATAL_ERROR "no ASan runtime for ${CMAKE_CXX_COMPILER} (libclang-rt-14-dev)")
  endif()
  get_filename_component(_san_rt_dir ${VT_ASAN_RUNTIME} DIRECTORY)
  # std::vector marks the room between its size and its capacity, so that a read past the end
  # of a buffer that has room left is caught too.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -D_GLIBCXX_SANITIZE_VECTOR=1)
  add_link_options(-fsanitize=address,undefined -shared-libasan -Wl,-rpath,${_san_rt_dir})

  file(WRITE ${_san_out}/java.asan.options
    "handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:detect_stack_use_after_return=0\n")
  file(WRITE ${_san_out}/binder_peer.asan.options "handle_segv=0\n")
  set(_san_asan "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1")
  string(APPEND _san_asan ":check_initialization_order=1:strict_init_order=1:strict_string_checks=1")
  string(APPEND _san_asan ":${_san_common}:${_san_program}.asan.options")
  list(APPEND VT_SANITIZER_ENV
    "ASAN_OPTIONS=${_san_asan}"
    "LSAN_OPTIONS=suppressions=${_san_src}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${_san_common}")
  # A JVM gets the same options as any other process; the include adds the JVM's own.
  set(VT_JVM_ASAN_OPTIONS "${_san_asan}")
  set(VT_JVM_TEST_ENV "LD_PRELOAD=${VT_ASAN_RUNTIME}" "ASAN_OPTIONS=${VT_JVM_ASAN_OPTIONS}")
elseif(VT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)

  file(WRITE ${_san_out}/binder_peer.tsan.options "handle_segv=0\n")
  # Built once per build folder, outside the folder that every configure clears.
  execute_process(
    COMMAND ${_san_src}/tsan-libutils ${CMAKE_BINARY_DIR}/tsan-libutils ${CMAKE_CXX_COMPILER}
    RESULT_VARIABLE _san_libutils)
  if(NOT _san_libutils EQUAL 0)
    message(FATAL_ERROR "cannot build libutils with ThreadSanitizer (tests/sanitizers/tsan-libutils)")
  endif()
  set(VT_SANITIZER_LIBUTILS_DIR ${CMAKE_BINARY_DIR}/tsan-libutils/lib)
  list(APPEND VT_SANITIZER_ENV
    "TSAN_OPTIONS=suppressions=${_san_src}/tsan.supp:halt_on_error=0:second_deadlock_stack=1:${_san_common}:${_san_program}.tsan.options")
endif()

if(VT_SANITIZE)
  file(MAKE_DIRECTORY ${VT_SANITIZER_LOG_DIR})
  list(JOIN VT_SANITIZER_ENV "\n" _san_env_lines)
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer.env "${_san_env_lines}\n")
endif()
