#include "platform/SingleInstance.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <QLocalServer>
#include <QLocalSocket>

namespace tellaro {

SingleInstance::SingleInstance(std::function<void()> activate, QObject* parent)
    : QObject(parent), activate_(std::move(activate)) {}

SingleInstance::~SingleInstance() {
    close();
}

std::string SingleInstance::socketName() {
    // One copy per user and desktop; TELLARO_INSTANCE_ID lets tests run side by side.
    std::string name = "Tellaro-" + std::to_string(::getuid());
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY", "TELLARO_INSTANCE_ID"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        name += '-';
        for (const char* c = value; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
}

namespace {

// Sends one line and returns the answer line, or "" when nobody answered.
QByteArray ask(const QByteArray& line, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(SingleInstance::socketName()));
    if (!socket.waitForConnected(timeoutMs)) return {};
    socket.write(line + "\n");
    if (!socket.waitForBytesWritten(timeoutMs)) return {};
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) return {};
    }
    return socket.readLine().trimmed();
}

}  // namespace

bool SingleInstance::activateRunningCopy(int timeoutMs) {
    return ask("activate", timeoutMs) == "ok";
}

int SingleInstance::probeRunningCopy(int timeoutMs) {
    QByteArray answer = ask("probe 5037", timeoutMs);
    bool ok = false;
    int value = answer.toInt(&ok);
    return ok ? value : -1;
}

bool SingleInstance::listen() {
    if (server_) return true;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QString name = QString::fromStdString(socketName());
    if (!server_->listen(name)) {
        // A socket left behind by a copy that crashed: nobody answers it, so take it over.
        if (server_->serverError() == QAbstractSocket::AddressInUseError &&
            ask("ping", 500).isEmpty()) {
            QLocalServer::removeServer(name);
            if (server_->listen(name)) {
                connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
                return true;
            }
        }
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    return true;
}

void SingleInstance::close() {
    if (!server_) return;
    server_->close();
    delete server_;
    server_ = nullptr;
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = server_ ? server_->nextPendingConnection() : nullptr) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                QByteArray line = socket->readLine().trimmed();
                if (line == "activate") {
                    socket->write("ok\n");
                    socket->flush();
                    if (activate_) activate_();
                } else if (line == "probe 5037") {
                    socket->write("2\n");
                } else if (line == "ping") {
                    socket->write("pong\n");
                } else {
                    socket->disconnectFromServer();
                    return;
                }
            }
        });
    }
}

}  // namespace tellaro
