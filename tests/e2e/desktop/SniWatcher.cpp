// A status-notifier host of the tests' own, on whatever session bus it is started with (the tests
// start it under dbus-run-session): it registers org.kde.StatusNotifierWatcher with a host, as a
// desktop panel does, prints each item that registers, and, told so through the command file
// given as its argument, calls the item's Activate or ContextMenu as Plasma does on a click or a
// right click. Output lines: "bus=ADDRESS", "item=SERVICE PATH", "called=METHOD ok|error ...".
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <string>

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

  public:
    QStringList registeredItems() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // "activate" or "context": the call a panel makes on a click or a right click.
    void call(const QString& command) {
        if (service_.isEmpty()) {
            say("called=" + command.toStdString() + " error no item");
            return;
        }
        const QString method = command == QLatin1String("context") ? QStringLiteral("ContextMenu")
                                                                   : QStringLiteral("Activate");
        QDBusMessage message = QDBusMessage::createMethodCall(
            service_, path_, QStringLiteral("org.kde.StatusNotifierItem"), method);
        message << 20 << 20;
        auto* pending =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [this, method](QDBusPendingCallWatcher* w) {
                    QDBusPendingReply<> reply = *w;
                    say("called=" + method.toStdString() +
                        (reply.isError() ? " error " + reply.error().message().toStdString()
                                         : std::string(" ok")));
                    w->deleteLater();
                });
    }

    static void say(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

  public slots:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // An item names its service, or only its path on the caller's connection.
        if (serviceOrPath.startsWith(QLatin1Char('/'))) {
            service_ = message().service();
            path_ = serviceOrPath;
        } else {
            service_ = serviceOrPath;
            path_ = QStringLiteral("/StatusNotifierItem");
        }
        items_ << service_ + path_;
        say("item=" + service_.toStdString() + " " + path_.toStdString());
        emit StatusNotifierItemRegistered(service_ + path_);
    }
    void RegisterStatusNotifierHost(const QString&) {}

  signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

  private:
    QStringList items_;
    QString service_, path_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: sni_watcher COMMAND-FIFO\n");
        return 64;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "sni_watcher: cannot register on the session bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    // The host a panel would register besides the watcher.
    bus.registerService(QStringLiteral("org.kde.StatusNotifierHost-") +
                        QString::number(::getpid()));
    Watcher::say(std::string("bus=") + (std::getenv("DBUS_SESSION_BUS_ADDRESS")
                                            ? std::getenv("DBUS_SESSION_BUS_ADDRESS")
                                            : ""));

    // Commands, one a line, through the FIFO (opened for reading and writing so that it never
    // reads end-of-file while the test is between two commands).
    const int fd = ::open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("sni_watcher: command fifo");
        return 1;
    }
    std::string pending;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "quit") {
                QCoreApplication::quit();
                return;
            }
            watcher.call(QString::fromStdString(command));
        }
    });
    return QCoreApplication::exec();
}

#include "SniWatcher.moc"
