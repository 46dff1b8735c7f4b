/*
 * Runs a simulated dispenser line behind a pseudo-terminal and reports a failure to start it as
 * one prefixed std::runtime_error.
 */
#include <stdexcept>
#include <system_error>

#include "simulator/PtyServer.h"
#include "tool/EmbeddedLine.h"

namespace vm30::tool {

namespace {

class PtyLine final : public EmbeddedLine {
public:
    PtyLine(const sim::LineConfig& config, bool pace)
        : line_(config), server_(line_, Options(pace)) {}

    [[nodiscard]] std::string DevicePath() const override { return server_.DevicePath(); }
    [[nodiscard]] sim::DispenserLine& Dispensers() override { return line_; }

private:
    static sim::PtyOptions Options(bool pace) {
        sim::PtyOptions options;
        options.pace = pace;
        return options;
    }

    // Must stay declared before server_: members are built in this order and destroyed in reverse,
    // so the line exists when the server is given it and is still there when the server goes.
    sim::DispenserLine line_;
    sim::PtyServer server_;
};

}  // namespace

std::unique_ptr<EmbeddedLine> StartEmbeddedLine(const sim::LineConfig& config, bool pace) {
    try {
        return std::make_unique<PtyLine>(config, pace);
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("cannot start the embedded simulator: ") +
                                 error.what());
    }
}

}  // namespace vm30::tool
