// SPDX-License-Identifier: MIT
// quorvel_link_gateway: its command line, and end to end an emulated board
// (link_gateway_node.elf under QEMU, its UART on a TCP socket) <-> the
// gateway <-> a mosquitto broker of the test's own <-> a subscriber and a
// publisher, with the gateway stopped and started again midway: every
// sensor frame published once, in order, and every control frame reaching
// the board once, in order (the board sends each back as a status frame).
#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using bridge_test::child_process;

std::string work_dir(const std::string &name) {
    const char *root = std::getenv("QUORVEL_TEST_WORK_DIR");
    std::string dir = std::string(root != nullptr ? root : ".") + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// ---- The command line ----------------------------------------------------------

// docs/link.md shows the gateway's --help between two marker lines.
TEST(GatewayCommandLine, HelpIsTheOneTheManualShows) {
    const auto help = bridge_test::run({QUORVEL_TEST_GATEWAY, "--help"}, 10000);
    ASSERT_EQ(help.status, 0) << help.error;
    std::ifstream page(QUORVEL_TEST_MANUAL);
    std::stringstream text;
    text << page.rdbuf();
    const std::string begin = "<!-- quorvel_link_gateway --help, as the program prints it -->\n";
    const std::string wanted = begin + "```text\n$ quorvel_link_gateway --help\n" + help.output + "```\n";
    EXPECT_NE(text.str().find(wanted), std::string::npos) << "docs/link.md should show, after \"" << begin << "\":\n"
                                                          << wanted;
}

struct refusal {
    std::vector<std::string> arguments;
    const char *said;
};

std::vector<std::string> with_broker(std::vector<std::string> arguments) {
    for (const char *argument : {"--host", "127.0.0.1", "--port", "1", "--prefix", "test", "--node", "n"}) {
        arguments.emplace_back(argument);
    }
    return arguments;
}

TEST(GatewayCommandLine, BadCommandLinesExitWithStatus2AndSayWhy) {
    const std::vector<refusal> refusals = {
        {{}, "missing --host, --port, --prefix, --node"},
        {with_broker({}), "one of --serial and --tcp is required"},
        {with_broker({"--serial", "/dev/null", "--tcp", "h:1"}), "--serial and --tcp exclude each other"},
        {with_broker({"--tcp", "nowhere"}), "--tcp takes HOST:PORT"},
        {with_broker({"--tcp", "h:70000"}), "--tcp takes HOST:PORT"},
        {with_broker({"--serial", "/dev/null", "--baud", "12345"}), "--baud 12345 is not a rate"},
        {with_broker({"--tcp", "h:1", "--baud", "9600"}), "--baud needs --serial"},
        {with_broker({"--tcp", "h:1", "--up", "sensor:64"}), "--up takes CHANNEL:PORT"},
        {with_broker({"--tcp", "h:1", "--down", "light:2"}), "--down takes CHANNEL:PORT"},
        {with_broker({"--tcp", "h:1", "--up", "sensor:2"}), "port 2 is named twice"},
        {with_broker({"--tcp", "h:1", "--password", "x"}), "--password is not an option"},
    };
    for (const refusal &each : refusals) {
        std::vector<std::string> argv = {QUORVEL_TEST_GATEWAY};
        argv.insert(argv.end(), each.arguments.begin(), each.arguments.end());
        const auto result = bridge_test::run(argv, 10000);
        EXPECT_EQ(result.status, 2) << each.said;
        EXPECT_NE(result.error.find(each.said), std::string::npos) << result.error;
        EXPECT_NE(result.error.find("usage: quorvel_link_gateway"), std::string::npos) << result.error;
    }
}

TEST(GatewayCommandLine, ALineThatDoesNotOpenEndsWithStatus3) {
    const auto result = bridge_test::run({QUORVEL_TEST_GATEWAY, "--serial", "/nonexistent/tty", "--host", "127.0.0.1",
                                          "--port", std::to_string(bridge_test::free_loopback_port()), "--prefix",
                                          "test", "--node", "n", "--connect-timeout", "1"},
                                         20000);
    EXPECT_EQ(result.status, 3) << result.error;
    EXPECT_NE(result.error.find("cannot open the line '/nonexistent/tty'"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("the line did not open within 1 s"), std::string::npos) << result.error;
}

// ---- End to end, across a restart of the gateway ----------------------------------

// Sensor frames as fast as the link takes them, and control frames in a
// burst just before the restart, so that frames are on their way through
// the gateway both ways when it stops.
constexpr int sensor_frames = 600;
constexpr int sensor_every_ms = 2;
constexpr int control_frames = 300;
constexpr int controls_before_restart = 200;

// The numbers of the messages on topic, in arrival order, from payloads
// "<word> N".
std::vector<int> numbers_on(const bridge_test::raw_client &client, const std::string &topic) {
    std::vector<int> numbers;
    for (const auto &[where, payload] : client.messages) {
        if (where == topic) {
            numbers.push_back(
                static_cast<int>(std::strtol(payload.substr(payload.find(' ') + 1).c_str(), nullptr, 10)));
        }
    }
    return numbers;
}

// Nothing when got is 0 to count - 1 in order; else what is missing,
// repeated or out of order.
std::string difference(const std::vector<int> &got, int count) {
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    std::ostringstream out;
    int last = -1;
    for (const int number : got) {
        if (number < 0 || number >= count) {
            out << " unexpected " << number << ";";
            continue;
        }
        if (++seen[static_cast<std::size_t>(number)] == 2) {
            out << " repeated " << number << ";";
        }
        if (number < last) {
            out << " " << number << " after " << last << ";";
        }
        last = number;
    }
    for (int number = 0; number < count; ++number) {
        if (seen[static_cast<std::size_t>(number)] == 0) {
            out << " missing " << number << ";";
        }
    }
    return out.str();
}

// The gateway's command of docs/link.md's gateway recipe, as it stands,
// with the line's and the broker's ports the test's own.
std::vector<std::string> recipe_gateway_command(const std::string &line_port, int broker_port) {
    std::ifstream page(QUORVEL_TEST_MANUAL);
    std::string text;
    std::string command;
    bool in_recipe = false;
    while (std::getline(page, text)) {
        if (text.rfind("<!-- recipe: gateway", 0) == 0) {
            in_recipe = true;
        } else if (in_recipe && (text.rfind("build/bridge/quorvel_link_gateway", 0) == 0 || !command.empty())) {
            const bool continued = !text.empty() && text.back() == '\\';
            command += continued ? text.substr(0, text.size() - 1) : text;
            if (!continued) {
                break;
            }
        }
    }
    std::vector<std::string> argv;
    std::istringstream words(command);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    if (argv.empty()) {
        return argv;
    }
    argv[0] = QUORVEL_TEST_GATEWAY;
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--tcp") {
            argv[i + 1] = "127.0.0.1:" + line_port;
        } else if (argv[i] == "--port") {
            argv[i + 1] = std::to_string(broker_port);
        }
    }
    return argv;
}

