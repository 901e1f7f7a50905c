// The built-in SVG reader: what it makes of the logo and of small documents, and the table of
// documents it refuses, each with its own reason; and what its renderer does with degenerate
// geometry.
#include "svg/svg_document.hpp"
#include "shell/linux/builtin_svg_cairo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "svg_fixtures.hpp"

namespace kp::builtin_svg {
namespace {

using kp::shell::testing::bytes_of;
using kp::shell::testing::png_address;
using kp::shell::testing::tiny_png;

std::string svg(const std::string& body, const std::string& root_attributes = "width=\"40\" height=\"30\"") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" " + root_attributes +
         ">" + body + "</svg>";
}

// Reads a document with cairo's PNG decoder plugged in, so embedded images are decoded during the
// parse and a bad one fails here, not at drawing time. Leaving `limits` out gives the default
// limits.
std::expected<Document, std::string> parse(const std::string& text, const Limits& limits = {}) {
  return parse_document(bytes_of(text), &decode_png_cairo, limits);
}

TEST(SvgDocument, ReadsTheLogo) {
  const auto document = parse_document(kp::assets::logo_svg(), &decode_png_cairo);
  ASSERT_TRUE(document.has_value()) << document.error();
  EXPECT_EQ(intrinsic_size(*document), (Box{0, 0, 32, 30}));
  EXPECT_EQ(document->view_box, (Box{0, 0, 32, 30}));
  // The count is asserted before items[0] is indexed; std::get then throws, and so fails the test,
  // if the item is not a Shape.
  ASSERT_EQ(document->items.size(), 1u);
  const auto& outline = std::get<Shape>(document->items[0]);
  EXPECT_GT(outline.path.size(), 20u);
  ASSERT_TRUE(std::holds_alternative<PatternPaint>(outline.fill));
  // A patterned fill holds only a reference into document->patterns, which is resolved here with
  // at(), so a reference that leads nowhere throws and is not read out of range.
  const Pattern& pattern = document->patterns.at(std::get<PatternPaint>(outline.fill).pattern);
  EXPECT_EQ(pattern.tile_units, Units::ObjectBoundingBox);
  EXPECT_EQ(pattern.content_units, Units::ObjectBoundingBox);
  EXPECT_EQ(pattern.tile, (Box{0, 0, 1, 1}));
  ASSERT_EQ(pattern.content.size(), 1u);
  const auto& picture = std::get<Picture>(pattern.content[0]);
  // The pixels are held through a pointer, so this has to be an ASSERT: the next lines dereference
  // it.
  ASSERT_TRUE(picture.pixels);
  EXPECT_EQ(picture.pixels->width, 1000);
  EXPECT_EQ(picture.pixels->height, 1000);
  // Four bytes per pixel with no padding between rows: 1000 * 1000 * 4 = 4,000,000 bytes.
  EXPECT_EQ(picture.pixels->bgra.size(), 1000u * 1000 * 4);
  // The pattern content is measured in fractions of the outline's bounding box, so 1000 units
  // scaled by 0.001 span exactly 1, the full width of the box.
  EXPECT_DOUBLE_EQ(picture.transform.a, 0.001);
  // f is the vertical translation; a negative one starts the picture above the top edge of the
  // box.
  EXPECT_LT(picture.transform.f, 0) << "the picture is centred vertically on the outline";
}

TEST(SvgDocument, SizesUnitsAndInheritedFills) {
  struct Case {
    const char* root;
    Box size;
  };
  // Absolute units convert at 96 pixels to the inch: 2.54cm and 72pt are both one inch, hence 96.
  // Percentages give way to the view box's size, and its offset is dropped, so "-5 -5 20 10"
  // yields {0, 0, 20, 10}. View box numbers may be parted by commas, spaces or line breaks. With
  // neither a size nor a view box the result is 100 by 100.
  const Case sizes[] = {
      {"width=\"40\" height=\"30\"", {0, 0, 40, 30}},
      {"width=\"40px\" height=\"1in\"", {0, 0, 40, 96}},
      {"width=\"2.54cm\" height=\"72pt\"", {0, 0, 96, 96}},
      {"width=\"100%\" height=\"100%\" viewBox=\"-5 -5 20 10\"", {0, 0, 20, 10}},
      {"viewBox=\"0,0,16,8\"", {0, 0, 16, 8}},
      {"viewBox=\" 0 0\n16 8 \"", {0, 0, 16, 8}},
      {"", {0, 0, 100, 100}},
  };
  for (const Case& c : sizes) {
    const auto document = parse(svg("", c.root));
    ASSERT_TRUE(document.has_value()) << c.root << ": " << document.error();
    EXPECT_EQ(intrinsic_size(*document), c.size) << c.root;
  }

  // Fill properties come down from the root; the path's own attributes win.
  const auto document = parse(svg("<path d=\"M0 0H5V5Z\"/><path d=\"M0 0H5V5Z\" fill=\"#0f0\" fill-rule=\"nonzero\"/>",
                                  "fill=\"red\" fill-rule=\"evenodd\" fill-opacity=\"50%\""));
  ASSERT_TRUE(document.has_value()) << document.error();
  // The first path has no fill attributes of its own, so what it holds comes from the root: red as
  // {1, 0, 0}, the even-odd rule, and 50% turned into 0.5.
  const auto& inherited = std::get<Shape>(document->items[0]);
  EXPECT_EQ(std::get<Rgb>(inherited.fill), (Rgb{1, 0, 0}));
  EXPECT_EQ(inherited.fill_rule, FillRule::EvenOdd);
  EXPECT_DOUBLE_EQ(inherited.fill_opacity, 0.5);
  // The second path overrides the root's colour and rule. The short form #0f0 doubles its digits
  // to 00ff00, which becomes {0, 1, 0} on the 0 to 1 scale.
  const auto& own = std::get<Shape>(document->items[1]);
  EXPECT_EQ(std::get<Rgb>(own.fill), (Rgb{0, 1, 0}));
  EXPECT_EQ(own.fill_rule, FillRule::NonZero);
}

TEST(SvgDocument, RefusesWhatItCannotDraw) {
  const std::string png = png_address(tiny_png());
  const std::string image = "<image width=\"4\" height=\"3\" href=\"" + png + "\"/>";
  // A PNG header announcing 100000 by 100000 pixels, then nothing.
  const std::vector<unsigned char> huge_header{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                               0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  // The IEND chunk that closes a PNG takes 12 bytes, so dropping 20 also cuts 8 bytes from the
  // chunk before it. The header stays whole, which lets the image pass the signature and size
  // checks and fail in the decoder.
  std::vector<unsigned char> broken = tiny_png();
  broken.resize(broken.size() - 20);  // the image data cut short
  // The size is valid and matches the tiny PNG, so in the cases built with this the href is the
  // only thing left to refuse.
  const auto image_of = [](const std::string& href) { return "<image width=\"4\" height=\"3\" href=\"" + href + "\"/>"; };
  struct Case {
    std::string document;
    // A fragment to be found in the error, not the whole message, so wording around it may change
    // without touching the table.
    std::string reason;
  };
  // Some rows also pin down which complaint comes first. The path filled with url(#g) stands
  // before the <radialGradient> it names, yet the element is what gets reported: references are
  // resolved only after the elements have been read, and so a fill may name a pattern defined
  // later. An <svg> root without the SVG namespace is refused just like an <html> one.
  const Case cases[] = {
      {"this is not an svg document", "not well-formed XML"},
      {"", "not well-formed XML"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0\"></svg>", "not well-formed XML"},
      {"<html xmlns=\"http://www.w3.org/1999/xhtml\"/>", "the root element is not an SVG <svg> element"},
      {"<svg width=\"10\" height=\"10\"/>", "the root element is not an SVG <svg> element"},
      {svg("<path d=\"M0 0H5V5Z\" stroke=\"red\"/>"), "strokes are not supported"},
      {svg("<path d=\"M0 0H5V5Z\"/>", "stroke=\"#000\""), "strokes are not supported"},
      {svg("<defs><linearGradient id=\"g\"/></defs>"), "the element <linearGradient> is not supported"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"url(#g)\"/><defs><radialGradient id=\"g\"/></defs>"),
       "the element <radialGradient> is not supported"},
      {svg("<text x=\"1\" y=\"10\">Kestrelpix</text>"), "the element <text> is not supported"},
      {svg("<rect width=\"5\" height=\"5\"/>"), "the element <rect> is not supported"},
      {svg("<g><path d=\"M0 0H5V5Z\"/></g>"), "the element <g> is not supported"},
      {svg("<use xlink:href=\"#p\"/>"), "the element <use> is not supported"},
      {svg("<style>path { fill: red }</style>"), "the element <style> is not supported"},
      {svg("<path d=\"M0 0H5V5Z\" style=\"fill:red\"/>"), "style attributes (CSS) are not supported"},
      {svg("<path d=\"M0 0H5V5Z\" clip-path=\"url(#c)\"/>"), "the attribute clip-path on <path> is not supported"},
      {svg("<svg/>"), "nested <svg> elements are not supported"},
      {svg("<defs><path d=\"M0 0H5V5Z\"/></defs>"), "the element <path> is not supported at that place"},
      {svg("<path d=\"M0 0 L\"/>"), "path data: a number was expected"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"url(#nowhere)\"/>"), "fill refers to #nowhere, which is not a pattern"},
      {svg("<path id=\"p\" d=\"M0 0H5V5Z\" fill=\"url(#p)\"/>"), "fill refers to #p, which is not a pattern"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"url(other.svg#p)\"/>"), "only references within the document"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"url(#p) red\"/>"), "fallback paints are not supported"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"currentColor\"/>"), "not a colour this renderer supports"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"#12345\"/>"), "not a colour"},
      {svg("", "width=\"10em\" height=\"10\""), "has a unit this renderer does not support"},
      {svg("", "width=\"-10\" height=\"10\""), "svg width must be positive"},
      {svg("", "viewBox=\"0 0 0 10\""), "viewBox has no area"},
      {svg("<path id=\"a\" d=\"M0 0\"/><path id=\"a\" d=\"M0 0\"/>"), "the id \"a\" is used twice"},
      {svg(image_of("logo.png")), "only embedded images (data: addresses) are supported"},
      {svg(image_of("data:image/jpeg;base64,/9j/4AAQ")), "only PNG images are supported"},
      {svg(image_of("data:image/png,%89PNG")), "only base64 data addresses are supported"},
      {svg(image_of("data:image/png;base64,iVBO@@@@")), "not valid base64"},
      {svg(image_of("data:image/png;base64,R0lGODlhAQABAAAAACw=")), "not a PNG image"},
      {svg(image_of(png_address(huge_header))), "a 100000 by 100000 PNG image is too large"},
      {svg(image_of(png_address(broken))), "the embedded PNG image cannot be decoded"},
      {svg("<image href=\"" + png + "\"/>"), "an <image> needs a width and a height"},
      {svg("<image width=\"4\" height=\"3\"/>"), "an <image> without an href"},
      {svg("<defs><pattern id=\"p\" width=\"1\" height=\"1\"><path d=\"M0 0H1V1Z\" fill=\"url(#p)\"/></pattern></defs>"),
       "a pattern's content filled with a pattern is not supported"},
      {svg("<defs><pattern id=\"p\" xlink:href=\"#q\"/></defs>"), "patterns that refer to other patterns are not supported"},
      {svg("<defs><pattern width=\"1\" height=\"1\"/></defs>"), "a <pattern> without an id"},
      {"<!DOCTYPE svg [<!ENTITY lol \"lol\">]>" + svg("<desc>&lol;</desc>"), "internal subset are not supported"},
  };
  for (const Case& c : cases) {
    // Cut to 160 characters because some documents carry a whole PNG in base64, which would swamp
    // a failure message.
    SCOPED_TRACE(c.document.substr(0, 160));
    const auto document = parse(c.document);
    // Asserted because calling error() on a result that holds a document is undefined. A failure
    // here ends the test, so the rows after it are not run.
    ASSERT_FALSE(document.has_value());
    EXPECT_NE(document.error().find(c.reason), std::string::npos) << document.error();
  }
}

