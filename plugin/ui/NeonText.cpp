/*
 * Draws text over a cached glow image. rebuild renders the glow layer by layer: each layer draws
 * the text into a smaller image, blurs it with a Gaussian kernel, and draws it back up, scaled,
 * into a full-size image once per pass, so the blur cost follows the reduced size. The setters and
 * resized call rebuild. paint only draws the cached image and then white text on top, both placed
 * in the same text box.
 */
#include "NeonText.h"

#include "QuorvantaTheme.h"

#include <algorithm>
#include <cmath>

namespace
{
struct GlowLayer
{
    float radius; // times the font height
    juce::Colour colour;
    float alpha;
    int passes;
    // The fraction of the component's size at which this layer is rendered and blurred.
    float scale;
};

const GlowLayer glowLayers[] = {
    {1.05f, quorvanta::theme::accent, 0.62f, 3, 0.25f}, {0.8f, quorvanta::theme::accent, 0.62f, 3, 0.25f},
    {0.55f, quorvanta::theme::accent, 0.66f, 2, 0.35f}, {0.4f, juce::Colour(0xFFFFFFFFu), 0.30f, 1, 0.5f},
    {0.28f, juce::Colour(0xFFFFFFFFu), 0.22f, 1, 0.5f},
};

juce::Image gaussianBlur(const juce::Image& source, float sigma)
{
    const int size = NeonText::kernelSize(sigma);
    juce::ImageConvolutionKernel kernel(size);
    const int centre = size / 2;
    for (int dy = 0; dy < size; ++dy)
        for (int dx = 0; dx < size; ++dx)
        {
            const float ox = static_cast<float>(dx - centre);
            const float oy = static_cast<float>(dy - centre);
            // These Gaussian weights are unnormalised; setOverallSum below rescales them to sum to
            // 1, so blurring keeps the overall brightness.
            kernel.setKernelValue(dx, dy, std::exp(-(ox * ox + oy * oy) / (2.0f * sigma * sigma)));
        }
    kernel.setOverallSum(1.0f);
    juce::Image blurred(juce::Image::ARGB, source.getWidth(), source.getHeight(), true);
    kernel.applyToImage(blurred, source, source.getBounds());
    return blurred;
}
} // namespace

int NeonText::kernelSize(float sigma)
{
    // Truncates, then forces an odd side so the kernel has a centre: sigma 4.4 gives 11, and sigma
    // 4 gives 10, then 11. The result is clamped to 3..63.
    int size = static_cast<int>(2.5f * sigma);
    if (size % 2 == 0)
        ++size;
    return std::clamp(size, 3, 63);
}

void NeonText::setText(const juce::String& newText)
{
    // The refresh sets the same text ten times a second; only a change re-renders the glow.
    if (newText == text)
        return;
    text = newText;
    rebuild();
}

void NeonText::setFontHeight(float height)
{
    fontHeight = height;
    rebuild();
}

void NeonText::setJustification(juce::Justification newJustification)
{
    justification = newJustification;
    rebuild();
}

void NeonText::setGlowIntensity(float intensity)
{
    glowIntensity = intensity;
    rebuild();
}

juce::Font NeonText::textFont() const
{
    return quorvanta::theme::neon(fontHeight).withExtraKerningFactor(0.12f);
}

juce::Rectangle<int> NeonText::textBox() const
{
    const int e = juce::roundToInt(fontHeight);
    // Insets by the font height on every side to leave room for the glow; a component too small
    // for that gets an empty box.
    return {e, e, std::max(getWidth() - 2 * e, 0), std::max(getHeight() - 2 * e, 0)};
}

void NeonText::rebuild()
{
    const int w = getWidth();
    const int h = getHeight();
    if (text.isEmpty() || w < 1 || h < 1)
    {
        glowImage = {};
        repaint();
        return;
    }

    juce::Image full(juce::Image::ARGB, w, h, true);
    const juce::Font font = textFont();
    const auto box = textBox();
    const float opacity = std::clamp(glowIntensity, 0.0f, 1.0f);

    for (const auto& layer : glowLayers)
    {
        const int sw = std::max(juce::roundToInt(layer.scale * static_cast<float>(w)), 1);
        const int sh = std::max(juce::roundToInt(layer.scale * static_cast<float>(h)), 1);
        juce::Image small(juce::Image::ARGB, sw, sh, true);
        {
            juce::Graphics g(small);
            // The font and box are scaled down with the image, so the small image holds the text
            // at the layer's scale.
            g.addTransform(juce::AffineTransform::scale(layer.scale));
            g.setColour(layer.colour);
            g.setFont(font);
            g.drawText(text, box, justification, false);
        }
        // The sigma is in small-image pixels: scale 0.25, radius 1.05 and height 22 give about
        // 5.8. It never goes below 0.5.
        const float sigma = std::max(layer.scale * layer.radius * fontHeight, 0.5f);
        const juce::Image blurred = gaussianBlur(small, sigma);

        juce::Graphics g(full);
        // Each extra pass draws the same blurred layer again, strengthening it.
        for (int pass = 0; pass < layer.passes; ++pass)
        {
            g.setOpacity(layer.alpha * opacity);
            g.drawImageTransformed(blurred, juce::AffineTransform::scale(1.0f / layer.scale));
        }
    }

    glowImage = full;
    repaint();
}

void NeonText::paint(juce::Graphics& g)
{
    if (text.isEmpty())
        return;
    if (glowImage.isValid())
        g.drawImageAt(glowImage, 0, 0);
    g.setColour(juce::Colours::white);
    g.setFont(textFont());
    g.drawText(text, textBox(), justification, false);
}

void NeonText::resized()
{
    rebuild();
}
