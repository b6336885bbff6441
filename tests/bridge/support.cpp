// SPDX-License-Identifier: MIT
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bridge_test {

namespace {

constexpr int broker_start_ms = 5000;
constexpr int broker_stop_ms = 5000;
constexpr int client_wait_ms = 5000;

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool port_accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address = loopback_address(port);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    const bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

// Waits up to timeout_ms for pid to end; its status, or nothing.
std::optional<int> wait_for_exit(pid_t pid, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 || now_ms() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string current_user() {
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? std::string(entry->pw_name) : std::string("root");
}

bool wait_port_accepts(int port, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    while (!port_accepts(port)) {
        if (now_ms() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    int port = -1;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    close(fd);
    return port;
}

// ---- broker -----------------------------------------------------------------

broker::broker(std::string program, std::string dir, int port)
    : program_(std::move(program)), dir_(std::move(dir)), port_(port) {}

broker::~broker() {
    if (pid_ > 0) {
        stop();
    }
}

void broker::forget_state() const {
    (void)std::remove((dir_ + "/mosquitto.db").c_str());
}

void broker::write_config() const {
    std::ofstream config(dir_ + "/mosquitto.conf");
    config << "# Written by the bridge tests.\n"
           << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence true\n"
           << "persistence_location " << dir_ << "/\n"
           << "persistence_file mosquitto.db\n"
           // Run as root, mosquitto would switch to user "mosquitto", who
           // cannot write the build tree; naming the current user keeps it.
           << "user " << current_user() << "\n"
           << "max_inflight_messages " << max_inflight_ << "\n"
           << "set_tcp_nodelay true\n"
           << "max_queued_messages 100000\n"
           << "log_dest file " << dir_ << "/mosquitto.log\n";
}

bool broker::start() {
    if (config_path_.empty()) {
        write_config();
    }
    const std::string config_path = config_path_.empty() ? dir_ + "/mosquitto.conf" : config_path_;
    const pid_t owner = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Its own session and no inherited pipes: CTest must not wait for
        // the broker's end when a fixture's setup step exits. It ends with
        // the process that started it, whatever way that one ends.
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != owner) {
            _exit(127);  // the owner was already gone
        }
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execl(program_.c_str(), program_.c_str(), "-c", config_path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) {
        return false;
    }
    const long long deadline = now_ms() + broker_start_ms;
    while (now_ms() < deadline) {
        if (port_accepts(port_)) {
            return true;
        }
        if (wait_for_exit(pid_, 0)) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool broker::stop() {
    if (pid_ <= 0) {
        return false;
    }
    kill(pid_, SIGTERM);
    bool clean = true;
    if (!wait_for_exit(pid_, broker_stop_ms)) {
        kill(pid_, SIGKILL);
        wait_for_exit(pid_, broker_stop_ms);
        clean = false;
    }
    pid_ = -1;
    return clean;
}

std::string broker::log_tail() const {
    std::ifstream log(dir_ + "/mosquitto.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string all = text.str();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

// ---- child_process ------------------------------------------------------------

child_process::child_process(const std::vector<std::string> &argv) {
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe(out_pipe.data()) != 0 || pipe(err_pipe.data()) != 0) {
        return;
    }
    const pid_t owner = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != owner) {
            _exit(127);
        }
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
}

child_process::~child_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_for_exit(pid_, client_wait_ms);
    }
    if (stdout_fd_ >= 0) {
        close(stdout_fd_);
    }
    if (stderr_fd_ >= 0) {
        close(stderr_fd_);
    }
}

bool child_process::pump(int timeout_ms) {
    std::array<pollfd, 2> fds{};
    fds[0] = pollfd{stdout_fd_, POLLIN, 0};
    fds[1] = pollfd{stderr_fd_, POLLIN, 0};
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
        return false;
    }
    bool any = false;
    std::array<char, 65536> buffer{};
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0 || fds[i].fd < 0) {
            continue;
        }
        const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
        if (got > 0) {
            (i == 0 ? stdout_text_ : stderr_text_).append(buffer.data(), static_cast<std::size_t>(got));
            any = true;
        } else {
            close(fds[i].fd);
            (i == 0 ? stdout_fd_ : stderr_fd_) = -1;
        }
    }
    return any;
}

std::optional<std::string> child_process::read_line(int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    while (true) {
        const std::size_t newline = stdout_text_.find('\n');
        if (newline != std::string::npos) {
            std::string line = stdout_text_.substr(0, newline);
            stdout_text_.erase(0, newline + 1);
            return line;
        }
        const long long left = deadline - now_ms();
        if (left <= 0 || (stdout_fd_ < 0 && stderr_fd_ < 0)) {
            return std::nullopt;
        }
        if (stdout_fd_ < 0) {
            return std::nullopt;
        }
        pump(static_cast<int>(left));
    }
}

void child_process::signal(int number) const {
    if (pid_ > 0) {
        kill(pid_, number);
    }
}

int child_process::wait(int timeout_ms) {
    if (pid_ <= 0) {
        return -1;
    }
    const long long deadline = now_ms() + timeout_ms;
    std::optional<int> status;
    while (!(status = wait_for_exit(pid_, 0)) && now_ms() < deadline) {
        if (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
            pump(10);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!status) {
        kill(pid_, SIGKILL);
        wait_for_exit(pid_, client_wait_ms);
    }
    pid_ = -1;
    while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && pump(100)) {
    }
    if (!status || !WIFEXITED(*status)) {
        return -1;
    }
    return WEXITSTATUS(*status);
}

run_result run(const std::vector<std::string> &argv, int timeout_ms) {
    child_process child(argv);
    run_result result;
    result.status = child.wait(timeout_ms);
    result.output = child.output_text();
    result.error = child.error_text();
    return result;
}

// ---- raw_client ---------------------------------------------------------------

raw_client::raw_client(int port, const std::string &client_id, const client_security &security) {
    mosquitto_lib_init();
    client_ = mosquitto_new(client_id.c_str(), true, this);
    if (client_ == nullptr) {
        return;
    }
    if (!security.username.empty()) {
        mosquitto_username_pw_set(client_, security.username.c_str(),
                                  security.password.empty() ? nullptr : security.password.c_str());
    }
    if (!security.cafile.empty()) {
        mosquitto_tls_set(client_, security.cafile.c_str(), nullptr,
                          security.certfile.empty() ? nullptr : security.certfile.c_str(),
                          security.keyfile.empty() ? nullptr : security.keyfile.c_str(), nullptr);
    }
    mosquitto_connect_callback_set(client_, [](mosquitto *, void *self, int result) {
        static_cast<raw_client *>(self)->is_connected = result == 0;
    });
    mosquitto_publish_callback_set(
        client_, [](mosquitto *, void *self, int) { static_cast<raw_client *>(self)->acknowledged_count++; });
    mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
        static_cast<raw_client *>(self)->subscribed_count++;
    });
    mosquitto_message_callback_set(client_, [](mosquitto *, void *self, const mosquitto_message *message) {
        const auto *bytes = static_cast<const char *>(message->payload);
        auto *client = static_cast<raw_client *>(self);
        client->messages.emplace_back(message->topic, std::string(bytes, bytes + message->payloadlen));
        client->qos_of.push_back(message->qos);
        client->retained_of.push_back(message->retain);
    });
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        return;
    }
    const long long deadline = now_ms() + client_wait_ms;
    while (!is_connected && now_ms() < deadline) {
        mosquitto_loop(client_, 10, 1);
    }
}

