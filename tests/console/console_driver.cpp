// A small program that runs the terminal console on the real terminal, for the end-to-end test
// under tmux. It reports a paused tunnel, waits for the interrupt that the quit key sends,
// stops the console and checks that the terminal mode is the one it found.
//
//   console_driver <report-dir> [quit|abort|exit|fatal]
//
// quit (the default): writes <report-dir>/resumed when the resume key reached the service, and
// <report-dir>/result with "signal=<n> mode=<restored|changed|none>"; ends with status 0 when
// the interrupt came and the mode was restored.
// abort, exit, fatal: one second after the screen is up the process ends without Stop, by
// abort(), by exit(3), or as the log's fatal path does (RestoreTerminalNow, then _Exit(1)).
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "console/console.hpp"

namespace {

class MarkerService : public tarnix::console::ResumeTarget {
  public:
    explicit MarkerService(std::string path) : path_(std::move(path)) {}
    void ResumeConnections() override { std::ofstream(path_) << "resumed\n"; }

  private:
    std::string path_;
};

bool SameMode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnix;
    using namespace std::chrono_literals;
    if (argc != 2 && argc != 3) return 2;
    const std::string dir = argv[1];
    const std::string way = argc == 3 ? argv[2] : "quit";

    // The interrupt is taken here with sigtimedwait; every thread started later inherits the
    // mask, so none of them is interrupted by it.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

    termios before{};
    const bool haveMode = tcgetattr(0, &before) == 0;

    config::Config cfg;
    cfg.Subdomain = "myproject";
    cfg.LocalPort = 3000;
    cfg.Connections = 2;
    auto console = console::NewTerminalConsole(cfg);
    MarkerService service(dir + "/resumed");
    console->SetClientService(&service);

    protocol::TunnelConnection record;
    record.Subdomain = "myproject";
    record.Region = "eu";
    record.AuthType.value = "None";
    console->UpdateConnectionInfo(record);
    console->UpdateInspectURL("http://127.0.0.1:4040");
    console->UpdateClientInfo("192.0.2.7", "eu");
    console->UpdateTimerRemaining(59min);
    console->AddLog(console::LogInfo, "driver ready", "");
    console->UpdateTunnelStatus("Paused");
    console->Start();

    if (way != "quit") {
        std::this_thread::sleep_for(1s);
        if (way == "abort") std::abort();
        if (way == "exit") std::exit(3);
        console::RestoreTerminalNow();
        std::_Exit(1);
    }

    // Window-size signals interrupt the wait; wait on until the interrupt or the limit.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int sig = -1;
    while (sig < 0 && std::chrono::steady_clock::now() < deadline) {
        const timespec step{1, 0};
        sig = sigtimedwait(&wanted, nullptr, &step);
    }
    console->Stop();

    termios after{};
    const char* mode = "none";
    if (haveMode)
        mode = tcgetattr(0, &after) == 0 && SameMode(before, after) ? "restored" : "changed";
    std::ofstream(dir + "/result") << "signal=" << sig << " mode=" << mode << "\n";
    return sig == SIGINT && std::strcmp(mode, "changed") != 0 ? 0 : 1;
}
