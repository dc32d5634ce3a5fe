/*
 * Table-driven tests for the free functions that rewrite and inspect session descriptions:
 * deactivating video, reconciling an answer's directions with its offer, finding the first usable
 * audio mid, counting media sections and spotting a BUNDLE group. Inputs are usually joined with
 * bare LF while expected outputs use CRLF, so most rewriting cases also check line-ending
 * normalisation. The offer/answer cases are built from the shared kSession head plus one media
 * section from section(), joined with operator+. Each case carries a label or description that is
 * streamed into the failure message, so a failing row can be identified.
 */
#include "peer/session_description.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvanta
{
namespace
{

using Lines = std::vector<std::string>;

// A line ending follows every line, including the last, so {"v=0", "s=-"} gives "v=0\r\ns=-\r\n"
// and an empty list gives "". Cases that need text without a final break write it by hand or cut
// it.
std::string join(const Lines& lines, const std::string& eol = "\r\n")
{
    std::string out;
    for (const auto& line : lines)
        out += line + eol;
    return out;
}

// A small but realistic answer head; sections are appended by the cases.
const Lines kSession = {"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0 1 2"};

// The left list is taken by value, so kSession + section(...) yields a new list with the section
// appended and leaves kSession unchanged.
Lines operator+(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------------------
// Line endings

TEST(SessionDescriptionLines, RewritingAlwaysWritesCrLf)
{
    struct Case
    {
        const char* label;
        std::string in;
        std::string out;
    };
    // These cases pin the splitting rule: text is split at LF, at most one trailing CR is dropped
    // per line, and every line is written back with CRLF. For example, "v=0\r\r\n" splits to
    // "v=0\r\r", loses one CR to give "v=0\r", and is written as "v=0\r\r\n". Empty text has no
    // lines, while "\n" is one empty line.
    const Case cases[] = {
        {"empty text has no lines", "", ""},
        {"a lone line feed is one empty line", "\n", "\r\n"},
        {"LF only", "v=0\ns=-\n", "v=0\r\ns=-\r\n"},
        {"no final line break", "v=0\r\ns=-", "v=0\r\ns=-\r\n"},
        {"mixed endings", "v=0\r\ns=-\nt=0 0\r\n", "v=0\r\ns=-\r\nt=0 0\r\n"},
        {"only one CR is removed per line", "v=0\r\r\n", "v=0\r\r\n"},
        {"a CR inside a line is kept", "a=x\ry\n", "a=x\ry\r\n"},
        {"blank lines are kept", "v=0\n\ns=-\n", "v=0\r\n\r\ns=-\r\n"},
        {"trailing CR without LF", "v=0\r", "v=0\r\n"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(deactivateVideo(c.in), c.out) << c.label;
        // An offer with a sendrecv section leaves a session-only answer as it is, line endings aside.
        EXPECT_EQ(reconcileAnswerDirections(c.in, "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"), c.out) << c.label;
    }
}

// ---------------------------------------------------------------------------------------
// Video deactivation

TEST(SessionDescriptionVideo, EveryVideoSectionBecomesInactive)
{
    struct Case
    {
        const char* label;
        Lines in;
        Lines out;
    };
    // Only lines inside an m=video section are touched; a section ends at the next m= line or at
    // the end of the text. Any line beginning with a direction word, even "a=sendrecv-ish",
    // becomes a=inactive. A section with no direction line gains one directly after its m= line.
    // Matching of "m=video" is case-sensitive, and the session part and other media kinds keep
    // their direction lines.
    const Case cases[] = {
        {"video without a direction gains one right after its m= line",
         {"m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=mid:1", "m=audio 9 UDP/TLS/RTP/SAVPF 111",
          "a=mid:2"},
         {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=inactive", "c=IN IP4 0.0.0.0", "a=mid:1",
          "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:2"}},
        {"video direction replaced in place, audio untouched",
         {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=sendrecv", "a=mid:0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:1",
          "a=sendrecv", "a=rtpmap:96 VP8/90000"},
         {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=sendrecv", "a=mid:0", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:1",
          "a=inactive", "a=rtpmap:96 VP8/90000"}},
        {"two direction lines give two inactive lines",
         {"m=video 9 RTP/AVP 96", "a=sendonly", "a=x", "a=recvonly"},
         {"m=video 9 RTP/AVP 96", "a=inactive", "a=x", "a=inactive"}},
        {"last section of the text without a direction",
         {"m=audio 9 RTP/AVP 111", "a=mid:0", "m=video 9 RTP/AVP 96", "a=mid:1"},
         {"m=audio 9 RTP/AVP 111", "a=mid:0", "m=video 9 RTP/AVP 96", "a=inactive", "a=mid:1"}},
        {"bare m=video line at the end", {"m=video 9 RTP/AVP 96"}, {"m=video 9 RTP/AVP 96", "a=inactive"}},
        {"two video sections each handled",
         {"m=video 9 RTP/AVP 96", "m=video 9 RTP/AVP 97", "a=sendrecv"},
         {"m=video 9 RTP/AVP 96", "a=inactive", "m=video 9 RTP/AVP 97", "a=inactive"}},
        {"already inactive stays as it is",
         {"m=video 0 RTP/AVP 96", "a=inactive"},
         {"m=video 0 RTP/AVP 96", "a=inactive"}},
        {"direction lines of the session part and of application sections untouched",
         {"v=0", "a=sendrecv", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=sendrecv"},
         {"v=0", "a=sendrecv", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=sendrecv"}},
        {"a line that only begins like a direction counts as one",
         {"m=video 9 RTP/AVP 96", "a=sendrecv-ish"},
         {"m=video 9 RTP/AVP 96", "a=inactive"}},
        {"upper-case prefix is not a video section",
         {"M=video 9 RTP/AVP 96", "a=sendrecv"},
         {"M=video 9 RTP/AVP 96", "a=sendrecv"}},
        {"no media sections", {"v=0", "s=-"}, {"v=0", "s=-"}},
    };
    for (const auto& c : cases)
    {
        // The input uses LF and the expected text CRLF, so each row also covers line-ending
        // rewriting on top of the direction change.
        EXPECT_EQ(deactivateVideo(join(c.in, "\n")), join(c.out)) << c.label;
        // Running it twice changes nothing more.
        EXPECT_EQ(deactivateVideo(join(c.out)), join(c.out)) << c.label;
    }
}

// ---------------------------------------------------------------------------------------
// Answer directions

struct DirectionCase
{
    std::optional<std::string> offered;  // direction line of the offer's section, none when empty
    std::optional<std::string> answered; // direction line of the answer's section
    bool ssrc;                           // the answer section sends a stream
    std::optional<std::string> result;   // the answer section's direction line afterwards
};

// The direction line comes after c= and a=mid rather than right after m=. An expected answer with
// the word directly below m= therefore shows an insertion, not a replacement in place.
Lines section(const std::string& media, const std::optional<std::string>& direction, bool ssrc)
{
    Lines lines{media, "c=IN IP4 0.0.0.0", "a=mid:0"};
    if (direction)
        lines.push_back("a=" + *direction);
    if (ssrc)
        lines.push_back("a=ssrc:1234 cname:x");
    lines.push_back("a=rtpmap:111 opus/48000/2");
    return lines;
}

TEST(SessionDescriptionAnswer, DirectionTable)
{
    const std::nullopt_t none = std::nullopt;
    // The expected results follow one rule. An offer of sendrecv, or one with no direction, leaves
    // the answer's word alone and inserts nothing. An offer of recvonly lets the answer only send:
    // it becomes sendonly when the answer would send (sendrecv, sendonly or none) and has an ssrc
    // line, and inactive otherwise. An offer of sendonly lets it only receive: recvonly when the
    // answer would receive, and inactive otherwise, whatever the ssrc. Any other offered word
    // gives inactive. For example, offer recvonly with answer sendrecv gives sendonly with an ssrc
    // line and inactive without one.
    const DirectionCase cases[] = {
        // offer sendrecv (written or implied): the answer's own word
        {"sendrecv", "recvonly", false, "recvonly"},
        {"sendrecv", "inactive", true, "inactive"},
        {"sendrecv", "sendonly", true, "sendonly"},
        {none, "recvonly", false, "recvonly"},
        {"sendrecv", none, false, none},
        {none, none, true, none},
        // offer recvonly
        {"recvonly", "sendrecv", true, "sendonly"},
        {"recvonly", "sendrecv", false, "inactive"},
        {"recvonly", "sendonly", true, "sendonly"},
        {"recvonly", "sendonly", false, "inactive"},
        {"recvonly", none, true, "sendonly"},
        {"recvonly", none, false, "inactive"},
        {"recvonly", "recvonly", true, "inactive"},
        {"recvonly", "inactive", true, "inactive"},
        {"recvonly", "sendrecvx", true, "inactive"},
        // offer sendonly
        {"sendonly", "sendrecv", false, "recvonly"},
        {"sendonly", "recvonly", true, "recvonly"},
        {"sendonly", none, false, "recvonly"},
        {"sendonly", "sendonly", false, "inactive"},
        {"sendonly", "inactive", false, "inactive"},
        // offer inactive or anything else
        {"inactive", "sendrecv", true, "inactive"},
        {"inactive", none, false, "inactive"},
        {"sendrecvx", "sendrecv", true, "inactive"},
    };
    for (const auto& c : cases)
    {
        // The offer uses CRLF and the answer LF, so CRLF endings in the output come from the
        // rewrite rather than being copied from the offer.
        const auto offer = join(kSession + section("m=audio 9 UDP/TLS/RTP/SAVPF 111", c.offered, false));
        const auto answer = join(kSession + section("m=audio 9 UDP/TLS/RTP/SAVPF 111", c.answered, c.ssrc), "\n");
        Lines expected = kSession + section("m=audio 9 UDP/TLS/RTP/SAVPF 111", c.answered, c.ssrc);
        // The expected text starts as the unchanged answer. When the answer has a direction line,
        // that line is swapped for the result's word. When it has none but a result exists, the
        // word goes in at index kSession.size() + 1, which with the five-line head is index 6,
        // just after the m= line.
        if (c.answered)
        {
            for (auto& line : expected)
                if (line == "a=" + *c.answered)
                    line = "a=" + *c.result;
        }
        else if (c.result)
        {
            // Inserted directly after the section's m= line.
            expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(kSession.size()) + 1, "a=" + *c.result);
        }
        EXPECT_EQ(reconcileAnswerDirections(answer, offer), join(expected))
            << "offer " << c.offered.value_or("(none)") << ", answer " << c.answered.value_or("(none)")
            << (c.ssrc ? " with" : " without") << " ssrc";
    }
}

// With no m= line in the offer, the answer comes back untouched, keeping its LF endings and its
// missing final break. This differs from every other path, which rewrites to CRLF. A direction
// line in the offer's session part does not make it count as having media.
TEST(SessionDescriptionAnswer, OfferWithoutMediaReturnsTheAnswerByteForByte)
{
    const std::string answer = "v=0\ns=-\nm=audio 9 RTP/AVP 111\na=sendrecv\na=ssrc:1 cname:x";
    EXPECT_EQ(reconcileAnswerDirections(answer, ""), answer);
    EXPECT_EQ(reconcileAnswerDirections(answer, "v=0\r\ns=-\r\na=recvonly\r\n"), answer);
    EXPECT_EQ(reconcileAnswerDirections("", ""), "");
}

TEST(SessionDescriptionAnswer, SectionsAreMatchedByPosition)
{
    struct Case
    {
        const char* label;
        Lines offer;
        Lines answer;
        Lines out;
    };
    // The nth m= section of the answer is paired with the nth of the offer, with no use of mids.
    // In the insertion case, the first offered audio section is sendonly, so recvonly goes after
    // the first answer m= line. The application pair is skipped, and the third offered section is
    // inactive, so inactive goes after the third answer m= line. Application sections are never
    // changed, and answer sections past the offer's count are kept as they are. An ssrc line only
    // counts inside its own section.
    const Case cases[] = {
        {"application section is never changed",
         {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=inactive"},
         {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=sendrecv", "a=ssrc:1 cname:x"},
         {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=sendrecv", "a=ssrc:1 cname:x"}},
        {"application section without direction gains none",
         {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=inactive"},
         {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:2"},
         {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:2"}},
        {"answer sections beyond the offer's count are kept",
         {"m=audio 9 RTP/AVP 111", "a=recvonly"},
         {"m=audio 9 RTP/AVP 111", "a=sendrecv", "m=video 9 RTP/AVP 96", "a=sendrecv"},
         {"m=audio 9 RTP/AVP 111", "a=inactive", "m=video 9 RTP/AVP 96", "a=sendrecv"}},
        {"every direction line of a section gets the same word",
         {"m=audio 9 RTP/AVP 111", "a=sendonly"},
         {"m=audio 9 RTP/AVP 111", "a=sendrecv", "a=x", "a=sendonly"},
         {"m=audio 9 RTP/AVP 111", "a=inactive", "a=x", "a=inactive"}},
        {"the answer's last direction line decides its word",
         {"m=audio 9 RTP/AVP 111", "a=sendonly"},
         {"m=audio 9 RTP/AVP 111", "a=sendonly", "a=recvonly"},
         {"m=audio 9 RTP/AVP 111", "a=recvonly", "a=recvonly"}},
        {"the offer's last direction line decides its word",
         {"m=audio 9 RTP/AVP 111", "a=sendonly", "a=sendrecv"},
         {"m=audio 9 RTP/AVP 111", "a=recvonly"},
         {"m=audio 9 RTP/AVP 111", "a=recvonly"}},
        {"offer's session-part direction is ignored",
         {"v=0", "a=inactive", "m=audio 9 RTP/AVP 111"},
         {"v=0", "a=sendonly", "m=audio 9 RTP/AVP 111", "a=recvonly"},
         {"v=0", "a=sendonly", "m=audio 9 RTP/AVP 111", "a=recvonly"}},
        {"an ssrc line counts only in its own section",
         {"m=audio 9 RTP/AVP 111", "a=recvonly", "m=audio 9 RTP/AVP 111", "a=recvonly"},
         {"m=audio 9 RTP/AVP 111", "a=sendrecv", "m=audio 9 RTP/AVP 111", "a=sendrecv", "a=ssrc:7 cname:y"},
         {"m=audio 9 RTP/AVP 111", "a=inactive", "m=audio 9 RTP/AVP 111", "a=sendonly", "a=ssrc:7 cname:y"}},
        {"an ssrc line of the session part counts for no section",
         {"m=audio 9 RTP/AVP 111", "a=recvonly"},
         {"a=ssrc:1 cname:x", "m=audio 9 RTP/AVP 111", "a=sendrecv"},
         {"a=ssrc:1 cname:x", "m=audio 9 RTP/AVP 111", "a=inactive"}},
        {"insertion goes after the m= line of each section",
         {"m=audio 9 RTP/AVP 111", "a=sendonly", "m=application 9 UDP/DTLS/SCTP x", "m=audio 9 RTP/AVP 111",
          "a=inactive"},
         {"m=audio 9 RTP/AVP 111", "a=mid:0", "m=application 9 UDP/DTLS/SCTP x", "a=mid:1", "m=audio 9 RTP/AVP 111",
          "a=mid:2"},
         {"m=audio 9 RTP/AVP 111", "a=recvonly", "a=mid:0", "m=application 9 UDP/DTLS/SCTP x", "a=mid:1",
          "m=audio 9 RTP/AVP 111", "a=inactive", "a=mid:2"}},
        {"an answer without media only gains line endings",
         {"m=audio 9 RTP/AVP 111", "a=inactive"},
         {"v=0", "a=sendrecv"},
         {"v=0", "a=sendrecv"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reconcileAnswerDirections(join(c.answer, "\n"), join(c.offer)), join(c.out)) << c.label;
}

// ---------------------------------------------------------------------------------------
// First usable audio media id

TEST(SessionDescriptionMid, FirstUsableAudioSection)
{
    struct Case
    {
        const char* label;
        std::string sdp;
        std::string mid;
    };
    // The result is the first a=mid value of the first m=audio section that has one and whose port
    // field is not exactly "0", with any trailing CR removed. It is "" when no such section
    // exists. The port is compared as text, so "00" counts as usable and a line with no port
    // counts too. In the first case, the second section lists format 0, but only its port 9
    // decides, giving "1".
    const Case cases[] = {
        {"rejected first section, payload type 0 in the second's format list",
         join({"v=0", "m=audio 0 UDP/TLS/RTP/SAVPF 111", "a=mid:0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8", "a=mid:1"}),
         "1"},
        {"plain", join({"v=0", "m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=mid:audio"}), "audio"},
        {"LF only, no final break", "m=audio 9 RTP/AVP 111\na=mid:x", "x"},
        {"CR removed from the id", "m=audio 9 RTP/AVP 111\r\na=mid:x\r\n", "x"},
        {"session-part mid ignored", join({"a=mid:session", "m=audio 9 RTP/AVP 111", "a=mid:a"}), "a"},
        {"video and application mids ignored",
         join({"m=video 9 RTP/AVP 96", "a=mid:v", "m=application 9 UDP/DTLS/SCTP x", "a=mid:d", "m=audio 9 RTP/AVP 111",
               "a=mid:a"}),
         "a"},
        {"audio section without a mid is passed over",
         join({"m=audio 9 RTP/AVP 111", "a=sendrecv", "m=video 9 RTP/AVP 96", "a=mid:v", "m=audio 9 RTP/AVP 111",
               "a=mid:second"}),
         "second"},
        {"first of two usable sections", join({"m=audio 9 RTP/AVP 111", "a=mid:0", "m=audio 9 RTP/AVP 111", "a=mid:1"}),
         "0"},
        {"first mid line of the section", join({"m=audio 9 RTP/AVP 111", "a=mid:first", "a=mid:second"}), "first"},
        {"port 00 is not port 0", join({"m=audio 00 RTP/AVP 111", "a=mid:z"}), "z"},
        {"port 0 without a format list", join({"m=audio 0", "a=mid:z"}), ""},
        {"no port at all", join({"m=audio", "a=mid:z"}), "z"},
        {"empty id", join({"m=audio 9 RTP/AVP 111", "a=mid:"}), ""},
        {"only rejected audio", join({"m=audio 0 RTP/AVP 111", "a=mid:0"}), ""},
        {"no audio section", join({"v=0", "a=mid:0", "m=video 9 RTP/AVP 96", "a=mid:1"}), ""},
        {"empty text", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstAudioMid(c.sdp), c.mid) << c.label;
}

// ---------------------------------------------------------------------------------------
// Counting and bundling

TEST(SessionDescriptionSummary, CountsMediaLinesAndFindsTheBundleGroup)
{
    const Lines three = {"v=0",
                         "a=group:BUNDLE 0 1 2",
                         "m=audio 9 RTP/AVP 111",
                         "a=mid:0",
                         "m=video 9 RTP/AVP 96",
                         "a=mid:1",
                         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                         "a=mid:2"};
    struct Case
    {
        const char* label;
        std::string sdp;
        int sections;
        bool bundled;
    };
    // countMediaSections counts "m=" only at a line start and accepts CRLF, LF or no final break.
    // hasBundleGroup looks for "a=group:BUNDLE" anywhere in the text, case-sensitively, with or
    // without ids after it.
    const Case cases[] = {
        {"CR LF", join(three), 3, true},
        {"LF", join(three, "\n"), 3, true},
        {"no final line break", join(three, "\n").substr(0, join(three, "\n").size() - 1), 3, true},
        {"m= not at a line start does not count", "v=0\r\na=x m=audio\r\n", 0, false},
        {"group line anywhere, not bound to a line start", "v=0 a=group:BUNDLE 0", 0, true},
        {"group without ids still matches", "a=group:BUNDLE", 0, true},
        {"other group semantics", "a=group:LS 0 1\r\nm=audio 9 RTP/AVP 0\r\n", 1, false},
        {"lower-case bundle", "a=group:bundle 0\r\n", 0, false},
        {"empty", "", 0, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(countMediaSections(c.sdp), c.sections) << c.label;
        EXPECT_EQ(hasBundleGroup(c.sdp), c.bundled) << c.label;
    }
}

} // namespace
} // namespace quorvanta
