#include "sonvex-core/transport/web_certificate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "sonvex-core/config/json_store.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::transport::web {
namespace {

namespace ip = boost::asio::ip;

const auto& log() {
  static const auto logger = sonvex_log::get("sonvex_core::transport::web");
  return logger;
}

// Phone browsers refuse server certificates valid for longer.
constexpr long kValidityDays = 825;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The last OpenSSL error of this thread as text (and the queue emptied).
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Bio read_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A cached pair is used only when it parses, the key fits and it has not expired.
bool is_usable(const std::string& cert_pem, const std::string& key_pem) {
  auto cert_bio = read_bio(cert_pem);
  auto key_bio = read_bio(key_pem);
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  const bool usable = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
                      X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
  ERR_clear_error();
  return usable;
}

bool add_extension(X509* cert, int nid, void* value, bool critical) {
  Extension ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool add_conf_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

GENERAL_NAME* dns_name(const char* name) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!gn || !text || ASN1_STRING_set(text, name, -1) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, text);
  return gn;
}

GENERAL_NAME* ip_name(const ip::address& address) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* bytes = ASN1_OCTET_STRING_new();
  bool set = false;
  if (gn && bytes) {
    if (address.is_v4()) {
      const auto b = address.to_v4().to_bytes();
      set = ASN1_OCTET_STRING_set(bytes, b.data(), static_cast<int>(b.size())) == 1;
    } else {
      const auto b = address.to_v6().to_bytes();
      set = ASN1_OCTET_STRING_set(bytes, b.data(), static_cast<int>(b.size())) == 1;
    }
  }
  if (!set) {
    GENERAL_NAME_free(gn);
    ASN1_OCTET_STRING_free(bytes);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, bytes);
  return gn;
}

// The certificate with its names and fields, not yet signed.
std::expected<X509Ptr, std::string> certificate_params(std::span<const ip::address> addresses) {
  X509Ptr cert(X509_new());
  Names names(GENERAL_NAMES_new());
  if (!cert || !names) return std::unexpected(openssl_error());
  auto push = [&](GENERAL_NAME* gn) {
    if (!gn) return false;
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  if (!push(dns_name("localhost"))) return std::unexpected(openssl_error());
  for (const auto& address : addresses) {
    if (!push(ip_name(address))) return std::unexpected(openssl_error());
  }

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return std::unexpected(openssl_error());
  serial_bytes[0] &= 0x7f;  // positive
  serial_bytes[0] |= 0x01;  // and of full length
  Bignum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const bool ok =
      serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Sonvex"), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), subject) == 1 &&
      // A day back, so a phone whose clock runs a little behind accepts it too.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays - 1, 0, nullptr) != nullptr &&
      add_extension(cert.get(), NID_subject_alt_name, names.get(), false) &&
      add_conf_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      add_conf_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      add_conf_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  if (!ok) return std::unexpected(openssl_error());
  return cert;
}

std::expected<CertificatePair, std::string> generate(std::span<const ip::address> addresses) {
  auto cert = certificate_params(addresses);
  if (!cert) return std::unexpected(fmt::format("Failed to create cert params: {}", cert.error()));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(fmt::format("Failed to generate key pair: {}", openssl_error()));
  if (X509_set_pubkey(cert->get(), key.get()) != 1 ||
      X509_sign(cert->get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(fmt::format("Failed to sign certificate: {}", openssl_error()));
  }
  Bio cert_out(BIO_new(BIO_s_mem()));
  Bio key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert->get()) != 1 ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return std::unexpected(fmt::format("Failed to sign certificate: {}", openssl_error()));
  }
  return CertificatePair{bio_text(cert_out.get()), bio_text(key_out.get())};
}

std::string errno_text(const std::filesystem::path& path) {
  return fmt::format("{}: {}", path.string(), std::strerror(errno));
}

// Writes through "<file>.tmp" and a rename, so a crash never leaves half a file.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            const std::string& text, mode_t mode) {
  auto tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(tmp));
  // An older file of a laxer mode keeps it through O_TRUNC.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  auto error = ok ? std::string() : errno_text(tmp);
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno_text(path);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<void, std::string> cache(const std::filesystem::path& dir,
                                       const CertificatePair& pair, const std::string& sans) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  if (auto w = write_file(dir / "key.pem", pair.key_pem, 0600); !w) return w;
  if (auto w = write_file(dir / "cert.pem", pair.certificate_pem, 0644); !w) return w;
  return write_file(dir / "sans.txt", sans, 0644);
}

}  // namespace

std::vector<ip::address> certificate_addresses(
    std::span<const discovery::AdapterAddress> adapters) {
  std::vector<ip::address> out{ip::make_address_v4("127.0.0.1"), ip::address_v6::loopback()};
  for (const auto& a : discovery::local_ipv4_addresses(adapters)) out.emplace_back(a);
  for (const auto& a : discovery::local_ipv6_addresses(adapters)) out.emplace_back(a);
  return out;
}

std::string address_list_text(std::span<const ip::address> addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& a : addresses) texts.push_back(a.to_string());
  std::ranges::sort(texts);
  const auto [first, last] = std::ranges::unique(texts);
  texts.erase(first, last);
  return fmt::format("{}", fmt::join(texts, "\n"));
}

std::expected<CertificatePair, std::string> load_or_create_certificate() {
  const auto adapters = discovery::enumerate_adapters();
  return load_or_create_certificate(config::config_dir() / "web_cert", adapters);
}

std::expected<CertificatePair, std::string> load_or_create_certificate(
    const std::filesystem::path& cache_dir, std::span<const discovery::AdapterAddress> adapters) {
  const auto addresses = certificate_addresses(adapters);
  const auto sans = address_list_text(addresses);

  auto cert = config::read_text_file(cache_dir / "cert.pem");
  auto key = config::read_text_file(cache_dir / "key.pem");
  auto cached_sans = config::read_text_file(cache_dir / "sans.txt");
  if (cert && key && cached_sans && !cert->empty() && !key->empty() && *cached_sans == sans &&
      is_usable(*cert, *key)) {
    return CertificatePair{std::move(*cert), std::move(*key)};
  }

  auto pair = generate(addresses);
  if (!pair) return pair;
  if (auto cached = cache(cache_dir, *pair, sans); !cached) {
    log()->warn("[Web] could not cache the TLS certificate: {}", cached.error());
  }
  return pair;
}

}  // namespace sonvex_core::transport::web
