// Code signatures on Windows: Authenticode through WinVerifyTrust, and the publisher pin on the
// signer it found. The file is opened once, without write or delete sharing, before the check
// and stays open until the verified program has been started, so nobody can change or swap it
// in between: the file checked is the file that runs.
#include "platform/win32_revocation.hpp"
#include "platform/win32_platform.hpp"

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/signature_policy.hpp"
#include "platform/signed_data.hpp"

namespace kp::platform {
namespace {

// The words of the log for WinVerifyTrust's answers; the code itself is kept for callers.
SignatureRefusal refusal_of(LONG status) {
  switch (static_cast<DWORD>(status)) {
    case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
    case static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN):
      return SignatureRefusal::NoSignature;
    case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
    case static_cast<DWORD>(CRYPT_E_HASH_VALUE):
      return SignatureRefusal::BadDigest;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return SignatureRefusal::WrongUsage;
    default:
      return SignatureRefusal::UntrustedChain;  // untrusted root, expired, revoked, distrusted...
  }
}

// One WinVerifyTrust verification whose state (the signer and its chain) stays readable until
// the object goes: the system's generic Authenticode policy, no user interface. Revocation is
// checked afterwards (check_revocation), where unreachable information need not fail the check.
class TrustCheck {
 public:
  TrustCheck(const Path& path, HANDLE file) {
    file_info_.cbStruct = sizeof file_info_;
    file_info_.pcwszFilePath = path.c_str();
    file_info_.hFile = file;
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_info_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    status_ = ::WinVerifyTrust(no_user(), &action_, &data_);
  }
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;
  ~TrustCheck() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(no_user(), &action_, &data_);
  }

  LONG status() const { return status_; }

  // The primary signer's own certificate, as the verification found it.
  PCCERT_CONTEXT signer() const {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (provider == nullptr) return nullptr;
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr) return nullptr;
    CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(signer, 0);
    return cert != nullptr ? cert->pCert : nullptr;
  }

 private:
  static HWND no_user() { return static_cast<HWND>(INVALID_HANDLE_VALUE); }

  WINTRUST_FILE_INFO file_info_{};
  WINTRUST_DATA data_{};
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status_ = ERROR_SUCCESS;
};

// SHA-256 of the DER SubjectPublicKeyInfo, the form the pin is written in.
std::expected<Sha256, Failure> public_key_sha256(PCCERT_CONTEXT cert) {
  BYTE* der = nullptr;
  DWORD der_size = 0;
  if (!::CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &der_size)) {
    return std::unexpected(win32::last_error());
  }
  const std::unique_ptr<BYTE, decltype(&::LocalFree)> owned(der, &::LocalFree);
  Sha256 digest{};
  DWORD digest_size = static_cast<DWORD>(digest.size());
  if (!::CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, der, der_size, digest.data(), &digest_size) ||
      digest_size != digest.size()) {
    return std::unexpected(win32::last_error());
  }
  return digest;
}

std::expected<void, Failure> check_publisher(const TrustCheck& check, const std::string& pin) {
  if (pin.empty()) return {};
  const PCCERT_CONTEXT signer = check.signer();
  if (signer == nullptr) return std::unexpected(Failure::from_windows(ERROR_NOT_FOUND));
  auto digest = public_key_sha256(signer);
  if (!digest) return std::unexpected(digest.error());
  if (!publisher_allowed(pin, *digest)) {
    return std::unexpected(signature_refused(SignatureRefusal::PublisherMismatch,
                                             "the signer is not the configured publisher",
                                             Failure::from_windows(static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED)).code()));
  }
  return {};
}

// Exactly `size` bytes from `offset` of the held file.
bool read_at(HANDLE file, std::uint64_t offset, void* out, DWORD size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  return ::ReadFile(file, out, size, &read, &at) && read == size;
}

std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

Failure uncovered_bytes(std::string_view what) {
  return signature_refused(SignatureRefusal::BadDigest, what,
                           Failure::from_windows(static_cast<DWORD>(TRUST_E_BAD_DIGEST)).code());
}

