// The bytes of a PKCS#7 / CMS SignedData that its signature does not cover, refused on every
// system: the structure must be DER (one encoding for each value, so nothing can be re-spelt),
// algorithm parameters absent or NULL (RSASSA-PSS: exactly those of its digest), each digest
// algorithm listed once, and the signer named by the very issuer bytes of its certificate.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kp::platform {

// Whether `der` is one strictly DER-encoded ContentInfo of type SignedData, with one signer
// named by issuer and serial number, whose envelope carries nothing that its signature leaves
// uncovered. The error says what was found. Portable: it reads bytes and nothing else.
std::expected<void, std::string> check_signed_data_der(std::string_view der);

// The signature in a PE file's certificate table (its bytes from the security directory's
// offset to the end of the file): one WIN_CERTIFICATE entry of revision 2.0 holding PKCS#7
// signed data, its DER element, then zeros up to the next multiple of 8 bytes, and nothing else.
std::expected<std::string_view, std::string> signature_in_certificate_table(std::string_view table);

// The encoded size (header and content) of the DER element at the start of `bytes`, or 0 when
// no element with a definite, minimally written length fits inside them.
std::size_t der_element_size(std::string_view bytes);

}  // namespace kp::platform
