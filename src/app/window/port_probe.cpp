// The port the window offers first when none was stored: the one where a
// device answers, found on a thread of its own while the window is up.
#include <QCoreApplication>
#include <QMetaObject>

#include "app/window/frmmain.h"

void TfrmMain::StartPortProbe() {
    const app::AppState& state = engine.State();
    if (state.portCount <= 0) return;
    std::vector<CommPortInfo> ports(state.portList, state.portList + state.portCount);
    portProbeApplies = true;
    portProbe = std::jthread([this, ports] {
        std::vector<app::PortProbe> probes = app::ProbePorts(ports.data(), static_cast<int>(ports.size()));
        // Handled on the window's thread; the window waits for this thread
        // before it goes, so it is still there.
        QMetaObject::invokeMethod(
            this, [this, probes = std::move(probes)] { ApplyPortProbe(probes); }, Qt::QueuedConnection);
    });
}

void TfrmMain::ApplyPortProbe(const std::vector<app::PortProbe>& probes) {
    const std::optional<std::size_t> one = app::TheAnsweringPort(probes);
    const app::AppState& state = engine.State();
    if (!portProbeApplies || !one || RunGoing()) return;
    portProbeApplies = false;
    const std::string& name = probes[*one].name;
    for (int i = 0; i < state.portCount; ++i) {
        if (name != state.portList[i].name) continue;
        if (!engine.SelectPort(i).Failed()) cbCommPort->setCurrentIndex(i);
        return;
    }
}

void TfrmMain::SettlePortProbe() {
    portProbeApplies = false;
    if (portProbe.joinable()) portProbe.join();
}
