// The device the tests expect the sidecars to run on. A build with a GPU back end
// (SIDECARS_GPU, as the gpu stage's Vulkan build) expects every layer on that device, and its
// settings (docs/protocol.md); a build without one expects the CPU's.
#pragma once

namespace testsupport {

#ifndef SIDECARS_TEST_GPU
#define SIDECARS_TEST_GPU ""
#endif
inline constexpr bool ON_GPU = SIDECARS_TEST_GPU[0] != '\0';

}  // namespace testsupport
