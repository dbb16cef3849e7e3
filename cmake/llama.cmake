# llama.cpp (with ggml and mtmd) built from the source tree that scripts/setup.sh unpacks.
# Only the three libraries are built. GPU switches (GGML_METAL, GGML_CUDA, GGML_VULKAN, ...)
# pass straight through: give them on our cmake command line. SIDECARS_GPU=vulkan is the
# Vulkan build of Linux and Windows (GGML_VULKAN, with the header shim below where the
# system's Vulkan headers are older than the back end's).
#
# Two configurations:
# - the default, for this machine: static libraries tuned for its CPU (-march=native);
# - SIDECARS_PORTABLE=ON, for the release packages: binaries that run on any CPU of the target
#   architecture. On x86 and Arm Linux ggml is built the way llama.cpp's own releases are:
#   shared libraries, and one CPU back end per instruction-set level, loaded at run time
#   (GGML_BACKEND_DL with GGML_CPU_ALL_VARIANTS), so that a CPU with AVX2 or AVX-512 still
#   gets those kernels and one with only SSE4.2 still runs. On Apple the libraries stay static
#   (Metal is ggml's default there) and only the native tuning goes.
set(LLAMA_SOURCE_DIR "${CMAKE_SOURCE_DIR}/third_party/llama.cpp" CACHE PATH "llama.cpp source tree")
if(NOT EXISTS "${LLAMA_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "llama.cpp source not found at ${LLAMA_SOURCE_DIR}: run scripts/setup.sh first")
endif()

option(SIDECARS_PORTABLE "Build for any CPU of the target architecture (release packages)" OFF)
set(SIDECARS_GPU "" CACHE STRING "GPU back end built beside the CPU's: empty (none but the platform's default) or vulkan")
set_property(CACHE SIDECARS_GPU PROPERTY STRINGS "" vulkan)
if(SIDECARS_GPU STREQUAL "vulkan")
  set(GGML_VULKAN ON CACHE BOOL "" FORCE)
elseif(NOT SIDECARS_GPU STREQUAL "")
  message(FATAL_ERROR "SIDECARS_GPU: unknown back end '${SIDECARS_GPU}' (known: vulkan)")
endif()
if(SIDECARS_PORTABLE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
endif()
if(SIDECARS_PORTABLE AND NOT APPLE)
  set(BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
  set(GGML_CPU_ALL_VARIANTS ON CACHE BOOL "" FORCE)
else()
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_CPU_ALL_VARIANTS OFF CACHE BOOL "" FORCE)
endif()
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

# The Vulkan back end compiles against the system's Vulkan headers. Those of Debian 12 (1.3.239)
# are older than it needs in two declarations, which cmake/vulkan_compat/vulkan/vulkan.hpp
# supplies; with newer headers that file adds nothing.
set(SIDECARS_GPU_BACKENDS)
if(TARGET ggml-vulkan)
  target_include_directories(ggml-vulkan BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vulkan_compat)
  list(APPEND SIDECARS_GPU_BACKENDS ggml-vulkan)
endif()

# The CPU back ends: ggml-cpu, or one ggml-cpu-<level> module per instruction-set level.
get_directory_property(_ggml_targets DIRECTORY ${LLAMA_SOURCE_DIR}/ggml/src BUILDSYSTEM_TARGETS)
list(FILTER _ggml_targets INCLUDE REGEX "^ggml-cpu(-.+)?$")
list(FILTER _ggml_targets EXCLUDE REGEX "-feats$")
set(SIDECARS_CPU_BACKENDS ${_ggml_targets})

# No AMX kernels on x86. With -march=native on a CPU that has AMX (Intel Sapphire Rapids and
# later), ggml compiles its AMX matrix-multiply path, and that path crashes (SIGSEGV in
# ggml_backend_amx_mul_mat) on the Q4_K tensors of every Q4_K_M model we run; on these CPUs it
# was no faster than the AVX-512 kernels either. Switching the three AMX extensions off keeps
# every other native optimisation: GCC and Clang let an explicit -mno-* win over -march
# whatever the order, so the AMX sources compile to nothing.
get_directory_property(_ggml_arch DIRECTORY ${LLAMA_SOURCE_DIR}/ggml/src DEFINITION GGML_SYSTEM_ARCH)
if(_ggml_arch STREQUAL "x86" AND NOT MSVC)
  foreach(_backend ${SIDECARS_CPU_BACKENDS})
    target_compile_options(${_backend} PRIVATE -mno-amx-tile -mno-amx-int8 -mno-amx-bf16)
  endforeach()
  # The Sapphire Rapids module is the AMX level; without AMX it is the zen4 module again, so
  # it is not shipped (installed) at all: on such a CPU ggml picks the AVX-512 module.
  list(REMOVE_ITEM SIDECARS_CPU_BACKENDS ggml-cpu-sapphirerapids)
endif()

# llama.cpp's Jinja engine, the one its server renders a model's chat template with: the
# sources of common/jinja and the two helpers they stand on, built as a static library of their
# own (the rest of llama.cpp's common library, its downloader and argument parser, is not
# needed). Always static, so that a release package ships no extra library.
set(_jinja_dir ${LLAMA_SOURCE_DIR}/common)
add_library(llama-jinja STATIC
  ${_jinja_dir}/jinja/caps.cpp
  ${_jinja_dir}/jinja/lexer.cpp
  ${_jinja_dir}/jinja/parser.cpp
  ${_jinja_dir}/jinja/runtime.cpp
  ${_jinja_dir}/jinja/string.cpp
  ${_jinja_dir}/jinja/value.cpp
  ${_jinja_dir}/json.cpp
  ${_jinja_dir}/unicode.cpp)
target_include_directories(llama-jinja SYSTEM PUBLIC ${_jinja_dir})
target_link_libraries(llama-jinja PUBLIC ggml)
target_link_libraries(llama-jinja PRIVATE vendor::nlohmann)
set_target_properties(llama-jinja PROPERTIES POSITION_INDEPENDENT_CODE ON)
