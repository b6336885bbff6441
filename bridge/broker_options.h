// SPDX-License-Identifier: MIT
// The command line of the bridge's programs: a table of options that gives
// their parser, their usage line and their help, the options every such
// program takes to reach a broker (host, port, prefix, node, client id,
// login, TLS), and the exit statuses they share. Internal to the bridge's
// programs; not installed.
#ifndef QUORVEL_MQTT_BROKER_OPTIONS_H
#define QUORVEL_MQTT_BROKER_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_mqtt.h"

namespace quorvel_mqtt_cli {

// One option: its name, the placeholder of its value in the usage line,
// its help, and where its value goes (a text, or a number in low to high).
struct option {
    std::string_view name{};
    std::string_view value{};
    std::string help{};  // lines after the first are indented
    const char **text = nullptr;
    uint64_t *number = nullptr;
    uint64_t low = 0;
    uint64_t high = 0;
    std::string takes{};  // what a number takes, for its error text
    bool required = false;
    // Shown inside the brackets of this option, and given only with it.
    std::string_view within{};
    // With `within`: the two go together, in one bracket ("--cert F --key
    // F"), and with what that one is within.
    bool paired = false;
};

// A number option's "takes" text from its range: "0 or 1", "1 to 65535".
std::string range_text(uint64_t low, uint64_t high, std::string_view unit = {});

// A program's options, in the order of its usage line.
class command_line {
public:
    command_line(std::string program, std::string summary)
        : program_(std::move(program)), summary_(std::move(summary)) {}
    void add(option entry) {
        options_.push_back(std::move(entry));
    }
    // An error text naming the option and its value, or nothing when the
    // command line is complete.
    std::optional<std::string> parse(int argc, char **argv) const;
    // "usage: PROGRAM ...".
    std::string usage() const;
    // The usage, the summary, one line per option and the exit statuses.
    std::string help() const;

private:
    const option *find(std::string_view name) const;
    std::string shape(const option &entry) const;
    std::optional<std::string> relations() const;
    std::string program_;
    std::string summary_;
    std::vector<option> options_;
};

// The options that reach a broker, as given.
struct broker_options {
    const char *host = nullptr;
    uint64_t port = 0;
    const char *prefix = nullptr;
    const char *node = nullptr;
    const char *client_id = nullptr;
    const char *username = nullptr;
    const char *password_file = nullptr;
    const char *cafile = nullptr;
    const char *cert = nullptr;
    const char *key = nullptr;
    std::optional<std::string> password;  // from the file or the environment
};

// The environment variable a password may come from (with a user name).
constexpr const char *password_variable = "QUORVEL_MQTT_PASSWORD";

// The row of the broker option `name` ("--host", "--port", "--prefix",
// "--client-id", "--username", "--password-file", "--cafile", "--cert",
// "--key", or the node's, node_option), its value going into `into`.
option broker_option(std::string_view name, broker_options &into, std::string_view node_option,
                     std::string node_help = {});

// After parsing: the TLS files readable and the password read (the file's
// first line, said when other users can read it; or the environment). An
// error text, or nothing.
std::optional<std::string> read_broker_files(broker_options &options, std::string_view program);

// The configuration's broker settings from the options.
void apply(const broker_options &options, quorvel_mqtt_config &config);

// The configuration's setting outside its rules, as the option that gave
// it (node_option for the node); or nothing.
std::optional<std::string> config_problem(const quorvel_mqtt_config &config, std::string_view node_option);

// A value of the user's own, which may hold any byte: quoted, escaped, cut.
std::string quoted(std::string_view text);

// The exit statuses of the bridge's programs, each failure its own.
constexpr int exit_done = 0;
constexpr int exit_bridge_error = 1;
constexpr int exit_usage = 2;
constexpr int exit_no_connection = 3;

// The status for a permanent failure of the bridge (exit_bridge_error for
// any other code).
int exit_status_of(int32_t failure);

}  // namespace quorvel_mqtt_cli

#endif
