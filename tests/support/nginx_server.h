// NginxServer: a real web server on 127.0.0.1 for end-to-end tests, plain
// HTTP/1.1 or HTTPS with HTTP/2 under a throw-away CA. It owns a temporary
// directory and an nginx child process, started by the constructor, stopped
// and reaped by the destructor. Owned by one test thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct NginxOptions {
  // TLS with HTTP/2 offered through ALPN (HTTP/1.1 still negotiable). The
  // certificate is issued for IP 127.0.0.1 by a CA made for this server
  // alone; clients trust it through CaFile() (e.g. SSL_CERT_FILE).
  bool Https = false;
  // With Https: the certificate names IP 127.0.0.2 instead, so that a client
  // that trusts the CA must still refuse it for 127.0.0.1.
  bool WrongHostCert = false;
  // Body bytes per second on each connection (nginx limit_rate); 0: none.
  std::int64_t LimitRate = 0;
  // Paths (exact, e.g. "/file") answered with a 302 to the given URL.
  std::vector<std::pair<std::string, std::string>> Redirects{};
};

class NginxServer {
 public:
  // Writes files (path relative to the docroot, bytes) and starts nginx on a
  // free port; throws when openssl or nginx fails, with their messages.
  explicit NginxServer(const std::vector<std::pair<std::string, std::string_view>>& files = {},
                       NginxOptions options = {});
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  // SIGTERM, then SIGKILL if nginx has not ended within ten seconds; reaps it.
  ~NginxServer();

  std::uint16_t Port() const noexcept { return port_; }
  // "http://127.0.0.1:<port><path>", or https:// with Https.
  std::string Url(std::string_view path) const;

  // Files written here are served at once, also after start.
  std::filesystem::path Docroot() const { return dir_ / "www"; }
  void AddFile(const std::string& path, std::string_view bytes);

  // The CA certificate (PEM) to trust; empty without Https.
  std::filesystem::path CaFile() const;

  // nginx's error log so far, for diagnostics in failure messages.
  std::string ErrorLog() const;
  // Body bytes nginx has sent for the requests it has logged so far (an
  // answer broken off by its client is logged with what it sent).
  std::int64_t BodyBytesSent() const;

 private:
  void makeCertificates() const;
  void writeConfig(std::uint16_t port) const;
  // Starts nginx on port; false when the port was taken meanwhile.
  bool start(std::uint16_t port);

  NginxOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Subprocess> nginx_;
};

// BalancedNginx: haproxy on 127.0.0.1, round robin over two NginxServer
// back ends that serve the same bytes with modification times an hour apart,
// so with other ETag and Last-Modified, as a load balancer over servers with
// their own file systems does. haproxy chooses a back end for each request,
// also on one keep-alive client connection, so a client's requests alternate
// between them in the order haproxy takes them, over all its connections.
// Owns a temporary directory, haproxy's child process and both back ends;
// stopped and reaped by the destructor. Owned by one test thread.
class BalancedNginx {
 public:
  // Writes files to both back ends and starts them and haproxy on free
  // ports; throws when one does not start, with its messages.
  explicit BalancedNginx(const std::vector<std::pair<std::string, std::string_view>>& files);
  BalancedNginx(const BalancedNginx&) = delete;
  BalancedNginx& operator=(const BalancedNginx&) = delete;
  // SIGTERM to haproxy, then SIGKILL if it has not ended within ten seconds.
  ~BalancedNginx();

  // "http://127.0.0.1:<haproxy's port><path>".
  std::string Url(std::string_view path) const;
  const NginxServer& BackEnd(int i) const { return i == 0 ? first_ : second_; }
  // Body bytes both back ends have sent for the requests they have logged,
  // once the count has stayed the same for a moment: a request whose
  // client went away is logged once nginx sees the connection close.
  std::int64_t BodyBytesSent() const;

 private:
  bool start(std::uint16_t port);

  NginxServer first_;
  NginxServer second_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Subprocess> haproxy_;
};

}  // namespace testsupport
