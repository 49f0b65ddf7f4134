/*
 * Cuts a WAV file into blocks of whole frames for a callback, and separately builds one WAV out of
 * speech chunks and silences. The joiner takes its format from the first speech chunk, writes a
 * header with zero sizes, then appends samples while keeping the last frames back in tail_. The
 * next call decides what becomes of that tail: a new chunk is blended over it, anything else
 * writes it out as it is. finish() has to come last, since the header sizes are known only then.
 */
#include "media/wav_join.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "media/le_bytes.h"
#include "system/files.h"

namespace orvane::media {

namespace {

using detail::le32;
using detail::put32;

constexpr std::uint16_t kPCM = kWavPCM, kFloat = kWavFloat;

void putSample(char* p, double v, const WavFormat& f) {
    v = std::clamp(v, -1.0, 1.0);
    if (f.tag == kFloat) {
        if (f.bitsPerSample == 32) {
            float x = float(v);
            std::memcpy(p, &x, 4);
        } else {
            std::memcpy(p, &v, 8);
        }
        return;
    }
    // Integer formats scale by half their range and stop one short at the top: in 16 bits 1.0
    // gives 32768 and is cut to 32767, while -1.0 gives exactly -32768.
    auto scaled = [&](double full) {
        return std::int64_t(std::clamp(std::lround(v * full), long(-full), long(full - 1)));
    };
    switch (f.bitsPerSample) {
        case 8:
            // 8-bit WAV samples are unsigned, so the signed result moves up by 128: -1.0 becomes
            // 0, silence 128 and 1.0 becomes 255.
            p[0] = char(scaled(128) + 128);
            return;
        case 16: {
            auto x = std::uint16_t(scaled(32768));
            p[0] = char(x & 0xFF), p[1] = char(x >> 8);
            return;
        }
        case 24: {
            auto x = std::uint32_t(scaled(8388608));
            p[0] = char(x & 0xFF), p[1] = char((x >> 8) & 0xFF), p[2] = char((x >> 16) & 0xFF);
            return;
        }
        default: {
            auto x = std::uint32_t(scaled(2147483648.0));
            for (int i = 0; i < 4; ++i) p[i] = char((x >> (8 * i)) & 0xFF);
        }
    }
}

}  // namespace

Status forEachBlock(const std::string& path,
                    const std::function<Status(const WavFormat&, std::string_view samples)>& fn) {
    auto fd = TRY(files::openRegular(path));
    // The header and the first samples; a header longer than this is no WAV the system makes.
    constexpr std::size_t kBlock = 1 << 20;
    std::string buf(kBlock, '\0');
    std::size_t got = 0;
    TRY(files::readSome(fd.get(), buf.data(), buf.size(), got, path));
    buf.resize(got);
    auto first = parseWav(buf);
    if (!first) return failf("{}: {}", path, first.error().message());
    const WavFormat format = first->format;
    const std::size_t offset = static_cast<std::size_t>(first->samples.data() - buf.data());
    // The data chunk's own size bounds what follows (a streamed header says "to the end").
    std::uint64_t left = 0;
    {
        // The data chunk's size field is the four bytes just before its samples.
        const char* sz = buf.data() + offset - 4;
        left = le32(sz);
    }
    std::string carry = buf.substr(offset);
    // Hands on the whole frames at the front of bytes and leaves a split frame there for the next
    // read to complete. With 4-byte frames, 10 bytes pass on 8 and keep 2. The view given to fn
    // points into bytes, so it is good only during the call. A size of 0xFFFFFFFF is not counted
    // down, so such a file is read to its end.
    auto emit = [&](std::string& bytes) -> Status {
        std::size_t n = bytes.size();
        if (left != 0xFFFFFFFFu && n > left) n = static_cast<std::size_t>(left);
        n -= n % format.blockAlign;
        if (n > 0) TRY(fn(format, std::string_view(bytes).substr(0, n)));
        if (left != 0xFFFFFFFFu) left -= std::min<std::uint64_t>(left, n);
        bytes.erase(0, n);
        return {};
    };
    TRY(emit(carry));
    for (;;) {
        buf.resize(kBlock);
        TRY(files::readSome(fd.get(), buf.data(), buf.size(), got, path));
        if (got == 0) break;
        carry.append(buf.data(), got);
        TRY(emit(carry));
        // Stopping here keeps chunks that follow the data chunk from being passed on as samples.
        if (left == 0) break;
    }
    return {};
}

WavJoiner::WavJoiner(int fd, std::string path, std::chrono::milliseconds crossfade)
    : fd_(fd), path_(std::move(path)), crossfade_(crossfade) {}

Status WavJoiner::write(std::string_view bytes) {
    if (bytes.empty()) return {};
    TRY(files::writeAll(fd_, bytes.data(), bytes.size(), path_));
    dataBytes_ += bytes.size();
    return {};
}

// RIFF, the first chunk's own format chunk, and a data chunk whose size finish() fills in.
Status WavJoiner::writeHeader() {
    std::string h = "RIFF";
    put32(h, 0);
    h += "WAVE";
    h += "fmt ";
    put32(h, std::uint32_t(format_.fmtChunk.size()));
    h += format_.fmtChunk;
    // RIFF chunks start at even offsets; the pad byte is not part of the chunk's stated size.
    if (format_.fmtChunk.size() & 1) h.push_back('\0');
    h += "data";
    put32(h, 0);
    headerBytes_ = h.size();
    return files::writeAll(fd_, h.data(), h.size(), path_);
}

Status WavJoiner::addSpeech(const WavAudio& a) {
    if (!started_) {
        format_ = a.format;
        TRY(writeHeader());
        // Set before the pending silence is added, or addSilence() would only put it back into
        // pendingSilence_.
        started_ = true;
        if (pendingSilence_ > 0) TRY(addSilence(std::exchange(pendingSilence_, 0)));
    } else if (a.format.sampleRate != format_.sampleRate) {
        return failf("sample rate {} Hz differs from the first chunk's {} Hz", a.format.sampleRate, format_.sampleRate);
    } else if (!a.format.sameEncoding(format_)) {
        return failf("audio encoding ({} bits, {} channels) differs from the first chunk's ({} bits, {} channels)",
                     a.format.bitsPerSample, a.format.channels, format_.bitsPerSample, format_.channels);
    }
    const std::size_t block = format_.blockAlign;
    // The fade is cut to whole frames: 15 ms at 22050 Hz is 330.75, so 330 frames.
    const std::size_t fadeFrames = std::size_t(format_.sampleRate * crossfade_.count() / 1000);
    std::string_view in = a.samples;
    // Overlap the held tail of the previous chunk with this chunk's start.
    std::size_t overlap = std::min(tail_.size() / block, in.size() / block);
    if (overlap > 0) {
        // A chunk shorter than the tail overlaps only the tail's end. With 240 frames held and 100
        // coming in, the first 140 are written unchanged and the last 100 are mixed.
        std::size_t keep = tail_.size() - overlap * block;  // tail frames before the overlap
        TRY(write(std::string_view(tail_).substr(0, keep)));
        std::string mixed(overlap * block, '\0');
        const std::size_t width = format_.bitsPerSample / 8;
        for (std::size_t fr = 0; fr < overlap; ++fr) {
            // Taking the middle of each frame keeps the ramp symmetric: four frames give 0.125,
            // 0.375, 0.625 and 0.875. The two weights add up to 1, so equal signals keep their
            // level.
            double t = (fr + 0.5) / overlap;
            for (std::size_t ch = 0; ch < format_.channels; ++ch) {
                std::size_t off = fr * block + ch * width;
                double v = sampleValue(tail_.data() + keep + off, format_) * (1 - t) +
                           sampleValue(in.data() + off, format_) * t;
                putSample(mixed.data() + off, v, format_);
            }
        }
        TRY(write(mixed));
        in.remove_prefix(overlap * block);
    } else {
        TRY(write(tail_));
    }
    tail_.clear();
    // What is held is not yet written or counted in dataBytes_. A remainder shorter than the fade
    // is held whole.
    std::size_t hold = std::min(fadeFrames, in.size() / block) * block;
    TRY(write(in.substr(0, in.size() - hold)));
    tail_.assign(in.substr(in.size() - hold));
    return {};
}

Status WavJoiner::continueSpeech(std::string_view samples) {
    if (!started_) return fail("no speech to continue");
    const std::size_t block = format_.blockAlign;
    if (samples.size() % block) return fail("continued speech is not whole frames");
    const std::size_t fadeFrames = std::size_t(format_.sampleRate * crossfade_.count() / 1000);
    // These samples follow the tail directly in the same recording, so it is written unmixed; a
    // new tail is then held for the next addSpeech().
    TRY(write(tail_));
    tail_.clear();
    std::size_t hold = std::min(fadeFrames, samples.size() / block) * block;
    TRY(write(samples.substr(0, samples.size() - hold)));
    tail_.assign(samples.substr(samples.size() - hold));
    return {};
}

Status WavJoiner::flushTail() {
    TRY(write(tail_));
    tail_.clear();
    return {};
}

Status WavJoiner::addSilence(double seconds) {
    if (!started_) {
        pendingSilence_ += seconds;
        return {};
    }
    TRY(flushTail());
    std::size_t frames = std::size_t(std::llround(seconds * format_.sampleRate));
    std::string zero(format_.blockAlign, '\0');
    // Unsigned 8-bit samples rest at 0x80; zero bytes there would be the lowest level, not
    // silence.
    if (format_.tag == kPCM && format_.bitsPerSample == 8) zero.assign(format_.blockAlign, char(0x80));
    std::string block;
    constexpr std::size_t kFramesPerWrite = 8192;
    for (std::size_t i = 0; i < std::min(frames, kFramesPerWrite); ++i) block += zero;
    while (frames > 0) {
        std::size_t n = std::min(frames, kFramesPerWrite);
        TRY(write(std::string_view(block).substr(0, n * format_.blockAlign)));
        frames -= n;
    }
    return {};
}

Status WavJoiner::finish() {
    if (!started_) return fail("no audio to join");
    TRY(flushTail());
    // The pad byte bypasses write() so that dataBytes_, and with it the data chunk's size, leaves
    // it out.
    if (dataBytes_ & 1) {
        char pad = 0;
        TRY(files::writeAll(fd_, &pad, 1, path_));
    }
    if (dataBytes_ + headerBytes_ - 8 > std::numeric_limits<std::uint32_t>::max())
        return fail("joined audio larger than a WAV file can hold");
    std::string riff, data;
    // The RIFF size covers everything after its own field, pad included. With a 44-byte header and
    // 1001 data bytes it is 36 + 1001 + 1 = 1038, while the data size stays 1001.
    put32(riff, std::uint32_t(headerBytes_ - 8 + dataBytes_ + (dataBytes_ & 1)));
    put32(data, std::uint32_t(dataBytes_));
    if (::pwrite(fd_, riff.data(), 4, 4) != 4 || ::pwrite(fd_, data.data(), 4, off_t(headerBytes_ - 4)) != 4)
        return fail(files::sysError("write", path_, errno));
    return {};
}

// Counts the held tail as well as the written bytes, but not silence still waiting for a format.
double WavJoiner::seconds() const {
    if (!format_.blockAlign || !format_.sampleRate) return 0;
    return double(dataBytes_ + tail_.size()) / format_.blockAlign / format_.sampleRate;
}

}  // namespace orvane::media
