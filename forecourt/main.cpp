// vm30-forecourt: the forecourt service. Loads the driver module, polls
// every dispenser of the configured channels, records transactions and
// serves the JSON API, the event stream and the forecourt page.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "forecourt/Backup.h"
#include "forecourt/Config.h"
#ifdef VM30_FLEET_LINK
#include "forecourt/FleetLink.h"
#endif
#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/Log.h"
#include "forecourt/ModuleLoader.h"
#include "forecourt/Platform.h"
#include "forecourt/Token.h"
#include "protocol/CommandLine.h"

namespace {

using namespace vm30::forecourt;

struct Options {
    std::string configPath;
    std::string dataDir = ".";
    std::string modulePath;
    bool printUrl = false;
    std::optional<int> port;
    std::string logFormat = "text";
    std::string copyFile;  // backup and restore
    bool replace = false;  // restore over an existing database
};

// The service manager's side (Windows): install, uninstall, run.
struct ServiceCommand {
    CLI::App* install = nullptr;
    CLI::App* uninstall = nullptr;
    CLI::App* run = nullptr;
    std::string name = "vm30-forecourt";
};

// One argument of the service's command line. Backslashes before the
// closing quote would escape it ("C:\data\" is read as C:\data"), so
// trailing ones are doubled.
std::string Quoted(const std::string& text) {
    const std::size_t last = text.find_last_not_of('\\');
    const std::size_t trailing = text.size() - (last == std::string::npos ? 0 : last + 1);
    return "\"" + text + std::string(trailing, '\\') + "\"";
}

std::string Absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

// What the service manager starts: this program, the options given here
// with their paths made absolute (it starts services in a system folder),
// and "service run".
platform::ServiceInstall InstallOf(const Options& options, bool dataDirGiven,
                                   const ServiceCommand& service, const char* argv0) {
    platform::ServiceInstall install;
    install.name = service.name;
    install.program = platform::ProgramPath(argv0);
    std::string& args = install.arguments;
    if (!options.configPath.empty()) {
        args += "--config " + Quoted(Absolute(options.configPath)) + " ";
    }
    args += "--data-dir " +
            Quoted(dataDirGiven ? Absolute(options.dataDir) : platform::DefaultServiceDataDir()) +
            " ";
    if (!options.modulePath.empty()) {
        args += "--module " + Quoted(Absolute(options.modulePath)) + " ";
    }
    if (options.port) {
        args += "--port " + std::to_string(*options.port) + " ";
    }
    args += "service run --name " + Quoted(service.name);
    return install;
}

// An absolute path is kept as it is; "token" with the folder "data" becomes "data/token".
std::string Resolve(const std::string& path, const std::string& dataDir) {
    const std::filesystem::path p(path);
    return p.is_absolute() ? path : (std::filesystem::path(dataDir) / p).string();
}

// The service until it is asked to stop; `ready` is called once it serves.
int Run(const Options& options, const char* program, const std::function<void()>& ready) {
    const platform::StopRequest stop;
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
    log::SetSecret(token);
    Forecourt forecourt(config, module, options.dataDir);
#ifdef VM30_FLEET_LINK
    // Before the pollers start, so that every sale from now on is queued.
    std::unique_ptr<FleetLink> fleet;
    if (config.fleet) {
        fleet = std::make_unique<FleetLink>(*config.fleet, forecourt, options.dataDir);
    }
#endif
    HttpApi api(forecourt, token, config.service);
    if (config.metrics.Separate()) {
        api.ServeMetrics(config.metrics, config.metrics.tokenFile.empty()
                                             ? std::string()
                                             : LoadOrCreateToken(Resolve(config.metrics.tokenFile,
                                                                         options.dataDir)));
    }
    const int port = api.Bind();
    forecourt.Start();
#ifdef VM30_FLEET_LINK
    if (fleet) {
        fleet->Start();
    }
#endif
    std::thread server([&api] { api.Serve(); });
    log::Info("listening on http://" + config.service.listen + ":" + std::to_string(port));
    if (config.metrics.Separate()) {
        log::Info("metrics on http://" + config.metrics.listen + ":" +
                  std::to_string(api.MetricsPort()) + "/metrics" +
                  (config.metrics.tokenFile.empty() ? "" : " (token required)"));
    }
    if (options.printUrl) {
        // The one place the token is shown: the operator's own terminal.
        std::cout << "http://" << config.service.listen << ":" << port << "/#token=" << token
                  << std::endl;
    }
    ready();
    log::Info("stopping on " + stop.Wait());
#ifdef VM30_FLEET_LINK
    if (fleet) {
        fleet->Stop();
    }
#endif
    forecourt.Events().Shutdown();
    api.Stop();
    server.join();
    forecourt.Stop();
    log::Info("stopped");
    return 0;
}

// Under the service manager: no console, so the log goes to a file in the
// data folder.
int RunUnderServiceManager(const Options& options, const ServiceCommand& service,
                           const char* program) {
    return platform::RunService(service.name, [&](const std::function<void()>& ready) {
        try {
            std::filesystem::create_directories(options.dataDir);
            const std::string path =
                (std::filesystem::path(options.dataDir) / "vm30-forecourt.log").string();
            std::FILE* file = std::fopen(path.c_str(), "a");
            if (file == nullptr) {
                throw std::runtime_error("log file " + path + ": cannot open it for appending");
            }
            log::SetOutput(file);
            const int status = Run(options, program, ready);
            log::SetOutput(nullptr);
            std::fclose(file);
            return status;
        } catch (const std::exception& error) {
            log::Error(error.what());
            return 1;
        }
    });
}

// The database of the configuration, as the service would open it.
std::string DatabaseOf(const Options& options) {
    const Config config =
        options.configPath.empty() ? EmbeddedForecourt() : LoadConfig(options.configPath);
    return Resolve(config.service.database, options.dataDir);
}

std::string Summary(const BackupSummary& summary) {
    return std::to_string(summary.transactions) + " transactions, schema version " +
           std::to_string(summary.schemaVersion);
}

int RunBackup(const Options& options) {
    const std::string database = DatabaseOf(options);
    const BackupSummary summary = BackupDatabase(database, options.copyFile);
    std::cout << "vm30-forecourt: backed up " << database << " to " << options.copyFile << " ("
              << Summary(summary) << ", integrity checked)" << std::endl;
    return 0;
}

int RunRestore(const Options& options) {
    const std::string database = DatabaseOf(options);
    const BackupSummary summary = RestoreDatabase(options.copyFile, database, options.replace);
    std::cout << "vm30-forecourt: restored " << options.copyFile << " into " << database << " ("
              << Summary(summary) << ")" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::PrepareProcess();
    CLI::App app{"vm30-forecourt: the forecourt service over the VM30 driver module"};
    Options options;
    app.add_option("-c,--config", options.configPath,
                   "TOML configuration (default: the embedded simulated forecourt)")
        ->check(CLI::ExistingFile);
    app.add_option("-d,--data-dir", options.dataDir,
                   "folder for relative database and token paths (default: .)");
    app.add_option("--module", options.modulePath,
                   "path of the driver module, libVM30.so or VM30.dll (default: searched)");
    app.add_option("-p,--port", options.port, "API port, overriding the configuration")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--print-url", options.printUrl,
                 "print the page's URL with the token on standard output");
    app.add_option("--log-format", options.logFormat,
                   "log lines on standard error: text, or json (one object per line)")
        ->check(CLI::IsMember({"text", "json"}));
    // The configuration and the data folder name the database; they may
    // come before or after the subcommand.
    CLI::App* backup = app.add_subcommand(
        "backup", "copy the database (also while the service runs) into FILE, checked");
    backup->add_option("FILE", options.copyFile, "the backup to write (mode 0600)")->required();
    backup->fallthrough();
    CLI::App* restore = app.add_subcommand(
        "restore", "copy a backup into the data folder's database; never while a service runs");
    restore->add_option("FILE", options.copyFile, "the backup to restore")
        ->required()
        ->check(CLI::ExistingFile);
    restore->add_flag("--force", options.replace, "replace a database that is already there");
    restore->fallthrough();
    app.require_subcommand(0, 1);
    ServiceCommand service;
    if (platform::kHasServiceManager) {
        CLI::App* command =
            app.add_subcommand("service", "the Windows service: install, uninstall, run")
                ->require_subcommand(1);
        service.install = command->add_subcommand(
            "install",
            "register with the service manager, to start with the system, with the options "
            "given before 'service' (data folder default: ProgramData\\vm30-forecourt)");
        service.uninstall = command->add_subcommand("uninstall", "stop and remove the service");
        service.run =
            command->add_subcommand("run", "run as the service (what the service manager starts)");
        for (CLI::App* sub : {service.install, service.uninstall, service.run}) {
            sub->add_option("--name", service.name, "the service's name (default: vm30-forecourt)");
        }
    }
    if (const auto status = vm30::protocol::ParseCommandLine(app, argc, argv, "vm30-forecourt")) {
        return *status;
    }
    log::SetFormat(log::FormatNamed(options.logFormat).value_or(log::Format::Text));
    if (service.install != nullptr && service.install->parsed()) {
        return platform::InstallService(
            InstallOf(options, app.count("--data-dir") > 0, service, argv[0]));
    }
    if (service.uninstall != nullptr && service.uninstall->parsed()) {
        return platform::UninstallService(service.name);
    }
    if (service.run != nullptr && service.run->parsed()) {
        return RunUnderServiceManager(options, service, argv[0]);
    }
    try {
        if (backup->parsed()) {
            return RunBackup(options);
        }
        if (restore->parsed()) {
            return RunRestore(options);
        }
        return Run(options, argv[0], [] {});
    } catch (const std::exception& error) {
        if (backup->parsed() || restore->parsed()) {
            // A command's failure: one line, no log decoration.
            std::cerr << "vm30-forecourt: " << error.what() << "\n";
        } else {
            log::Error(error.what());
        }
        return 1;
    }
}
