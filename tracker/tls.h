// TLS client for https trackers (OpenSSL): certificates checked against the system's CA store,
// the host name verified, SNI sent.
#pragma once

#include <string>

typedef struct ssl_st SSL;

// A client session on a connected, non-blocking socket, or nullptr when none can be made.
SSL* Tls_NewClient(int fd, const std::string& host);
// Also trusts the CA certificates in this PEM file (tests); "" goes back to the system store only.
void Tls_SetExtraCaFileForTests(const std::string& pemPath);
