# The Windows build: the same sources cross-compiled for 64-bit Windows
# (scripts/build-windows configures it with cmake/windows-toolchain.cmake).
# Included by the top-level CMakeLists.txt in place of the Linux parts; what
# builds for Windows is listed at the end.

if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "The Windows build is cross-compiled here: use scripts/build-windows")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The compiled libraries, cross-built by scripts/windows-libraries.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# The system libraries that are not known to Windows (KnownDLLs) are loaded
# on first use, from System32 alone: curl's and our random numbers'
# (bcrypt), curl's certificate store (crypt32) and Asio's sockets (mswsock).
include(${CMAKE_SOURCE_DIR}/cmake/delay-load.cmake)
tv_delay_load(bcrypt crypt32 mswsock)

# Windows 10 is the oldest system the product runs on; <windows.h> without
# its min/max macros and without the old socket header, which Asio replaces.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Every program and library is linked without its debug information or
# symbol table: tolvanger.exe is what each update downloads, and with its
# DWARF it would weigh some 200 MB instead of a few.
add_link_options(-s)

# The header-only libraries are Debian's headers of the Linux build. Each is
# seen through a folder of links of its own: adding /usr/include itself would
# let the Linux C headers take the place of the Windows ones.
set(TV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TV_HOST_HEADERS})
foreach(dir IN ITEMS boost nlohmann fmt)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/setup installs it)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TV_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TV_HOST_HEADERS})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TV_HOST_HEADERS}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TV_HOST_HEADERS}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

enable_testing()

# The generators that turn resources and the interface into C++ sources run
# here during the build: they are built for this machine, by its compiler, in
# a project of their own, and seen here under their usual target names.
include(ExternalProject)
set(TV_HOST_TOOLS ${CMAKE_BINARY_DIR}/host-tools)
set(TV_EMBED_RESOURCES ${TV_HOST_TOOLS}/tools/tolvanger-embed-resources)
set(TV_EMBED_ASSETS ${TV_HOST_TOOLS}/embed_assets/embed_assets)
ExternalProject_Add(tolvanger_host_tools
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/host-tools
  BINARY_DIR ${TV_HOST_TOOLS}
  CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DTV_SOURCE_DIR=${CMAKE_SOURCE_DIR}
             -DCMAKE_TOOLCHAIN_FILE= -DCMAKE_CXX_COMPILER=c++
  # The machine's own libraries, not the Windows ones this build looks up.
  CMAKE_CACHE_ARGS -DCMAKE_FIND_ROOT_PATH:STRING=
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${TV_EMBED_RESOURCES} ${TV_EMBED_ASSETS})
add_executable(tolvanger-embed-resources IMPORTED GLOBAL)
add_executable(embed_assets IMPORTED GLOBAL)
set_target_properties(tolvanger-embed-resources PROPERTIES IMPORTED_LOCATION ${TV_EMBED_RESOURCES})
set_target_properties(embed_assets PROPERTIES IMPORTED_LOCATION ${TV_EMBED_ASSETS})

# The same libraries and hosts as on Linux: core, the application without
# its window, the command tool and the browser tests' host.
include(cmake/shared_folders.cmake)
add_subdirectory(desktop/win32)
add_subdirectory(tests/windows)