// Authenticode's digest leaves out the certificate table, so whatever sits there, or after it,
// passes WinVerifyTrust unseen, and the started program can read it from its own file: a
// signed installer made to carry other code. So the table must end the file, hold one PKCS#7
// signature padded with zeros to 8 bytes only, and its signer may carry no unsigned attributes
// but time stamps (counter-signatures, which Windows checks itself). A nested second signature is
// refused too: WinVerifyTrust checks only the first.
constexpr std::uint32_t max_certificate_table = 1U << 20;  // real ones, time stamps included, are tens of KiB

std::expected<void, Failure> check_certificate_table(HANDLE file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return std::unexpected(win32::last_error());
  const auto file_size = static_cast<std::uint64_t>(size.QuadPart);
  unsigned char dos[64];
  if (!read_at(file, 0, dos, sizeof dos)) return std::unexpected(uncovered_bytes("no PE headers"));
  const std::uint32_t pe_offset = little_endian(dos + 0x3C, 4);
  // Signature, file header (20 bytes), then the optional header's fixed part and directories.
  unsigned char headers[4 + 20 + 240];
  if (!read_at(file, pe_offset, headers, sizeof headers) || std::memcmp(headers, "PE\0\0", 4) != 0) {
    return std::unexpected(uncovered_bytes("no PE headers"));
  }
  const unsigned char* optional = headers + 24;
  const std::uint32_t magic = little_endian(optional, 2);
  const std::size_t directories_at = magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0;
  if (directories_at == 0) return std::unexpected(uncovered_bytes("unknown optional header"));
  const std::uint32_t directory_count = little_endian(optional + directories_at - 4, 4);
  if (directory_count <= IMAGE_DIRECTORY_ENTRY_SECURITY) return std::unexpected(uncovered_bytes("no certificate table"));
  const unsigned char* security = optional + directories_at + 8 * IMAGE_DIRECTORY_ENTRY_SECURITY;
  const std::uint32_t table_offset = little_endian(security, 4);
  const std::uint32_t table_size = little_endian(security + 4, 4);
  if (table_size < 8 || table_size > max_certificate_table || table_offset % 8 != 0 ||
      table_offset > file_size || file_size - table_offset != table_size) {
    return std::unexpected(uncovered_bytes("bytes after the certificate table"));
  }

  std::string table(table_size, '\0');
  if (!read_at(file, table_offset, table.data(), table_size)) return std::unexpected(win32::last_error());
  const auto signature = signature_in_certificate_table(table);
  if (!signature) return std::unexpected(uncovered_bytes(signature.error()));
  // WinVerifyTrust reads the envelope as leniently as OpenSSL does: the same rules hold here.
  if (auto covered = check_signed_data_der(*signature); !covered) {
    return std::unexpected(uncovered_bytes("the signature carries bytes it does not cover: " + covered.error()));
  }

  HCRYPTMSG message = ::CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  if (message == nullptr) return std::unexpected(win32::last_error());
  const std::unique_ptr<void, decltype(&::CryptMsgClose)> owned(message, &::CryptMsgClose);
  if (!::CryptMsgUpdate(message, reinterpret_cast<const BYTE*>(signature->data()), static_cast<DWORD>(signature->size()),
                        TRUE)) {
    return std::unexpected(uncovered_bytes("the signature cannot be read"));
  }
  DWORD signers = 0;
  DWORD signers_size = sizeof signers;
  if (!::CryptMsgGetParam(message, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &signers_size) || signers != 1) {
    return std::unexpected(uncovered_bytes("not exactly one signer"));
  }
  // The whole signer record, which holds its unsigned attributes (asking for those alone trips
  // over Wine when there are none).
  DWORD signer_size = 0;
  if (!::CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &signer_size)) {
    return std::unexpected(win32::last_error());
  }
  std::vector<unsigned char> buffer(std::max<DWORD>(signer_size, sizeof(CMSG_SIGNER_INFO)));
  if (!::CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &signer_size)) {
    return std::unexpected(win32::last_error());
  }
  const CRYPT_ATTRIBUTES* attributes = &reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data())->UnauthAttrs;
  for (DWORD i = 0; i < attributes->cAttr; ++i) {
    const std::string_view oid = attributes->rgAttr[i].pszObjId;
    if (oid != szOID_RSA_counterSign && oid != szOID_RFC3161_counterSign) {
      return std::unexpected(uncovered_bytes("an unsigned attribute that is not a time stamp (" + std::string(oid) + ")"));
    }
  }
  return {};
}

