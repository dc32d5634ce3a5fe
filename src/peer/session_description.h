#pragma once

// Line-by-line reading and rewriting of session descriptions (SDP text).
// Stateless; safe on any thread. The rewriting functions always write CR LF line endings.

#include <string>

namespace quorvanta
{

// Every video section made inactive: its direction lines become "a=inactive", and a
// section without one gains "a=inactive" right after its "m=video" line.
std::string deactivateVideo(const std::string& sdp);

// The local answer with each section's direction brought into line with the remote
// offer's matching section. An offer without media sections returns the answer untouched.
std::string reconcileAnswerDirections(const std::string& answer, const std::string& offer);

// Media id of the first audio section whose port is not 0 and that has an "a=mid:" line;
// empty when there is none.
std::string firstAudioMid(const std::string& sdp);

// True when "a=group:BUNDLE" occurs anywhere in the text.
bool hasBundleGroup(const std::string& sdp);

// Number of lines that start with "m=".
int countMediaSections(const std::string& sdp);

} // namespace quorvanta
