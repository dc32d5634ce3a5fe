/*
 * Holds the peer link's wire labels, signalling and control keys, and log fragments as inline
 * constexpr char arrays, so each has one definition shared by every translation unit that includes
 * it. The signalling and transport code key their JSON payloads with these and build log lines by
 * joining fragments with values, which is why many log texts carry their own leading or trailing
 * spaces and punctuation. Editing a key, label or command changes the wire format, not just a
 * name.
 */
#pragma once

// Wire strings and log texts of the peer link, each written once. The browser client
// speaks the same labels, keys and commands, so they are compared byte for byte.

namespace quorvanta::peer_text
{

// Data-channel labels, media and track identity.
inline constexpr char kControlLabel[] = "control-channel";
inline constexpr char kClockLabel[] = "midi.clock";
inline constexpr char kAudioLabel[] = "audio-channel";
inline constexpr char kMicLabel[] = "mic-channel";
inline constexpr char kOffererMid[] = "0";
// A printf-style format: %016llx writes an unsigned long long as 16 lowercase hex digits padded
// with zeros, so 0x2a becomes "quorvanta-000000000000002a".
inline constexpr char kStreamIdFormat[] = "quorvanta-%016llx";
inline constexpr char kRtpCname[] = "quorvanta-audio";
inline constexpr char kRtpTrackId[] = "quorvanta-audio-track";

// Signalling payload keys.
inline constexpr char kKeyCustomTransport[] = "customTransportConfiguration";
// bitRate and complexity are nested inside the customTransportConfiguration object and take their
// values from the local settings.
inline constexpr char kKeyBitRate[] = "bitRate";
inline constexpr char kKeyComplexity[] = "complexity";
// Sent as an array with a single element, the value of primaryStreamId().
inline constexpr char kKeyPrimaryStreams[] = "primaryStreamsIds";
inline constexpr char kKeyRemoteAudioQuality[] = "remoteAudioQuality";
inline constexpr char kKeyRemoteTransportType[] = "remoteTransportType";
inline constexpr char kKeySampleRate[] = "sampleRate";
// This key serves at two levels: it names the description object in the payload and the SDP text
// inside that object, giving {"sdp":{"sdp":..., "type":...}}.
inline constexpr char kKeySdp[] = "sdp";
inline constexpr char kKeyType[] = "type";
inline constexpr char kKeySelectedInputChannels[] = "selectedInputChannels";
inline constexpr char kKeyIce[] = "ice";
inline constexpr char kKeyCandidate[] = "candidate";
// The local-candidate handler writes 0 here for every candidate, and the reader never reads this
// key back.
inline constexpr char kKeySdpMLineIndex[] = "sdpMLineIndex";
inline constexpr char kKeySdpMid[] = "sdpMid";
inline constexpr char kTypeOffer[] = "offer";
inline constexpr char kTypeAnswer[] = "answer";
// Used as the mid when a received ice object has no sdpMid key.
inline constexpr char kDefaultCandidateMid[] = "0";

// Control-channel envelope, commands and data keys.
inline constexpr char kKeyCommand[] = "command";
inline constexpr char kKeyData[] = "data";
inline constexpr char kKeySocket[] = "socket";
inline constexpr char kKeyTime[] = "time";
inline constexpr char kCmdSpec[] = "spec";
inline constexpr char kCmdSpecPing[] = "spec+ping";
inline constexpr char kCmdPing[] = "ping";
inline constexpr char kCmdPong[] = "pong";
// When the control channel is open, a signalling payload travels as this command with the dumped
// payload string under kKeyJson. When it is not, the payload goes to the owner's onSignal callback
// instead.
inline constexpr char kCmdSignal[] = "signal";
inline constexpr char kCmdRemoteTransportType[] = "remote-transport-type";
inline constexpr char kCmdRemoteAudioQuality[] = "remote-audio-quality";
inline constexpr char kCmdClientData[] = "client-data";
inline constexpr char kCmdNegotiate[] = "negotiate";
inline constexpr char kCmdClearLog[] = "clearLog";
inline constexpr char kKeyEncoderLatency[] = "encoderLatency";
inline constexpr char kKeyInputLatency[] = "inputLatency";
inline constexpr char kKeyMeasuredInputLatency[] = "measuredInputLatency";
inline constexpr char kKeyMidiDelay[] = "midiDelay";
inline constexpr char kKeyMidiSlave[] = "midiSlave";
inline constexpr char kKeyOutputLatency[] = "outputLatency";
inline constexpr char kKeyTransportType[] = "transportType";
inline constexpr char kKeyOrigTime[] = "origTime";
inline constexpr char kKeyJson[] = "json";

// Log texts: core.
inline constexpr char kLogOffererCreatingControl[] = "offerer: creating 'control-channel'";
inline constexpr char kLogOffererCreatingAudio[] = "offerer: creating 'audio-channel' (";
inline constexpr char kLogOrdered[] = "ordered";
inline constexpr char kLogUnordered[] = "unordered";
inline constexpr char kLogMaxRetransmits[] = ", maxRetransmits=";
inline constexpr char kLogAnswererWaiting[] = "answerer: waiting for the offer";
inline constexpr char kLogIncomingChannel[] = "incoming data channel '";
inline constexpr char kLogControlOpen[] = "control channel OPEN";
inline constexpr char kLogControlClosed[] = "control channel closed";
inline constexpr char kLogClockOpen[] = "clock channel OPEN";
inline constexpr char kLogClockClosed[] = "clock channel closed";
inline constexpr char kLogClockSendFailed[] = "clock send failed: ";
inline constexpr char kLogPcState[] = "pc state: ";
inline constexpr char kLogIceState[] = "ice state: ";
inline constexpr char kLogIceGathering[] = "ice gathering: ";

// Log texts: transport state.
inline constexpr char kLogSelfListener[] = "we are a listener: link forced to Native RTP";
inline constexpr char kLogSelfNoListener[] = "we are no longer a listener";
inline constexpr char kLogPeerIs[] = "peer is ";
inline constexpr char kLogPeerListener[] = "a listener: link forced to Native RTP";
inline constexpr char kLogPeerNoListener[] = "no longer a listener";
inline constexpr char kLogOurTransport[] = "our transport -> ";
inline constexpr char kLogEffectiveTransport[] = "effective transport ";
inline constexpr char kLogArrow[] = " -> ";
// The transport code appends the current effective transport and ")", as in "peer announced its
// transport (X)".
inline constexpr char kLogPeerAnnounced[] = "peer announced its transport (";

// Log texts: signalling payloads.
inline constexpr char kLogSent[] = "-> ";
inline constexpr char kLogReceived[] = "<- ";
// Joined with a type, a byte count and a media-line count. For example, kLogSent + "offer" + " ("
// + "2048" + kLogBytes + "3" + kLogMLines + kLogBundled + kLogVideoInactive gives "-> offer (2048
// bytes, 3 m-lines, BUNDLED, video inactive)".
inline constexpr char kLogBytes[] = " bytes, ";
inline constexpr char kLogMLines[] = " m-lines, ";
inline constexpr char kLogBundled[] = "BUNDLED";
// The sent and received variants differ only in case; the received line closes with ")" rather
// than kLogVideoInactive.
inline constexpr char kLogNotBundledSent[] = "not bundled";
inline constexpr char kLogNotBundledReceived[] = "NOT BUNDLED";
inline constexpr char kLogVideoInactive[] = ", video inactive)";
inline constexpr char kLogSentIce[] = "-> ice  ";
inline constexpr char kLogReceivedIce[] = "<- ice  ";
// Logged for a received ice object whose candidate is empty or missing; in that case no candidate
// is added.
inline constexpr char kLogEndOfCandidates[] = "<- ice  (end of candidates)";
inline constexpr char kLogMdns[] = "[mDNS] ";
// When a received candidate contains this text anywhere, kLogMdns is inserted before it in the log
// line.
inline constexpr char kMdnsSuffix[] = ".local";
// Joined with the rate and kLogHz, for example "peer captures at 48000 Hz". It is logged only when
// an accepted announced rate differs from the stored one.
inline constexpr char kLogPeerCaptures[] = "peer captures at ";
inline constexpr char kLogHz[] = " Hz";
// Logged when a received offer has no audio section with a nonzero port carrying a mid, and the
// effective transport is Native RTP.
inline constexpr char kLogNoAudioMLine[] = "RTP link but the offer has no active audio m-line";
inline constexpr char kLogSignalFailed[] = "signal failed: ";
// The received-offer log finds this text with a plain substring search, so a match anywhere in the
// SDP counts.
inline constexpr char kBundleGroup[] = "a=group:BUNDLE";

// Log texts: control channel.
inline constexpr char kLogBadControlPacket[] = "bad control packet: ";
inline constexpr char kLogControlSendFailed[] = "control send failed: ";
inline constexpr char kLogTransportIs[] = " transport=";
inline constexpr char kLogPongRtt[] = "<- pong  rtt=";
inline constexpr char kLogMs[] = " ms";
inline constexpr char kLogTunnelledFailed[] = "tunnelled signal failed: ";
inline constexpr char kLogRemoteTransportType[] = "<- remote-transport-type ";
inline constexpr char kLogRemoteAudioQuality[] = "<- remote-audio-quality ";
inline constexpr char kLogClientData[] = "<- client-data ";
inline constexpr char kLogNegotiate[] = "<- negotiate (peer asked us to re-offer)";
inline constexpr char kLogUnhandled[] = "<- unhandled control command '";

// Log texts: audio paths.
inline constexpr char kLogRtpTrack[] = "RTP track '";
inline constexpr char kLogOpenSuffix[] = "' OPEN";
inline constexpr char kLogClosedSuffix[] = "' closed";
inline constexpr char kLogTrackCreated[] = "RTP audio track created (mid '";
inline constexpr char kLogTrackCreatedSuffix[] = "', 20 ms frames)";
inline constexpr char kLogAudioChannel[] = "audio channel '";
inline constexpr char kLogDecoding[] = "decoding '";
inline constexpr char kLogKernel[] = "' (kernel ";
inline constexpr char kLogFramesSuffix[] = " frames)";
inline constexpr char kLogRtpSendFailed[] = "RTP send failed: ";
inline constexpr char kLogAudioSendFailed[] = "audio send failed: ";

} // namespace quorvanta::peer_text
