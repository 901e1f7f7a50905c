// Code signatures on POSIX: the CMS signature appended to the program (the layout of signed
// Linux kernel modules) is checked with OpenSSL, reading the program once, in chunks, from the
// descriptor that start_verified later executes. Memory stays the same whatever the size.
// A script installer is copied into a memory file, which is sealed before the check reads it and
// is what runs: an interpreter reads its script as it goes, long after the start, and a process
// of the same user can open an unsealed copy through /proc/PID/fd.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix_files.hpp"
#include "platform/signature_policy.hpp"
#include "platform/signed_data.hpp"

namespace kp::platform {
namespace {

constexpr std::string_view signature_magic = "~Module signature appended~\n";
constexpr std::size_t info_size = 12;
constexpr std::size_t trailer_size = info_size + signature_magic.size();
constexpr std::uint8_t id_pkcs7 = 2;
// A signature with its chain is a few KiB; a length beyond this is not one, and reading it
// would make memory grow with whatever the file claims.
constexpr std::size_t max_signature_size = 1 << 20;
constexpr std::size_t read_chunk = 1 << 18;
// OpenSSL digests the content once per listed digest algorithm, and the list is not covered by
// the signature: one signer needs one, a second leaves room for a signer that lists its own
// apart. More is only work (or a stack overflow) that whoever made the file asked for.
constexpr int max_digest_algorithms = 2;
// Security level 2: RSA of 2048 bits or more, EC of 224 or more.
constexpr int min_key_security_bits = 112;
constexpr int chain_auth_level = 2;

Failure refused(SignatureRefusal reason, std::string_view detail) {
  return signature_refused(reason, detail, std::make_error_code(std::errc::bad_message));
}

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
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads exactly `size` bytes at `offset`; a file that ends early has changed under us.
std::expected<void, Failure> read_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failure::from_errno(errno));
    }
    if (n == 0) return std::unexpected(Failure("the file ended before its signature", std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

struct OpenProgram {
  Fd fd;  // what the check reads and what starts: the file, or a script's sealed copy
  std::uint64_t size;
  bool leased;  // false for a copy, which no one can write
  bool script;
};

// A read lease before the first byte is read: whoever opens the file for writing from here on
// breaks it, and start_verified then refuses to start what may no longer be what was checked.
// A file already open for writing cannot be leased and is refused now. File systems without
// leases (network ones, mostly) answer EINVAL: there the check goes on without one.
std::expected<bool, Failure> take_read_lease(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return true;
  if (errno == EAGAIN) {
    return std::unexpected(Failure("the program is open for writing elsewhere", std::errc::text_file_busy));
  }
  return false;
}

bool starts_as_script(int fd) {
  char head[2] = {};
  return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// Not in every libc's headers yet: a memory file that may be executed (Linux 6.3), asked for
// explicitly so that vm.memfd_noexec=1 does not seal it against execution.
constexpr unsigned memfd_exec = 0x0010U;

// A memory file for a script's copy, close-on-exec here (start_verified clears that for the
// installer alone) and open to sealing.
std::expected<Fd, Failure> memory_file() {
  int fd = ::memfd_create("installer", MFD_CLOEXEC | MFD_ALLOW_SEALING | memfd_exec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(Failure::from_errno(errno));
  return Fd(fd);
}

// Writes all of `data` at the end of the copy.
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

// The whole file copied into a memory file and sealed: from here on nobody, this process
// included, can change, grow or shrink it, or lift the seals. Only then is it checked, so that
// whatever anyone wrote into the copy while it was filled is part of what the check reads.
std::expected<Fd, Failure> sealed_copy(int file, std::uint64_t size) {
  auto copy = memory_file();
  if (!copy) return std::unexpected(copy.error());
  std::vector<char> buffer(read_chunk);
  for (std::uint64_t offset = 0; offset < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    if (auto read = read_at(file, buffer.data(), n, offset); !read) return std::unexpected(read.error());
    if (auto written = write_all(copy->get(), buffer.data(), n); !written) return std::unexpected(written.error());
    offset += n;
  }
  if (::fcntl(copy->get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(Failure::from_errno(errno));
  }
  return copy;
}

std::expected<OpenProgram, Failure> open_program(const Path& path) {
  Fd fd(open_file(path, O_RDONLY | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(Failure::from_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(Failure::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(Failure("not a regular file", std::errc::invalid_argument));
  auto leased = take_read_lease(fd.get());
  if (!leased) return std::unexpected(leased.error());
  const bool script = starts_as_script(fd.get());
  return OpenProgram{std::move(fd), static_cast<std::uint64_t>(info.st_size), *leased, script};
}

// A script's sealed copy in the place of its file.
std::expected<OpenProgram, Failure> copy_of_script(const OpenProgram& file) {
  auto copy = sealed_copy(file.fd.get(), file.size);
  if (!copy) return std::unexpected(copy.error());
  // The copy's size as sealed: a writer may have grown it before the seal.
  struct stat sealed {};
  if (::fstat(copy->get(), &sealed) != 0) return std::unexpected(Failure::from_errno(errno));
  return OpenProgram{std::move(*copy), static_cast<std::uint64_t>(sealed.st_size), false, true};
}

struct SignatureBlock {
  std::uint64_t content_size;  // the signed bytes: the file from its start up to the signature
  std::string der;
};

// content | DER CMS SignedData | info block | magic, with the checks the kernel makes. Only the
// end of the file is read here.
std::expected<SignatureBlock, Failure> read_signature_block(const OpenProgram& program) {
  if (program.size < trailer_size) return std::unexpected(refused(SignatureRefusal::NoSignature, "the file is too short"));
  char trailer[trailer_size];
  if (auto read = read_at(program.fd.get(), trailer, trailer_size, program.size - trailer_size); !read) {
    return std::unexpected(read.error());
  }
  if (std::memcmp(trailer + info_size, signature_magic.data(), signature_magic.size()) != 0) {
    return std::unexpected(refused(SignatureRefusal::NoSignature, "the file carries no appended signature"));
  }
  const auto* info = reinterpret_cast<const unsigned char*>(trailer);
  const bool pkcs7_layout = info[0] == 0 && info[1] == 0 && info[2] == id_pkcs7 && info[3] == 0 &&
                            info[4] == 0 && info[5] == 0 && info[6] == 0 && info[7] == 0;
  if (!pkcs7_layout) {
    return std::unexpected(refused(SignatureRefusal::NoSignature, "the signature information block is not of the CMS kind"));
  }
  const std::uint64_t signature_size = (std::uint64_t{info[8]} << 24) | (std::uint64_t{info[9]} << 16) |
                                       (std::uint64_t{info[10]} << 8) | std::uint64_t{info[11]};
  if (signature_size == 0 || signature_size > program.size - trailer_size) {
    return std::unexpected(refused(SignatureRefusal::NoSignature, "the signature length does not fit the file"));
  }
  if (signature_size > max_signature_size) {
    return std::unexpected(refused(SignatureRefusal::NoSignature, "the signature length is beyond any real signature"));
  }
  SignatureBlock block{program.size - trailer_size - signature_size, std::string(signature_size, '\0')};
  if (auto read = read_at(program.fd.get(), block.der.data(), block.der.size(), block.content_size); !read) {
    return std::unexpected(read.error());
  }
  return block;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, Deleter<BIO_METHOD, BIO_meth_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

void free_certs(STACK_OF(X509)* certs) { sk_X509_pop_free(certs, X509_free); }
void free_stack(STACK_OF(X509)* certs) { sk_X509_free(certs); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_certs>>;
using SignersPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_stack>>;
void free_crls(STACK_OF(X509_CRL)* crls) { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
using CrlsPtr = std::unique_ptr<STACK_OF(X509_CRL), Deleter<STACK_OF(X509_CRL), free_crls>>;

// A source BIO over the signed part of the open file: CMS_verify pulls the content through
// its digest from here, one chunk at a time, and never sees more than `size` bytes.
class ContentReader {
 public:
  ContentReader(int fd, std::uint64_t size) : fd_(fd), end_(size), buffer_(read_chunk) {
    method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed content"));
    if (!method_ || BIO_meth_set_read_ex(method_.get(), &ContentReader::read) != 1 ||
        BIO_meth_set_ctrl(method_.get(), &ContentReader::control) != 1) {
      return;
    }
    bio_.reset(BIO_new(method_.get()));
    if (!bio_) return;
    BIO_set_data(bio_.get(), this);
    BIO_set_init(bio_.get(), 1);
  }
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  BIO* bio() const { return bio_.get(); }
  // The read failure that cut the content short, if any (the digest then cannot match).
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  static int read(BIO* bio, char* out, std::size_t wanted, std::size_t* got) {
    auto* self = static_cast<ContentReader*>(BIO_get_data(bio));
    *got = 0;
    if (self->begin_ == self->filled_ && !self->refill()) return 0;
    const std::size_t n = std::min(wanted, self->filled_ - self->begin_);
    std::memcpy(out, self->buffer_.data() + self->begin_, n);
    self->begin_ += n;
    *got = n;
    return 1;
  }
  static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  bool refill() {
    if (failure_ || offset_ == end_) return false;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - offset_));
    if (auto read = read_at(fd_, buffer_.data(), n, offset_); !read) {
      failure_ = read.error();
      return false;
    }
    offset_ += n;
    begin_ = 0;
    filled_ = n;
    return true;
  }

  int fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t end_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
  std::optional<Failure> failure_;
  BioMethodPtr method_;
  BioPtr bio_;
};

std::expected<CmsPtr, Failure> parse_signature(const std::string& der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms || cursor != start + der.size()) {
    ERR_clear_error();
    return std::unexpected(refused(SignatureRefusal::NoSignature, "the appended signature is not one DER CMS structure"));
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    return std::unexpected(refused(SignatureRefusal::NoSignature, "the signature is not a detached CMS SignedData"));
  }
  const auto* signer_infos = CMS_get0_SignerInfos(cms.get());
  if (signer_infos == nullptr || sk_CMS_SignerInfo_num(signer_infos) == 0) {
    return std::unexpected(refused(SignatureRefusal::NoSignature, "the signature has no signer"));
  }
  return cms;
}

bool is_accepted_digest(const ASN1_OBJECT* algorithm) {
  const int nid = OBJ_obj2nid(algorithm);
  return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

Failure invalid(std::string_view detail) { return refused(SignatureRefusal::InvalidSignature, detail); }

// The SignedData as PKCS#7 sees the same bytes: its versions, content type, digest-algorithm
// list and the signer's signature algorithm, which CMS gives no access to.
std::expected<Pkcs7Ptr, Failure> read_as_pkcs7(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  if (!pkcs7 || PKCS7_type_is_signed(pkcs7.get()) == 0 || pkcs7->d.sign == nullptr ||
      pkcs7->d.sign->contents == nullptr || sk_PKCS7_SIGNER_INFO_num(pkcs7->d.sign->signer_info) != 1) {
    ERR_clear_error();
    return std::unexpected(invalid("the signature cannot be read as SignedData"));
  }
  return pkcs7;
}

std::expected<void, Failure> check_digest_list(const PKCS7_SIGNED* signed_data) {
  const STACK_OF(X509_ALGOR)* algorithms = signed_data->md_algs;
  const int count = sk_X509_ALGOR_num(algorithms);
  if (count < 1 || count > max_digest_algorithms) {
    return std::unexpected(invalid("the signature lists " + std::to_string(count) + " digest algorithms"));
  }
  for (int i = 0; i < count; ++i) {
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, sk_X509_ALGOR_value(algorithms, i));
    if (!is_accepted_digest(algorithm)) return std::unexpected(invalid("a listed digest is not SHA-256, -384 or -512"));
  }
  return {};
}

bool is_version(const ASN1_INTEGER* version, long wanted) {
  return version != nullptr && ASN1_INTEGER_get(version) == wanted;
}

// What a signer writes around the signed bytes, none of which the signature covers: version 1
// of SignedData and SignerInfo (the signer named by issuer and serial number, the one form read
// here) and detached content of type id-data, as openssl cms and the kernel's sign-file write.
std::expected<void, Failure> check_envelope(const PKCS7_SIGNED* signed_data) {
  if (!is_version(signed_data->version, 1)) return std::unexpected(invalid("the SignedData version is not 1"));
  if (OBJ_obj2nid(signed_data->contents->type) != NID_pkcs7_data) {
    return std::unexpected(invalid("the signed content's type is not id-data"));
  }
  const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signed_data->signer_info, 0);
  if (!is_version(signer->version, 1)) return std::unexpected(invalid("the SignerInfo version is not 1"));
  return check_digest_list(signed_data);
}

// The signature algorithm a signer writes for its key and digest: for RSA rsaEncryption (what
// OpenSSL writes), the PKCS#1 algorithm of that digest or RSASSA-PSS; for EC the ECDSA of that
// digest.
bool is_signers_algorithm(const ASN1_OBJECT* algorithm, EVP_PKEY* key, int digest_nid) {
  const int nid = OBJ_obj2nid(algorithm);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      if (nid == NID_rsaEncryption || nid == NID_rsassaPss) return true;
      int hash = NID_undef, public_key = NID_undef;
      return OBJ_find_sigid_algs(nid, &hash, &public_key) == 1 && public_key == NID_rsaEncryption && hash == digest_nid;
    }
    case EVP_PKEY_EC: {
      int hash = NID_undef, public_key = NID_undef;
      return OBJ_find_sigid_algs(nid, &hash, &public_key) == 1 && public_key == NID_X9_62_id_ecPublicKey &&
             hash == digest_nid;
    }
    default:
      return false;
  }
}

bool is_strong_key(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  const bool rsa_or_ec = type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS || type == EVP_PKEY_EC;
  return rsa_or_ec && EVP_PKEY_get_security_bits(key) >= min_key_security_bits;
}

// Whether OpenSSL, encoding what it read, writes the very bytes it was given: any other
// spelling (BER, other tags, re-ordered sets) is bytes that the verification never looked at.
bool encodes_as(CMS_ContentInfo* cms, const std::string& der) {
  unsigned char* encoded = nullptr;
  const int size = i2d_CMS_ContentInfo(cms, &encoded);
  const bool same = size >= 0 && static_cast<std::size_t>(size) == der.size() && std::memcmp(encoded, der.data(), der.size()) == 0;
  OPENSSL_free(encoded);
  ERR_clear_error();
  return same;
}

// What is refused before anything is digested, so that a hostile signature costs nothing: more
// than one signer or two digest algorithms, weak digests or keys, and anything the signature
// does not cover but the file would carry (unsigned attributes, revocation lists). Certificates
// off the signer's path are refused once the path is known (check_chain).
std::expected<void, Failure> check_form(CMS_ContentInfo* cms, const std::string& der) {
  auto* signer_infos = CMS_get0_SignerInfos(cms);
  if (sk_CMS_SignerInfo_num(signer_infos) != 1) return std::unexpected(invalid("the signature has more than one signer"));
  auto pkcs7 = read_as_pkcs7(der);
  if (!pkcs7) return std::unexpected(pkcs7.error());
  const PKCS7_SIGNED* signed_data = (*pkcs7)->d.sign;
  if (auto envelope = check_envelope(signed_data); !envelope) return envelope;
  if (auto covered = check_signed_data_der(der); !covered) return std::unexpected(invalid(covered.error()));
  if (!encodes_as(cms, der)) return std::unexpected(invalid("the signature is not the DER encoding of what it holds"));
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signer_infos, 0);
  if (CMS_unsigned_get_attr_count(info) > 0) return std::unexpected(invalid("the signer carries unsigned attributes"));
  if (CrlsPtr crls(CMS_get1_crls(cms)); sk_X509_CRL_num(crls.get()) > 0) {
    return std::unexpected(invalid("the signature carries revocation lists"));
  }
  // Matches the signer to one of the signature's certificates; a missing one is left to the
  // content check, which names it.
  CMS_set1_signers_certs(cms, nullptr, 0);
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(info, &key, nullptr, &digest, nullptr);
  const ASN1_OBJECT* digest_algorithm = nullptr;
  if (digest != nullptr) X509_ALGOR_get0(&digest_algorithm, nullptr, nullptr, digest);
  if (digest_algorithm == nullptr || !is_accepted_digest(digest_algorithm)) {
    return std::unexpected(invalid("the signer's digest is not SHA-256, -384 or -512"));
  }
  if (key != nullptr && !is_strong_key(key)) {
    return std::unexpected(invalid("the signer's key is not RSA of 2048 bits or more, or EC"));
  }
  const ASN1_OBJECT* signature_algorithm = nullptr;
  X509_ALGOR_get0(&signature_algorithm, nullptr, nullptr,
                  sk_PKCS7_SIGNER_INFO_value(signed_data->signer_info, 0)->digest_enc_alg);
  if (key != nullptr && !is_signers_algorithm(signature_algorithm, key, OBJ_obj2nid(digest_algorithm))) {
    return std::unexpected(invalid("the signature algorithm is not the one of the signer's key and digest"));
  }
  return {};
}

// The compiled-in anchors and nothing else: no default paths, so neither the system's store
// nor SSL_CERT_FILE or SSL_CERT_DIR can add trust.
std::expected<StorePtr, Failure> anchor_store(const std::string& anchors_pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(Failure("cannot create a certificate store", std::errc::not_enough_memory));
  int added = 0;
  if (!anchors_pem.empty() && anchors_pem.size() <= static_cast<std::size_t>(INT_MAX)) {
    BioPtr pem(BIO_new_mem_buf(anchors_pem.data(), static_cast<int>(anchors_pem.size())));
    while (X509Ptr cert{PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)}) {
      if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
    }
  }
  ERR_clear_error();  // the end of the PEM list is not a failure
  if (added == 0) return std::unexpected(refused(SignatureRefusal::UntrustedChain, "no code-signing trust anchors are configured"));
  return store;
}

// Verifies every signer's signature over the signed attributes and the attributes' digest
// over the content, which is streamed from the file. The signers' chains are checked apart.
std::expected<void, Failure> verify_content(CMS_ContentInfo* cms, const OpenProgram& program,
                                            std::uint64_t content_size) {
  ContentReader content(program.fd.get(), content_size);
  if (content.bio() == nullptr) return std::unexpected(Failure("cannot read the signed content", std::errc::not_enough_memory));
  if (CMS_verify(cms, nullptr, nullptr, content.bio(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1) return {};
  if (content.failure()) {
    ERR_clear_error();
    return std::unexpected(*content.failure());
  }
  const bool signer_missing = ERR_GET_REASON(ERR_peek_error()) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND;
  const std::string detail = drain_openssl_errors();
  if (signer_missing) return std::unexpected(refused(SignatureRefusal::UntrustedChain, detail));
  return std::unexpected(refused(SignatureRefusal::BadDigest, detail));
}

bool allows_code_signing(X509* cert) { return (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0; }

// Extended key usage chains as Windows does it: each certificate on the path that names usages
// must name code signing, and the signer must name it itself. A signer that restricts its key's
// usage must allow digital signatures.
std::expected<void, Failure> check_usage(STACK_OF(X509)* path, X509* signer) {
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 || !allows_code_signing(signer)) {
    return std::unexpected(refused(SignatureRefusal::WrongUsage, "the signer's certificate is not for code signing"));
  }
  if ((X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0) {
    return std::unexpected(refused(SignatureRefusal::WrongUsage, "the signer's key may not make digital signatures"));
  }
  for (int i = 0; i < sk_X509_num(path); ++i) {
    if (!allows_code_signing(sk_X509_value(path, i))) {
      return std::unexpected(refused(SignatureRefusal::WrongUsage, "a certificate on the signer's path is not for code signing"));
    }
  }
  return {};
}

// Chains the signer to the anchors, with the signature's own certificates as intermediates.
std::expected<void, Failure> check_chain(X509_STORE* store, CMS_ContentInfo* cms, X509* signer) {
  CertsPtr intermediates(CMS_get1_certs(cms));
  StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store, signer, intermediates.get()) != 1) {
    return std::unexpected(Failure("cannot check the certificate chain", std::errc::not_enough_memory));
  }
  // Every key and certificate signature on the path as strong as the signer's own must be.
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(context.get()), chain_auth_level);
  if (X509_verify_cert(context.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    return std::unexpected(refused(SignatureRefusal::UntrustedChain, X509_verify_cert_error_string(error)));
  }
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(context.get());
  // A certificate that is not on the path is bytes nobody checked, riding along in the file.
  for (int i = 0; i < sk_X509_num(intermediates.get()); ++i) {
    X509* carried = sk_X509_value(intermediates.get(), i);
    bool on_path = false;
    for (int j = 0; j < sk_X509_num(path) && !on_path; ++j) on_path = X509_cmp(carried, sk_X509_value(path, j)) == 0;
    if (!on_path) return std::unexpected(invalid("the signature carries a certificate that is not on the signer's path"));
  }
  return check_usage(path, signer);
}

std::expected<Sha256, Failure> public_key_sha256(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (size <= 0) return std::unexpected(Failure("cannot encode the signer's public key", std::errc::not_enough_memory));
  Sha256 digest{};
  unsigned int digest_size = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digest_size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed || digest_size != digest.size()) {
    return std::unexpected(Failure("cannot hash the signer's public key", std::errc::not_enough_memory));
  }
  return digest;
}

std::expected<void, Failure> check_publisher(X509* signer, const std::string& pin) {
  if (pin.empty()) return {};
  auto digest = public_key_sha256(signer);
  if (!digest) return std::unexpected(digest.error());
  if (!publisher_allowed(pin, *digest)) {
    return std::unexpected(refused(SignatureRefusal::PublisherMismatch, "the signer is not the configured publisher"));
  }
  return {};
}

std::expected<void, Failure> check_signers(CMS_ContentInfo* cms, X509_STORE* store, const std::string& pin) {
  // The certificates CMS_verify matched to the signatures it checked: these are the ones judged.
  SignersPtr signers(CMS_get0_signers(cms));
  if (!signers || sk_X509_num(signers.get()) == 0) {
    return std::unexpected(refused(SignatureRefusal::UntrustedChain, "the signer's certificate is missing"));
  }
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    X509* signer = sk_X509_value(signers.get(), i);
    if (auto chained = check_chain(store, cms, signer); !chained) return chained;
    if (auto pinned = check_publisher(signer, pin); !pinned) return pinned;
  }
  return {};
}

// The signature block at the file's end, parsed and its form checked: everything that is refused
// before a byte of the content is read.
struct Envelope {
  SignatureBlock block;
  CmsPtr cms;
};

std::expected<Envelope, Failure> read_envelope(const OpenProgram& file) {
  auto block = read_signature_block(file);
  if (!block) return std::unexpected(block.error());
  auto cms = parse_signature(block->der);
  if (!cms) return std::unexpected(cms.error());
  if (auto form = check_form(cms->get(), block->der); !form) return std::unexpected(form.error());
  return Envelope{std::move(*block), std::move(*cms)};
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

// The folder the installer lies in is private to the user, so only the user's own processes
// could change the file between this check and the start: the read lease (where the file
// system has leases) tells start_verified whether one opened it for writing. A path swapped in
// meanwhile is never run: the descriptor checked is the one started.
std::expected<VerifiedProgram, Failure> verify_program(const Path& program, const SignatureTrust& trust) {
  auto file = open_program(program);
  if (!file) return std::unexpected(file.error());
  auto envelope = read_envelope(*file);
  if (!envelope) return std::unexpected(envelope.error());
  // Without anchors nothing can pass: say so before reading the whole file.
  auto store = anchor_store(trust.anchors_pem);
  if (!store) return std::unexpected(store.error());
  if (file->script) {
    // What was read so far only spared a copy of what is refused anyway: the sealed copy's own
    // envelope is the one checked from here on.
    auto copy = copy_of_script(*file);
    if (!copy) return std::unexpected(copy.error());
    file = std::move(copy);
    envelope = read_envelope(*file);
    if (!envelope) return std::unexpected(envelope.error());
  }
  auto& [block, cms] = *envelope;
  if (auto content = verify_content(cms.get(), *file, block.content_size); !content) {
    return std::unexpected(content.error());
  }
  if (auto signers = check_signers(cms.get(), store->get(), trust.signer_sha256); !signers) return std::unexpected(signers.error());
  return VerifiedProgram(static_cast<std::intptr_t>(file->fd.release()), program, file->leased);
}

}  // namespace kp::platform