bool wait_for_line(child_process &process, const std::string &text, int timeout_ms) {
    const long long end = bridge_test::now_ms() + timeout_ms;
    while (bridge_test::now_ms() < end) {
        process.drain();
        if (process.error_text().find(text) != std::string::npos) {
            return true;
        }
        (void)poll(nullptr, 0, 20);
    }
    return false;
}

TEST(Gateway, RestartedMidwayLosesAndRepeatsNothing) {
    const std::string dir = work_dir("restart");
    bridge_test::broker broker(QUORVEL_TEST_MOSQUITTO, dir, bridge_test::free_loopback_port());
    ASSERT_TRUE(broker.start()) << broker.log_tail();
    const std::string line_port = std::to_string(bridge_test::free_loopback_port());
    child_process board({QUORVEL_TEST_BOARD_LAUNCHER, "--serial", "tcp:127.0.0.1:" + line_port + ",server=on,wait=off",
                         QUORVEL_TEST_GATEWAY_NODE, std::to_string(sensor_frames), std::to_string(sensor_every_ms)});
    ASSERT_TRUE(board.started());

    bridge_test::raw_client subscriber(broker.port(), "link-test-subscriber");
    bridge_test::raw_client publisher(broker.port(), "link-test-publisher");
    ASSERT_TRUE(subscriber.subscribe("test/board/+/+"));
    const std::vector<std::string> gateway_command = recipe_gateway_command(line_port, broker.port());
    ASSERT_GT(gateway_command.size(), 1U) << "no gateway line in the recipe of docs/link.md";
    auto gateway = std::make_unique<child_process>(gateway_command);
    ASSERT_TRUE(wait_for_line(*gateway, "ready", 20000)) << gateway->error_text();

    int published = 0;
    bool restarted = false;
    std::string first_run;
    const long long end = bridge_test::now_ms() + 60000;
    while (bridge_test::now_ms() < end) {
        subscriber.pump(20);
        gateway->drain();
        board.drain();
        const auto sensors = numbers_on(subscriber, "test/board/sensor/0");
        const bool burst = !restarted && sensors.size() >= sensor_frames / 4;
        while (published < control_frames && (restarted || (burst && published < controls_before_restart))) {
            ASSERT_TRUE(publisher.publish("test/board/control/2", "control " + std::to_string(published)));
            ++published;
        }
        if (burst) {
            // Midway, with frames on their way both ways: the stop in order,
            // and a new gateway on the same sessions. Control frames go on
            // being published while none runs.
            restarted = true;
            gateway->signal(SIGTERM);
            ASSERT_EQ(gateway->wait(20000), 0) << gateway->error_text();
            EXPECT_NE(gateway->output_text().find("published "), std::string::npos);
            first_run = gateway->error_text() + gateway->output_text();
            gateway = std::make_unique<child_process>(gateway_command);
        }
        if (sensors.size() >= static_cast<std::size_t>(sensor_frames) &&
            numbers_on(subscriber, "test/board/status/1").size() >= static_cast<std::size_t>(control_frames)) {
            break;
        }
    }
    subscriber.pump(500);  // anything repeated arrives meanwhile
    EXPECT_TRUE(restarted);
    const std::string logs = "first gateway:\n" + first_run + "\nsecond gateway:\n" + gateway->error_text() +
                             "\nboard:\n" + board.output_text();
    EXPECT_EQ(difference(numbers_on(subscriber, "test/board/sensor/0"), sensor_frames), "") << "sensor frames\n"
                                                                                            << logs;
    EXPECT_EQ(difference(numbers_on(subscriber, "test/board/status/1"), control_frames), "") << "control frames\n"
                                                                                             << logs;
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(20000), 0) << gateway->error_text();
}

}  // namespace
