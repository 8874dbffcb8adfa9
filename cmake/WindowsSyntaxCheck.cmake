# The Windows syntax check (MONITOR_WINDOWS_SYNTAX_CHECK, with cmake/mingw-w64.cmake): every source
# that the Windows build of monitor-server compiles is compiled for Windows by mingw-w64, with
# -fsyntax-only, and nothing is linked. Debian has no Windows builds of gRPC, protobuf, Abseil,
# libpq, OpenSSL, yaml-cpp or zlib, so their Linux headers stand in for them: they are written
# for Windows too, and only their configuration headers are platform-specific.
#
#   cmake -S . -B build-windows-check -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DMONITOR_WINDOWS_SYNTAX_CHECK=ON
#   cmake --build build-windows-check --target monitor-server
#
# What it cannot show: that the server links and runs on Windows.

set(MONITOR_LINUX_INCLUDE_DIR /usr/include CACHE PATH "Linux headers of the server's libraries")
set(linux_include ${MONITOR_LINUX_INCLUDE_DIR})

# Only the libraries' own folders are offered, never the whole of /usr/include: a C library or
# POSIX header of Linux must not stand in for one that Windows lacks.
set(headers ${CMAKE_BINARY_DIR}/windows-headers)
file(REMOVE_RECURSE ${headers})
file(MAKE_DIRECTORY ${headers}/libraries ${headers}/config/openssl)
foreach(entry absl google grpc grpcpp openssl yaml-cpp zlib.h zconf.h httplib.h postgresql/libpq-fe.h
        postgresql/postgres_ext.h postgresql/pg_config_ext.h)
  if(NOT EXISTS ${linux_include}/${entry})
    message(FATAL_ERROR "Windows syntax check: ${linux_include}/${entry} is missing "
                        "(scripts/setup installs the library headers)")
  endif()
  get_filename_component(name ${entry} NAME)
  file(CREATE_LINK ${linux_include}/${entry} ${headers}/libraries/${name} SYMBOLIC)
endforeach()

# OpenSSL's configuration is the one header that depends on the platform: Debian's x86-64 Linux
# one, with the integer model of 64-bit Windows (long has 32 bits there).
set(openssl_config ${linux_include}/x86_64-linux-gnu/openssl)
file(WRITE ${headers}/config/openssl/configuration.h
  "#include \"${openssl_config}/configuration.h\"\n"
  "#undef SIXTY_FOUR_BIT_LONG\n"
  "#define SIXTY_FOUR_BIT\n")
file(CREATE_LINK ${openssl_config}/opensslconf.h ${headers}/config/openssl/opensslconf.h SYMBOLIC)

# One interface target stands in for every library target the server links.
add_library(monitor_windows_headers INTERFACE)
target_include_directories(monitor_windows_headers SYSTEM INTERFACE ${headers}/config
                           ${headers}/libraries)
foreach(target gRPC::grpc++ protobuf::libprotobuf PostgreSQL::PostgreSQL OpenSSL::SSL
        OpenSSL::Crypto yaml-cpp ZLIB::ZLIB absl::status absl::statusor absl::strings
        absl::str_format absl::synchronization absl::time absl::flat_hash_map absl::flat_hash_set
        absl::span httplib::httplib)
  add_library(${target} ALIAS monitor_windows_headers)
endforeach()

# The generated code comes from Debian's protoc and gRPC plugin, as in the Linux build.
find_program(MONITOR_PROTOC protoc REQUIRED)
add_executable(protobuf::protoc IMPORTED)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${MONITOR_PROTOC})

# Compile without output; "link" by touching the file.
set(CMAKE_CXX_COMPILE_OBJECT
    "<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only <SOURCE> && ${CMAKE_COMMAND} -E touch <OBJECT>")
set(CMAKE_CXX_CREATE_STATIC_LIBRARY "${CMAKE_COMMAND} -E touch <TARGET>")
set(CMAKE_CXX_LINK_EXECUTABLE "${CMAKE_COMMAND} -E touch <TARGET>")
# The project's own code compiles without warnings for Windows too.
add_compile_options(-Werror)
set(MONITOR_HTTPLIB httplib::httplib)
