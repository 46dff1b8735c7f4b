// vm30-forecourt: the forecourt service. Loads the driver module, polls
// every dispenser of the configured channels, records transactions and
// serves the JSON API, the event stream and the forecourt page.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "forecourt/Config.h"
#include "forecourt/FleetLink.h"
#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/Log.h"
#include "forecourt/ModuleLoader.h"
#include "forecourt/Token.h"

namespace {

using namespace vm30::forecourt;

constexpr int kMallocArenas = 4;

struct Options {
    std::string configPath;
    std::string dataDir = ".";
    std::string modulePath;
    bool printUrl = false;
    std::optional<int> port;
};

std::string Resolve(const std::string& path, const std::string& dataDir) {
    const std::filesystem::path p(path);
    return p.is_absolute() ? path : (std::filesystem::path(dataDir) / p).string();
}

// Blocks until SIGINT or SIGTERM; the signals are blocked in every thread
// started after this, so only this wait sees them.
class SignalWait {
public:
    SignalWait() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
    }
    void Wait() const {
        int signal = 0;
        sigwait(&signals_, &signal);
        log::Info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    }

private:
    sigset_t signals_{};
};

// Every connection takes a descriptor: the soft limit (often 1024) is
// raised to the hard one, so that service.max_connections can be reached.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Run(const Options& options, const char* program) {
    const SignalWait signals;
    Config config =
        options.configPath.empty() ? EmbeddedForecourt() : LoadConfig(options.configPath);
    if (options.port) {
        config.service.port = *options.port;
    }
    log::SetLevel(config.service.logLevel);
    const std::string module =
        options.modulePath.empty() ? DriverModule::Find(program) : options.modulePath;
    log::Info("vm30-forecourt starting: " +
              (options.configPath.empty() ? std::string("embedded simulated forecourt")
                                          : "configuration " + options.configPath) +
              ", module " + module);
    std::filesystem::create_directories(options.dataDir);
    const std::string token = LoadOrCreateToken(Resolve(config.service.tokenFile, options.dataDir));
    Forecourt forecourt(config, module, options.dataDir);
    // Before the pollers start, so that every sale from now on is queued.
    std::unique_ptr<FleetLink> fleet;
    if (config.fleet) {
        fleet = std::make_unique<FleetLink>(*config.fleet, forecourt, options.dataDir);
    }
    RaiseDescriptorLimit();
    HttpApi api(forecourt, token, config.service);
    const int port = api.Bind();
    forecourt.Start();
    if (fleet) {
        fleet->Start();
    }
    std::thread server([&api] { api.Serve(); });
    log::Info("listening on http://" + config.service.listen + ":" + std::to_string(port));
    if (options.printUrl) {
        // The one place the token is shown: the operator's own terminal.
        std::cout << "http://" << config.service.listen << ":" << port << "/#token=" << token
                  << std::endl;
    }
    signals.Wait();
    if (fleet) {
        fleet->Stop();
    }
    forecourt.Events().Shutdown();
    api.Stop();
    server.join();
    forecourt.Stop();
    log::Info("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each thread that allocates gets a malloc arena of its own, up to eight
    // per core, and keeps what it freed: with the pool of HTTP workers that
    // was most of the resident memory. A few arenas carry this service.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    // Everything the service creates (the database, its WAL and SHM files,
    // the token, the simulated lines' links) is for its own user alone.
    ::umask(077);
    CLI::App app{"vm30-forecourt: the forecourt service over the VM30 driver module"};
    Options options;
    app.add_option("-c,--config", options.configPath,
                   "TOML configuration (default: the embedded simulated forecourt)")
        ->check(CLI::ExistingFile);
    app.add_option("-d,--data-dir", options.dataDir,
                   "folder for relative database and token paths (default: .)");
    app.add_option("--module", options.modulePath, "path of libVM30.so (default: searched)");
    app.add_option("-p,--port", options.port, "API port, overriding the configuration")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--print-url", options.printUrl,
                 "print the page's URL with the token on standard output");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        // One line and status 2, as the tool and the simulator answer.
        std::string what = error.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::cerr << "vm30-forecourt: " << (what.empty() ? "bad command line" : what)
                  << " (see --help)\n";
        return 2;
    }
    try {
        return Run(options, argv[0]);
    } catch (const std::exception& error) {
        log::Error(error.what());
        return 1;
    }
}
