# The project's build against the platform's own libbinder (VT_BINDER=platform): the device
# world's build of it (VT_PLATFORM_BINDER_DIR, made by device/vt-device) stands where host/binder
# stands in the host build, with the platform's headers; host/include gives only gui/ and
# android_runtime/. The platform's servicemanager is the target `servicemanager`.
set(_binder_include ${VT_PLATFORM_SOURCE_DIR}/frameworks/native/libs/binder/include)
if(NOT EXISTS ${VT_PLATFORM_BINDER_DIR}/lib/libbinder.so OR NOT EXISTS ${_binder_include})
  message(FATAL_ERROR "VT_BINDER=platform needs VT_PLATFORM_BINDER_DIR (its lib/libbinder.so) and "
    "VT_PLATFORM_SOURCE_DIR (frameworks/native/libs/binder/include); device/vt-device sets both")
endif()
set(_compat ${CMAKE_SOURCE_DIR}/device/compat)
add_library(binder SHARED IMPORTED GLOBAL)
set_target_properties(binder PROPERTIES
  IMPORTED_LOCATION ${VT_PLATFORM_BINDER_DIR}/lib/libbinder.so
  INTERFACE_INCLUDE_DIRECTORIES "${_binder_include};${VT_PLATFORM_BINDER_DIR}/aidl/include;${_compat};${ANDROID_HOST_INCLUDE}"
  # The platform's headers rely on what bionic brings in implicitly.
  INTERFACE_COMPILE_OPTIONS "SHELL:-include ${_compat}/bionic.h"
  INTERFACE_COMPILE_DEFINITIONS VT_PLATFORM_BINDER=1
  INTERFACE_LINK_LIBRARIES "android_utils;android_log;Threads::Threads")
add_executable(servicemanager IMPORTED GLOBAL)
set_target_properties(servicemanager PROPERTIES IMPORTED_LOCATION ${VT_PLATFORM_BINDER_DIR}/bin/servicemanager)
list(APPEND CMAKE_BUILD_RPATH ${VT_PLATFORM_BINDER_DIR}/lib)
set(CMAKE_BUILD_RPATH "${CMAKE_BUILD_RPATH}" PARENT_SCOPE)
# Only gui/ and android_runtime/ of our headers: the binder headers are the platform's.
set(HOST_INCLUDE ${CMAKE_BINARY_DIR}/platform-host-include)
file(MAKE_DIRECTORY ${HOST_INCLUDE})
file(COPY ${CMAKE_SOURCE_DIR}/host/include/gui ${CMAKE_SOURCE_DIR}/host/include/android_runtime
  DESTINATION ${HOST_INCLUDE})
