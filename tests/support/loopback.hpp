// Plain sockets on 127.0.0.1 for the tests' own servers, and self-signed certificates for their
// TLS ones.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

namespace quorvane::test_support {

// A socket bound to a free port on 127.0.0.1 and, when `backlog` > 0, listening; -1 on failure.
// `port` receives the port.
inline int bind_loopback(int& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback port with nobody listening on it.
inline int closed_port() {
    int port = 0;
    const int fd = bind_loopback(port, 0);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Self-signed certificates made for this run with the openssl tool, one per (name, subject
// alternative name), removed with the object.
class TestCertificates {
  public:
    TestCertificates(std::initializer_list<std::pair<std::string, std::string>> names) {
        char pattern[] = "/tmp/quorvane-tls-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        dir_ = pattern;
        ok_ = true;
        for (const auto& [name, alt_name] : names)
            ok_ = ok_ && make(name, alt_name);
    }
    ~TestCertificates() {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool ok() const { return ok_; }
    std::filesystem::path cert(const std::string& name) const { return dir_ / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir_ / (name + ".key"); }

  private:
    bool make(const std::string& name, const std::string& alt_name) {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=quorvane-test -addext subjectAltName=" +
            alt_name + " -keyout '" + key(name).string() + "' -out '" + cert(name).string() +
            "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    std::filesystem::path dir_;
    bool ok_ = false;
};

}  // namespace quorvane::test_support
