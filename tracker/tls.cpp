/*
 * Creates OpenSSL client sessions from one shared context, built on first use under ctxMutex and
 * reused until the extra CA file changes. Tls_NewClient only prepares a session; the caller runs
 * the handshake and owns the result.
 */
#include "tracker/tls.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

namespace {

std::mutex ctxMutex;
SSL_CTX* ctx = nullptr;
std::string extraCa;

SSL_CTX* Context() {
  std::lock_guard<std::mutex> lk(ctxMutex);
  if (ctx) return ctx;
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return nullptr;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(c);
  if (!extraCa.empty()) SSL_CTX_load_verify_locations(c, extraCa.c_str(), nullptr);
  // Trackers often close without close_notify; that is the end of the reply, not an error.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write may finish after part of the data, and a retry may pass a different buffer address.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ctx = c;
  return ctx;
}

}  // namespace

void Tls_SetExtraCaFileForTests(const std::string& pemPath) {
  std::lock_guard<std::mutex> lk(ctxMutex);
  extraCa = pemPath;
  // Dropping the context makes the next session rebuild it with the new file; existing sessions
  // hold their own reference.
  if (ctx) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
}

SSL* Tls_NewClient(int fd, const std::string& host) {
  SSL_CTX* c = Context();
  if (!c || host.empty()) return nullptr;
  SSL* ssl = SSL_new(c);
  if (!ssl) return nullptr;
  in_addr a4{};
  // An address is matched against the certificate's IP entries and gets no SNI, which carries only
  // DNS names.
  bool ipLiteral = inet_pton(AF_INET, host.c_str(), &a4) == 1;
  int ok = 1;
  if (ipLiteral) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return ssl;
}
