find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(ICU REQUIRED COMPONENTS uc i18n)
# Audio files (CAF, WAV) and MPEG-4 AAC, decoding and resampling; linked privately by the platform.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
# The host's sound server (PulseAudio or PipeWire's PulseAudio server) and the system bus (logind).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The X11 desktop: window lists and titles, key grabs (XKB for key repeat), raw key events (XInput2);
# XTest drives keys in tests.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xkb xcb-xinput)
pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
# Other applications' focused text fields over the accessibility bus (AT-SPI).
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
find_package(GTest REQUIRED)
# Required: ./dev test builds the benchmarks so that they keep compiling.
find_package(benchmark REQUIRED)
find_package(spdlog QUIET)
include(${CMAKE_CURRENT_LIST_DIR}/SherpaOnnx.cmake)

# The name the loader knows a shared library by ("libcurl.so.4"), for the libraries the application
# loads when it first needs them rather than linking them.
function(velnor_soname out library)
  file(REAL_PATH "${library}" real)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${real}" OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
  if(failed OR NOT headers MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "cannot read the SONAME of ${library}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
find_library(VELNOR_LIBPULSE_FILE pulse HINTS ${PULSE_LIBRARY_DIRS} REQUIRED)
velnor_soname(VELNOR_LIBCURL_SONAME "${CURL_LIBRARY_RELEASE}")
velnor_soname(VELNOR_LIBPULSE_SONAME "${VELNOR_LIBPULSE_FILE}")
