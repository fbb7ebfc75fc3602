// What the SIP engine reads from outside on its own: the audio line of the far end's SDP and the
// service's NOTIFY commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/Notifications.h"
#include "phone/SipStack.h"

using namespace tellaro;

namespace {
const std::string kHead =
    "v=0\r\no=peer 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n";
}  // namespace

TEST(AnswerSdp, FirstAudioLineGivesAddressPortAndPayloadTypes) {
    struct Case {
        std::string body;
        bool understood;
        bool present;
        const char* address;
        int port;
        std::vector<int> payloadTypes;
    };
    const Case cases[] = {
        {kHead + "m=audio 40000 RTP/AVP 18 101\r\n", true, true, "192.0.2.20", 40000, {18, 101}},
        {kHead + "m=video 50000 RTP/AVP 96\r\nm=audio 40002 RTP/AVP 0\r\nc=IN IP4 198.51.100.7\r\n",
         true,
         true,
         "198.51.100.7",
         40002,
         {0}},
        {kHead + "m=audio 65535 RTP/AVP 8\r\n", true, true, "192.0.2.20", 65535, {8}},
        // A declined stream and numbers that are no port give no audio to start.
        {kHead + "m=audio 0 RTP/AVP 8\r\n", true, false, "", 0, {}},
        {kHead + "m=audio 70000 RTP/AVP 8\r\n", true, false, "", 0, {}},
        {kHead + "m=audio 2147483647 RTP/AVP 8\r\n", true, false, "", 0, {}},
        {kHead + "m=video 50000 RTP/AVP 96\r\n", true, false, "", 0, {}},
        {"HTTP/1.1 200 OK\r\n\r\n", false, false, "", 0, {}},
    };
    for (const Case& c : cases) {
        SdpAudio audio;
        EXPECT_EQ(parseSdpAudio(c.body, audio), c.understood) << c.body;
        EXPECT_EQ(audio.present, c.present) << c.body;
        if (!c.present) continue;
        EXPECT_EQ(audio.address, c.address);
        EXPECT_EQ(audio.port, c.port);
        EXPECT_EQ(audio.payloadTypes, c.payloadTypes);
    }
}

TEST(Notification, ServerCommandsAreReadFromMethodSourceAndHeaders) {
    using Kind = NotificationAction::Kind;
    const std::string server = "192.0.2.10";
    auto request = [&](std::string method, std::string source, std::vector<SipHeader> headers) {
        SipEvent e;
        e.isRequest = true;
        e.method = std::move(method);
        e.sourceAddress = std::move(source);
        e.headers = std::move(headers);
        return e;
    };
    struct Case {
        SipEvent event;
        Kind kind;
    };
    const Case cases[] = {
        {request("NOTIFY", server, {{"Event", "logout"}}), Kind::Logout},
        {request("NOTIFY", server, {{"event", "balance_lacking"}}), Kind::BalanceLacking},
        {request("NOTIFY", server, {{"EVENT", "reload_balance"}}), Kind::ReloadBalance},
        {request("NOTIFY", server, {{"Event", "Logout"}}), Kind::AnswerOnly},
        {request("NOTIFY", server, {}), Kind::AnswerOnly},
        {request("NOTIFY", server, {{"Event", "getDuration"}, {"duration", "65000"}}),
         Kind::AnswerOnly},
        {request("NOTIFY", "203.0.113.9", {{"Event", "logout"}}), Kind::Refuse},
        {request("NOTIFY", "", {{"Event", "logout"}}), Kind::Refuse},
        {request("INFO", server, {{"Event", "logout"}}), Kind::Ignore},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readNotification(c.event, server).kind, c.kind) << c.event.method;

    const std::pair<const char*, const char*> durations[] = {
        {"65000", "00:01:05"},
        {"5999", "00:00:05"},
        {"abc", "00:00:00"},
        {"99999999999999999999", "2777777:46:39"}};
    for (auto [duration, text] : durations) {
        NotificationAction a = readNotification(
            request(
                "NOTIFY", server,
                {{"Event", "getDuration"}, {"duration", duration}, {"startTime", "12-31 23:05"}}),
            server);
        EXPECT_EQ(a.kind, Kind::CallDuration);
        EXPECT_EQ(a.durationText, text) << duration;
        EXPECT_EQ(a.startTime, "12-31 23:05");
        EXPECT_EQ(a.uploadStatistics, a.seconds > 5) << duration;
    }
}
