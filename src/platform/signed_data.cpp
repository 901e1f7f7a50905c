// A SignedData's signature covers the content (through its digest) and the signed attributes;
// a verifier re-encodes the attributes, finds the signer's certificate by comparing names in a
// canonical form and reads algorithm identifiers by their object identifier alone. Everything
// else in the envelope could be changed, re-spelt or padded without breaking the signature, and
// the bytes changed would reach the started program's own file. So the envelope is held to the
// one form a signer writes.
#include "platform/signed_data.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kp::platform {
namespace {

// What was found, as fixed texts (trivially copied on the way out); the message is put together
// once, where it leaves this file.
struct Problem {
  const char* text;
  const char* subject = nullptr;  // what the text is about, said before it
};
using Check = std::expected<void, Problem>;

[[gnu::noinline]] std::unexpected<Problem> fail(const char* text, const char* subject = nullptr) {
  return std::unexpected(Problem{text, subject});
}

[[gnu::noinline]] std::string message(const Problem& problem) {
  std::string out;
  if (problem.subject != nullptr) {
    out = problem.subject;
    out += ' ';
  }
  out += problem.text;
  return out;
}

constexpr unsigned char tag_integer = 0x02;
constexpr unsigned char tag_octet_string = 0x04;
constexpr unsigned char tag_null = 0x05;
constexpr unsigned char tag_oid = 0x06;
constexpr unsigned char tag_sequence = 0x30;
constexpr unsigned char tag_set = 0x31;
constexpr unsigned char constructed_bit = 0x20;
constexpr unsigned char context(unsigned n) { return static_cast<unsigned char>(0xA0 | n); }  // [n], constructed

// Object identifiers as their DER contents.
constexpr std::string_view oid_signed_data = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";
constexpr std::string_view oid_rsassa_pss = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0A";
constexpr std::string_view oid_mgf1 = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x08";
constexpr std::string_view oid_sha256 = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";
constexpr std::string_view oid_sha384 = "\x60\x86\x48\x01\x65\x03\x04\x02\x02";
constexpr std::string_view oid_sha512 = "\x60\x86\x48\x01\x65\x03\x04\x02\x03";

// Certificates nest some fifteen levels, a time stamp inside an unsigned attribute about as many
// more; anything deeper is not a signature, and the walk must not run out of stack on it.
constexpr int max_depth = 48;

struct Element {
  unsigned char tag;
  std::string_view whole;    // header and content
  std::string_view content;
};

unsigned char byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// One element with a one-byte tag and a definite length in its shortest form.
std::optional<Element> read_element(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const unsigned char tag = byte_at(bytes, 0);
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // high tag numbers: none in these structures
  const unsigned char first = byte_at(bytes, 1);
  std::size_t header = 2;
  std::size_t length = first;
  if (first & 0x80) {
    const std::size_t count = first & 0x7F;
    // 0x80 is BER's indefinite length; a leading zero byte or a long form for what the short
    // one can say are other spellings of the same length.
    if (count == 0 || count > 4 || bytes.size() < 2 + count || byte_at(bytes, 2) == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte_at(bytes, 2 + i);
    if (length < 0x80) return std::nullopt;
    header += count;
  }
  if (length > bytes.size() - header) return std::nullopt;
  return Element{tag, bytes.substr(0, header + length), bytes.substr(header, length)};
}

// DER's rules for the universal types that are primitive, for the ones these structures hold.
Check check_primitive(unsigned number, std::string_view content) {
  const std::size_t size = content.size();
  switch (number) {
    case 1:  // BOOLEAN
      if (size != 1 || (byte_at(content, 0) != 0x00 && byte_at(content, 0) != 0xFF)) return fail("a BOOLEAN not written as DER");
      return {};
    case 2:   // INTEGER
    case 10:  // ENUMERATED
      if (size == 0 || (size > 1 && ((byte_at(content, 0) == 0x00 && byte_at(content, 1) < 0x80) ||
                                     (byte_at(content, 0) == 0xFF && byte_at(content, 1) >= 0x80)))) {
        return fail("an INTEGER not in its shortest form");
      }
      return {};
    case 3: {  // BIT STRING: the unused bits named and zero
      if (size == 0) return fail("an empty BIT STRING");
      const unsigned unused = byte_at(content, 0);
      if (unused > 7 || (size == 1 && unused != 0) ||
          (unused > 0 && (byte_at(content, size - 1) & ((1U << unused) - 1)) != 0)) {
        return fail("a BIT STRING not written as DER");
      }
      return {};
    }
    case 5:  // NULL
      if (size != 0) return fail("a NULL with contents");
      return {};
    case 6:  // OBJECT IDENTIFIER: each sub-identifier in its shortest form, the last one ended
      if (size == 0 || (byte_at(content, size - 1) & 0x80) != 0) return fail("an OBJECT IDENTIFIER cut short");
      for (std::size_t i = 0; i < size; ++i) {
        const bool starts = i == 0 || (byte_at(content, i - 1) & 0x80) == 0;
        if (starts && byte_at(content, i) == 0x80) return fail("an OBJECT IDENTIFIER not in its shortest form");
      }
      return {};
    case 4:                                                 // OCTET STRING
    case 12: case 18: case 19: case 20: case 21: case 22:  // UTF8, Numeric, Printable, T61, Videotex, IA5
    case 23: case 24:                                       // UTCTime, GeneralizedTime
    case 25: case 26: case 27: case 28: case 30:            // Graphic, Visible, General, Universal, BMP
      return {};
    default:
      return fail("an element of a type that no signature holds");
  }
}

// X.690's order of a SET OF: the encodings ascending, a shorter one read as padded with zeros.
bool in_set_order(std::string_view first, std::string_view second) {
  const std::size_t size = std::max(first.size(), second.size());
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned a = i < first.size() ? byte_at(first, i) : 0;
    const unsigned b = i < second.size() ? byte_at(second, i) : 0;
    if (a != b) return a < b;
  }
  return true;
}

// The contents of a constructed element (or the whole input): DER elements that fill it
// exactly, SEQUENCE and SET constructed, every other universal type primitive (a constructed
// string is BER), universal SETs in their order. Context-tagged primitives are opaque here.
Check check_der(std::string_view contents, int depth) {
  if (depth > max_depth) return fail("nested deeper than any signature");
  while (!contents.empty()) {
    const auto element = read_element(contents);
    if (!element) return fail("not DER: a length that is indefinite, not in its shortest form, or beyond its container");
    const bool constructed = (element->tag & constructed_bit) != 0;
    const bool universal = (element->tag >> 6) == 0;
    const unsigned number = element->tag & 0x1F;
    if (universal && (number == 16 || number == 17)) {
      if (!constructed) return fail("a SEQUENCE or SET written as a primitive");
      if (auto inner = check_der(element->content, depth + 1); !inner) return inner;
      if (number == 17) {
        std::string_view rest = element->content;
        std::string_view last;
        while (!rest.empty()) {
          const auto member = read_element(rest);
          if (!last.empty() && !in_set_order(last, member->whole)) return fail("a SET OF not in DER order");
          last = member->whole;
          rest.remove_prefix(member->whole.size());
        }
      }
    } else if (universal) {
      if (constructed) return fail("a value written in pieces (BER)");
      if (auto value = check_primitive(number, element->content); !value) return value;
    } else if (constructed) {
      if (auto inner = check_der(element->content, depth + 1); !inner) return inner;
    }
    contents.remove_prefix(element->whole.size());
  }
  return {};
}

// The elements inside one constructed element, taken in order by their tags. The whole
// structure has passed check_der before any is read, so every element reads.
class Members {
 public:
  explicit Members(std::string_view contents) : rest_(contents) {}
  std::optional<Element> take(unsigned char tag) {
    if (rest_.empty() || byte_at(rest_, 0) != tag) return std::nullopt;
    return next();
  }
  std::optional<Element> next() {
    auto element = read_element(rest_);
    if (element) rest_.remove_prefix(element->whole.size());
    return element;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Algorithm {
  std::string_view oid;
  std::optional<Element> parameters;
};

std::expected<Algorithm, Problem> read_algorithm(const std::optional<Element>& element, const char* what) {
  if (!element || element->tag != tag_sequence) return fail("is not an algorithm identifier", what);
  Members members(element->content);
  const auto oid = members.take(tag_oid);
  if (!oid) return fail("names no algorithm", what);
  Algorithm algorithm{oid->content, std::nullopt};
  if (!members.done()) algorithm.parameters = members.next();
  if (!members.done()) return fail("has more than an algorithm and its parameters", what);
  return algorithm;
}

// Parameters absent or NULL: the only ones a digest, or an RSA or ECDSA signature, takes.
Check plain_parameters(const Algorithm& algorithm, const char* what) {
  if (algorithm.parameters && algorithm.parameters->tag != tag_null) return fail("carries parameters", what);
  return {};
}

std::expected<Algorithm, Problem> read_plain_algorithm(const std::optional<Element>& element, const char* what) {
  auto algorithm = read_algorithm(element, what);
  if (!algorithm) return algorithm;
  if (auto plain = plain_parameters(*algorithm, what); !plain) return std::unexpected(plain.error());
  return algorithm;
}

std::optional<Element> only_member(const Element& explicit_tag) {
  Members members(explicit_tag.content);
  auto inner = members.next();
  if (!members.done()) return std::nullopt;
  return inner;
}

// RSASSA-PSS parameters as a signer with `digest` writes them: that digest, MGF1 with that
// digest, a salt as long as the digest, the trailer field left at its default (so absent).
Check check_pss_parameters(const std::optional<Element>& parameters, std::string_view digest) {
  const std::size_t salt = digest == oid_sha256 ? 32 : digest == oid_sha384 ? 48 : digest == oid_sha512 ? 64 : 0;
  if (salt == 0) return fail("RSASSA-PSS over a digest other than SHA-256, -384 or -512");
  if (!parameters || parameters->tag != tag_sequence) return fail("RSASSA-PSS without its parameters");
  Members members(parameters->content);
  const auto hash = members.take(context(0));
  const auto mask = members.take(context(1));
  const auto salt_length = members.take(context(2));
  if (!hash || !mask || !salt_length || !members.done()) return fail("RSASSA-PSS parameters other than digest, MGF1 and salt");
  auto hash_algorithm = read_plain_algorithm(only_member(*hash), "the RSASSA-PSS digest");
  if (!hash_algorithm) return std::unexpected(hash_algorithm.error());
  auto mask_algorithm = read_algorithm(only_member(*mask), "the RSASSA-PSS mask");
  if (!mask_algorithm) return std::unexpected(mask_algorithm.error());
  if (mask_algorithm->oid != oid_mgf1) return fail("an RSASSA-PSS mask other than MGF1");
  auto mask_digest = read_plain_algorithm(mask_algorithm->parameters, "the MGF1 digest");
  if (!mask_digest) return std::unexpected(mask_digest.error());
  const auto salt_value = only_member(*salt_length);
  if (hash_algorithm->oid != digest || mask_digest->oid != digest || !salt_value || salt_value->tag != tag_integer ||
      salt_value->content.size() != 1 || byte_at(salt_value->content, 0) != salt) {
    return fail("RSASSA-PSS parameters that are not those of the signer's digest");
  }
  return {};
}

// The issuer and serial number of each certificate in the carried set, walked where needed
// rather than gathered: a name is the certificate's issuer Name and its serial INTEGER, each
// with header and contents, as the certificate's signer wrote them.
Check check_certificates(const Element& set) {
  Members certificates(set.content);
  while (!certificates.done()) {
    const auto certificate = certificates.take(tag_sequence);
    if (!certificate) return fail("a carried certificate that is not an X.509 certificate");
    Members parts(certificate->content);
    const auto tbs = parts.take(tag_sequence);
    if (!tbs) return fail("a carried certificate without its signed part");
    Members fields(tbs->content);
    (void)fields.take(context(0));  // version
    const auto serial = fields.take(tag_integer);
    const auto algorithm = fields.take(tag_sequence);
    const auto issuer = fields.take(tag_sequence);
    if (!serial || !algorithm || !issuer) return fail("a carried certificate without serial number or issuer");
  }
  return {};
}

// The issuer Name of each carried certificate with that serial number, in turn; the set has
// passed check_certificates.
template <class Visit>
void for_each_issuer_of(std::string_view certificates, std::string_view serial, Visit visit) {
  Members list(certificates);
  while (!list.done()) {
    Members fields(list.next()->content);
    Members tbs(fields.next()->content);
    (void)tbs.take(context(0));
    const auto number = tbs.next();
    (void)tbs.next();
    if (number->whole == serial) visit(tbs.next()->whole);
  }
}

// The signer is named by issuer and serial number. A verifier compares names in a canonical
// form (letter case and string types folded), so a name spelt otherwise would be bytes nobody
// checked: the name must be the carried certificate's, byte for byte. A serial number that no
// carried certificate has is left to the chain check, which says the signer is missing.
Check check_signer_name(const Element& identifier, std::string_view certificates) {
  Members members(identifier.content);
  const auto issuer = members.take(tag_sequence);
  const auto serial = members.take(tag_integer);
  if (!issuer || !serial || !members.done()) return fail("the signer is not named by issuer and serial number");
  bool serial_known = false, issuer_matches = false;
  for_each_issuer_of(certificates, serial->whole, [&](std::string_view name) {
    serial_known = true;
    issuer_matches = issuer_matches || name == issuer->whole;
  });
  if (serial_known && !issuer_matches) return fail("the signer's issuer is not written as in its certificate");
  return {};
}

Check check_attributes(const Element& set) {
  Members attributes(set.content);
  while (!attributes.done()) {
    const auto attribute = attributes.take(tag_sequence);
    if (!attribute) return fail("a signed attribute that is not an attribute");
    Members parts(attribute->content);
    if (!parts.take(tag_oid) || !parts.take(tag_set) || !parts.done()) return fail("a signed attribute not written as one");
  }
  return {};
}

Check check_signer(const Element& signer, std::string_view certificates) {
  Members fields(signer.content);
  if (!fields.take(tag_integer)) return fail("a signer without its version");
  const auto identifier = fields.take(tag_sequence);
  if (!identifier) return fail("the signer is not named by issuer and serial number");
  if (auto named = check_signer_name(*identifier, certificates); !named) return named;
  auto digest = read_plain_algorithm(fields.next(), "the signer's digest algorithm");
  if (!digest) return std::unexpected(digest.error());
  if (const auto attributes = fields.take(context(0))) {
    if (auto read = check_attributes(*attributes); !read) return read;
  }
  auto signature = read_algorithm(fields.next(), "the signature algorithm");
  if (!signature) return std::unexpected(signature.error());
  if (signature->oid == oid_rsassa_pss) {
    if (auto pss = check_pss_parameters(signature->parameters, digest->oid); !pss) return pss;
  } else if (auto plain = plain_parameters(*signature, "the signature algorithm"); !plain) {
    return plain;
  }
  if (!fields.take(tag_octet_string)) return fail("a signer without its signature value");
  (void)fields.take(context(1));  // unsigned attributes: what each system allows is its own rule
  if (!fields.done()) return fail("a signer with fields after its unsigned attributes");
  return {};
}

Check check_signed_data(const Element& signed_data) {
  Members fields(signed_data.content);
  if (!fields.take(tag_integer)) return fail("a SignedData without its version");
  const auto digests = fields.take(tag_set);
  if (!digests) return fail("a SignedData without its digest algorithms");
  Members digest_list(digests->content);
  while (!digest_list.done()) {
    const auto element = digest_list.next();
    auto digest = read_plain_algorithm(element, "a listed digest algorithm");
    if (!digest) return std::unexpected(digest.error());
    // Each one against those before it: a handful at most.
    Members earlier(digests->content.substr(0, static_cast<std::size_t>(element->whole.data() - digests->content.data())));
    while (!earlier.done()) {
      if (read_algorithm(earlier.next(), nullptr)->oid == digest->oid) return fail("a digest algorithm listed twice");
    }
  }
  const auto content = fields.take(tag_sequence);
  if (!content) return fail("a SignedData without its content information");
  Members content_fields(content->content);
  if (!content_fields.take(tag_oid)) return fail("signed content without its type");
  (void)content_fields.take(context(0));
  if (!content_fields.done()) return fail("signed content with more than its type and value");
  std::string_view certificates;
  if (const auto carried = fields.take(context(0))) {
    if (auto read = check_certificates(*carried); !read) return read;
    certificates = carried->content;
  }
  (void)fields.take(context(1));  // revocation lists: what each system allows is its own rule
  const auto signers = fields.take(tag_set);
  if (!signers || !fields.done()) return fail("a SignedData without its signers, or with more after them");
  Members signer_list(signers->content);
  const auto signer = signer_list.take(tag_sequence);
  if (!signer || !signer_list.done()) return fail("not exactly one signer");
  return check_signer(*signer, certificates);
}

}  // namespace

std::size_t der_element_size(std::string_view bytes) {
  const auto element = read_element(bytes);
  return element ? element->whole.size() : 0;
}

std::expected<std::string_view, std::string> signature_in_certificate_table(std::string_view table) {
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  constexpr std::uint16_t revision_2_0 = 0x0200;
  constexpr std::uint16_t pkcs_signed_data = 0x0002;
  auto little_endian = [&](std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | byte_at(table, at + static_cast<std::size_t>(i));
    return value;
  };
  if (table.size() < 8) return fail("not a single PKCS#7 signature");
  const std::uint32_t entry_length = little_endian(0, 4);
  if (entry_length < 8 || entry_length > table.size() || little_endian(4, 2) != revision_2_0 ||
      little_endian(6, 2) != pkcs_signed_data) {
    return fail("not a single PKCS#7 signature");
  }
  const std::string_view signature = table.substr(8, entry_length - 8);
  const std::size_t der_size = der_element_size(signature);
  if (der_size == 0 || (8 + der_size + 7) / 8 * 8 != table.size() ||
      table.substr(8 + der_size).find_first_not_of('\0') != std::string_view::npos) {
    return fail("bytes beside the signature in the certificate table");
  }
  return signature.substr(0, der_size);
}

namespace {

Check check_content_info(std::string_view der) {
  const auto info = read_element(der);
  if (!info || info->whole.size() != der.size() || info->tag != tag_sequence) {
    return fail("not one DER element");
  }
  if (auto structure = check_der(der, 0); !structure) return structure;
  Members fields(info->content);
  const auto type = fields.take(tag_oid);
  const auto explicit_content = fields.take(context(0));
  if (!type || type->content != oid_signed_data || !explicit_content || !fields.done()) {
    return fail("not a ContentInfo of type SignedData");
  }
  const auto signed_data = only_member(*explicit_content);
  if (!signed_data || signed_data->tag != tag_sequence) return fail("not a ContentInfo of type SignedData");
  return check_signed_data(*signed_data);
}

}  // namespace

std::expected<void, std::string> check_signed_data_der(std::string_view der) {
  if (auto checked = check_content_info(der); !checked) return std::unexpected(message(checked.error()));
  return {};
}

}  // namespace kp::platform
