#include "tests/support/nginx_server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util/core/file.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
// Bounds only the retries after a lost port; any other failure throws out of the first attempt
// that meets it.
constexpr int kPortAttempts = 10;
constexpr auto kStartTimeout = 10s;

// Takes the port in host byte order. Port 0 is meaningful for bind only: it lets the kernel
// choose.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Close-on-exec keeps these probe sockets from leaking into nginx or openssl children.
core::File tcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  return core::File(fd, "socket");
}

// A port the kernel just handed out and that is free again once the probe
// socket closes. Another process may take it before nginx binds; start()
// notices and the constructor retries with another.
std::uint16_t freePort() {
  core::File sock = tcpSocket();
  sockaddr_in addr = loopback(0);
  if (::bind(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  // After bind, addr still holds port 0; getsockname overwrites it with the port the kernel
  // picked.
  socklen_t len = sizeof addr;
  if (::getsockname(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  return ntohs(addr.sin_port);
}

// Makes one connection attempt and drops it again. A refused connection is a plain false, so the
// caller can poll; only failing to create the socket throws.
bool accepts(std::uint16_t port) {
  core::File sock = tcpSocket();
  sockaddr_in addr = loopback(port);
  int r;
  do {
    r = ::connect(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Runs argv (the openssl command line) in dir; throws with its output on failure.
void runOpenssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  SubprocessResult r = RunSubprocess({.Argv = args, .WorkDir = dir, .Timeout = 60s});
  // An exit code means nothing for a child that did not exit by itself, so Exited is tested as
  // well.
  if (!r.Exited || r.ExitCode != 0) {
    throw std::runtime_error(fmt::format("{} failed (exit {}, signal {}): {}{}",
                                         fmt::join(args, " "), r.ExitCode, r.Signal, r.Stdout,
                                         r.Stderr));
  }
}

// Paths go into the configuration quoted; a path holding a quote or a
// backslash would need escaping that no temporary directory needs.
std::string quoted(const std::filesystem::path& p) { return fmt::format("\"{}\"", p.string()); }

}  // namespace

NginxServer::NginxServer(const std::vector<std::pair<std::string, std::string_view>>& files,
                         NginxOptions options)
    : options_(options), dir_("rapt-nginx") {
  std::filesystem::create_directories(Docroot());
  std::filesystem::create_directories(dir_ / "tmp");
  for (const auto& [path, bytes] : files) AddFile(path, bytes);
  if (options_.Https) makeCertificates();
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (start(freePort())) return;
  }
  // start() deletes the previous log, so this shows the last attempt only.
  throw std::runtime_error("nginx: no free port after several attempts:\n" + ErrorLog());
}

// The wait comes before the members are destroyed, so nginx is told to stop while its directory
// still exists.
NginxServer::~NginxServer() {
  if (!nginx_) return;
  nginx_->Signal(SIGTERM);
  nginx_->Wait(10s);
}

std::string NginxServer::Url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", options_.Https ? "https" : "http", port_, path);
}

// The path must be relative: with a leading slash, operator/ would discard the docroot and use the
// path alone.
void NginxServer::AddFile(const std::string& path, std::string_view bytes) {
  WriteFile(Docroot() / path, bytes);
}

std::filesystem::path NginxServer::CaFile() const {
  return options_.Https ? dir_ / "ca.pem" : std::filesystem::path();
}

// A read failure becomes the returned text instead of an exception, so callers can use this while
// reporting another error.
std::string NginxServer::ErrorLog() const {
  try {
    return ReadFile(dir_ / "error.log");
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::int64_t NginxServer::BodyBytesSent() const {
  std::string log;
  try {
    log = ReadFile(dir_ / "access.log");
  } catch (const std::exception&) {
    return 0;
  }
  // One number a line (the "bytes" log format).
  std::int64_t sum = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    sum += std::strtoll(log.substr(pos, eol - pos).c_str(), nullptr, 10);
    pos = eol + 1;
  }
  return sum;
}

void NginxServer::makeCertificates() const {
  const std::filesystem::path& dir = dir_.Path();
  // P-256 keys: generated at once, unlike RSA.
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  runOpenssl(with(with({"openssl", "req", "-x509", "-new"}, newKey),
                  {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=rapt test CA",
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"}),
             dir);
  runOpenssl(with(with({"openssl", "req", "-new"}, newKey),
                  {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=rapt test server"}),
             dir);
  // The right certificate names localhost too: libcurl 7.88 with Schannel
  // (the Windows build) matches a host against DNS names only.
  WriteFile(dir / "server.ext",
            fmt::format("subjectAltName = {}\n"
                        "basicConstraints = CA:FALSE\n"
                        "keyUsage = critical, digitalSignature\n"
                        "extendedKeyUsage = serverAuth\n"
                        "authorityKeyIdentifier = keyid\n",
                        options_.WrongHostCert ? "IP:127.0.0.2" : "IP:127.0.0.1, DNS:localhost"));
  runOpenssl({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
              "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
             dir);
}

void NginxServer::writeConfig(std::uint16_t port) const {
  const std::filesystem::path& d = dir_.Path();
  std::string tls;
  if (options_.Https) {
    tls = fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n",
                      quoted(d / "server.pem"), quoted(d / "server.key"));
  }
  std::string rate;
  if (options_.LimitRate > 0) rate = fmt::format("    limit_rate {};\n", options_.LimitRate);
  std::string redirects;
  for (const auto& [path, location] : options_.Redirects) {
    redirects += fmt::format("    location = {} {{ return 302 \"{}\"; }}\n", path, location);
  }
  // Single process in the foreground: no user switch, no root-owned path;
  // every path nginx writes lies in the temporary directory.
  WriteFile(d / "nginx.conf",
            fmt::format(
                R"(daemon off;
master_process off;
worker_processes 1;
pid {pid};
error_log {log} warn;
events {{ worker_connections 1024; }}
http {{
  log_format bytes '$body_bytes_sent';
  access_log {access} bytes;
  client_body_temp_path {tmp}/client_body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  default_type application/octet-stream;
  sendfile on;
  gzip off;
  server_tokens off;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port}{listen};
    server_name 127.0.0.1;
    root {root};
{tls}{rate}{redirects}    location / {{ }}
  }}
}}
)",
                fmt::arg("pid", quoted(d / "nginx.pid")), fmt::arg("log", quoted(d / "error.log")),
                fmt::arg("access", quoted(d / "access.log")), fmt::arg("tmp", (d / "tmp").string()),
                fmt::arg("port", port), fmt::arg("listen", options_.Https ? " ssl http2" : ""),
                fmt::arg("root", quoted(Docroot())), fmt::arg("tls", tls), fmt::arg("rate", rate),
                fmt::arg("redirects", redirects)));
}

// Returns true with nginx accepting connections, false when the port was lost, and throws
// otherwise.
bool NginxServer::start(std::uint16_t port) {
  writeConfig(port);
  // A failed attempt's files would mislead this one.
  std::filesystem::remove(dir_ / "nginx.pid");
  // An old "Address already in use" line would turn an unrelated failure into a retry. On the
  // first attempt there is nothing to remove, which is no error.
  std::filesystem::remove(dir_ / "error.log");
  const std::string prefix = dir_.Path().string() + "/";
  // -e sends messages from before the configuration is read to the same log, so early failures
  // show up in ErrorLog() too.
  Subprocess child({.Argv = {kNginx, "-p", prefix, "-c", (dir_ / "nginx.conf").string(), "-e",
                             (dir_ / "error.log").string()}});
  // nginx writes its pid file only after it has bound its port, so a port
  // that accepts while the pid file exists is ours, not another process's.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has already ended cannot become ready, so the rest of the timeout is not waited
    // out.
    if (!child.Running()) break;
    if (std::filesystem::exists(dir_ / "nginx.pid") && accepts(port)) {
      port_ = port;
      // Moving the child into the member lets it outlive this function; the local one must not be
      // used afterwards.
      nginx_.emplace(std::move(child));
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  SubprocessResult r = child.Wait(1s);
  std::string log = ErrorLog();
  // Requires a real exit, so an nginx that hung until the deadline is reported rather than
  // retried.
  if (r.Exited && log.find("Address already in use") != std::string::npos) return false;
  throw std::runtime_error(
      fmt::format("nginx did not start (exit {}, signal {}, timed out {}):\n{}{}{}", r.ExitCode,
                  r.Signal, r.TimedOut, log, r.Stdout, r.Stderr));
}

namespace {

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

}  // namespace

BalancedNginx::BalancedNginx(const std::vector<std::pair<std::string, std::string_view>>& files)
    : first_(files), second_(files), dir_("rapt-haproxy") {
  // nginx's ETag is made of the file's modification time and size, and its
  // Last-Modified is that time: an hour apart, both differ.
  for (const auto& [path, bytes] : files) {
    const std::filesystem::path p = second_.Docroot() / path;
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - 1h);
  }
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (start(freePort())) return;
  }
  throw std::runtime_error("haproxy: no free port after several attempts");
}

BalancedNginx::~BalancedNginx() {
  if (!haproxy_) return;
  haproxy_->Signal(SIGTERM);
  haproxy_->Wait(10s);
}

std::string BalancedNginx::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::int64_t BalancedNginx::BodyBytesSent() const {
  std::int64_t last = -1;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const std::int64_t now = first_.BodyBytesSent() + second_.BodyBytesSent();
    if (now == last || std::chrono::steady_clock::now() > deadline) return now;
    last = now;
    std::this_thread::sleep_for(300ms);
  }
}

bool BalancedNginx::start(std::uint16_t port) {
  // Per-request round robin in HTTP mode (haproxy's default): each request
  // of a keep-alive client connection is routed on its own.
  WriteFile(dir_ / "haproxy.cfg",
            fmt::format(R"(global
  maxconn 256
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend in
  bind 127.0.0.1:{port}
  default_backend out
backend out
  balance roundrobin
  server first 127.0.0.1:{first}
  server second 127.0.0.1:{second}
)",
                        fmt::arg("port", port), fmt::arg("first", first_.Port()),
                        fmt::arg("second", second_.Port())));
  Subprocess child({.Argv = {kHaproxy, "-f", (dir_ / "haproxy.cfg").string(), "-db"}});
  // haproxy exits at once when it cannot bind, so a port that accepts
  // while haproxy still runs a moment later is its own, not another
  // process's that took the port meanwhile.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child.Running()) break;
    if (accepts(port)) {
      std::this_thread::sleep_for(50ms);
      if (!child.Running()) break;
      port_ = port;
      haproxy_.emplace(std::move(child));
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  SubprocessResult r = child.Wait(1s);
  const std::string out = r.Stdout + r.Stderr;
  if (r.Exited && out.find("cannot bind") != std::string::npos) return false;
  throw std::runtime_error(
      fmt::format("haproxy did not start (exit {}, signal {}, timed out {}):\n{}", r.ExitCode,
                  r.Signal, r.TimedOut, out));
}

}  // namespace testsupport
