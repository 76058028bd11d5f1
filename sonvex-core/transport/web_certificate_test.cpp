#include "sonvex-core/transport/web_certificate.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::transport::web {
namespace {

namespace ip = boost::asio::ip;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct Parsed {
  std::vector<std::string> names;  // "DNS:x" / "IP:x" in certificate order
  bool server_auth = false;
  long validity_days = 0;
};

Parsed parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  Parsed out;
  if (!cert) return out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.names.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                               ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      const auto* bytes = ASN1_STRING_get0_data(gn->d.iPAddress);
      const int n = ASN1_STRING_length(gn->d.iPAddress);
      ip::address a;
      if (n == 4) {
        a = ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
      } else {
        ip::address_v6::bytes_type b;
        std::copy(bytes, bytes + 16, b.begin());
        a = ip::address_v6(b);
      }
      out.names.push_back("IP:" + a.to_string());
    }
  }
  GENERAL_NAMES_free(names);
  out.server_auth = (X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER) != 0;
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  out.validity_days = days;
  return out;
}

class WebCertificateTest : public ::testing::Test {
 protected:
  std::expected<CertificatePair, std::string> load() {
    return load_or_create_certificate(dir_, adapters_);
  }

  sonvex_core::testing::ScopedConfigDir config_;
  std::filesystem::path dir_ = config_.dir() / "web_cert";
  // One address twice (on two adapters), a virtual adapter, one dropped address.
  std::vector<discovery::AdapterAddress> adapters_ = {
      {"lo", ip::make_address("127.0.0.1")},       {"wlan0", ip::make_address("192.168.1.20")},
      {"wg0", ip::make_address("192.168.1.20")},   {"eth1", ip::make_address("169.254.7.7")},
      {"wlan0", ip::make_address("2001:db8::20")},
  };
  sonvex_log::ScopedCapture capture_;
};

TEST_F(WebCertificateTest, AFirstStartCachesAPairThatTheNextReturnsUnchanged) {
  auto first = load();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read(dir_ / "cert.pem"), first->certificate_pem);
  EXPECT_EQ(read(dir_ / "key.pem"), first->key_pem);
  EXPECT_EQ(read(dir_ / "sans.txt"), "127.0.0.1\n192.168.1.20\n2001:db8::20\n::1");
  EXPECT_TRUE(first->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto parsed = parse(first->certificate_pem);
  EXPECT_EQ(parsed.names,
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1", "IP:192.168.1.20",
                                      "IP:192.168.1.20", "IP:2001:db8::20"}));
  EXPECT_TRUE(parsed.server_auth);
  EXPECT_LE(parsed.validity_days, 825);
  EXPECT_GT(parsed.validity_days, 800);

  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->certificate_pem, first->certificate_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
}

struct CacheChange {
  const char* name;
  void (*change)(const std::filesystem::path& dir,
                 std::vector<discovery::AdapterAddress>& adapters);
};

void PrintTo(const CacheChange& c, std::ostream* os) { *os << c.name; }

const CacheChange kChanges[] = {
    {"AnAddressAdded",
     [](const auto&, auto& adapters) {
       adapters.push_back({"docker0", ip::make_address("172.17.0.1")});
     }},
    {"SansEndingInALineFeed",
     [](const auto& dir, auto&) { write(dir / "sans.txt", read(dir / "sans.txt") + "\n"); }},
    {"DamagedCertificate",
     [](const auto& dir, auto&) {
       const auto text = read(dir / "cert.pem");
       write(dir / "cert.pem", text.substr(0, text.size() / 2));
     }},
    {"KeyOfAnotherPair",
     [](const auto& dir, auto&) {
       const auto other = std::filesystem::path(dir).concat("-other");
       std::vector<discovery::AdapterAddress> none;
       auto pair = load_or_create_certificate(other, none);
       write(dir / "key.pem", pair->key_pem);
     }},
    {"EmptyKey", [](const auto& dir, auto&) { write(dir / "key.pem", ""); }},
    {"MissingSans", [](const auto& dir, auto&) { std::filesystem::remove(dir / "sans.txt"); }},
};

class WebCertificateChange : public WebCertificateTest,
                             public ::testing::WithParamInterface<CacheChange> {};

TEST_P(WebCertificateChange, GivesANewPairAndRewritesTheCache) {
  auto first = load();
  ASSERT_TRUE(first);
  GetParam().change(dir_, adapters_);
  auto second = load();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->certificate_pem, first->certificate_pem);
  EXPECT_EQ(read(dir_ / "cert.pem"), second->certificate_pem);
  EXPECT_EQ(read(dir_ / "key.pem"), second->key_pem);
  EXPECT_FALSE(read(dir_ / "sans.txt").ends_with("\n"));
  auto third = load();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->certificate_pem, second->certificate_pem);
}

INSTANTIATE_TEST_SUITE_P(All, WebCertificateChange, ::testing::ValuesIn(kChanges),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(WebCertificateTest, AnUnwritableCacheOnlyWarnsAndStillGivesAPair) {
  std::filesystem::create_directories(dir_.parent_path());
  write(dir_, "not a folder");
  auto first = load();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(capture_.matching("[Web] could not cache the TLS certificate: ").size(), 1u);
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_NE(second->certificate_pem, first->certificate_pem) << "nothing was cached";
}

TEST_F(WebCertificateTest, APcWithoutAdaptersNamesLoopbackOnly) {
  adapters_.clear();
  auto pair = load();
  ASSERT_TRUE(pair);
  EXPECT_EQ(read(dir_ / "sans.txt"), "127.0.0.1\n::1");
  EXPECT_EQ(parse(pair->certificate_pem).names,
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
}

}  // namespace
}  // namespace sonvex_core::transport::web
