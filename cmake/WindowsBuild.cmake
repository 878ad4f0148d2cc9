# The Windows build (toolchain cmake/mingw-w64.cmake): its dependencies as
# the targets the Linux build finds, and Wine as the runner of its programs.
# Included from the top-level CMakeLists.txt before anything is compiled.
#
# Compiled here from the sources scripts/windows-deps fetched (pinned by
# version and SHA-256) into TOLVANE_WINDOWS_DEPS: SQLite (amalgamation),
# pugixml, libzip (over Debian's mingw zlib) and, for the tests' fake
# servers only, OpenSSL and cpp-httplib. Taken from Debian's own packages:
# googletest's sources, and the header-only nlohmann-json, {fmt} and
# Boost.Asio/Beast.

include(ExternalProject)

set(TOLVANE_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH
    "Where scripts/windows-deps put the Windows build's sources (src/)")
set(deps_src ${TOLVANE_WINDOWS_DEPS}/src)
foreach(name sqlite pugixml libzip cpp-httplib openssl)
  if(NOT EXISTS ${deps_src}/${name}/.tolvane-pin)
    message(FATAL_ERROR
      "The Windows build's source of ${name} is missing from ${deps_src}: run scripts/setup --windows")
  endif()
endforeach()
set(googletest_src /usr/src/googletest)
if(NOT EXISTS ${googletest_src}/CMakeLists.txt)
  message(FATAL_ERROR "googletest's sources are missing from ${googletest_src}: run scripts/setup --windows")
endif()

set(deps_prefix ${CMAKE_BINARY_DIR}/deps/prefix)
file(MAKE_DIRECTORY ${deps_prefix}/include ${deps_prefix}/lib)
cmake_host_system_information(RESULT build_jobs QUERY NUMBER_OF_LOGICAL_CORES)
set(mingw_root /usr/${TOLVANE_MINGW_TRIPLE})

# Windows 10 and later; <windows.h> without its min/max macros and rarely
# used parts.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# std::binary_semaphore over the threads library's semaphore instead of
# libstdc++'s atomic wait, which on a target without a futex (GCC 12 on
# mingw) can miss a wake-up: every std::stop_callback whose callback ran on
# the stopping thread waits on one in its destructor, so a stop request
# (the websocket's, the main loop's) could hang its thread for ever.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
# Beast, Asio and the JSON library make more sections than COFF's default
# object format holds.
add_compile_options(-Wa,-mbig-obj)
# GCC 12 warns of an overlapping copy inside std::string (its bug 105651)
# and of a write past an std::optional member reached through a member
# pointer, neither of which can happen: only as mingw's build inlines them.
# The Linux build keeps both warnings on for the same code.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>)

