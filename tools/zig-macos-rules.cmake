# Included by tools/zig.cmake for macOS targets, after CMake's own Apple
# rules. Zig's Mach-O linker crashes linking an arm64 -bundle, which is how
# CMake links a MODULE on Apple; a dylib links, and CPython's dlopen loads
# either kind of file as an extension module.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared -Wl,-headerpad_max_install_names")
