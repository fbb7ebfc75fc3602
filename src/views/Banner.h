// The advertising banner at the bottom of the dial manager: the service's banner page, fetched
// over plain HTTP on a worker thread and shown read-only. Its links lead nowhere inside it, it
// takes no dropped files, and it never reads anything but what it fetched from the banner host.
#pragma once

#include <QHash>
#include <QImage>
#include <QRect>
#include <QTextBrowser>
#include <QUrl>
#include <cstdint>
#include <string>

#include "platform/Thread.h"
#include "platform/WindowMessages.h"

namespace tellaro {

class Banner : public QTextBrowser, public MessageTarget {
  public:
    explicit Banner(QWidget* parent = nullptr);
    ~Banner() override;

    // Fetches "/banner.html" from host:port, and the images it shows from the same host. A host
    // that cannot be reached, or an answer other than 200, leaves the banner blank.
    void load(const std::string& host, std::uint16_t port);

    // The fetch has ended (with or without a page).
    bool finished() const { return finished_; }
    // A page is shown.
    bool hasPage() const { return hasPage_; }
    // The page's address.
    QUrl pageUrl() const { return base_; }

    // Where the banner sits in the dial manager's client area.
    static QRect area() { return QRect(QPoint(2, 211), QPoint(241, 260)); }

    // What a fetch brings back to the window thread.
    struct Content {
        bool ok = false;
        QString html;
        QHash<QString, QImage> images;  // by resolved address
    };

  protected:
    // The fetch's result arrives as a message to the banner's handle (lost once the banner is
    // gone).
    std::intptr_t handleMessage(unsigned message, std::uintptr_t wParam,
                                std::intptr_t lParam) override;
    // Resources come only from what the fetch brought; nothing is read from local files.
    QVariant loadResource(int type, const QUrl& name) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void present(Content content);

    WindowHandle handle_;
    QUrl base_;
    QHash<QString, QImage> images_;
    bool finished_ = false;
    bool hasPage_ = false;
    WorkerThread worker_;
};

// Creates the banner as a child of the dial manager in its place and starts loading the page from
// the configured banner host. The banner is destroyed with the dial manager.
QWidget* createBanner(QWidget* dialManager);

}  // namespace tellaro
