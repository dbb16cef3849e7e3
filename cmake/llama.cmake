# llama.cpp (with ggml and mtmd) built from the source tree that scripts/setup.sh unpacks.
# Only the three libraries are built, statically. GPU switches (GGML_METAL, GGML_CUDA,
# GGML_VULKAN, ...) pass straight through: give them on our cmake command line.
set(LLAMA_SOURCE_DIR "${CMAKE_SOURCE_DIR}/third_party/llama.cpp" CACHE PATH "llama.cpp source tree")
if(NOT EXISTS "${LLAMA_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "llama.cpp source not found at ${LLAMA_SOURCE_DIR}: run scripts/setup.sh first")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_COMMON OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_APP OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_MTMD ON CACHE BOOL "" FORCE)
set(LLAMA_OPENSSL OFF CACHE BOOL "" FORCE)
set(LLAMA_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(MTMD_VIDEO OFF CACHE BOOL "" FORCE)

add_subdirectory(${LLAMA_SOURCE_DIR} ${CMAKE_BINARY_DIR}/llama.cpp EXCLUDE_FROM_ALL)

# No AMX kernels on x86. With -march=native on a CPU that has AMX (Intel Sapphire Rapids and
# later), ggml compiles its AMX matrix-multiply path, and that path crashes (SIGSEGV in
# ggml_backend_amx_mul_mat) on the Q4_K tensors of every Q4_K_M model we run; on these CPUs it
# was no faster than the AVX-512 kernels either. Switching the three AMX extensions off keeps
# every other native optimisation: GCC and Clang let an explicit -mno-* win over -march
# whatever the order, so the AMX sources compile to nothing.
get_directory_property(_ggml_arch DIRECTORY ${LLAMA_SOURCE_DIR}/ggml/src DEFINITION GGML_SYSTEM_ARCH)
if(_ggml_arch STREQUAL "x86" AND NOT MSVC AND TARGET ggml-cpu)
  target_compile_options(ggml-cpu PRIVATE -mno-amx-tile -mno-amx-int8 -mno-amx-bf16)
endif()
