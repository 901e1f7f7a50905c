// Code signatures on Windows: Authenticode through WinVerifyTrust, and the publisher pin on the
// signer it found. The file is opened once, without write or delete sharing, before the check
// and stays open until the verified program has been started, so nobody can change or swap it
// in between: the file checked is the file that runs.
#include "platform/win32_support.hpp"

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>

#include "platform/platform.hpp"
#include "platform/signature_policy.hpp"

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
// the object goes: the system's generic Authenticode policy, no user interface, revocation not
// checked.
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
  std::error_code ec;
  Path path = std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(Failure(ec));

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
