// Feeds arbitrary text to the session-description functions and checks what must hold
// for every input: no crash, CR LF output, nothing lost, and stable rewriting.

#include "peer/session_description.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool endsWithCrLf(const std::string& text)
{
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first NUL, when there is one, splits the input into an answer and an offer.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string answer = input.substr(0, split);
    const std::string offer = split == std::string::npos ? input : input.substr(split + 1);

    using namespace quorvanta;

    const int sections = countMediaSections(answer);
    (void)hasBundleGroup(answer);

    const auto video = deactivateVideo(answer);
    require(video.empty() == answer.empty());
    require(video.empty() || endsWithCrLf(video));
    require(countMediaSections(video) == sections);
    require(deactivateVideo(video) == video);
    require(firstAudioMid(video) == firstAudioMid(answer));

    const auto reconciled = reconcileAnswerDirections(answer, offer);
    if (countMediaSections(offer) == 0)
    {
        require(reconciled == answer);
    }
    else
    {
        require(reconciled.empty() || endsWithCrLf(reconciled));
        require(countMediaSections(reconciled) == sections);
        require(reconcileAnswerDirections(reconciled, offer) == reconciled);
        require(firstAudioMid(reconciled) == firstAudioMid(answer));
    }
    return 0;
}
