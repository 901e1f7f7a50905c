// The system's drawing interfaces for the Windows shell: Direct2D for shapes and pictures,
// DirectWrite for text. d2d1.dll and dwrite.dll are not on the KnownDLLs list, so they are
// loaded from System32 by full search rule, never from the program's folder, and only once.
#pragma once

#include "platform/win32_support.hpp"  // <windows.h>, lean

#include <d2d1.h>
#include <dwrite.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "shell/canvas.hpp"

namespace kp::shell::win32 {

// A COM pointer that releases what it holds.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  // Holds `p` too (adds a reference).
  static Com share(T* p) {
    Com held;
    if (p != nullptr) p->AddRef();
    held.p_ = p;
    return held;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// "what failed (0x8000FFFF)".
std::string hresult_text(std::string_view what, HRESULT hr);

// The process's Direct2D and DirectWrite factories and the face every text uses. Made on
// first use; thread-safe (Direct2D's factory is a multi-threaded one).
struct Graphics {
  ID2D1Factory* d2d = nullptr;
  IDWriteFactory* dwrite = nullptr;
  std::wstring family;  // the system's sans-serif face that this machine has
};
std::expected<const Graphics*, std::string> graphics();

// A DirectWrite layout of `content` in the shared face at `size` DIPs, wrapped at `max_width`
// (infinite: one line per paragraph), with 1.3 × size line boxes holding the glyphs centred,
// as the Linux backend lays them out.
std::expected<Com<IDWriteTextLayout>, std::string> text_layout(std::string_view content, float size, float max_width);

// The canvas on a Direct2D render target, inside the caller's BeginDraw / EndDraw. The target's
// DPI sets the scale: one DIP is one logical pixel.
class Direct2DCanvas final : public Canvas {
 public:
  explicit Direct2DCanvas(ID2D1RenderTarget* target);

  void clear(Color colour) override;
  void fill_rounded_rect(const Rect& bounds, float radius, Color colour) override;
  void stroke_rounded_rect(const Rect& bounds, float radius, float width, Color colour) override;
  void draw_text(std::string_view content, float size, const Rect& bounds, Color colour) override;
  void draw_svg(std::span<const unsigned char> document, const Rect& bounds, ContentFit fit) override;
  void push_clip(const Rect& bounds) override;
  void pop_clip() override;

 private:
  ID2D1SolidColorBrush* brush(Color colour);

  ID2D1RenderTarget* target_;
  Com<ID2D1SolidColorBrush> brush_;
};

}  // namespace kp::shell::win32
