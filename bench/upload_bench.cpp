// The audit upload's memory: upload_audit_zip sends archives of growing size to a sink on
// 127.0.0.1 that reads and drops the body; each upload runs in a child process that reports its
// own peak RSS (VmHWM), beside a child that only reads the same file into memory, as the
// upload did before it streamed. Prints the size, the time, the rate and both peaks.
//
//   quorvane_bench_upload [--sizes-mib 64,512]
//
// The archives are sparse files (no disk space, read back as zeros from the page cache), so the
// rate is that of the client and the loopback, not of a disk.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_client.hpp"
#include "support/file_io.hpp"

// Measures the time and peak memory of uploading archives of several sizes to a local server
// thread. For each size, main makes a file and starts this same program twice as a child, once to
// upload it and once to read it into memory. Each child prints its seconds and peak on standard
// output, which run_child reads through a pipe and main turns into a table row. The listener must
// be up before the first child starts, and it is shut down before the server thread is joined.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Takes the kernel's high-water mark, so it can be read after the work is over. strtol skips the
// blanks after the six characters of the label and stops at the unit; -1 means no such line, which
// run_child counts as a failure.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// send may take only part of the text, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would end the whole benchmark.
void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (put <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

// Reads each request's head, lets the body come, drops it and answers 201.
void sink(int listener) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // Connections are served one at a time. Once main shuts the listener down, accept fails
        // and the thread returns.
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string head;
        std::size_t end = std::string::npos;
        // The head may arrive in pieces, and the last piece may already hold the start of the
        // body.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            head.append(buffer.data(), static_cast<std::size_t>(got));
        }
        if (end != std::string::npos) {
            const auto at = head.find("\r\nContent-Length: ");
            // 18 is the length of the searched text, including its leading line break and trailing
            // space; stoull stops at the end of the digits.
            std::uint64_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 18));
            // Takes off the body bytes that came with the head: with 1000 bytes read and the blank
            // line found at 296, 1000 - 296 - 4 = 700 are already in. The min keeps the unsigned
            // count from wrapping below zero.
            left -= std::min<std::uint64_t>(left, head.size() - end - 4);
            // A client that sends this header holds its body back until it gets the interim answer
            // or tires of waiting, which would distort the time.
            if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos)
                send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            while (left > 0) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got <= 0)
                    break;
                left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(got));
            }
            send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        }
        ::close(fd);
    }
}

// In the child: one upload, or one read into memory; prints "<seconds> <peak KiB>".
int child(const std::string& mode, const fs::path& archive, int port) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (mode == "upload") {
        quorvane::ApiClientConfig config;
        config.base_url = "http://127.0.0.1:" + std::to_string(port) + "/api";
        config.allow_plain_http = true;
        const auto sent =
            quorvane::upload_audit_zip("m-bench", archive, "audit.zip", "bench", config);
        if (!sent)
            std::fprintf(stderr, "%s\n", sent.error().c_str());
        ok = sent.has_value();
    } else {
        // The contents are released at once, but the high-water mark keeps their peak.
        ok = quorvane::read_file(archive).has_value();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %ld\n", took.count(), peak_rss_kib());
    return ok ? 0 : 1;
}

struct Run {
    bool ok = false;
    double seconds = 0;
    long peak_kib = 0;
};

// Uses a new process for each measurement because a peak never falls within one process: a large
// earlier run would hide a smaller later one.
Run run_child(const std::string& self, const std::string& mode, const fs::path& archive, int port) {
    int out[2];
    if (::pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string port_text = std::to_string(port), path = archive.string();
    std::vector<char*> argv{const_cast<char*>(self.c_str()),      const_cast<char*>("--child"),
                            const_cast<char*>(mode.c_str()),      const_cast<char*>(path.c_str()),
                            const_cast<char*>(port_text.c_str()), nullptr};
    pid_t pid = 0;
    const bool spawned =
        posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    // The read ends only when no write end is open, which is why the parent's copy is closed
    // first. Draining the pipe before waitpid also means the child cannot block on a full one.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = -1;
    if (spawned)
        ::waitpid(pid, &status, 0);
    Run run;
    std::istringstream(text) >> run.seconds >> run.peak_kib;
    // A status of 0 means a normal exit with code 0. The initial -1 and the zeros in Run make a
    // failed start or unreadable output count as not ok.
    run.ok = spawned && status == 0 && run.peak_kib > 0;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any setup, so a child never opens a listener or temporary directory of its own.
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(argv[2], argv[3], std::atoi(argv[4]));
    std::vector<std::uint64_t> sizes_mib{64, 512};
    if (argc == 3 && std::string(argv[1]) == "--sizes-mib") {
        sizes_mib.clear();
        std::istringstream list(argv[2]);
        for (std::string item; std::getline(list, item, ',');)
            sizes_mib.push_back(std::stoull(item));
    }
    // posix_spawn does not search PATH, so it gets the executable's resolved path, not argv[0].
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname writes it back into the
    // same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    const int port = ntohs(address.sin_port);
    std::thread server(sink, listener);

    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/quorvane-bench-upload-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    std::printf(
        "| archive MiB | upload s | MiB/s | upload peak RSS | read into memory: peak RSS |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    int failures = 0;
    for (const std::uint64_t mib : sizes_mib) {
        const fs::path archive = dir / ("archive-" + std::to_string(mib) + ".zip");
        std::ofstream{archive};
        // The shift turns MiB into bytes: 64 << 20 is 67,108,864.
        fs::resize_file(archive, mib << 20);
        const Run upload = run_child(self, "upload", archive, port);
        const Run read = run_child(self, "read", archive, port);
        if (!upload.ok || !read.ok) {
            std::printf("| %llu | failed | | | |\n", static_cast<unsigned long long>(mib));
            ++failures;
        } else {
            std::printf("| %llu | %.2f | %.0f | %.1f MiB | %.1f MiB |\n",
                        static_cast<unsigned long long>(mib), upload.seconds,
                        static_cast<double>(mib) / upload.seconds, upload.peak_kib / 1024.0,
                        read.peak_kib / 1024.0);
        }
        fs::remove(archive);
    }
    ::shutdown(listener, SHUT_RDWR);
    // The descriptor is closed only after the join, so its number cannot be reused while sink may
    // still call accept on it.
    server.join();
    ::close(listener);
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
