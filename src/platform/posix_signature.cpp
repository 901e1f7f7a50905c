// Code signatures on POSIX: the program is copied once into a sealed memory file, and the CMS
// signature appended to it (the layout of signed Linux kernel modules) is checked with OpenSSL
// over exactly those bytes. start_verified later runs that same memory file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3+; older kernels refuse it with EINVAL
#endif

namespace kp::platform {
namespace {

constexpr std::string_view signature_magic = "~Module signature appended~\n";
constexpr std::size_t info_size = 12;
constexpr std::uint8_t id_pkcs7 = 2;

Failure bad_signature(std::string text) { return Failure(std::move(text), std::errc::bad_message); }

// The OpenSSL error queue of this thread as one line, emptied on the way.
std::string drain_openssl_errors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
      text += ": ";
      text += data;
    }
  }
  return text;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<void, Failure> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failure::from_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Fd, Failure> create_memory_file() {
  constexpr const char* name = "kestrelpix-installer";
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(Failure::from_errno(errno));
  return Fd(fd);
}

// Copies the file into a memory file, makes it executable for the owner only and seals it
// against every change. The result is opened read-only, so no writer remains.
std::expected<Fd, Failure> read_sealed(const Path& path) {
  Fd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (source.get() < 0) return std::unexpected(Failure::from_errno(errno));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return std::unexpected(Failure::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(Failure("not a regular file", std::errc::invalid_argument));

  auto memory = create_memory_file();
  if (!memory) return std::unexpected(memory.error());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failure::from_errno(errno));
    }
    if (n == 0) break;
    if (auto written = write_all(memory->get(), buffer.data(), static_cast<std::size_t>(n)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (::fchmod(memory->get(), 0500) != 0) return std::unexpected(Failure::from_errno(errno));
  if (::fcntl(memory->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(Failure::from_errno(errno));
  }
  // A descriptor open for writing would make exec fail with ETXTBSY; keep a read-only one.
  const std::string self = "/proc/self/fd/" + std::to_string(memory->get());
  Fd read_only(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (read_only.get() < 0) return std::unexpected(Failure::from_errno(errno));
  return read_only;
}

class Mapping {
 public:
  static std::expected<Mapping, Failure> of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(Failure::from_errno(errno));
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) return Mapping(nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return std::unexpected(Failure::from_errno(errno));
    return Mapping(data, size);
  }
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

struct SignedParts {
  const unsigned char* content;
  std::size_t content_size;
  const unsigned char* signature;
  std::size_t signature_size;
};

// content | DER CMS SignedData | info block | magic, with the checks the kernel makes.
std::expected<SignedParts, Failure> split_signed_file(const unsigned char* data, std::size_t size) {
  const std::size_t trailer = info_size + signature_magic.size();
  if (size < trailer ||
      std::memcmp(data + size - signature_magic.size(), signature_magic.data(), signature_magic.size()) != 0) {
    return std::unexpected(bad_signature("the file carries no appended signature"));
  }
  const unsigned char* info = data + size - trailer;
  const bool pkcs7_layout = info[0] == 0 && info[1] == 0 && info[2] == id_pkcs7 && info[3] == 0 &&
                            info[4] == 0 && info[5] == 0 && info[6] == 0 && info[7] == 0;
  if (!pkcs7_layout) return std::unexpected(bad_signature("the signature information block is not of the CMS kind"));
  const std::size_t signature_size = (std::size_t{info[8]} << 24) | (std::size_t{info[9]} << 16) |
                                     (std::size_t{info[10]} << 8) | std::size_t{info[11]};
  if (signature_size == 0 || signature_size > size - trailer) {
    return std::unexpected(bad_signature("the signature length does not fit the file"));
  }
  const std::size_t content_size = size - trailer - signature_size;
  return SignedParts{data, content_size, data + content_size, signature_size};
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

std::expected<StorePtr, Failure> make_store(const SignatureTrust& trust) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(bad_signature("cannot create a certificate store"));
  // The system's store is optional: a machine without one still trusts the compiled-in anchors.
  if (trust.use_system_store) (void)X509_STORE_set_default_paths(store.get());
  if (!trust.extra_anchors_pem.empty()) {
    BioPtr pem(BIO_new_mem_buf(trust.extra_anchors_pem.data(), static_cast<int>(trust.extra_anchors_pem.size())));
    int added = 0;
    while (X509Ptr cert{PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)}) {
      if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
    }
    if (added == 0) return std::unexpected(bad_signature("the configured trust anchors hold no certificate"));
  }
  ERR_clear_error();  // the end of the PEM list and a missing system store are not failures
  // CMS_verify would ask for the S/MIME purpose, which code-signing certificates lack; the
  // code-signing usage is checked below instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

bool has_code_signing_usage(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  return (flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

std::expected<void, Failure> verify_parts(const SignedParts& parts, const SignatureTrust& trust) {
  if (parts.content_size > static_cast<std::size_t>(INT_MAX) || parts.signature_size > LONG_MAX) {
    return std::unexpected(bad_signature("the signed file is too large"));
  }
  const unsigned char* cursor = parts.signature;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(parts.signature_size)));
  if (!cms || cursor != parts.signature + parts.signature_size) {
    ERR_clear_error();
    return std::unexpected(bad_signature("the appended signature is not one DER CMS structure"));
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    return std::unexpected(bad_signature("the signature is not a detached CMS SignedData"));
  }
  auto store = make_store(trust);
  if (!store) return std::unexpected(store.error());
  BioPtr content(BIO_new_mem_buf(parts.content, static_cast<int>(parts.content_size)));
  if (!content || CMS_verify(cms.get(), nullptr, store->get(), content.get(), nullptr, CMS_BINARY) != 1) {
    return std::unexpected(bad_signature("signature not valid or not trusted: " + drain_openssl_errors()));
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  bool all_code_signing = signers != nullptr && sk_X509_num(signers) > 0;
  for (int i = 0; signers != nullptr && i < sk_X509_num(signers); ++i) {
    all_code_signing = all_code_signing && has_code_signing_usage(sk_X509_value(signers, i));
  }
  sk_X509_free(signers);
  ERR_clear_error();
  if (!all_code_signing) return std::unexpected(bad_signature("the signer's certificate is not for code signing"));
  return {};
}

}  // namespace

VerifiedProgram& VerifiedProgram::operator=(VerifiedProgram&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(other.native_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

VerifiedProgram::~VerifiedProgram() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

std::expected<VerifiedProgram, Failure> verify_program(const Path& program, const SignatureTrust& trust) {
  auto sealed = read_sealed(program);
  if (!sealed) return std::unexpected(sealed.error());
  auto mapping = Mapping::of(sealed->get());
  if (!mapping) return std::unexpected(mapping.error());
  auto parts = split_signed_file(mapping->bytes(), mapping->size());
  if (!parts) return std::unexpected(parts.error());
  if (auto verified = verify_parts(*parts, trust); !verified) return std::unexpected(verified.error());
  return VerifiedProgram(static_cast<std::intptr_t>(sealed->release()), program);
}

}  // namespace kp::platform
