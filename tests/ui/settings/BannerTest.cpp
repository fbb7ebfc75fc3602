// The banner against real HTTP hosts on loopback: the local service's banner page with its image,
// an unreachable host, what the banner asks for and from where, links and dropped files, and a
// banner destroyed while its page is still on the way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Hosts.h"
#include "TestUtil.h"
#include "core/AppState.h"
#include "platform/Thread.h"
#include "views/Banner.h"

namespace tellaro {
namespace {

using testing::u8s;

// The tests aim the process-wide banner endpoint at small HTTP servers, build the banner as a
// child of a plain widget and run the Qt event loop until it reports that loading has ended. They
// then compare three things: the banner's document, the pixels it paints and the paths the servers
// recorded. Servers answer on their own threads and fetches run on worker threads, so shared
// records are locked or atomic and the fixture waits for the workers before it restores the
// endpoint. The wait limit is in milliseconds, 20 seconds in all; a wait returns as soon as its
// condition holds.
constexpr int kWait = 20000;

// A host whose routes the test writes; it records every path asked for.
struct Host {
    server::HttpHost http;
    // Stays at -1 until start() has run; tests that need the host check for a value above 0.
    int port = -1;
    // Guards asked, which the server's threads append to while the test thread reads it.
    std::mutex mutex;
    std::vector<std::string> asked;

    Host() {
        // The hook runs before a route is looked up, so a path without a route is recorded too.
        // Returning Unhandled lets the request go on to its normal route.
        http.routes().set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) {
                std::lock_guard lock(mutex);
                asked.push_back(req.path);
                return httplib::Server::HandlerResponse::Unhandled;
            });
    }
    void start() {
        // Port 0 lets the system choose a free port, and the call returns the one it got, so hosts
        // in one test cannot collide.
        port = http.start("127.0.0.1", 0);
        // Serving for sure before the test goes on (a host stopped before it listens would not
        // notice the stop).
        if (port > 0) (void)QTest::qWaitFor([this] { return http.routes().is_running(); }, kWait);
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex);
        // A copy made under the lock, so callers can go through it while requests still arrive.
        return asked;
    }
    bool wasAsked(const std::string& path) {
        // Works on the copy from paths() and takes no lock itself; the mutex is not recursive, so
        // locking here as well would deadlock.
        const auto all = paths();
        return std::find(all.begin(), all.end(), path) != all.end();
    }
};

// PNG is lossless, so a colour filled in here can be looked for exactly in what the banner paints.
std::string pngOf(QColor color, int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The match is exact, so blended edge pixels do not count. A null image has no rows and gives
// false.
bool containsColor(const QImage& image, QColor color) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == color) return true;
    return false;
}

// A loopback port that was free a moment ago and has nobody listening on it.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind() picks a free one; getsockname() then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    // Still 0 when bind() or getsockname() failed.
    return port;
}

class BannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The endpoints are static and outlive the test, so the old values are kept for TearDown.
        savedHost_ = AppEndpoints::bannerHost;
        savedPort_ = AppEndpoints::bannerPort;
        // The banner is expected at (2, 211) with size 240 x 50: 211 + 50 = 261 puts it on the
        // bottom edge, and 2 + 240 + 2 = 244 leaves two pixels on either side.
        dialManager_.resize(244, 261);
        other_ = new QPushButton(QStringLiteral("key"), &dialManager_);
        // Ends at y = 40, far above the banner's top at 211, so a click on it never lands on the
        // banner.
        other_->setGeometry(10, 10, 60, 30);
        QObject::connect(other_, &QPushButton::clicked, [this] { ++clicks_; });
    }
    void TearDown() override {
        // Every fetch has ended before its host goes.
        EXPECT_TRUE(WorkerThread::waitForAll(std::chrono::milliseconds(kWait)));
        AppEndpoints::bannerHost = savedHost_;
        AppEndpoints::bannerPort = savedPort_;
    }
    // Tests call this before they create the banner, so that its fetch already goes to their own
    // host.
    void pointAt(int port) {
        AppEndpoints::bannerHost = "127.0.0.1";
        AppEndpoints::bannerPort = static_cast<std::uint16_t>(port);
    }
    Banner* create() {
        // Gives null when the factory returns some other widget. The banner belongs to
        // dialManager_, so a test need not delete it.
        auto* banner = dynamic_cast<Banner*>(createBanner(&dialManager_));
        dialManager_.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialManager_));
        return banner;
    }
    static bool waitFinished(Banner* banner) {
        // Ended does not mean loaded: a failed fetch finishes too, and hasPage() tells the two
        // apart.
        return QTest::qWaitFor([banner] { return banner->finished(); }, kWait);
    }

    std::string savedHost_;
    std::uint16_t savedPort_ = 0;
    QWidget dialManager_;
    QPushButton* other_ = nullptr;
    int clicks_ = 0;
};

