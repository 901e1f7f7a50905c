// The SVG documents a canvas draws, for every backend: each document is read once, rendered
// once per device size into a picture of the backend's (a cairo image, a Direct2D bitmap) and
// painted from that picture at whole device pixels, keyed by where its bytes live (they live for
// the program's life). A progress screen redraws up to 60 times a second; only a new size or
// display scale renders again. A document's parsed form holds its embedded pictures decoded
// (4 MB for the logo's), so it is let go once it has drawn; the next size reads the bytes again.
// A document that cannot be read or drawn is logged once and draws nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "diagnostics/log.hpp"
#include "shell/geometry.hpp"
#include "shell/widgets.hpp"

namespace kp::shell {

// The document's own size in pixels; 0 × 0 when it cannot be parsed. The backend's canvas
// defines it over its own cache.
Size svg_intrinsic_size(std::span<const unsigned char> document);

// What a rendered picture was drawn for: its box in device pixels (the fraction of a pixel at its
// origin included, so a picture painted at whole pixels lands where a direct drawing would) and
// what else decides its pixels on the backend (cairo's antialiasing; the Direct2D target that
// owns the bitmap).
struct PictureKey {
  double offset_x = 0, offset_y = 0;  // the box's origin within its first device pixel
  double width = 0, height = 0;       // the box in device pixels
  ContentFit fit = ContentFit::Contain;
  std::uintptr_t context = 0;
  bool operator==(const PictureKey&) const = default;
};

struct PicturePlace {
  PictureKey key;
  double whole_x = 0, whole_y = 0;  // the device pixel the picture's corner is painted at
};

// The picture for a box at (x, y), width × height in device pixels; nullopt for a box no screen
// shows (or not finite), which is drawn directly rather than held in memory.
inline std::optional<PicturePlace> picture_place(double x, double y, double width, double height, ContentFit fit,
                                                 std::uintptr_t context) {
  if (!(std::isfinite(x) && std::isfinite(y) && width * height < 4096.0 * 4096.0)) return std::nullopt;
  const double whole_x = std::floor(x), whole_y = std::floor(y);
  return PicturePlace{{x - whole_x, y - whole_y, width, height, fit, context}, whole_x, whole_y};
}

// `Parsed` is the backend's read form of a document, `Picture` its rendered image. Every use goes
// through one lock: parsed documents are not thread-safe.
template <class Parsed, class Picture>
class VectorImageCache {
 public:
  struct Read {
    Parsed parsed;
    Size size;  // the document's own size
  };
  using Reader = std::function<std::expected<Read, std::string>(std::span<const unsigned char>)>;
  using Drawing = std::expected<void, std::string>;

  explicit VectorImageCache(Reader read) : read_(std::move(read)) {}

  Size size(std::span<const unsigned char> bytes) {
    std::lock_guard guard(lock_);
    return document_for(bytes).size;
  }

  // Draws the document: with `place` nullopt (a rotation, a skew, a box too large) directly, by
  // `direct(Parsed&) -> Drawing`; else from the picture for `place->key`, made by
  // `render(Parsed&, const PictureKey&) -> std::expected<Picture, std::string>` when it has
  // another key, and copied to the canvas by `paint(const Picture&)`.
  template <class Direct, class Render, class Paint>
  void draw(std::span<const unsigned char> bytes, const std::optional<PictureKey>& key, Direct&& direct,
            Render&& render, Paint&& paint) {
    std::lock_guard guard(lock_);
    Document& document = document_for(bytes);
    if (!document.readable) return;
    if (!key) {
      use_parsed(document, direct);
      return;
    }
    if (!document.picture || document.picture->first != *key) {
      if (document.failed == *key) return;  // a size that could not be drawn is not tried every frame
      document.picture.reset();             // one picture at a time: the old size's goes first
      std::optional<Picture> made;
      use_parsed(document, [&](Parsed& parsed) -> Drawing {
        auto rendered = render(parsed, *key);
        if (!rendered) return std::unexpected(rendered.error());
        made.emplace(std::move(*rendered));
        return {};
      });
      if (!made) {
        document.failed = *key;
        return;
      }
      document.picture.emplace(*key, std::move(*made));
    }
    paint(document.picture->second);
  }

 private:
  struct Document {
    std::span<const unsigned char> bytes;
    bool readable = false;  // the backend could read the bytes
    Size size;
    std::optional<Parsed> parsed;     // only from reading the bytes until it first draws
    bool draw_failure_logged = false;  // one warning per document, not one per frame
    std::optional<std::pair<PictureKey, Picture>> picture;
    std::optional<PictureKey> failed;
  };

  // Under lock_.
  Document& document_for(std::span<const unsigned char> bytes) {
    const auto key = std::make_pair(bytes.data(), bytes.size());
    if (auto found = documents_.find(key); found != documents_.end()) return found->second;
    Document document;
    document.bytes = bytes;
    if (auto read = read_(bytes)) {
      document.readable = true;
      document.size = read->size;
      document.parsed.emplace(std::move(read->parsed));  // kept for the first drawing: one parse, not two
    } else {
      log::warn("shell", "an SVG document could not be read: " + read.error());
    }
    return documents_.emplace(key, std::move(document)).first->second;
  }

  // Hands `use` the parsed form (read again unless it still is) and lets it go afterwards.
  template <class Use>
  void use_parsed(Document& document, Use&& use) {
    std::optional<Parsed> parsed = std::exchange(document.parsed, std::nullopt);
    if (!parsed) {
      auto read = read_(document.bytes);
      if (!read) return;
      parsed.emplace(std::move(read->parsed));
    }
    if (Drawing drawn = use(*parsed); !drawn && !document.draw_failure_logged) {
      document.draw_failure_logged = true;
      log::warn("shell", "an SVG document could not be drawn: " + drawn.error());
    }
  }

  Reader read_;
  std::mutex lock_;
  std::map<std::pair<const unsigned char*, std::size_t>, Document> documents_;
};

}  // namespace kp::shell
