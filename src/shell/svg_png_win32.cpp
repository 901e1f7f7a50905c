// PNG images decoded with WIC, the codecs Windows ships. windowscodecs.dll is loaded from
// System32 and its classes taken straight from its DllGetClassObject, not through
// CoCreateInstance: no COM apartment is needed on the thread that draws, the class's server is
// not looked up in the registry (which a user's own keys can redirect to another DLL), and only
// the system's PNG decoder is ever used, never a codec that some other program registered.
#include "platform/win32_support.hpp"  // <windows.h>, lean

#include <wincodec.h>

#include <mutex>

#include "shell/direct2d_win32.hpp"
#include "shell/svg_document.hpp"

namespace kp::shell::builtin_svg {

namespace {

using win32::Com;
using win32::hresult_text;

// CLSID_WICImagingFactory1 and CLSID_WICPngDecoder1: the classes every Windows version since
// Vista has (the "2" ones are Windows 8's).
constexpr CLSID imaging_factory_class{0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
constexpr CLSID png_decoder_class{0x389ea17b, 0x5078, 0x4cde, {0xb6, 0xef, 0x70, 0xae, 0x7b, 0x08, 0x22, 0xc3}};
// GUID_WICPixelFormat32bppPBGRA, the form Bitmap holds.
constexpr GUID premultiplied_bgra{0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};

struct Codecs {
  Com<IWICImagingFactory> factory;
  Com<IClassFactory> png;
  std::string error;
};

const Codecs& codecs() {
  static const Codecs made = [] {
    Codecs c;
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const auto get = win32::system_function<GetClassObject>(L"windowscodecs.dll", "DllGetClassObject");
    if (get == nullptr) {
      c.error = "WIC (windowscodecs.dll) is not available";
      return c;
    }
    Com<IClassFactory> imaging;
    HRESULT hr = get(imaging_factory_class, __uuidof(IClassFactory), reinterpret_cast<void**>(imaging.put()));
    if (SUCCEEDED(hr)) {
      hr = imaging->CreateInstance(nullptr, __uuidof(IWICImagingFactory), reinterpret_cast<void**>(c.factory.put()));
    }
    if (FAILED(hr)) {
      c.error = hresult_text("making the WIC imaging factory", hr);
      return c;
    }
    if (hr = get(png_decoder_class, __uuidof(IClassFactory), reinterpret_cast<void**>(c.png.put())); FAILED(hr)) {
      c.error = hresult_text("finding WIC's PNG decoder", hr);
    }
    return c;
  }();
  return made;
}

// One decoding at a time: WIC's objects are shared by every thread here.
std::mutex decoding;

}  // namespace

std::expected<Bitmap, std::string> decode_png(std::span<const unsigned char> png) {
  const Codecs& wic = codecs();
  if (!wic.error.empty()) return std::unexpected(wic.error);
  if (png.size() > 0xFFFFFFFFu) return std::unexpected("the PNG image is too large");
  std::lock_guard guard(decoding);

  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICFormatConverter> converter;
  HRESULT hr = wic.factory->CreateStream(stream.put());
  // WIC only reads from the stream; its interface takes a writable pointer all the same.
  if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
  if (SUCCEEDED(hr)) hr = wic.png->CreateInstance(nullptr, __uuidof(IWICBitmapDecoder), reinterpret_cast<void**>(decoder.put()));
  if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.put());
  if (FAILED(hr)) return std::unexpected(hresult_text("WIC reading the PNG image", hr));

  UINT width = 0, height = 0;
  if (hr = frame->GetSize(&width, &height); FAILED(hr)) return std::unexpected(hresult_text("WIC reading the size", hr));
  // The reader has bounded the size from the header already; the decoder must agree.
  if (width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF) return std::unexpected("an unexpected image size");
  hr = wic.factory->CreateFormatConverter(converter.put());
  if (SUCCEEDED(hr)) {
    hr = converter->Initialize(frame.get(), premultiplied_bgra, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  }
  Bitmap bitmap;
  bitmap.width = static_cast<int>(width);
  bitmap.height = static_cast<int>(height);
  const UINT row = width * 4;
  bitmap.bgra.resize(std::size_t{row} * height);
  if (SUCCEEDED(hr)) hr = converter->CopyPixels(nullptr, row, static_cast<UINT>(bitmap.bgra.size()), bitmap.bgra.data());
  if (FAILED(hr)) return std::unexpected(hresult_text("WIC converting the pixels", hr));
  bitmap.opaque = true;
  for (std::size_t i = 3; i < bitmap.bgra.size() && bitmap.opaque; i += 4) bitmap.opaque = bitmap.bgra[i] == 0xFF;
  return bitmap;
}

}  // namespace kp::shell::builtin_svg