TEST(SvgDocument, AcceptsWhatDoesNotDraw) {
  // Titles, descriptions, metadata in other vocabularies, a document type without an internal
  // subset, stroke settings without a stroke, comments.
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
      "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n" +
      svg("<title>Logo</title><desc>A bird</desc><!-- a comment -->"
          "<metadata><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></metadata>"
          "<editor:view xmlns:editor=\"http://example.com/editor\"><editor:guide/></editor:view>"
          "<path d=\"M0 0H5V5Z\" stroke=\"none\" stroke-width=\"2\" class=\"mark\" xml:space=\"preserve\"/>");
  const auto document = parse(text);
  ASSERT_TRUE(document.has_value()) << document.error();
  // Only the path becomes an item; the title, description, metadata and foreign elements leave
  // nothing behind in the list.
  EXPECT_EQ(document->items.size(), 1u);
}

// The XML reader underneath: broken documents are refused with the place and the reason, and
// the forms XML allows (either quote, references, prefixes of one's choosing) read as usual.
TEST(SvgDocument, ReadsXmlAndRefusesWhatIsNotWellFormed) {
  // A valid body, so that in the rows using it the fault lies in the root's attributes or in what
  // surrounds the root.
  const std::string path = "<path d=\"M0 0H5V5Z\"/>";
  struct Refused {
    std::string document;
    std::string reason;
  };
  const Refused refused[] = {
      {svg(path, "width=\"10\" height=\"10\" width=\"5\""), "(line 1, column 107): the attribute width is given twice"},
      {svg(path, "xmlns:l=\"http://www.w3.org/1999/xlink\" width=\"4\" xlink:href=\"#a\" l:href=\"#a\""), "l:href is given twice"},
      {svg(path, "width=10"), "a quoted value was expected"},
      {svg(path, "width=\"1<0\""), "a '<' inside an attribute value"},
      {svg("<path d=\"M0 0\"></paht>"), "the end tag </paht> does not match <path>"},
      {svg("<!-- open"), "an unclosed comment"},
      {svg("<!-- a -- b -->"), "'--' inside a comment"},
      {svg(path) + "<svg/>", "a second root element"},
      {svg(path) + "text", "text after the root element"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"&nbsp;\"/>"), "the entity &nbsp; is not defined"},
      {svg("<desc>&amp</desc>"), "a reference without its ';'"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"&#0;\"/>"), "a character XML does not allow"},
      {svg("<path d=\"M0 0H5V5Z\" fill=\"&#xD800;\"/>"), "a character XML does not allow"},
      {svg("<desc>&#x4g;</desc>"), "a malformed character reference"},
      {svg("<desc>a ]]> b</desc>"), "']]>' in text"},
      {svg("<desc>\xff</desc>"), "not a UTF-8 encoded XML character"},
      {svg("<desc>\xc0\xaf</desc>"), "not a UTF-8 encoded XML character"},  // an overlong '/'
      {svg("<desc>\x01</desc>"), "not a UTF-8 encoded XML character"},
      {"\n<?xml version=\"1.0\"?>" + svg(path), "an XML declaration that is not at the start"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + svg(path), "only UTF-8 documents are supported"},
      {"<?xml encoding=\"UTF-8\"?>" + svg(path), "the XML declaration gives no version"},
      {"<s:svg width=\"4\" height=\"4\"/>", "the prefix s is not declared"},
      {svg("<x:y xmlns:x=\"\"/>"), "the prefix x is bound to nothing"},
      {svg("<a:b:c/>"), "a misplaced ':'"},
      {svg(path) + "<!DOCTYPE svg>", "a misplaced document type declaration"},
      {"<![CDATA[x]]>" + svg(path), "a CDATA section outside the root element"},
      {svg("<desc><![CDATA[x</desc>"), "an unclosed CDATA section"},
      {"<!DOCTYPE svg SYSTEM \"a.dtd\" [ ]>" + svg(path), "internal subset are not supported"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"\n  width=\"4\"\n  <path/>", "(line 3, column 3): a name was expected"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"", "an unclosed start tag"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.document.substr(0, 160));
    const auto document = parse(c.document);
    ASSERT_FALSE(document.has_value());
    EXPECT_NE(document.error().find(c.reason), std::string::npos) << document.error();
  }

  // A byte order mark, a declaration, an instruction, comments and CDATA around the content;
  // single quotes; references in values; the SVG and XLink namespaces under prefixes of their own.
  const std::string png = png_address(tiny_png());
  const auto accepted = parse(
      "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<!-- made by hand -->\n"
      "<?editor keep this?>\n<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'svg11.dtd'>\n"
      "<s:svg xmlns:s='http://www.w3.org/2000/svg' xmlns:l='http://www.w3.org/1999/xlink' width='40' height='30'>"
      "<s:desc>&lt;&gt;&amp;&quot;&apos; <![CDATA[<not> & markup]]> caf\xC3\xA9</s:desc>"
      "<s:path d='M0 0&#10;H5&#x9;V5Z' fill='&#x23;f00'/><s:path d=\"M0 0H5V5Z\" fill='r&#101;d'/>"
      "<s:image width='4' height='3' l:href='" + png + "'/></s:svg>\n<!-- after -->\n");
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // Two paths and one image; the description is read, with its references and CDATA, but adds no
  // item.
  ASSERT_EQ(accepted->items.size(), 3u);
  // &#x23; is '#', so the value reads #f00. References must be expanded before the colour is
  // parsed.
  EXPECT_EQ(std::get<Rgb>(std::get<Shape>(accepted->items[0]).fill), (Rgb{1, 0, 0}));
  // The references stand for a line feed and a tab, which separate path commands like ordinary
  // white space: M, H, V and Z make 4 segments.
  EXPECT_EQ(std::get<Shape>(accepted->items[0]).path.size(), 4u);
  // &#101; is 'e', which completes the colour name red.
  EXPECT_EQ(std::get<Rgb>(std::get<Shape>(accepted->items[1]).fill), (Rgb{1, 0, 0}));
  // The href is written with the prefix l, so the image is found only if the attribute is matched
  // by its namespace and not by the spelling "xlink:href".
  EXPECT_EQ(std::get<Picture>(accepted->items[2]).pixels->width, 4);
}