TEST_F(BannerTest, ShowsTheServicesBannerPageWithItsImage) {
    Host host;
    server::addBannerRoutes(host.http.routes());
    host.start();
    ASSERT_GT(host.port, 0);
    pointAt(host.port);
    Banner* banner = create();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->parentWidget(), &dialManager_);
    EXPECT_EQ(banner->geometry(), QRect(2, 211, 240, 50));
    EXPECT_TRUE(banner->isVisible());
    ASSERT_TRUE(waitFinished(banner));
    EXPECT_TRUE(banner->hasPage());
    const QString text = banner->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Tellaro"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8(u8"国际长途"))) << text.toStdString();
    // Asks the document for the picture under the name the page uses, which shows that the image
    // was decoded and not merely requested.
    const QVariant image =
        banner->document()->resource(QTextDocument::ImageResource, QUrl("/banner.png"));
    ASSERT_TRUE(image.canConvert<QImage>());
    EXPECT_EQ(image.value<QImage>().size(), QSize(40, 40));
    EXPECT_TRUE(host.wasAsked("/banner.html"));
    EXPECT_TRUE(host.wasAsked("/banner.png"));
    // The mark's white disc is on screen.
    const QImage shown = banner->grab().toImage();
    EXPECT_TRUE(containsColor(shown, QColor(Qt::white)));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(TELLARO_SETTINGS_PICTURES)));
    // The macro is a string literal, joined with the file name at compile time.
    EXPECT_TRUE(shown.save(QStringLiteral(TELLARO_SETTINGS_PICTURES "/banner.png")));
}

TEST_F(BannerTest, UnreachableOrRefusingHostLeavesItBlank) {
    Host refusing;
    refusing.http.routes().Get("/banner.html", [](const httplib::Request&, httplib::Response& res) {
        // The error answer carries a readable body on purpose: if the banner ignored the status,
        // "missing" would show up in its text.
        res.status = 404;
        res.set_content("<html><body>missing</body></html>", "text/html");
    });
    refusing.start();
    // The list is built once, while the refusing host holds its port, so closedPort() cannot
    // return that same port.
    for (int port : {closedPort(), refusing.port}) {
        SCOPED_TRACE(port);
        pointAt(port);
        Banner* banner = create();
        ASSERT_TRUE(waitFinished(banner));
        EXPECT_FALSE(banner->hasPage());
        EXPECT_TRUE(banner->toPlainText().isEmpty());
        // The rest of the view is unaffected.
        const int before = clicks_;
        QTest::mouseClick(other_, Qt::LeftButton);
        EXPECT_EQ(clicks_, before + 1);
        // Removes it from the shared parent, so the second round starts without the first round's
        // banner.
        delete banner;
    }
}

TEST_F(BannerTest, AsksOnlyTheBannerHostAndFollowsNoLink) {
    testing::TempDir dir;
    // One colour per origin: green for a local file, blue for the other host, red for the banner's
    // own host. Looking for a colour in the painted banner tells which source was used.
    testing::writeFile(dir.file("local.png"), pngOf(QColor(0, 200, 0), 8, 8));
    Host elsewhere;
    elsewhere.http.routes().Get("/x.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(pngOf(QColor(0, 0, 200), 8, 8), "image/png");
    });
    // Started before the page is put together, because the page's text contains this host's port.
    elsewhere.start();
    Host host;
    const std::string html =
        "<html><body><p>欢迎 <img src=\"pics/red.png\" width=\"8\" height=\"8\">"
        "<img src=\"file://" +
        dir.file("local.png") + "\"><img src=\"http://127.0.0.1:" + std::to_string(elsewhere.port) +
        "/x.png\"> <a href=\"/next.html\">more</a></p></body></html>";
    host.http.routes().Get("/banner.html", [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html; charset=GBK");  // this file's literals are GBK
    });
    host.http.routes().Get("/pics/red.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(pngOf(QColor(200, 0, 0), 8, 8), "image/png");
    });
    host.http.routes().Get("/next.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><body>next page</body></html>", "text/html");
    });
    host.start();
    pointAt(host.port);
    Banner* banner = create();
    ASSERT_TRUE(waitFinished(banner));
    ASSERT_TRUE(banner->hasPage());
    EXPECT_TRUE(banner->toPlainText().startsWith(QString::fromUtf8(u8"欢迎")))
        << banner->toPlainText().toStdString();
    // The page names the picture relatively; resolved against /banner.html, "pics/red.png" becomes
    // /pics/red.png.
    EXPECT_TRUE(host.wasAsked("/pics/red.png"));
    EXPECT_TRUE(elsewhere.paths().empty()) << "no other host is asked";

    const QImage shown = banner->grab().toImage();
    EXPECT_TRUE(containsColor(shown, QColor(200, 0, 0)));
    EXPECT_FALSE(containsColor(shown, QColor(0, 200, 0))) << "a local file was read";
    EXPECT_FALSE(containsColor(shown, QColor(0, 0, 200)));
    const QUrl local = QUrl::fromLocalFile(QString::fromStdString(dir.file("local.png")));
    // Asks the document directly for the file, past the layout. A null image passes the check
    // below as well, since it contains no colour.
    const QImage fromFile =
        banner->document()->resource(QTextDocument::ImageResource, local).value<QImage>();
    EXPECT_FALSE(containsColor(fromFile, QColor(0, 200, 0))) << "a local file was read";

    // A click on the link is noticed by the browser widget and goes nowhere.
    QUrl clicked;
    QObject::connect(banner, &QTextBrowser::anchorClicked, [&](const QUrl& u) { clicked = u; });
    const QTextCursor found = banner->document()->find(QStringLiteral("more"));
    ASSERT_FALSE(found.isNull());
    QTextCursor at(banner->document());
    // Two characters into "more" puts the cursor in the middle of the link. cursorRect() is in
    // viewport coordinates, so the click goes to the viewport.
    at.setPosition(found.selectionStart() + 2);
    const QPoint point = banner->cursorRect(at).center();
    const QString before = banner->toHtml();
    QTest::mouseClick(banner->viewport(), Qt::LeftButton, {}, point);
    EXPECT_EQ(clicked, QUrl(QStringLiteral("/next.html")));
    QTest::qWait(100);
    // The host does have this route, so a followed link would show up here as a request and below
    // as changed contents.
    EXPECT_FALSE(host.wasAsked("/next.html"));
    EXPECT_TRUE(banner->source().isEmpty());
    EXPECT_EQ(banner->toHtml(), before);
}

