/*
 * Reads and sets the volume and mute state of a PulseAudio device. Each call opens its own
 * connection, looks the device up, does its work and disconnects, so nothing is kept between
 * calls. The client library is asynchronous: Connection turns a private main loop until an answer
 * arrives, and the callbacks write into objects on the caller's stack. Without libpulse the same
 * functions are built to report failure.
 */
#include "media/PulseMixer.h"

#ifdef TELLARO_HAVE_PULSE

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tellaro::media::pulse {
namespace {

using Clock = std::chrono::steady_clock;
// Covers a whole call, not each step: if connecting takes 1000 ms, lookup and change share the
// remaining 500.
constexpr auto kBudget = std::chrono::milliseconds(1500);

struct Device {
    bool found = false;
    std::string name;
    pa_cvolume volume{};
    int muted = 0;
};

// Handed to the callbacks as userdata: the wanted description, empty for the default device, and
// the first match found.
struct Lookup {
    std::string description;
    Device device;
};

class Connection {
  public:
    // Blocks until the server is ready, the connection fails or time runs out. Failure is not
    // thrown, so ready() must be checked before context() is used.
    Connection() : deadline_(Clock::now() + kBudget) {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tellaro mixer");
        if (context_ == nullptr) return;
        // Never start a server of our own for a level change.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        while (true) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) {
                ready_ = true;
                return;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) return;
        }
    }
    ~Connection() {
        // The context works through the loop's API, so it has to go before the loop is freed.
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    bool ready() const { return ready_; }
    pa_context* context() { return context_; }

    // Runs the loop until the operation completes; false on time-out or a lost connection.
    bool wait(pa_operation* op) {
        // A null operation means the request could not be issued. Otherwise wait() takes over the
        // reference and drops it on success and failure alike, so the caller must not use op
        // afterwards.
        if (op == nullptr) return false;
        bool ok = true;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!iterate() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                ok = false;
                break;
            }
        }
        if (ok && pa_operation_get_state(op) != PA_OPERATION_DONE) ok = false;
        pa_operation_unref(op);
        return ok;
    }

  private:
    bool iterate() {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return false;
        // Prepare, poll and dispatch must run in this order. The timeout is in microseconds, at
        // most 1,500,000, which fits an int. When the poll times out, the next call finds no time
        // left and returns false.
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    Clock::time_point deadline_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
};

void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<Lookup*>(userdata);
    // A non-zero eol marks the end of the list or an error and brings no device. When two devices
    // share a description, the first one listed is kept.
    if (eol != 0 || info == nullptr || lookup->device.found) return;
    if (!lookup->description.empty() &&
        lookup->description != (info->description ? info->description : ""))
        return;
    lookup->device = {true, info->name, info->volume, info->mute ? 1 : 0};
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<Lookup*>(userdata);
    if (eol != 0 || info == nullptr || lookup->device.found) return;
    // The library lists no monitors, so a description never names one.
    if (!lookup->description.empty() && info->monitor_of_sink != PA_INVALID_INDEX) return;
    if (!lookup->description.empty() &&
        lookup->description != (info->description ? info->description : ""))
        return;
    lookup->device = {true, info->name, info->volume, info->mute ? 1 : 0};
}

// Stores the server's verdict on a change, since wait() only tells that the operation completed.
void onSuccess(pa_context*, int success, void* userdata) {
    *static_cast<int*>(userdata) = success;
}

// Asks for the default device by its special name, or walks the list and lets the callback pick by
// description. The result counts only if wait() succeeded; otherwise an empty Device, with found
// false, is returned.
Device find(Connection& c, bool playback, const std::string& description) {
    Lookup lookup{description, {}};
    pa_operation* op;
    if (description.empty()) {
        op = playback
                 ? pa_context_get_sink_info_by_name(c.context(), "@DEFAULT_SINK@", onSink, &lookup)
                 : pa_context_get_source_info_by_name(c.context(), "@DEFAULT_SOURCE@", onSource,
                                                      &lookup);
    } else {
        op = playback ? pa_context_get_sink_info_list(c.context(), onSink, &lookup)
                      : pa_context_get_source_info_list(c.context(), onSource, &lookup);
    }
    if (!c.wait(op)) return {};
    return lookup.device;
}

}  // namespace

int level(bool playback, const std::string& description) {
    Connection c;
    if (!c.ready()) return -1;
    const Device d = find(c, playback, description);
    if (!d.found || d.volume.channels == 0) return -1;
    // Averages the channels. The result can exceed 100 when the device is amplified: 1.5 times
    // PA_VOLUME_NORM gives 150.
    const double ratio = static_cast<double>(pa_cvolume_avg(&d.volume)) / PA_VOLUME_NORM;
    return static_cast<int>(std::lround(ratio * 100.0));
}

bool setLevel(bool playback, const std::string& description, int percent) {
    Connection c;
    if (!c.ready()) return false;
    const Device d = find(c, playback, description);
    if (!d.found || d.volume.channels == 0) return false;
    pa_cvolume volume;
    // PA_VOLUME_NORM is 65536, so 50 gives 32768, and 130 is first clamped to 100. All channels
    // get this one value, which evens out any left-right balance.
    const auto v =
        static_cast<pa_volume_t>(std::lround(std::clamp(percent, 0, 100) / 100.0 * PA_VOLUME_NORM));
    pa_cvolume_set(&volume, d.volume.channels, v);
    int success = 0;
    pa_operation* op = playback ? pa_context_set_sink_volume_by_name(c.context(), d.name.c_str(),
                                                                     &volume, onSuccess, &success)
                                : pa_context_set_source_volume_by_name(
                                      c.context(), d.name.c_str(), &volume, onSuccess, &success);
    return c.wait(op) && success;
}

// Gives 1 when muted, 0 when not and -1 when unknown, so the result must not be tested as a plain
// bool.
int mute(bool playback, const std::string& description) {
    Connection c;
    if (!c.ready()) return -1;
    const Device d = find(c, playback, description);
    return d.found ? d.muted : -1;
}

bool setMute(bool playback, const std::string& description, bool on) {
    Connection c;
    if (!c.ready()) return false;
    const Device d = find(c, playback, description);
    if (!d.found) return false;
    int success = 0;
    pa_operation* op = playback ? pa_context_set_sink_mute_by_name(c.context(), d.name.c_str(), on,
                                                                   onSuccess, &success)
                                : pa_context_set_source_mute_by_name(c.context(), d.name.c_str(),
                                                                     on, onSuccess, &success);
    return c.wait(op) && success;
}

}  // namespace tellaro::media::pulse

#else  // built without libpulse: no system mixer

namespace tellaro::media::pulse {
// The values -1 and false are also what the libpulse versions give on failure, so callers can
// treat both builds alike.
int level(bool, const std::string&) {
    return -1;
}
bool setLevel(bool, const std::string&, int) {
    return false;
}
int mute(bool, const std::string&) {
    return -1;
}
bool setMute(bool, const std::string&, bool) {
    return false;
}
}  // namespace tellaro::media::pulse

#endif
