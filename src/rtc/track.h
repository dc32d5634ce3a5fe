#pragma once

// An RTP media track (audio) on the connection, with its media handler: a packetizer for
// outgoing frames and a depacketizer that hands each incoming payload with its RTP timestamp
// to the frame handler. Same threading rules as DataChannel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rtc
{

enum class Direction
{
    SendRecv,
    SendOnly,
    RecvOnly,
    Inactive
};

// The audio section this side describes for the track.
struct AudioMedia
{
    std::string mid;
    Direction direction = Direction::SendRecv;
    int payloadType = 111;
    std::string codec = "opus";
    int clockRate = 48000;
    int channels = 2;
    std::string fmtp = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
    std::uint32_t ssrc = 0;
    std::string cname;
    std::string streamId; // msid stream
    std::string trackId;  // msid track
};

// What the packetizer needs to write RTP headers.
struct RtpPacketizationConfig
{
    std::uint32_t ssrc = 0;
    std::string cname;
    std::uint8_t payloadType = 111;
    std::uint32_t clockRate = 48000;
};

// Frame information passed with every frame, both ways.
struct FrameInfo
{
    std::uint32_t timestamp = 0; // RTP timestamp
};

namespace impl
{
class TrackImpl;
class MediaHandler;
}

// Building blocks of a track's media handler chain.
class OpusRtpPacketizer;
class OpusRtpDepacketizer;

class Track
{
public:
    explicit Track(std::shared_ptr<impl::TrackImpl> impl);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    std::string mid() const;
    Direction direction() const;
    bool isOpen() const;

    // The chain that turns frames into RTP packets and back (see media_handler.h).
    void setMediaHandler(std::shared_ptr<impl::MediaHandler> handler);

    // One encoded frame; the media handler packetizes it with info.timestamp.
    // False when the track is not open or has no media handler.
    bool sendFrame(const std::uint8_t* data, std::size_t size, const FrameInfo& info);

    void close();

    void onOpen(std::function<void()> handler);
    void onClosed(std::function<void()> handler);
    // One depacketized payload and its RTP timestamp.
    void onFrame(std::function<void(const std::uint8_t* data, std::size_t size, const FrameInfo& info)> handler);

    const std::shared_ptr<impl::TrackImpl>& implementation() const { return impl; }

private:
    std::shared_ptr<impl::TrackImpl> impl;
};

} // namespace rtc
