// One running copy per user and desktop. The first copy listens on a local socket named for the
// product and the user once its main window exists; a later copy that reaches it asks it to
// restore and raise its window, and ends. A copy that reaches nobody starts normally (also when
// the first copy has no window yet). The same socket answers the window probe 5037 with 2.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace tellaro {

class SingleInstance : public QObject {
  public:
    // `activate` runs on the window thread when another copy asks for the window.
    explicit SingleInstance(std::function<void()> activate, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's name: product and user.
    static std::string socketName();

    // Asks a running copy to show its window. True when a copy answered (this copy then ends).
    static bool activateRunningCopy(int timeoutMs = 2000);
    // Sends the probe 5037 to a running copy; its answer (2), or -1 when nobody answered.
    static int probeRunningCopy(int timeoutMs = 2000);

    // Starts answering (called when the main window exists). False when the name cannot be taken.
    bool listen();
    // Stops answering (the main window is going away).
    void close();

  private:
    void onConnection();
    std::function<void()> activate_;
    QLocalServer* server_ = nullptr;
};

}  // namespace tellaro
