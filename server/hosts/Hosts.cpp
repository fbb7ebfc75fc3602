/*
 * Serves the web pages, update files and banner through an httplib server that sits behind the
 * bounded front. The route functions register handlers on whatever server they are given, and the
 * host object ties one such server to its front and passes starting and stopping on. Account pages
 * take an account and a proof from the address, recover a digest from the proof and compare it
 * with the one the account lookup supplies. Update files are streamed from an open descriptor,
 * while the pages are built in memory for each request.
 */
#include "Hosts.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

namespace tellaro::server {
namespace {

// Gives 32 lower-case hex characters. verifyPageProof() uses these characters themselves as its
// mask, not the 16 raw bytes.
std::string md5Hex(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// Qt skips characters outside the Base64 alphabet instead of reporting them, so a garbled proof
// still yields some bytes; the caller has to check the length.
std::string base64Decode(const std::string& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString();
}

// The single quote passes unchanged, so the result suits element text and double-quoted attributes
// only.
std::string escapeHtml(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "%XX" decoded; "+" stays "+".
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present and valid, otherwise the percent sign is copied as it
        // stands; this also keeps stoi from throwing. The casts matter because isxdigit is
        // undefined for negative char values.
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits, and the loop's own step skips the percent sign: "a%2Bb"
            // becomes "a+b".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The value of a query parameter. The proof is Base64 and the client sends it without URL
// encoding, so "+" must stay "+" (form decoding would turn it into a blank); a browser may
// still percent-encode it.
std::string rawParam(const httplib::Request& req, const std::string& name) {
    const std::string& target = req.target;
    size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    size_t pos = 0;
    // Allows pos to equal the size, so a query ending in "&" yields one last empty part and then
    // stops.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part =
            query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // The name must start the part and the first match wins: in "u=10&h=a+b", "h" gives "a+b".
        // A missing parameter and an empty one both come back as an empty string.
        if (part.rfind(name + "=", 0) == 0) return percentDecode(part.substr(name.size() + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return {};
}

// Permits listed characters only, which rules out slashes and zero bytes, so the name cannot leave
// the folder or be cut short when passed as a C string. The two dot names consist of permitted
// characters and need their own test.
bool plainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// Title and body go in as they are; whoever calls this escapes anything taken from a request.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title><style>body{font-family:sans-serif;margin:2em;color:#333}"
           "h1{color:#5493b3}.ok{color:#2e7d32}.bad{color:#de2726}</style></head><body><h1>" +
           title + "</h1>" + body + "</body></html>";
}

// The account named by a signed address when its proof verifies; nothing otherwise.
std::optional<std::string> signedAccount(const httplib::Request& req,
                                         const PageAccounts& accounts) {
    std::string account = rawParam(req, "u"), proof = rawParam(req, "h");
    // Without a pageKey function no proof can verify; calling the empty function would throw
    // instead.
    if (account.empty() || proof.empty() || !accounts.pageKey) return std::nullopt;
    auto key = accounts.pageKey(account);
    if (!key || !verifyPageProof(proof, *key)) return std::nullopt;
    return account;
}

// A missing parameter, an unknown account and a wrong proof all give the same message, so the page
// does not tell which it was.
std::string verdict(const std::optional<std::string>& account) {
    if (account) return "<p class=\"ok\">签名已验证：账户 " + escapeHtml(*account) + "</p>";
    return "<p class=\"bad\">签名无效：请从客户端重新打开此页面。</p>";
}

// A white round mark with a blue dot on the banner's blue, drawn without fonts so that no
// display is needed.
std::string bannerMark() {
    QImage image(40, 40, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the area around the circle has to be cleared first.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 36, 36);
    p.setBrush(QColor(84, 147, 179));
    p.drawRoundedRect(QRectF(12, 9, 16, 22), 4, 4);
    p.setBrush(Qt::white);
    p.drawEllipse(17, 25, 6, 4);
    // Painting must be finished before the image is saved.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace

// The server is declared before the front, which is built on a reference to it. Destruction runs
// in reverse, so the front is gone before the server it uses.
struct HttpHost::Impl {
    httplib::Server server;
    HttpFront front;
    Impl(FrontLimits limits, std::string area) : front(server, limits, std::move(area)) {}
};

HttpHost::HttpHost(FrontLimits limits, std::string area)
    : impl_(std::make_unique<Impl>(limits, std::move(area))) {}
HttpHost::~HttpHost() {
    stop();
}
httplib::Server& HttpHost::routes() {
    return impl_->server;
}

// Passes on the front's result: the port in use, which matters when 0 was asked for, or -1 on
// failure.
int HttpHost::start(const std::string& address, int port) {
    return impl_->front.start(address, port);
}

void HttpHost::stop() {
    impl_->front.stop();
}

FrontStats HttpHost::stats() const {
    return impl_->front.stats();
}

// The proof carries the digest masked by a key made from the digest itself, so it can only be
// undone by someone who already holds that digest. Undoing it with the expected digest must give
// back that same digest.
bool verifyPageProof(const std::string& proof, const std::string& digestHex) {
    if (digestHex.size() != 32) return false;
    std::string key;
    // Takes the characters at positions 0, 2, up to 30, which makes a 16-character key.
    for (size_t i = 0; i < digestHex.size(); i += 2) key += digestHex[i];
    std::string mask = md5Hex(key);
    std::string mixed = base64Decode(proof);
    // Each of the 32 digest characters travels as two bytes, so exactly 64 are expected. The loops
    // below rely on this even length.
    if (mixed.size() != digestHex.size() * 2) return false;
    std::string text;
    // The mask has 32 characters and is used twice over: byte 32 meets mask[0] again.
    for (size_t j = 0; j < mixed.size(); ++j) mixed[j] = static_cast<char>(mixed[j] ^ mask[j % 32]);
    // Each pair is a filler byte followed by the digest character XORed with it. Filler 0x10 and
    // second byte 0x71 give 0x61, the letter "a". Both bytes must be unmasked before this step.
    for (size_t i = 1; i < mixed.size(); i += 2) text += static_cast<char>(mixed[i] ^ mixed[i - 1]);
    return text == digestHex;
}

void addUpdateRoutes(httplib::Server& server, const std::string& directory) {
    // The folder name is copied into the handler, so the caller's string need not outlive this
    // call.
    server.Get(
        R"(/update/([^/]+))", [directory](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.matches[1];
            // Regular files of the folder only: a symbolic link placed there could point anywhere
            // (the database, a key), and a pipe or device would hang or never end. The file is
            // opened without following links and checked on the opened descriptor, so it cannot
            // be swapped between the check and the read.
            int fd = -1;
            struct stat st {};
            // A refused name, a missing file and anything but a regular file all end with fd at -1
            // and share the one 404 below.
            if (plainFileName(name))
                fd = ::open((directory + "/" + name).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) {
                res.status = 404;
                res.set_content("not found\n", "text/plain");
                return;
            }
            // Both callbacks share this number, but the pointer does not close the descriptor when
            // it goes; the last callback does, and httplib calls it when the response is
            // destroyed, even after a broken transfer.
            auto file = std::make_shared<int>(fd);
            // The length test means a file named just ".ini" is not taken as text, and the match
            // is case-sensitive.
            const bool ini = name.size() > 4 && name.substr(name.size() - 4) == ".ini";
            res.set_content_provider(
                static_cast<size_t>(st.st_size), ini ? "text/plain" : "application/octet-stream",
                [file](size_t offset, size_t length, httplib::DataSink& sink) {
                    char buffer[64 * 1024];
                    // Reads at the given offset, so no file position has to be kept between calls.
                    // A file of 150000 bytes goes out as 65536, 65536 and 18928, never held in
                    // memory whole.
                    ssize_t n = ::pread(*file, buffer, std::min(length, sizeof buffer),
                                        static_cast<off_t>(offset));
                    if (n <= 0) return false;  // the file shrank: end the answer short
                    return sink.write(buffer, static_cast<size_t>(n));
                },
                [file](bool) { ::close(*file); });
        });
}

// The handlers keep copies of `accounts` and run on httplib's worker threads, so its functions may
// be called from several requests at once and must allow that.
void addPageRoutes(httplib::Server& server, PageAccounts accounts) {
    server.Get("/user/register", [](const httplib::Request& req, httplib::Response& res) {
        // This value is unsigned and comes straight from the address, so it is escaped before
        // display; a dash stands in when it is absent.
        std::string from = rawParam(req, "fr");
        res.set_content(page("注册 Tellaro",
                             "<p>注册即可获取最多1000分钟免费话费。</p>"
                             "<p>渠道：" +
                                 escapeHtml(from.empty() ? "-" : from) + "</p>"),
                        "text/html; charset=utf-8");
    });
    server.Get("/user/forgotPassword", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(page("忘记密码", "<p>请输入绑定的手机号或邮箱，我们将发送重置链接。</p>"),
                        "text/html; charset=utf-8");
    });
    server.Get("/help", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(page("帮助", "<p>拨号：输入号码后按呼叫键。回声测试号码：8800。</p>"),
                        "text/html; charset=utf-8");
    });
    server.Get("/bill/combo", [accounts](const httplib::Request& req, httplib::Response& res) {
        auto account = signedAccount(req, accounts);
        // A failed proof still gets a normal page, with the verdict in its text and no package
        // prompt.
        res.set_content(page("充值", verdict(account) + (account ? "<p>请选择充值套餐。</p>" : "")),
                        "text/html; charset=utf-8");
    });
    server.Get("/user/changePassword",
               [accounts](const httplib::Request& req, httplib::Response& res) {
                   auto account = signedAccount(req, accounts);
                   res.set_content(page("修改密码", verdict(account)), "text/html; charset=utf-8");
               });
    server.Get("/bill/list", [accounts](const httplib::Request& req, httplib::Response& res) {
        auto account = signedAccount(req, accounts);
        std::string body = verdict(account);
        // Call lines are looked up only for a verified account. Without a callLines function the
        // page shows the verdict alone.
        if (account && accounts.callLines) {
            body += "<ul>";
            for (const auto& line : accounts.callLines(*account))
                body += "<li>" + escapeHtml(line) + "</li>";
            body += "</ul>";
        }
        res.set_content(page("通话记录", body), "text/html; charset=utf-8");
    });
}

void addBannerRoutes(httplib::Server& server) {
    server.Get("/banner.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<html><body style=\"margin:0;background:#66c4ef\">"
            "<table width=\"100%\" height=\"46\" cellspacing=\"0\"><tr>"
            "<td width=\"48\"><img src=\"/banner.png\" width=\"40\" height=\"40\"></td>"
            "<td style=\"color:white;font-size:14px\"><b>Tellaro</b> 国际长途 低至 0.05元/分钟</td>"
            "</tr></table></body></html>",
            "text/html; charset=utf-8");
    });
    server.Get("/banner.png", [](const httplib::Request&, httplib::Response& res) {
        // Drawn on the first request and kept for later ones. C++ runs this initialisation once
        // even when several workers arrive together.
        static const std::string png = bannerMark();
        res.set_content(png, "image/png");
    });
}

}  // namespace tellaro::server
