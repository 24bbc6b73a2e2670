#pragma once

#include <cstdint>

// The keys a desktop program answers when its page did not take them.
namespace desktop {

enum class KeyAction { none, zoom_in, zoom_out, zoom_reset, fullscreen, close_window, quit };

struct Modifiers {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;  // the logo key; also Hyper and Meta
};

// `keysym`: the key's symbol (X keysym, lower case for letters).
KeyAction key_action(std::uint32_t keysym, Modifiers modifiers);

namespace keysym {
inline constexpr std::uint32_t plus = 0x2b, equal = 0x3d, minus = 0x2d, zero = 0x30, w = 0x77, q = 0x71;
inline constexpr std::uint32_t kp_add = 0xffab, kp_subtract = 0xffad, kp_0 = 0xffb0, kp_insert = 0xff9e;
inline constexpr std::uint32_t f11 = 0xffc8;
}  // namespace keysym

}  // namespace desktop