raw_client::~raw_client() {
    if (client_ != nullptr) {
        mosquitto_disconnect(client_);
        mosquitto_destroy(client_);
    }
    mosquitto_lib_cleanup();
}

bool raw_client::publish(const std::string &topic, const std::string &payload) {
    const int before = acknowledged_count;
    if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          false) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    const long long deadline = now_ms() + client_wait_ms;
    while (acknowledged_count == before && now_ms() < deadline) {
        mosquitto_loop(client_, 10, 1);
    }
    return acknowledged_count != before;
}

bool raw_client::subscribe(const std::string &filter) {
    const int before = subscribed_count;
    if (mosquitto_subscribe(client_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    const long long deadline = now_ms() + client_wait_ms;
    while (subscribed_count == before && now_ms() < deadline) {
        mosquitto_loop(client_, 10, 1);
    }
    return subscribed_count != before;
}

void raw_client::pump(int ms) {
    const long long deadline = now_ms() + ms;
    while (now_ms() < deadline) {
        mosquitto_loop(client_, 5, 1);
    }
}

// ---- hex ----------------------------------------------------------------------

int shared_broker_port() {
    const char *dir = std::getenv("QUORVEL_TEST_BROKER_DIR");
    int port = -1;
    if (dir != nullptr) {
        std::ifstream(std::string(dir) + "/port") >> port;
    }
    return port;
}

std::string to_hex(const std::string &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    if (bytes.empty()) {
        return "-";
    }
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex.push_back(digits[value >> 4U]);
        hex.push_back(digits[value & 0x0fU]);
    }
    return hex;
}

std::string from_hex(const std::string &hex) {
    std::string bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace bridge_test
