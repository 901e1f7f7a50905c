// The artwork compiled into the program: the logo shown on every screen and, on Linux, the window
// icon, as the bytes of assets/logo.svg and assets/icon.ico. (The Windows window loads its icon
// from the program's icon resource, at the size its DPI wants.)
#pragma once

#include <span>

namespace kp::assets {

// An SVG document in a 32 by 30 view box.
std::span<const unsigned char> logo_svg();

#if !defined(_WIN32)
// A Windows icon file holding one 256 by 256 PNG image.
std::span<const unsigned char> icon_ico();
#endif

}  // namespace kp::assets
