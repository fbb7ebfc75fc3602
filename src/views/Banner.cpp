#include "views/Banner.h"

#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImageReader>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextDocument>
#include <chrono>

#include "core/AppState.h"
#include "core/Messages.h"
#include "net/HttpClient.h"
#include "platform/Codepage.h"
#include "platform/WindowMessages.h"

namespace tellaro {

namespace {

// Nothing a banner needs comes near these; without them a broken host could fill the memory.
constexpr size_t kMaxPageBytes = 1u << 20;
constexpr size_t kMaxImageBytes = 2u << 20;
constexpr int kMaxImages = 16;
constexpr int kMaxImageSide = 2048;

struct Answer {
    bool ok = false;  // a complete 200 answer
    std::string contentType;
    std::string body;
};

Answer httpGet(const QUrl& url, size_t limit, const StopToken& stop) {
    net::HttpRequest request;
    request.url = url.toString(QUrl::FullyEncoded).toStdString();
    request.limits.connect = std::chrono::seconds(10);
    request.limits.stall = std::chrono::seconds(20);
    request.limits.total = std::chrono::seconds(60);
    request.limits.maxBytes = limit;
    request.limits.connectRetries = 0;
    // A banner that went away stops its transfer at the next tick.
    request.stopWhen = [&stop] { return stop.stopRequested(); };
    static const net::HttpClient client;
    Answer answer;
    const net::HttpResult result = client.get(request, answer.body);
    answer.ok = result.ok();
    answer.contentType = result.contentType;
    if (!answer.ok) answer.body.clear();
    return answer;
}

// The page's text: the Chinese code pages by the answer's charset, UTF-8 otherwise.
QString decodePage(const Answer& answer) {
    const QRegularExpression charset(QStringLiteral(R"(charset\s*=\s*"?([A-Za-z0-9_\-]+))"),
                                     QRegularExpression::CaseInsensitiveOption);
    QString name;
    const auto match = charset.match(QString::fromLatin1(answer.contentType));
    if (match.hasMatch()) name = match.captured(1).toLower();
    if (name == u"gbk" || name == u"gb2312" || name == u"gb18030" || name == u"cp936")
        return toQt(answer.body);
    return QString::fromUtf8(answer.body);
}

// The addresses of the images the page shows: <img src> and background attributes.
QStringList imageReferences(const QString& html) {
    const QRegularExpression reference(
        QStringLiteral(
            R"re((?:<img\b[^>]*?\bsrc|\bbackground)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList found;
    auto it = reference.globalMatch(html);
    while (it.hasNext()) {
        const auto m = it.next();
        QString ref = m.captured(1);
        if (ref.isEmpty()) ref = m.captured(2);
        if (ref.isEmpty()) ref = m.captured(3);
        if (!ref.isEmpty() && !found.contains(ref)) found << ref;
    }
    return found;
}

bool sameHost(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(80) == b.port(80);
}

QImage decodeImage(const std::string& bytes) {
    QByteArray data = QByteArray::fromStdString(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide) return {};
    return reader.read();
}

// The whole fetch, on the worker thread.
Banner::Content fetchBanner(const QUrl& page, const StopToken& stop) {
    Banner::Content content;
    const Answer answer = httpGet(page, kMaxPageBytes, stop);
    if (!answer.ok || stop.stopRequested()) return content;
    content.ok = true;
    content.html = decodePage(answer);
    int fetched = 0;
    for (const QString& ref : imageReferences(content.html)) {
        if (stop.stopRequested() || fetched >= kMaxImages) break;
        const QUrl address = page.resolved(QUrl(ref));
        // Only the banner host is asked: the page does not send the client anywhere else.
        if (!address.isValid() || !sameHost(address, page)) continue;
        const QString key = address.toString(QUrl::FullyEncoded);
        if (content.images.contains(key)) continue;
        ++fetched;
        const Answer image = httpGet(address, kMaxImageBytes, stop);
        if (!image.ok) continue;
        QImage decoded = decodeImage(image.body);
        if (!decoded.isNull()) content.images.insert(key, decoded);
    }
    return content;
}

}  // namespace

Banner::Banner(QWidget* parent) : QTextBrowser(parent), handle_(registerWindow(this)) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Links are not followed here: a click on one changes nothing.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    // Files dragged onto the banner are not opened by it.
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
    document()->setDocumentMargin(0);
}

Banner::~Banner() {
    unregisterWindow(handle_);
    worker_.stop();
}

void Banner::load(const std::string& host, std::uint16_t port) {
    finished_ = false;
    hasPage_ = false;
    QUrl page;
    page.setScheme(QStringLiteral("http"));
    page.setHost(QString::fromStdString(host));
    page.setPort(port);
    page.setPath(QStringLiteral("/banner.html"));
    base_ = page;
    if (host.empty() || !page.isValid()) {
        finished_ = true;
        return;
    }
    const WindowHandle banner = handle_;
    const bool started = worker_.start(
        [banner, page](const StopToken& stop) {
            Content content = fetchBanner(page, stop);
            sendMessage(banner, WM_BANNER_CONTENT, 0, objectParam(&content));
        },
        "banner");
    if (!started) finished_ = true;
}

std::intptr_t Banner::handleMessage(unsigned message, std::uintptr_t, std::intptr_t lParam) {
    if (message != WM_BANNER_CONTENT) return 0;
    present(std::move(*paramObject<Content>(lParam)));
    return 1;
}

void Banner::present(Content content) {
    finished_ = true;
    if (!content.ok) return;
    images_ = std::move(content.images);
    setHtml(content.html);
    hasPage_ = true;
}

QVariant Banner::loadResource(int type, const QUrl& name) {
    // Every answer is a value: given nothing, the document would read local files and Qt's
    // resources itself. What the fetch did not bring is an empty style sheet or an invisible
    // one-pixel image.
    if (type != QTextDocument::ImageResource) return QVariant(QByteArray());
    const QUrl address = base_.resolved(name);
    const auto it = images_.constFind(address.toString(QUrl::FullyEncoded));
    if (it != images_.constEnd()) return QVariant(*it);
    QImage nothing(1, 1, QImage::Format_ARGB32);
    nothing.fill(Qt::transparent);
    return QVariant(nothing);
}

void Banner::dragEnterEvent(QDragEnterEvent* event) {
    event->ignore();
}

void Banner::dragMoveEvent(QDragMoveEvent* event) {
    event->ignore();
}

void Banner::dropEvent(QDropEvent* event) {
    event->ignore();
}

QWidget* createBanner(QWidget* dialManager) {
    auto* banner = new Banner(dialManager);
    banner->setGeometry(Banner::area());
    banner->show();
    banner->load(AppEndpoints::bannerHost, AppEndpoints::bannerPort);
    return banner;
}

}  // namespace tellaro