TEST_F(BannerTest, DroppedFilesDoNothing) {
    Host host;
    server::addBannerRoutes(host.http.routes());
    host.start();
    pointAt(host.port);
    Banner* banner = create();
    ASSERT_TRUE(waitFinished(banner));
    const QString before = banner->toHtml();
    // The count after loading is the baseline; a request caused by the drop would raise it.
    const size_t asked = host.paths().size();
    EXPECT_FALSE(banner->acceptDrops());
    // The viewport is checked too, since it is the widget under the pointer in a scroll area.
    EXPECT_FALSE(banner->viewport()->acceptDrops());

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/etc/hostname")),
                  QUrl(QStringLiteral("http://127.0.0.1/other.html"))});
    mime.setText(QStringLiteral("dropped text"));
    const QPointF at(20, 20);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Sent straight to the viewport, so the handlers are tried even though the widget does not
    // announce that it takes drops.
    QApplication::sendEvent(banner->viewport(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(banner->viewport(), &drop);
    EXPECT_FALSE(drop.isAccepted());
    QTest::qWait(100);
    EXPECT_EQ(banner->toHtml(), before);
    EXPECT_TRUE(banner->source().isEmpty());
    EXPECT_EQ(host.paths().size(), asked);
}

TEST_F(BannerTest, ABannerGoneWhileItsPageIsOnTheWay) {
    Host host;
    // The handler runs on the server's threads. One counter rises when a request comes in and the
    // other once its answer is filled in, so the test can tell "asked" from "answered".
    std::atomic<int> started{0};
    std::atomic<int> served{0};
    host.http.routes().Get("/banner.html", [&](const httplib::Request&, httplib::Response& res) {
        // The first answer is slow, the second one quick.
        if (++started == 1) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        res.set_content("<html><body>late</body></html>", "text/html");
        ++served;
    });
    host.start();
    pointAt(host.port);

    // Gone while the host is still answering: the transfer is abandoned.
    {
        QWidget manager;
        createBanner(&manager);
        // Runs events only until the request has arrived. The 400 ms pause in the handler then
        // leaves time to destroy the manager before the answer.
        ASSERT_TRUE(QTest::qWaitFor([&] { return started.load() >= 1; }, kWait));
    }  // the dial manager and its banner go at sign-out
    // The abandoned fetch ends by itself (the host may still be answering).
    EXPECT_TRUE(WorkerThread::waitForAll(std::chrono::milliseconds(kWait)));
    // The slow answer must be counted before the next part takes its baseline, or it would pass
    // for the second one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return served.load() >= 1; }, kWait));

    // Gone after the answer was handed to the window thread but before it was handled there.
    const int before = served.load();
    {
        QWidget manager;
        createBanner(&manager);
        // The window thread is busy: the worker finishes and hands the page over meanwhile.
        for (int i = 0; i < 500 && served.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Sleeping, unlike qWait(), handles no events, so the page handed over stays queued until
        // the manager is gone. The loop above gives up after 500 x 10 ms, five seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    QTest::qWait(200);  // the page finds nobody
    // Without a second answer the part above would have tested nothing.
    EXPECT_GT(served.load(), before);
}

}  // namespace
}  // namespace tellaro
