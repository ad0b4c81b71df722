#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace tandrel {

// Ends the program whatever is open or running: leaves every event loop, so the program shuts
// down as after its last window. QCoreApplication::quit() would first ask each window to close
// and give up when one refuses (the first-run sheet does). The menu's Quit, the quit after a
// self-update's hand-over and the termination signals all end the program here.
void endProgram();

// SIGTERM and SIGINT end the program through endProgram(): the handler only writes a byte to a
// socket pair, and the main thread reads it and ends the event loop. One instance, made on the
// main thread after the application object; destroying it restores the default handlers.
class TerminationSignals final : public QObject {
public:
    TerminationSignals();
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void drainAndEnd();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tandrel