TEST(SvgDocument, RefusesDocumentsBeyondItsLimits) {
  const std::string png = png_address(tiny_png());
  const std::string image = "<image width=\"4\" height=\"3\" href=\"" + png + "\"/>";
  struct Case {
    std::string document;
    Limits limits;
    std::string reason;
  };
  // Each row lowers one limit to just below what its document needs, apart from the byte limit,
  // which the root's start tag alone exceeds. The root counts as an element and as a level: two
  // paths make 3 elements, three nested defs make depth 4. Segments are counted over the whole
  // document: the first path uses 3 of 5, so the second is told it may have no more than 2. Two 4
  // by 3 images hold 24 pixels together, over the 20 allowed, though one alone would fit.
  const Case cases[] = {
      {svg("<path d=\"M0 0H5V5Z\"/>"), {.document_bytes = 64}, "the document is larger than 64 bytes"},
      {svg("<path d=\"M0 0\"/><path d=\"M0 0\"/>"), {.elements = 2}, "more than 2 elements"},
      {svg("<defs><defs><defs/></defs></defs>"), {.depth = 3}, "elements nested too deeply"},
      {svg("<path d=\"M0 0H5V5\"/><path d=\"M0 0H5V5\"/>"), {.path_segments = 5}, "more than 2 segments"},
      {svg(image + image), {.images = 1}, "more than 1 images"},
      {svg(image), {.image_side = 3}, "a 4 by 3 PNG image is too large"},
      {svg(image + image), {.image_pixels = 20}, "the images hold too many pixels together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto document = parse(c.document, c.limits);
    ASSERT_FALSE(document.has_value());
    EXPECT_NE(document.error().find(c.reason), std::string::npos) << document.error();
    // The same text must parse under the default limits, which proves that the lowered limit
    // caused the refusal and not some other flaw in the document.
    EXPECT_TRUE(parse(c.document).has_value()) << "within the usual limits";
  }
}

// Singular transforms and vanishing sizes draw nothing, and never leave the caller's cairo
// context in an error state (which would blank the rest of the window for good).
TEST(SvgRender, DegenerateGeometryDrawsNothingAndLeavesTheContextUsable) {
  const std::string png = png_address(tiny_png());
  // The shapes fail in different ways. scale(0) and matrix(1 1 1 1 0 0) have a determinant of 0,
  // the latter flattening the plane onto a line; scale(1e-100) can still be inverted but shrinks
  // the shape to nothing visible. The squashed pattern is singular through its own transform, and
  // "M0 0H40" also gives it a bounding box without height. The images vanish by size or by scale.
  const auto document = parse(svg(
      "<path d=\"M0 0H40V30H0Z\" fill=\"red\" transform=\"scale(0)\"/>"
      "<path d=\"M0 0H40V30H0Z\" fill=\"red\" transform=\"matrix(1 1 1 1 0 0)\"/>"
      "<path d=\"M0 0H40V30H0Z\" fill=\"red\" transform=\"scale(1e-100)\"/>"
      "<path d=\"M0 0H40V30H0Z\" fill=\"url(#squashed)\"/>"
      "<path d=\"M0 0H40\" fill=\"url(#squashed)\"/>"
      "<image width=\"1e-300\" height=\"1e-300\" href=\"" + png + "\"/>"
      "<image width=\"40\" height=\"30\" transform=\"scale(1e-100)\" href=\"" + png + "\"/>"
      "<defs><pattern id=\"squashed\" width=\"1\" height=\"1\" patternTransform=\"scale(0 1)\">"
      "<path d=\"M0 0H1V1Z\" fill=\"blue\"/></pattern></defs>",
      "width=\"40\" height=\"30\" viewBox=\"0 0 40 30\""));
  ASSERT_TRUE(document.has_value()) << document.error();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 30);
  cairo_t* cr = cairo_create(surface);
  // A scale of 1e-150 has the determinant 1e-300, which a double can still hold, so this call
  // itself succeeds. Combined with the document's 1e-100 it becomes 1e-250, whose square
  // underflows to 0.
  cairo_scale(cr, 1e-150, 1e-150);  // tiny, so that the document's own tiny scales make it singular
  // Geometry that cannot be drawn is skipped and still counts as success, not as a rendering
  // error.
  EXPECT_TRUE(render_document(cr, *document, 40, 30).has_value());
  // Back to normal scale, so the second pass meets the document's own degenerate transforms
  // without help from the context's.
  cairo_identity_matrix(cr);
  EXPECT_TRUE(render_document(cr, *document, 40, 30).has_value());
  // A cairo context keeps its first error and ignores later drawing calls, so one check at the end
  // covers both passes.
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  // Pending drawing must be flushed before the pixel memory is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int painted = 0;
  // A new ARGB32 surface starts as zeros, so one nonzero byte is enough to show that something was
  // painted. This counts bytes, not pixels, over 30 full rows of at least 160 bytes.
  for (int i = 0; i < cairo_image_surface_get_stride(surface) * 30; ++i) painted += data[i] != 0;
  EXPECT_EQ(painted, 0);
  // The context holds its own reference to the surface, so both must be released. The pixel
  // pointer belongs to the surface and is not used past this point.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace kp::builtin_svg
