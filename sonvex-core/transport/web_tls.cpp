// The server's TLS configuration: the certificate chain and key from PEM text,
// TLS 1.2 and newer, and ALPN limited to HTTP/1.1.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "sonvex-core/transport/detail/web_service.hpp"

namespace sonvex_core::transport::web::detail {
namespace {

// Takes the oldest error in this thread's OpenSSL queue, usually the root cause, and drops the
// rest so that a later failure cannot report them.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Only "http/1.1" is offered; a client that offers protocols but not this one is
// refused, one that offers none is served.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void*) {
  // ALPN lists carry a length byte before each name: 8, then the eight characters of "http/1.1".
  // The literal's closing zero is not part of the list, hence sizeof minus 1, 9 bytes. It is
  // static because *out still points into it after the callback returns.
  static const unsigned char kProtocols[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  // The result has to be tested: without a common protocol the function still sets an output
  // pointer, to a fallback that was not agreed on.
  if (SSL_select_next_proto(&chosen, out_len, kProtocols, sizeof kProtocols - 1, in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> tls_config(const CertificatePair& pair) {
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(
        pair.certificate_pem.data(), static_cast<int>(pair.certificate_pem.size())));
    // Errors left by earlier calls on this thread would otherwise be taken for damage in the check
    // after the loop.
    ERR_clear_error();
    // Text order is kept: the first certificate becomes the server's own, later ones its chain.
    // Text without any certificate passes here and is refused below, after the key has been read.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      chain.emplace_back(cert);
    }
    // Peeking leaves the error queued, so openssl_error() can still report it.
    const unsigned long last = ERR_peek_last_error();
    // The end of the text reads as "no start line"; anything else is damage.
    if (last != 0 &&
        !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
      return std::unexpected(fmt::format("Failed to read certificate: {}", openssl_error()));
    }
    ERR_clear_error();
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
      return std::unexpected(fmt::format("Failed to read private key: {}", openssl_error()));
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX* native = ctx->native_handle();
  if (chain.empty()) return std::unexpected(std::string("TLS config error: no certificate"));
  // The context takes its own reference to the certificate, as it does for the chain entries
  // (add1) and the key, so the local owners may free theirs on return.
  if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
    return std::unexpected(fmt::format("TLS config error: {}", openssl_error()));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) {
      return std::unexpected(fmt::format("TLS config error: {}", openssl_error()));
    }
  }
  // The check compares the key with the certificate already loaded, so the certificate has to be
  // set first.
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(fmt::format("TLS config error: {}", openssl_error()));
  }
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

}  // namespace sonvex_core::transport::web::detail
