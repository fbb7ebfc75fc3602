/*
 * Follows a call's set-up and its hang-up through the records of a WireTap, noting when each step
 * was seen. The caller sets sipFrom and rtpFrom first, so that the search starts past the records
 * of earlier calls. Each wait has its own time limit, and the first one to run out leaves a reason
 * and ends the reading.
 */
#include "Drivers.h"

namespace tellaro::bench {

// Waits for the INVITE, its 200, the client's first RTP packet after it and the ACK.
void readCallSetUp(const WireTap& tap, CallTimes& t) {
    auto invite = tap.waitSip(
        t.sipFrom, [](const SipRecord& r) { return r.fromClient && r.method == "INVITE"; }, 10s);
    if (!invite) {
        t.failure = "no INVITE on the wire";
        return;
    }
    t.invite = invite->us;
    auto ok = tap.waitSip(
        t.sipFrom,
        [](const SipRecord& r) { return !r.fromClient && r.method == "INVITE" && r.status == 200; },
        15s);
    if (!ok) {
        t.failure = "no 200 to the INVITE";
        return;
    }
    t.answered = ok->us;
    // Audio sent before the answer does not count as the first audio, so the RTP search starts
    // from this time.
    const long long after = ok->us;
    auto rtp = tap.waitRtp(
        t.rtpFrom, [&](const RtpRecord& r) { return r.fromClient && r.us > after; }, 10s);
    if (!rtp) {
        t.failure = "no RTP from the client after the 200";
        return;
    }
    t.firstAudio = rtp->us;
    t.payloadType = rtp->payloadType;
    // Searched from sipFrom again, since the ACK may have been seen before or after the first RTP
    // packet.
    auto ack = tap.waitSip(
        t.sipFrom,
        [&](const SipRecord& r) { return r.fromClient && r.method == "ACK" && r.us >= after; },
        10s);
    if (!ack) {
        t.failure = "no ACK to the 200";
        return;
    }
    t.ack = ack->us;
    t.ok = true;
}

bool waitHangUpOnWire(const WireTap& tap, size_t from, std::string* why) {
    auto bye = tap.waitSip(
        from, [](const SipRecord& r) { return r.fromClient && r.method == "BYE"; }, 10s);
    if (!bye) {
        *why = "no BYE on the wire";
        return false;
    }
    // A response is recorded under the method of the request it answers, so the status tells this
    // 200 from the BYE itself.
    auto ok = tap.waitSip(
        from,
        [](const SipRecord& r) { return !r.fromClient && r.method == "BYE" && r.status == 200; },
        10s);
    if (!ok) {
        *why = "no 200 to the BYE";
        return false;
    }
    return true;
}

}  // namespace tellaro::bench
