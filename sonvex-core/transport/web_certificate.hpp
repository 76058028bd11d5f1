#pragma once
// The self-signed certificate of the HTTPS service, kept in `web_cert` under the
// configuration folder so that a browser that trusted it once keeps trusting it.
// It names localhost, 127.0.0.1, ::1 and every address of this PC; a changed
// address list, or a cached pair that is missing, damaged, mismatched or expired,
// gives a new pair (ECDSA P-256), written file by file through a temporary file and
// a rename: key.pem (mode 0600), cert.pem, then sans.txt.
//
// Thread: any; blocking (file system, adapter enumeration). Calls never overlap:
// only the server start, under its operation lock, makes them.
// Log target: sonvex_core::transport::web.
#include <boost/asio/ip/address.hpp>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "sonvex-core/discovery/network_interfaces.hpp"

namespace sonvex_core::transport::web {

struct CertificatePair {
  std::string certificate_pem;
  std::string key_pem;  // unencrypted PKCS#8
};

// 127.0.0.1, ::1, the local IPv4 addresses, then the local IPv6 addresses, in this
// order, duplicates kept: the certificate's IP names.
[[nodiscard]] std::vector<boost::asio::ip::address> certificate_addresses(
    std::span<const discovery::AdapterAddress> adapters);

// The canonical texts of the addresses, sorted by bytes, duplicates removed, joined
// with line feeds, none at the end: the content of sans.txt.
[[nodiscard]] std::string address_list_text(std::span<const boost::asio::ip::address> addresses);

// The cached pair, or a new one (which a failure to cache only warns about). The
// errors are the generator's: "Failed to create cert params: {}", "Failed to
// generate key pair: {}", "Failed to sign certificate: {}".
[[nodiscard]] std::expected<CertificatePair, std::string> load_or_create_certificate();
[[nodiscard]] std::expected<CertificatePair, std::string> load_or_create_certificate(
    const std::filesystem::path& cache_dir, std::span<const discovery::AdapterAddress> adapters);

}  // namespace sonvex_core::transport::web
