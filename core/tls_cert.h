// The HTTPS server's self-signed certificate and its fingerprint.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <filesystem>
#include <string>

namespace pagora {

// Makes sure a usable certificate and key exist in CERT_PATH and KEY_PATH, publishes the
// certificate's SHA-256 fingerprint (64 lowercase hex digits) and returns it. The stored
// pair is reused only when both files load and the key belongs to the certificate;
// otherwise a new P-256 key and certificate replace both. Throws on a write failure, in
// which case the published fingerprint keeps its previous value.
std::string ensure_tls_cert();
std::string ensure_tls_cert(const std::filesystem::path& cert_path,
                            const std::filesystem::path& key_path);

// The fingerprint of the certificate in use; "" before the first successful
// ensure_tls_cert of the process. Safe from any thread.
std::string _cert_fingerprint();

// SHA-256 fingerprint of a PEM certificate's DER bytes; throws when it does not parse.
std::string pem_cert_fingerprint(const std::string& pem);

}  // namespace pagora
