// The artwork compiled into the program: the logo shown on every screen and the window icon,
// as the bytes of assets/logo.svg and assets/icon.ico.
#pragma once

#include <span>

namespace kp::assets {

// An SVG document in a 32 by 30 view box.
std::span<const unsigned char> logo_svg();

// A Windows icon holding one 256 by 256 PNG image (on Windows taken from the program's icon
// resource, which holds the same image among its sizes).
std::span<const unsigned char> icon_ico();

}  // namespace kp::assets
