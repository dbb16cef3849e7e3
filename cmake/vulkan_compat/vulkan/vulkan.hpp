// The system's vulkan.hpp, with what ggml's Vulkan back end needs of newer headers declared
// where the installed ones are older (Debian 12 ships the 1.3.239 headers). llama.cmake puts
// this folder before the system's on ggml-vulkan's include path only; with headers new enough
// this file adds nothing.
//
// - VK_EXT_layer_settings (headers 1.3.272): the back end always chains a
//   LayerSettingsCreateInfoEXT into its instance, and asks for the extension only where the
//   validation layer offers it (a debug build's option). The types are declared here with the
//   layout of the C structures; a loader or driver that does not know the structure type skips
//   it in the chain, as Vulkan requires of unknown structures.
// - operator== of a handle with nullptr (vulkan.hpp 1.4.304): a null handle compares equal.
#pragma once

#include_next <vulkan/vulkan.hpp>

#include <cstddef>
#include <cstdint>

#ifndef VK_EXT_layer_settings
namespace VULKAN_HPP_NAMESPACE {

enum class LayerSettingTypeEXT : int32_t {
  eBool32 = 0,
  eInt32 = 1,
  eInt64 = 2,
  eUint32 = 3,
  eUint64 = 4,
  eFloat32 = 5,
  eFloat64 = 6,
  eString = 7,
};

// VkLayerSettingEXT.
struct LayerSettingEXT {
  const char* pLayerName = nullptr;
  const char* pSettingName = nullptr;
  LayerSettingTypeEXT type = LayerSettingTypeEXT::eBool32;
  uint32_t valueCount = 0;
  const void* pValues = nullptr;
};

// VkLayerSettingsCreateInfoEXT, extending VkInstanceCreateInfo.
struct LayerSettingsCreateInfoEXT {
  static constexpr StructureType STRUCTURE_TYPE = static_cast<StructureType>(1000496000);

  LayerSettingsCreateInfoEXT() = default;
  LayerSettingsCreateInfoEXT(ArrayProxyNoTemporaries<const LayerSettingEXT> const& settings, const void* next = nullptr)
      : pNext(next), settingCount(settings.size()), pSettings(settings.data()) {}

  StructureType sType = STRUCTURE_TYPE;
  const void* pNext = nullptr;
  uint32_t settingCount = 0;
  const LayerSettingEXT* pSettings = nullptr;
};

}  // namespace VULKAN_HPP_NAMESPACE
#endif

#if VK_HEADER_VERSION < 304
namespace VULKAN_HPP_NAMESPACE {

inline bool operator==(Device const& device, std::nullptr_t) VULKAN_HPP_NOEXCEPT { return !device; }

}  // namespace VULKAN_HPP_NAMESPACE
#endif