# Debian's header-only libraries live in /usr/include, which must not come
# before mingw's own headers: each is reached through a folder of links.
set(host_include ${CMAKE_BINARY_DIR}/deps/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup --windows")
  endif()
  if(NOT EXISTS ${host_include}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(tolvane_dep_fmt INTERFACE)
target_include_directories(tolvane_dep_fmt SYSTEM INTERFACE ${host_include})
target_compile_definitions(tolvane_dep_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS tolvane_dep_fmt)

add_library(tolvane_dep_json INTERFACE)
target_include_directories(tolvane_dep_json SYSTEM INTERFACE ${host_include})
add_library(nlohmann_json::nlohmann_json ALIAS tolvane_dep_json)

add_library(tolvane_dep_boost INTERFACE)
target_include_directories(tolvane_dep_boost SYSTEM INTERFACE ${host_include})
target_link_libraries(tolvane_dep_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS tolvane_dep_boost)

# SQLite with its default threading (serialized available), as the daemon
# opens it.
add_library(tolvane_dep_sqlite STATIC ${deps_src}/sqlite/sqlite3.c)
target_include_directories(tolvane_dep_sqlite SYSTEM PUBLIC ${deps_src}/sqlite)
target_compile_definitions(tolvane_dep_sqlite PRIVATE SQLITE_DQS=0 SQLITE_ENABLE_DBSTAT_VTAB
                           SQLITE_ENABLE_COLUMN_METADATA)
target_compile_options(tolvane_dep_sqlite PRIVATE -w -g0)
add_library(SQLite::SQLite3 ALIAS tolvane_dep_sqlite)

add_library(tolvane_dep_pugixml STATIC ${deps_src}/pugixml/src/pugixml.cpp)
target_include_directories(tolvane_dep_pugixml SYSTEM PUBLIC ${deps_src}/pugixml/src)
target_compile_options(tolvane_dep_pugixml PRIVATE -w -g0)
add_library(pugixml::pugixml ALIAS tolvane_dep_pugixml)

# The tests' HTTP client and the fakes that serve with it, plain HTTP only.
add_library(tolvane_dep_httplib INTERFACE)
target_include_directories(tolvane_dep_httplib SYSTEM INTERFACE ${deps_src}/cpp-httplib)
target_link_libraries(tolvane_dep_httplib INTERFACE ws2_32)
add_library(PkgConfig::CPPHTTPLIB ALIAS tolvane_dep_httplib)

set(launcher_args)
if(CMAKE_C_COMPILER_LAUNCHER)
  list(APPEND launcher_args -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(tolvane_dep_libzip_build
  SOURCE_DIR ${deps_src}/libzip
  BINARY_DIR ${CMAKE_BINARY_DIR}/deps/libzip-build
  INSTALL_DIR ${deps_prefix}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_FLAGS=-w
    ${launcher_args}
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF
    -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF
    -DZLIB_LIBRARY=${mingw_root}/lib/libz.a -DZLIB_INCLUDE_DIR=${mingw_root}/include
  BUILD_BYPRODUCTS ${deps_prefix}/lib/libzip.a
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
add_library(PkgConfig::LIBZIP STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBZIP PROPERTIES
  IMPORTED_LOCATION ${deps_prefix}/lib/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
  INTERFACE_LINK_LIBRARIES ${mingw_root}/lib/libz.a)
add_dependencies(PkgConfig::LIBZIP tolvane_dep_libzip_build)

# OpenSSL for the test fakes' TLS servers and their certificate authority;
# nothing of the daemon links it.
set(openssl_cc ${CMAKE_C_COMPILER})
if(CMAKE_C_COMPILER_LAUNCHER)
  set(openssl_cc "${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER}")
endif()
ExternalProject_Add(tolvane_dep_openssl_build
  SOURCE_DIR ${deps_src}/openssl
  BINARY_DIR ${CMAKE_BINARY_DIR}/deps/openssl-build
  INSTALL_DIR ${deps_prefix}
  CONFIGURE_COMMAND perl ${deps_src}/openssl/Configure mingw64 no-shared no-tests no-asm
    no-module no-engine no-dso no-legacy no-ui-console
    --prefix=<INSTALL_DIR> --libdir=lib "CC=${openssl_cc}" AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB}
    RC=${CMAKE_RC_COMPILER} "CFLAGS=-O2 -w"
  BUILD_COMMAND make -j${build_jobs} build_libs
  INSTALL_COMMAND make install_dev
  BUILD_BYPRODUCTS ${deps_prefix}/lib/libssl.a ${deps_prefix}/lib/libcrypto.a
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${deps_prefix}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps_prefix}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt")
add_dependencies(OpenSSL::Crypto tolvane_dep_openssl_build)
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${deps_prefix}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_dependencies(OpenSSL::SSL tolvane_dep_openssl_build)

# googletest from Debian's own sources, built with this tool chain.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${googletest_src} ${CMAKE_BINARY_DIR}/deps/googletest EXCLUDE_FROM_ALL)
# Its own build defines the GTest:: names as well.
foreach(target gtest gmock gtest_main)
  target_compile_options(${target} PRIVATE -w -g0)
endforeach()

# find_package() of these finds the targets above.
foreach(package nlohmann_json fmt Boost pugixml GTest SQLite3 OpenSSL)
  string(TOLOWER ${package} lower)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config.cmake
       "set(${package}_FOUND TRUE)\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${lower}-config-version.cmake
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
endforeach()

# Every Windows program of the build runs under Wine, in a prefix of this
# build folder's own (made on first use), headless and quiet.
find_program(TOLVANE_WINE wine REQUIRED)
find_program(TOLVANE_WINESERVER wineserver REQUIRED)
set(TOLVANE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
               @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-test.in ${CMAKE_BINARY_DIR}/wine-test
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
               @ONLY)
