/*
 * Builds two self-signed P-256 authorities and three server identities once per process, and hands
 * them out as PEM text. make_certificate does the X.509 work for both roles, picking CA or server
 * extensions by whether subject_alt_names is given. Authority::issue pairs a freshly generated key
 * with a certificate signed by the authority's key. certificates() holds everything in a
 * function-local static, so the first public call pays for key generation and later calls share
 * the same objects. install_test_ca writes the trusted authority to a temporary file and exports
 * SSL_CERT_FILE so that client contexts made later trust it.
 */
#include "support/test_certificates.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <unistd.h>

namespace test_support {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every path, including when check throws
// part way through building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns any failed OpenSSL step into an exception naming that step, so setup stops at the first
// failure instead of going on with a half-made object.
void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("making a test certificate: ") + what);
}

Key make_key() {
  // EVP_EC_gen returns null on failure, which check turns into an exception.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Tells the extension code which certificate is issuer and which is subject. The nodb call
  // leaves no configuration database attached, which is enough because every value is given
  // inline.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // The local extension is freed before the result is checked, so it is not leaked when check
  // throws.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  check(added, "adding an extension");
}

// Signs `key`'s certificate with `issuer_key`; a null issuer makes it self-signed.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const char* subject_alt_names, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version value 2 means an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity runs from one hour before now (-3600 s) to seven days after (7 * 24 * 3600 = 604800
  // s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names and signs itself: its issuer name is its own subject
  // name, and the signing key at the end is its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // With alternative names the certificate is a non-CA leaf limited to server authentication.
  // Without them it becomes a CA allowed to sign certificates and CRLs.
  if (subject_alt_names) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// BIO_get_mem_data only exposes the memory BIO's bytes and returns their count. The string copies
// them before the caller's Bio frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  return bio_text(bio.get());
}

// key is set by its default member initialiser before the constructor body runs, so
// make_certificate can already use it.
struct Authority {
  Key key = make_key();
  Cert cert;
  std::string pem;

  explicit Authority(const char* name) {
    cert = make_certificate(key.get(), name, nullptr, nullptr, nullptr, 1);
    pem = certificate_pem(cert.get());
  }

  // Every issue call generates a new key, so localhost and unknown_issuer get different keys even
  // though they share names and serial 2.
  PemIdentity issue(const char* common_name, const char* subject_alt_names, long serial) const {
    Key server_key = make_key();
    Cert server = make_certificate(server_key.get(), common_name, cert.get(), key.get(),
                                   subject_alt_names, serial);
    return {certificate_pem(server.get()), key_pem(server_key.get())};
  }
};

struct Certificates {
  // Members are built in declaration order, so both authorities exist before the identities that
  // they sign.
  Authority trusted{"Corvane Test CA"};
  Authority untrusted{"Untrusted Test CA"};
  PemIdentity localhost = trusted.issue("localhost", "DNS:localhost,IP:127.0.0.1", 2);
  PemIdentity wrong_host = trusted.issue("wrong.example", "DNS:wrong.example", 3);
  PemIdentity unknown_issuer = untrusted.issue("localhost", "DNS:localhost,IP:127.0.0.1", 2);
};

const Certificates& certificates() {
  // A function-local static is built once, by the first caller, even when several threads call at
  // the same time.
  static const Certificates made;
  return made;
}

} // namespace

// Trusted breaks out to the shared return, so any value not named in a case also gets the
// localhost identity.
const PemIdentity& server_identity(ServerCertificate kind) {
  switch (kind) {
  case ServerCertificate::WrongHost:
    return certificates().wrong_host;
  case ServerCertificate::Untrusted:
    return certificates().unknown_issuer;
  case ServerCertificate::Trusted:
    break;
  }
  return certificates().localhost;
}

const std::string& test_ca_pem() {
  return certificates().trusted.pem;
}

const std::filesystem::path& install_test_ca() {
  // The file goes when the process ends normally.
  struct CaFile {
    std::filesystem::path path;
    CaFile() {
      // The process id in the name gives each process its own file, as in
      // corvane-test-ca-<pid>.pem.
      path = std::filesystem::temp_directory_path() /
             ("corvane-test-ca-" + std::to_string(::getpid()) + ".pem");
      Bio bio(BIO_new_file(path.c_str(), "w"));
      check(bio != nullptr, "opening the CA file");
      const std::string& pem = test_ca_pem();
      check(BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size())) > 0,
            "writing the CA file");
      ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    // Runs when the static is destroyed at normal exit. The error code is ignored so that removal
    // cannot throw during exit.
    ~CaFile() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };
  // Being static, the file is written and SSL_CERT_FILE is set only on the first call; later calls
  // return the same path.
  static const CaFile file;
  return file.path;
}

void use_server_identity(boost::asio::ssl::context& tls, ServerCertificate kind) {
  const PemIdentity& identity = server_identity(kind);
  // The chain given is the single server certificate, without the CA that signed it.
  tls.use_certificate_chain(boost::asio::buffer(identity.certificate));
  tls.use_private_key(boost::asio::buffer(identity.private_key), boost::asio::ssl::context::pem);
}

} // namespace test_support
