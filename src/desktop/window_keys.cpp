#include "desktop/window_keys.h"

namespace desktop {

KeyAction key_action(std::uint32_t key, Modifiers m) {
  if (m.alt || m.super) return KeyAction::none;
  if (!m.control) return key == keysym::f11 && !m.shift ? KeyAction::fullscreen : KeyAction::none;
  switch (key) {
    // Plus is Shift and = on many layouts, a key of its own on others.
    case keysym::plus:
    case keysym::equal:
    case keysym::kp_add:
      return KeyAction::zoom_in;
    case keysym::minus:
    case keysym::kp_subtract:
      return m.shift ? KeyAction::none : KeyAction::zoom_out;
    case keysym::zero:
    case keysym::kp_0:
    case keysym::kp_insert:  // the keypad's 0 with Num Lock off
      return m.shift ? KeyAction::none : KeyAction::zoom_reset;
    case keysym::w:
      return m.shift ? KeyAction::none : KeyAction::close_window;
    case keysym::q:
      return m.shift ? KeyAction::none : KeyAction::quit;
    default:
      return KeyAction::none;
  }
}

}  // namespace desktop
