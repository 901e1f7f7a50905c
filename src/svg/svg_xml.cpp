/*
 * Reads an XML document in one forward pass over its bytes and reports elements to a Handler as
 * they open and close. read() builds a Parser whose run() first checks the encoding of the whole
 * text, then picks a method by the characters at the shared offset pos_; on success that method
 * leaves pos_ just past what it consumed. Open elements and namespace bindings live on two stacks
 * that grow at a start tag and shrink when the element ends. The first failure travels back as a
 * Stop, and read() turns its offset into a line and column.
 */
#include "svg/svg_xml.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kp::builtin_svg::xml {

namespace {

// Why the reading stopped: a well-formedness error at a byte offset, or a message (the
// handler's, or a refusal that is not a grammar error) passed on as it is.
struct Stop {
  // Empty for a handler's error, an unsupported encoding and an internal subset, whose messages
  // reach the caller without a position.
  std::optional<std::size_t> at;
  std::string message;
};
using Step = std::expected<void, Stop>;

std::unexpected<Stop> broken(std::size_t at, std::string what) { return std::unexpected(Stop{at, std::move(what)}); }

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Any non-ASCII character may appear in a name: the document is valid UTF-8 by then, and the
// names this reader looks for are ASCII.
bool name_start(char c) { return is_ascii_letter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80; }
// Digits, '-' and '.' may continue a name but not start it: "a-1" scans whole, "1a" is refused at
// its first byte.
bool name_char(char c) { return name_start(c) || is_digit(c) || c == '-' || c == '.'; }

// Refuses the control characters below 0x20 other than tab, line feed and carriage return, the
// surrogates, and FFFE and FFFF. Raw text and character references both go through it.
bool allowed_character(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Gives six low bits to each continuation byte: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9. The caller checks allowed_character() first, so no surrogate or value above 0x10FFFF
// arrives.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The offset of the first byte that is not valid UTF-8 or not an XML character; nullopt if none.
std::optional<std::size_t> first_bad_character(std::string_view text) {
  // i moves by whole characters, so a bad sequence is reported at its lead byte, not at the
  // continuation byte that failed.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::uint32_t c = lead;
    // The lead byte fixes the length and supplies the top bits. Continuation bytes, and 0xC0 and
    // 0xC1, which could only start overlong forms, end in the last branch. 0xF5 and above land in
    // the three-byte branch and are refused just after the chain.
    if (lead >= 0xF0 && lead <= 0xF4) length = 4, c = lead & 0x07;
    else if (lead >= 0xE0) length = 3, c = lead & 0x0F;
    else if (lead >= 0xC2 && lead < 0xE0) length = 2, c = lead & 0x1F;
    else if (lead >= 0x80) return i;
    // The length must be checked before the loop reads text[i + k], or a sequence cut off by the
    // end of the text would be read past it.
    if (length > 1 && (lead > 0xF4 || text.size() - i < length)) return i;
    for (std::size_t k = 1; k < length; ++k) {
      // Each continuation byte adds six bits: for E2 82 AC, c goes from 2 to 0x82 to 0x20AC.
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      c = c << 6 | (next & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8.
    if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || (c >= 0xD800 && c <= 0xDFFF)) return i;
    if (!allowed_character(c)) return i;
    i += length;
  }
  return std::nullopt;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Good for one run() only, as nothing resets its state. It holds a view of the text and a
// reference to the handler, so both must outlive it.
class Parser {
 public:
  Parser(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

  // Elements reach the handler before the rest of the text is parsed, so a later error can leave
  // it with elements started but not ended.
  Step run() {
    // Done first so that the scanners can compare single bytes: in valid UTF-8 an ASCII byte such
    // as '<' never occurs inside a longer character.
    if (const auto bad = first_bad_character(text_)) return broken(*bad, "not a UTF-8 encoded XML character");
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte order mark
    // The byte after "<?xml" tells the declaration from an instruction whose target only begins
    // that way, such as xml-stylesheet.
    if (starts("<?xml") && pos_ + 5 < text_.size() && (is_white(text_[pos_ + 5]) || text_[pos_ + 5] == '?')) {
      if (auto declared = declaration(); !declared) return declared;
    }
    while (pos_ < text_.size()) {
      // Outside the root only white space and markup may stand, so characters() runs only inside
      // an element.
      if (open_.empty()) {
        skip_white();
        if (pos_ == text_.size()) break;
        if (text_[pos_] != '<') return broken(pos_, root_seen_ ? "text after the root element" : "text before the root element");
      }
      Step step;
      // The longer openings must be tried before the bare "<", which would match them too. An
      // unknown "<!" form does reach start_tag() and fails there, because '!' cannot start a name.
      if (starts("<!--")) step = comment();
      else if (starts("<?")) step = instruction();
      else if (starts("<![CDATA[")) step = cdata();
      else if (starts("<!DOCTYPE")) step = doctype();
      else if (starts("</")) step = end_tag();
      else if (starts("<")) step = start_tag();
      else step = characters();
      if (!step) return step;
    }
    // An empty document, or one holding only comments, gets through the loop without an error and
    // is refused here.
    if (!root_seen_) return broken(pos_, "no root element");
    if (!open_.empty()) return broken(pos_, "the element <" + std::string(open_.back().qname) + "> is not closed");
    return {};
  }

 private:
  struct Open {
    std::string_view qname;
    std::size_t bindings;  // bindings_'s size before the element declared its own
  };
  // The prefix is a view into the document, but the URI is owned, since replacing references can
  // make it differ from the source text.
  struct Binding {
    std::string_view prefix;  // empty: the default namespace
    std::string uri;
  };
  // An attribute whose prefix is not resolved yet, because a declaration later in the same tag may
  // bind it.
  struct RawAttribute {
    std::string_view qname;
    std::string value;
    std::size_t at;
  };

  // False at the end of the text without a bounds check, since substr() accepts an offset equal to
  // the size.
  bool starts(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  bool skip_white() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_white(text_[pos_])) ++pos_;
    return pos_ > from;
  }
  // Past the next `end`, or an error naming the construct left open.
  Step skip_past(std::string_view end, std::string_view construct) {
    const auto found = text_.find(end, pos_);
    // pos_ stays put on failure. cdata() calls with it still on the opening, so the error points
    // there; instruction() has already passed the target.
    if (found == std::string_view::npos) return broken(pos_, "an unclosed " + std::string(construct));
    pos_ = found + end.size();
    return {};
  }

  // Stops at the first byte that cannot continue a name and leaves the caller to judge whether
  // that byte may follow.
  std::expected<std::string_view, Stop> name() {
    const std::size_t from = pos_;
    if (pos_ == text_.size() || !name_start(text_[pos_])) return broken(pos_, "a name was expected");
    while (pos_ < text_.size() && name_char(text_[pos_])) ++pos_;
    return text_.substr(from, pos_ - from);
  }

  // A qualified name: at most one colon, with a prefix and a local part on either side.
  static std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view qname) {
    // "rect" gives an empty prefix and "rect"; "svg:rect" gives "svg" and "rect"; ":a", "a:" and
    // "a:b:c" give nullopt.
    const auto colon = qname.find(':');
    if (colon == std::string_view::npos) return std::pair{std::string_view{}, qname};
    if (colon == 0 || colon + 1 == qname.size() || qname.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    return std::pair{qname.substr(0, colon), qname.substr(colon + 1)};
  }

  // `&...;` at pos_, appended to `out` as what it stands for.
  Step reference(std::string& out) {
    // `at` keeps the offset of the '&' for errors, while pos_ ends just past the ';', so callers
    // go on without advancing.
    const std::size_t at = pos_++;
    const auto semicolon = text_.find(';', pos_);
    // A body may have at most 32 bytes, so a stray '&' is not paired with a ';' far away.
    if (semicolon == std::string_view::npos || semicolon - pos_ > 32) return broken(at, "a reference without its ';'");
    const std::string_view body = text_.substr(pos_, semicolon - pos_);
    pos_ = semicolon + 1;
    if (body.starts_with('#')) {
      const bool hex = body.size() > 1 && body[1] == 'x';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      // Eight digits always fit the 32 bits of c: at most 0xFFFFFFFF in hex and 99999999 in
      // decimal. A longer number could wrap round into an allowed character.
      if (digits.empty() || digits.size() > 8) return broken(at, "a malformed character reference");
      std::uint32_t c = 0;
      for (const char d : digits) {
        // -1 marks a character that is no digit in this base. For "&#x41;" c becomes 4, then 4 *
        // 16 + 1 = 65, an 'A'.
        int value = -1;
        if (is_digit(d)) value = d - '0';
        else if (hex && lower(d) >= 'a' && lower(d) <= 'f') value = lower(d) - 'a' + 10;
        if (value < 0) return broken(at, "a malformed character reference");
        c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
      }
      if (!allowed_character(c)) return broken(at, "a character reference to a character XML does not allow");
      append_utf8(out, c);
      return {};
    }
    static constexpr std::pair<std::string_view, char> predefined[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    // The replacement is not scanned again, so "&amp;lt;" yields the four characters "&lt;".
    for (const auto& [entity, character] : predefined) {
      if (body == entity) {
        out += character;
        return {};
      }
    }
    return broken(at, "the entity &" + std::string(body) + "; is not defined");
  }

  // A quoted attribute value, references replaced and white space characters made spaces.
  std::expected<std::string, Stop> quoted_value() {
    if (pos_ == text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return broken(pos_, "a quoted value was expected");
    const char quote = text_[pos_++];
    std::string value;
    while (true) {
      if (pos_ == text_.size()) return broken(pos_, "an unclosed attribute value");
      const char c = text_[pos_];
      if (c == quote) break;
      if (c == '<') return broken(pos_, "a '<' inside an attribute value");
      // A referenced character bypasses the white space step below: "&#10;" stays a line feed,
      // while a literal one becomes a space. A quote given as a reference does not end the value
      // either.
      if (c == '&') {
        if (auto replaced = reference(value); !replaced) return std::unexpected(replaced.error());
        continue;
      }
      // c still holds the '\r', so the pair adds one space, and the ++pos_ below passes the '\n'.
      if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;  // one line break
      value += is_white(c) ? ' ' : c;
      ++pos_;
    }
    ++pos_;
    return value;
  }

  // name = "value", with white space allowed around the '='; `where` names the construct in
  // the error.
  struct Pair {
    std::string_view name;
    std::string value;
  };
  std::expected<Pair, Stop> name_and_value(std::string_view where) {
    auto key = name();
    if (!key) return std::unexpected(key.error());
    skip_white();
    if (pos_ == text_.size() || text_[pos_] != '=') return broken(pos_, "'=' was expected " + std::string(where));
    ++pos_;
    skip_white();
    auto value = quoted_value();
    if (!value) return std::unexpected(value.error());
    return Pair{*key, std::move(*value)};
  }

  // Searches from the newest binding back, so an inner declaration hides an outer one. nullopt
  // means an undeclared prefix, an empty view means no namespace. The view may point into
  // bindings_, so it must not be used once that vector changes.
  std::optional<std::string_view> namespace_of(std::string_view prefix) const {
    if (prefix == "xml") return xml_namespace;
    for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding) {
      if (binding->prefix == prefix) return std::string_view(binding->uri);
    }
    if (prefix.empty()) return std::string_view{};
    return std::nullopt;
  }

  Step start_tag() {
    const std::size_t at = pos_++;
    // The root has been seen and nothing is open, so it has already ended.
    if (root_seen_ && open_.empty()) return broken(at, "a second root element");
    auto qname = name();
    if (!qname) return std::unexpected(qname.error());
    std::vector<RawAttribute> raw;
    bool empty = false;
    while (true) {
      // Remembered rather than demanded at once, because the closing '>' or "/>" needs no space
      // before it, while a further attribute does.
      const bool spaced = skip_white();
      if (pos_ == text_.size()) return broken(pos_, "an unclosed start tag");
      if (starts("/>")) {
        empty = true;
        pos_ += 2;
        break;
      }
      if (text_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (!spaced) return broken(pos_, "a space was expected before an attribute");
      const std::size_t attribute_at = pos_;
      auto attribute = name_and_value("after an attribute's name");
      if (!attribute) return std::unexpected(attribute.error());
      // Names are compared as written, which also catches an xmlns declaration given twice.
      if (std::any_of(raw.begin(), raw.end(), [&](const RawAttribute& a) { return a.qname == attribute->name; })) {
        return broken(attribute_at, "the attribute " + std::string(attribute->name) + " is given twice");
      }
      raw.push_back({attribute->name, std::move(attribute->value), attribute_at});
    }
    return open_element(*qname, at, raw, empty);
  }

  // Declares the tag's namespaces, resolves its names and hands it on.
  Step open_element(std::string_view qname, std::size_t at, std::vector<RawAttribute>& raw, bool empty) {
    // Cutting bindings_ back to this size when the element ends drops its declarations and
    // uncovers those they hid.
    const std::size_t mark = bindings_.size();
    // Declarations get a pass of their own because a prefix may be used before the attribute that
    // binds it. It also finishes growing bindings_ before views of its URIs are taken; growth
    // could move the strings and leave such views dangling.
    for (RawAttribute& attribute : raw) {
      const auto parts = split(attribute.qname);
      if (!parts) return broken(attribute.at, "a misplaced ':' in the name " + std::string(attribute.qname));
      // An empty value is accepted here and takes the default namespace away; for a prefix it is
      // refused below.
      if (attribute.qname == "xmlns") {
        bindings_.push_back({{}, std::move(attribute.value)});
      } else if (parts->first == "xmlns") {
        if (attribute.value.empty()) return broken(attribute.at, "the prefix " + std::string(parts->second) + " is bound to nothing");
        bindings_.push_back({parts->second, std::move(attribute.value)});
      }
    }
    const auto parts = split(qname);
    if (!parts) return broken(at, "a misplaced ':' in the name " + std::string(qname));
    const auto space = namespace_of(parts->first);
    if (!space) return broken(at, "the prefix " + std::string(parts->first) + " is not declared");
    std::vector<Attribute> attributes;
    attributes.reserve(raw.size());
    for (RawAttribute& attribute : raw) {
      if (attribute.qname == "xmlns" || attribute.qname.starts_with("xmlns:")) continue;
      // Dereferenced without a check because the first pass has refused the names split() rejects.
      const auto [prefix, local] = *split(attribute.qname);
      std::string_view uri;
      // Unlike the element's name, an attribute without a prefix does not take the default
      // namespace: its URI stays empty.
      if (!prefix.empty()) {
        const auto bound = namespace_of(prefix);
        if (!bound) return broken(attribute.at, "the prefix " + std::string(prefix) + " is not declared");
        uri = *bound;
        // Two prefixes for one namespace can still name one attribute twice.
        const auto same = [&](const Attribute& a) { return a.name.space == uri && a.name.local == local; };
        if (std::any_of(attributes.begin(), attributes.end(), same)) {
          return broken(attribute.at, "the attribute " + std::string(attribute.qname) + " is given twice");
        }
      }
      attributes.push_back({{uri, local}, std::move(attribute.value)});
    }
    // Set when the root opens, not when it closes, so that doctype() also refuses a declaration
    // inside the root.
    root_seen_ = true;
    // The names and the span are views into the document, bindings_ and a local vector, so a
    // handler must copy what it wants to keep.
    if (auto started = handler_.start_element({*space, parts->second}, attributes); !started) {
      return std::unexpected(Stop{std::nullopt, std::move(started.error())});
    }
    // An empty element never enters open_, so its end is reported here. The handler sees the same
    // two calls as for a separate end tag.
    if (empty) {
      handler_.end_element();
      bindings_.resize(mark);
    } else {
      open_.push_back({qname, mark});
    }
    return {};
  }

  Step end_tag() {
    const std::size_t at = pos_;
    pos_ += 2;
    auto qname = name();
    if (!qname) return std::unexpected(qname.error());
    skip_white();
    if (pos_ == text_.size() || text_[pos_] != '>') return broken(pos_, "'>' was expected to end the end tag");
    ++pos_;
    // Must precede the uses of back(), which needs a non-empty vector.
    if (open_.empty()) return broken(at, "the end tag </" + std::string(*qname) + "> closes no element");
    // Compared as written, so a different prefix for the same namespace does not match.
    if (open_.back().qname != *qname) {
      return broken(at, "the end tag </" + std::string(*qname) + "> does not match <" + std::string(open_.back().qname) + ">");
    }
    handler_.end_element();
    bindings_.resize(open_.back().bindings);
    open_.pop_back();
    return {};
  }

  // Text inside an element: checked (references, no "]]>"), not kept.
  Step characters() {
    // Takes replaced references only to discard them; clearing it before each one keeps it from
    // growing with the text.
    std::string scratch;
    while (pos_ < text_.size() && text_[pos_] != '<') {
      if (text_[pos_] == '&') {
        scratch.clear();
        if (auto replaced = reference(scratch); !replaced) return replaced;
        continue;
      }
      if (starts("]]>")) return broken(pos_, "']]>' in text");
      ++pos_;
    }
    return {};
  }

  Step comment() {
    const std::size_t at = pos_;
    // Passing the opening first keeps its own dashes from being taken for the closing ones.
    pos_ += 4;
    const auto dashes = text_.find("--", pos_);
    if (dashes == std::string_view::npos) return broken(at, "an unclosed comment");
    // The first "--" must belong to the end, so both "a -- b" and an ending of "--->" are refused.
    if (dashes + 2 >= text_.size() || text_[dashes + 2] != '>') return broken(dashes, "'--' inside a comment");
    pos_ = dashes + 3;
    return {};
  }

  Step instruction() {
    const std::size_t at = pos_;
    pos_ += 2;
    auto target = name();
    if (!target) return std::unexpected(target.error());
    // Matches any letter case. A declaration with even one space before it arrives here, since
    // run() looks for one only at the start.
    if (equal_ignoring_case(*target, "xml")) return broken(at, "an XML declaration that is not at the start");
    if (pos_ < text_.size() && !is_white(text_[pos_]) && !starts("?>")) return broken(pos_, "a space was expected after the target");
    return skip_past("?>", "processing instruction");
  }

  Step cdata() {
    if (open_.empty()) return broken(pos_, "a CDATA section outside the root element");
    return skip_past("]]>", "CDATA section");
  }

  // <?xml version="1.0" encoding="..." standalone="..."?>: only UTF-8 (or its ASCII subset) is read.
  Step declaration() {
    pos_ += 5;
    bool version = false;
    // A declaration without its "?>" ends the loop through an error: at the end of the text name()
    // fails.
    while (true) {
      skip_white();
      if (starts("?>")) break;
      const std::size_t at = pos_;
      auto pair = name_and_value("in the XML declaration");
      if (!pair) return std::unexpected(pair.error());
      const auto& [key, value] = *pair;
      if (key == "version") {
        if (!value.starts_with("1.")) return broken(at, "XML version " + value + " is not supported");
        version = true;
      } else if (key == "encoding") {
        if (!equal_ignoring_case(value, "UTF-8") && !equal_ignoring_case(value, "US-ASCII")) {
          return std::unexpected(Stop{std::nullopt, "only UTF-8 documents are supported, not " + value});
        }
      } else if (key != "standalone") {
        return broken(at, "the XML declaration has no " + std::string(key));
      }
    }
    pos_ += 2;
    if (!version) return broken(pos_, "the XML declaration gives no version");
    return {};
  }

  // <!DOCTYPE name (SYSTEM "..." | PUBLIC "..." "...")? >, read past, never fetched.
  Step doctype() {
    const std::size_t at = pos_;
    // root_seen_ covers a declaration inside or after the root, doctype_seen_ a second one before
    // it.
    if (root_seen_ || doctype_seen_) return broken(at, "a misplaced document type declaration");
    doctype_seen_ = true;
    pos_ += 9;
    if (!skip_white()) return broken(pos_, "a space was expected after DOCTYPE");
    if (auto root = name(); !root) return std::unexpected(root.error());
    while (true) {
      skip_white();
      if (pos_ == text_.size()) return broken(at, "an unclosed document type declaration");
      const char c = text_[pos_];
      if (c == '>') break;
      if (c == '[') return std::unexpected(Stop{std::nullopt, "document type declarations with an internal subset are not supported"});
      // Literals are jumped over whole, so a '>' or '[' between quotes neither ends the
      // declaration nor gets it refused.
      if (c == '"' || c == '\'') {
        const auto close = text_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return broken(pos_, "an unclosed literal");
        pos_ = close + 1;
        continue;
      }
      auto keyword = name();
      if (!keyword) return std::unexpected(keyword.error());
      if (*keyword != "SYSTEM" && *keyword != "PUBLIC") return broken(pos_, "unexpected " + std::string(*keyword) + " in DOCTYPE");
    }
    ++pos_;
    return {};
  }

  std::string_view text_;
  Handler& handler_;
  // The next unread byte; never beyond text_.size(), which starts() relies on.
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::vector<Binding> bindings_;
  bool root_seen_ = false, doctype_seen_ = false;
};

std::string position(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const auto line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::expected<void, std::string> read(std::string_view document, Handler& handler) {
  Parser parser(document, handler);
  auto done = parser.run();
  if (done) return {};
  // Must come before the offset is dereferenced below.
  if (!done.error().at) return std::unexpected(std::move(done.error().message));
  return std::unexpected("not well-formed XML (" + position(document, *done.error().at) + "): " + done.error().message);
}

}  // namespace kp::builtin_svg::xml
