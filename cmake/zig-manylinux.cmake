# The manylinux wheel build (.ci/package.sh): zig's clang compiles against the
# symbol versions of glibc 2.28 (TALLYFRAME_ZIG_TARGET, default
# x86_64-linux-gnu.2.28) and links its own libc++ statically, so the extension needs
# nothing newer than glibc 2.28 and no libstdc++ at all: auditwheel reports
# manylinux_2_28 or older. Developers' builds use the system compiler; this file is
# chosen with -Ccmake.define.CMAKE_TOOLCHAIN_FILE=<this file> and needs TALLYFRAME_ZIG
# (the path of a zig executable, e.g. the ziglang package's) in the environment.
set(CMAKE_SYSTEM_NAME Linux)
# The target's processor, which a toolchain file must name (the vendored zlib-ng
# picks its architecture's sources by it): the first part of the zig target.
if(DEFINED ENV{TALLYFRAME_ZIG_TARGET})
  string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "$ENV{TALLYFRAME_ZIG_TARGET}")
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/zig-ar" CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/zig-ranlib" CACHE FILEPATH "zig ranlib")
set(TALLYFRAME_ZIG_TOOLCHAIN ON)  # py/CMakeLists.txt: no --exclude-libs for its linker
