// The tooltip of a row: the member's link and buffers, and its arrival latency broken down.

#include "PeerTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
// Formats with two decimals, so 2.5 becomes "2.50" and 10 becomes "10.00".
juce::String two(double v)
{
    return juce::String(v, 2);
}

// Uses "%g": six significant digits with trailing zeros dropped, so 75.0 prints as "75" and
// 33.333333 as "33.3333". The 64-byte buffer holds any double printed this way.
juce::String general(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}
} // namespace

juce::String PeerTable::getTooltipForRow(int row)
{
    // A row outside the table gets an empty string, so no tooltip is shown.
    if (!validRow(row))
        return {};
    const auto& p = peers[static_cast<size_t>(row)];
    const juce::String six = "      ";
    juce::String t;
    t << p.name << "\n";
    t << "transport: " << p.transportLabel << "   quality: " << p.audioQuality << "\n";
    if (p.listener)
        t << "record executive: ON -- a listener. It is left out of the room's alignment, so its buffer never holds "
             "anyone else back.\n";
    else
        t << "record executive: off\n";
    t << "fill: " << two(p.fillMs) << " ms held of a " << two(p.targetMs) << " ms buffer  ("
      << general(static_cast<double>(p.fillRatio) * 100.0) << "%)\n";
    // A negative depth is printed as 0.
    t << "reorder depth: " << juce::String(std::max(p.reorderDepth, 0)) << " packets\n";
    t << "jitter buffer: " << two(p.bufferMs) << " ms set";
    if (p.bufferMs > 0.0)
    {
        // The set buffer is divided by one render quantum (128 frames at 48 kHz, about 2.667 ms).
        // The multiple is printed only when it is whole within 1e-6. For example, 8 ms gives 3.0
        // and prints "= 3 render quanta", while 10 ms gives 3.75 and adds nothing. The tolerance
        // absorbs the rounding in the division.
        const double quanta = p.bufferMs / (128.0 / 48.0);
        const double whole = std::round(quanta);
        if (std::abs(quanta - whole) <= 1e-6)
            t << " = " << juce::String(static_cast<juce::int64>(whole)) << " render quanta";
    }
    t << ", runs " << two(p.targetMs) << " ms\n";
    // A negative ping stands for no measurement and is printed as "-".
    t << "ping: " << (p.pingMs >= 0.0 ? two(p.pingMs) + " ms" : juce::String("-")) << " round trip\n";

    // These three partial sums, with transitMs, make the headline total on the next statement.
    // Each section below prints the same terms, so the parts always add up to the total shown.
    const double sync = p.clockHoldMs + p.clockTripMs;
    const double remote = p.remoteInputMs + p.remoteEncoderMs;
    const double local = p.jitterBufferMs + p.reorderHoldMs + p.extraQuantumMs + p.resamplerMs;
    t << "\nARRIVAL LATENCY  " << two(remote + sync + p.transitMs + local) << " ms\n"
      << "The four parts below, in the order they occur, sum to it; the suggested delay is computed from it.\n";
    t << "\n1. SYNC  " << two(sync) << " ms  -- 0 unless the peer is a clock slave\n"
      << six << two(p.clockHoldMs) << "  clock hold\n"
      << six << two(p.clockTripMs) << "  clock trip (ping/2)\n";
    t << "\n2. REMOTE  " << two(remote) << " ms  -- announced by the peer\n"
      << six << two(p.remoteInputMs)
      << (p.remoteInputMeasured ? "  their input (capture leg, measured)\n" : "  their input (capture leg, declared)\n")
      << six << two(p.remoteEncoderMs)
      << (p.remoteEncoderMs > 0.0 ? "  their encoder (one frame + lookahead)\n"
                                  : "  their encoder (none: lossless ships the block as is)\n");
    t << "\n3. TRANSPORT  " << two(p.transitMs) << " ms  -- measured\n"
      << six << two(p.transitMs) << "  transit (ping/2)\n";
    t << "\n4. LOCAL  " << two(local) << " ms  -- my receive side, measured\n"
      << six << two(p.jitterBufferMs) << "  jitter buffer\n"
      << six << two(p.reorderHoldMs) << "  reorder hold\n"
      << six << two(p.extraQuantumMs) << "  extra quantum\n"
      << six << two(p.resamplerMs) << "  resampler\n";
    t << "\nNot counted: your output " << two(p.localOutputMs)
      << " ms -- the same for everyone you hear and for yourself, it cancels.\n\n";
    if (p.listener)
        t << "delay: none -- a listener is left out of the room's alignment\n";
    else
        t << "delay: " << two(p.delayMs) << " ms" << (p.autoDelay ? " (auto)" : " (manual)") << "   suggested "
          << two(p.suggestedDelayMs) << " ms = hold this peer back to land with the slowest one\n"
          << "   (drag the delay to change it -- Shift coarse, Alt fine -- or click to type)\n";
    // The warning appears when either counter is nonzero, whatever the negotiated transport.
    if (p.rtpFramesOnDataLink != 0 || p.dataFramesOnRtpLink != 0)
        t << "WARNING: audio arrived on the path this link did NOT negotiate -- "
          << juce::String(p.rtpFramesOnDataLink) << " RTP frames, " << juce::String(p.dataFramesOnRtpLink)
          << " Data-Channel packets. The peer and we disagree about the transport.\n";
    // The underrun and trim lines appear only when their counts are positive.
    if (p.underrunFrames > 0)
        t << "underruns: " << juce::String(p.underrunFrames) << " frames of invented silence\n";
    if (p.trimmedFrames > 0)
        t << "trimmed: " << juce::String(p.trimmedFrames) << " frames dropped to hold the target"
          << " (drift + catch-up), in " << juce::String(p.splices) << " splices\n";
    // trimEnd drops the trailing newline left by the last line written.
    return t.trimEnd();
}