// Revocation of the signer's chain, with the signature's own certificates (the signer's store)
// as intermediates: a revoked certificate refuses the file; unknown revocation is noted.
std::expected<void, Failure> check_revocation(PCCERT_CONTEXT signer, const SignatureTrust& trust) {
  if (signer == nullptr) return std::unexpected(Failure::from_windows(ERROR_NOT_FOUND));
  auto answer = win32::chain_revocation(signer, signer->hCertStore, szOID_PKIX_KP_CODE_SIGNING);
  if (!answer) return std::unexpected(answer.error());
  if (*answer == win32::Revocation::Revoked) {
    return std::unexpected(signature_refused(SignatureRefusal::UntrustedChain, "a certificate of the signer's chain is revoked",
                                             Failure::from_windows(static_cast<DWORD>(CRYPT_E_REVOKED)).code()));
  }
  if (*answer == win32::Revocation::Unknown && trust.note) {
    trust.note("the revocation status of the signer's chain is unknown (its revocation information could not be had)");
  }
  return {};
}

}  // namespace

VerifiedProgram& VerifiedProgram::operator=(VerifiedProgram&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(win32::to_handle(native_));
    native_ = std::exchange(other.native_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

VerifiedProgram::~VerifiedProgram() {
  if (native_ != -1) ::CloseHandle(win32::to_handle(native_));
}

// Trust is the system's: WinVerifyTrust has no way to add anchors of our own, so
// trust.anchors_pem is not used here. The publisher pin applies.
std::expected<VerifiedProgram, Failure> verify_program(const Path& program, const SignatureTrust& trust) {
  auto absolute = win32::absolute(program);
  if (!absolute) return std::unexpected(absolute.error());
  Path path = std::move(*absolute);

  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(win32::last_error());

  {
    const TrustCheck check(path, file.get());
    if (check.status() != ERROR_SUCCESS) {
      const Failure system = Failure::from_windows(static_cast<std::uint32_t>(check.status()));
      return std::unexpected(signature_refused(refusal_of(check.status()), system.text(), system.code()));
    }
    if (auto pinned = check_publisher(check, trust.signer_sha256); !pinned) return std::unexpected(pinned.error());
    if (auto table = check_certificate_table(file.get()); !table) return std::unexpected(table.error());
    if (auto revocation = check_revocation(check.signer(), trust); !revocation) {
      return std::unexpected(revocation.error());
    }
  }
  return VerifiedProgram(win32::from_handle(file.release()), std::move(path));
}

namespace win32 {

// The handle goes when this returns (with `program`): once the process exists, the system
// keeps its image, and the file can be removed after the installer has ended. An installer
// that asks for administrator rights is started elevated while the handle still holds it.
std::expected<Process, Failure> start_verified(VerifiedProgram program, const ProgramStarters& starters) {
  if (program.native() == -1) return std::unexpected(Failure::from_windows(ERROR_INVALID_HANDLE));
  auto handle = start_program(program.path(), starters);
  if (!handle) return std::unexpected(handle.error());
  return Process(from_handle(*handle));
}

}  // namespace win32

std::expected<Process, Failure> start_verified(VerifiedProgram program) {
  return win32::start_verified(std::move(program), win32::ProgramStarters{});
}

}  // namespace kp::platform
