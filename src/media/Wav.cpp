/*
 * Reads and writes mono 16-bit PCM WAVE data. Parsing walks the chunks of an image in memory;
 * writing uses one fixed header layout, shared by the in-memory builder and the growing file.
 * WavFileWriter keeps its descriptor and sample count under one mutex, and must be opened before
 * mixAt has any effect. Each mix reads back what it overlaps, writes the sum and then brings the
 * header up to date.
 */
#include "media/Wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tellaro::media {
namespace {

// Goes through unsigned char so that bytes from 0x80 up are not sign-extended. The top byte is
// widened first because shifting it by 24 could overflow an int.
uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
uint16_t le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
void put32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>(v >> 8);
}

// 12 bytes of RIFF/WAVE, 8 + 16 for the format chunk and 8 for the data chunk's id and size.
constexpr size_t kHeaderSize = 44;

void fillHeader(char* h, int rate, uint32_t dataBytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. Callers
    // must keep dataBytes at least 36 below the 32-bit limit or the sum wraps.
    put32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, 1);  // mono
    put32(h + 24, static_cast<uint32_t>(rate));
    // Bytes per second: 16000 Hz gives 32000, at the 2 bytes per sample stored next.
    put32(h + 28, static_cast<uint32_t>(rate) * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// Unknown chunks are skipped and the first data chunk ends the search. The clip is changed only
// once that chunk is reached, so a failed parse leaves it as it was.
bool parseWav(std::string_view bytes, PcmClip& clip, std::string* error) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return fail(error, "not a RIFF/WAVE file");
    bool haveFormat = false;
    int rate = 0;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(pos, 4);
        const uint32_t size = le32(bytes.data() + pos + 4);
        const size_t body = pos + 8;
        const size_t available = bytes.size() - body;
        if (id == "fmt ") {
            // Longer format chunks are accepted; only the first 16 bytes are used.
            if (size < 16 || available < 16) return fail(error, "truncated format chunk");
            const char* f = bytes.data() + body;
            const uint16_t format = le16(f);
            const uint16_t channels = le16(f + 2);
            const uint16_t bits = le16(f + 14);
            rate = static_cast<int>(le32(f + 4));
            if (format != 1) return fail(error, "not PCM");
            if (channels != 1) return fail(error, "not mono");
            if (bits != 16) return fail(error, "not 16-bit");
            // A stored rate too large for an int turns negative in the cast and is refused here as
            // well.
            if (rate <= 0 || rate > 192000) return fail(error, "bad sample rate");
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) return fail(error, "data before format");
            // A file still being written may claim more (or 0) bytes than it holds: take what is
            // there.
            size_t n = std::min<size_t>(size == 0 ? available : size, available);
            // Drops an odd last byte: if 1000 bytes are claimed and 701 are there, 700 are used,
            // which makes 350 samples.
            n &= ~static_cast<size_t>(1);
            clip.sampleRate = rate;
            clip.samples.resize(n / 2);
            for (size_t i = 0; i < n / 2; ++i)
                clip.samples[i] = static_cast<int16_t>(le16(bytes.data() + body + 2 * i));
            return true;
        }
        // A chunk that claims more than is left cannot be skipped, so the search ends with an
        // error.
        if (size > available) break;
        // Chunks are padded to an even length: with a body at 20 and a size of 5, the next chunk
        // starts at 26.
        pos = body + size + (size & 1);
    }
    return fail(error, haveFormat ? "no data chunk" : "no format chunk");
}

bool readWavFile(const std::string& path, PcmClip& clip, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot open " + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return parseWav(buffer.str(), clip, error);
}

std::string makeWav(const std::vector<int16_t>& samples, int sampleRate) {
    std::string out(kHeaderSize + samples.size() * 2, '\0');
    fillHeader(out.data(), sampleRate, static_cast<uint32_t>(samples.size() * 2));
    for (size_t i = 0; i < samples.size(); ++i)
        put16(out.data() + kHeaderSize + 2 * i, static_cast<uint16_t>(samples[i]));
    return out;
}

WavFileWriter::WavFileWriter(std::string path, int sampleRate)
    : path_(std::move(path)), rate_(sampleRate) {}

WavFileWriter::~WavFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool WavFileWriter::open(std::string* error) {
    std::lock_guard lock(mutex_);
    // Opening twice keeps the file and its samples; only the first successful call truncates.
    if (fd_ >= 0) return true;
    // Opened for reading too, because mixAt reads back the samples it adds to.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(error, "cannot create " + path_ + ": " + std::strerror(errno));
    length_ = 0;
    writeHeaderLocked();
    return true;
}

bool WavFileWriter::isOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

std::uint64_t WavFileWriter::length() const {
    std::lock_guard lock(mutex_);
    return length_;
}

// The caller must hold mutex_ and have the file open.
void WavFileWriter::writeHeaderLocked() {
    char header[kHeaderSize];
    // A WAVE file holds at most 4 GiB of data; past that the header stays at the maximum.
    const uint64_t bytes = std::min<uint64_t>(length_ * 2, 0xffffffffull - 36);
    fillHeader(header, rate_, static_cast<uint32_t>(bytes));
    if (::pwrite(fd_, header, kHeaderSize, 0) != static_cast<ssize_t>(kHeaderSize)) {
        // A full disk leaves the previous header, which still describes data that exists.
    }
}

// With 100 samples in the file, 20 samples at position 90 overlap by 10: the first 10 are added to
// what is there, the other 10 are stored as they are, and the length becomes 110.
void WavFileWriter::mixAt(std::uint64_t position, const int16_t* samples, size_t count) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || count == 0) return;
    std::vector<char> buffer(count * 2);
    // Mix with what is already there.
    size_t overlap = 0;
    if (position < length_) {
        overlap = static_cast<size_t>(std::min<uint64_t>(length_ - position, count));
        ssize_t got = ::pread(fd_, buffer.data(), overlap * 2,
                              static_cast<off_t>(kHeaderSize + position * 2));
        if (got < 0) got = 0;
        // A short or failed read shrinks the overlap, so only samples really read back are added.
        overlap = std::min(overlap, static_cast<size_t>(got) / 2);
    }
    for (size_t i = 0; i < count; ++i) {
        int v = samples[i];
        if (i < overlap) v += static_cast<int16_t>(le16(buffer.data() + 2 * i));
        // Saturates instead of wrapping: 30000 + 10000 is stored as 32767.
        v = std::clamp(v, -32768, 32767);
        put16(buffer.data() + 2 * i, static_cast<uint16_t>(v));
    }
    // For position 150 in a file of 100 samples, 50 zeros go in at byte 244 and the new samples
    // follow at byte 344. If the padding is not fully written, the length and header stay
    // unchanged.
    if (position > length_) {
        // Silence up to where these samples start.
        std::vector<char> zeros((position - length_) * 2, 0);
        if (::pwrite(fd_, zeros.data(), zeros.size(),
                     static_cast<off_t>(kHeaderSize + length_ * 2)) !=
            static_cast<ssize_t>(zeros.size()))
            return;
        length_ = position;
    }
    const ssize_t put =
        ::pwrite(fd_, buffer.data(), buffer.size(), static_cast<off_t>(kHeaderSize + position * 2));
    if (put <= 0) return;
    // Counts only the whole samples that were written. The maximum keeps a mix inside the file
    // from shortening it.
    length_ = std::max<uint64_t>(length_, position + static_cast<uint64_t>(put) / 2);
    // Comes after the data, so the header does not announce samples that are not yet written.
    writeHeaderLocked();
}

}  // namespace tellaro::media
