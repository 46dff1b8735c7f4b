// The simulated line in a program of its own, through
// <vm30/protocol/SimulatedLine.h> alone: started on a pseudo-terminal,
// acted on at the dispensers, read and stopped. docs/simulator.md cites it.
#include <vm30/protocol/SimulatedLine.h>

#include <cstdio>

int main() {
    vm30::protocol::SimulatedLineOptions options;
    options.config = 0x49;           // the driver's configuration byte: the scales
    options.dispensers = {1, 2, 3};  // empty: all 32
    options.timeFactor = 10.0;
    auto line = vm30::protocol::StartSimulatedLine(options);     // std::runtime_error if it cannot
    line->SetPrice(1, 1, 0, 52.99);                              // dispenser, nozzle, level, price
    std::printf("serving on %s\n", line->DevicePath().c_str());  // open it as a serial port
    line->LiftNozzle(2, 3);
    line->SetFault(3, {vm30::protocol::FaultKind::Silent, 1, 0, {}});
    const auto money = line->Read(1).money;  // the dispenser's own figures
    line.reset();                            // stops the line
    return money == 0 ? 0 : 1;
}
