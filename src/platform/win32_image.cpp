// WIC through COM activation: windowscodecs.dll is found by its registered full path in the
// system folder, never by a search of the program's folder, and nothing imports it.
#include "platform/win32_image.hpp"

#include "platform/win32_support.hpp"

#include <wincodec.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

namespace kp::platform::win32 {
namespace {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

std::string failed(const char* what, HRESULT hr) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (0x%08lX)", what, static_cast<unsigned long>(hr));
  return text;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_image(std::span<const unsigned char> bytes, PixelLayout layout,
                                                      int max_side) {
  if (bytes.empty()) return std::unexpected(std::string("no image data"));
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return std::unexpected(std::string("image data too large"));

  const ComScope com;
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return std::unexpected(failed("creating the image decoder factory", hr));

  ComPtr<IWICStream> stream;
  if (hr = factory->CreateStream(stream.put()); FAILED(hr)) return std::unexpected(failed("creating a stream", hr));
  // WIC only reads through this pointer.
  hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  if (FAILED(hr)) return std::unexpected(failed("reading the image data", hr));

  ComPtr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
  if (FAILED(hr)) return std::unexpected(failed("recognising the image format", hr));
  ComPtr<IWICBitmapFrameDecode> frame;
  if (hr = decoder->GetFrame(0, frame.put()); FAILED(hr)) return std::unexpected(failed("decoding the image", hr));

  UINT width = 0, height = 0;
  if (hr = frame->GetSize(&width, &height); FAILED(hr)) return std::unexpected(failed("reading the image size", hr));
  if (width == 0 || height == 0 || width > static_cast<UINT>(max_side) || height > static_cast<UINT>(max_side)) {
    return std::unexpected("the image has an unusable size " + std::to_string(width) + "x" + std::to_string(height));
  }

  // BGRA in both forms is what every WIC version converts to (Wine's included); RGBA is then
  // a swap of two channels here.
  const WICPixelFormatGUID& target =
      layout == PixelLayout::PremultipliedBgra ? GUID_WICPixelFormat32bppPBGRA : GUID_WICPixelFormat32bppBGRA;
  ComPtr<IWICFormatConverter> converter;
  if (hr = factory->CreateFormatConverter(converter.put()); FAILED(hr)) {
    return std::unexpected(failed("creating a pixel converter", hr));
  }
  hr = converter->Initialize(frame.get(), target, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return std::unexpected(failed("converting the image to 32-bit pixels", hr));

  DecodedImage image{static_cast<int>(width), static_cast<int>(height), {}};
  const UINT stride = width * 4;
  image.pixels.resize(std::size_t{stride} * height);
  hr = converter->CopyPixels(nullptr, stride, static_cast<UINT>(image.pixels.size()), image.pixels.data());
  if (FAILED(hr)) return std::unexpected(failed("copying the image's pixels", hr));
  if (layout == PixelLayout::Rgba) {
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::swap(image.pixels[i], image.pixels[i + 2]);
  }
  return image;
}

}  // namespace kp::platform::win32
