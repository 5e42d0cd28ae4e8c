/*
 * Generates a fixed set of assets in memory: two PNG images, a binary glTF model, a WGSL shader
 * and four WAV sounds. generate_assets pairs each file name with its bytes, calling one maker per
 * file except for the shader, whose text is a constant. Images are painted back to front on a
 * Canvas from distance functions, sounds are computed sample by sample and packed by wav, and the
 * model is built from simple solids, fitted to fixed extents and then serialised. The put_ helpers
 * write WAV and glTF numbers low byte first. The makers share only constants and noise is seeded
 * per sound, so the order of calls does not affect the contents.
 */
#include "asset_gen.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <stb/stb_image_write.h>

namespace asset_gen {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first whatever the machine's own byte order, as both WAV and glTF need. Bits above the
// low 16 are dropped.
void put_u16(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
// Low half first, so 0x0A0B0C0D is written as 0D 0C 0B 0A.
void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}
void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put_f32(Bytes& out, float f) {
    // Copies the bit pattern rather than converting the value: 1.0f is 0x3F800000 and is written
    // as 00 00 80 3F.
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(out, v);
}

// xorshift32: the same noise on every run and every machine.
struct Noise {
    // Must be seeded with a non-zero value: the shifts and exclusive-ors map zero to zero, and
    // next would then return -1 for ever.
    std::uint32_t state;
    float next() {  // in [-1, 1)
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The 24 bits kept fit a float exactly, so the largest value, 16777215, gives just under 1
        // and cannot round up to it.
        return float(state >> 8) / float(1u << 23) - 1.0f;
    }
};

// ---------------------------------------------------------------- images

struct Rgba {
    float r, g, b, a;  // straight (not premultiplied), 0..1
};

// Takes colour channels as 0..255 but alpha as 0..1. An opaque colour set here comes back from png
// as the same byte values.
Rgba rgb(int r, int g, int b, float a = 1.0f) { return {r / 255.0f, g / 255.0f, b / 255.0f, a}; }

class Canvas {
public:
    // Starts fully transparent, so whatever is not painted stays see-through in the PNG. The cast
    // makes the product a size_t rather than an int.
    explicit Canvas(int size) : size_(size), px_(std::size_t(size) * size, Rgba{0, 0, 0, 0}) {}

    // Paints a shape given by its signed distance (in pixels, negative inside) with a one-pixel
    // soft edge, sampled at pixel centres.
    void fill(const std::function<float(glm::vec2)>& distance, const std::function<Rgba(glm::vec2)>& paint) {
        for (int y = 0; y < size_; ++y)
            for (int x = 0; x < size_; ++x) {
                glm::vec2 p(x + 0.5f, y + 0.5f);
                // Turns distance into the covered share of the pixel: -0.5 or less is full, 0 (on
                // the outline) is half, 0.5 or more is none.
                float coverage = std::clamp(0.5f - distance(p), 0.0f, 1.0f);
                // paint is called only for pixels the shape touches, but their centres may lie up
                // to half a pixel outside the outline, so a paint function must cope with that.
                if (coverage <= 0.0f) continue;
                Rgba src = paint(p);
                src.a *= coverage;
                over(px_[std::size_t(y) * size_ + x], src);
            }
    }
    void fill(const std::function<float(glm::vec2)>& distance, Rgba colour) {
        fill(distance, [colour](glm::vec2) { return colour; });
    }

    Bytes png() const {
        std::vector<std::uint8_t> raw(px_.size() * 4);
        for (std::size_t i = 0; i < px_.size(); ++i) {
            const Rgba& c = px_[i];
            auto byte = [](float v) { return std::uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
            raw[i * 4 + 0] = byte(c.r);
            raw[i * 4 + 1] = byte(c.g);
            raw[i * 4 + 2] = byte(c.b);
            raw[i * 4 + 3] = byte(c.a);
        }
        Bytes out;
        // The encoder may hand over its output in several pieces, so each call appends. A lambda
        // without captures is needed to convert to the C callback type, which is why the output
        // vector travels through context.
        auto append = [](void* context, void* data, int size) {
            auto* bytes = static_cast<const std::uint8_t*>(data);
            static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + size);
        };
        // The stride is in bytes: four per pixel, with no padding between rows. A zero result
        // means failure, and throwing keeps an incomplete image from being returned.
        if (!stbi_write_png_to_func(append, &out, size_, size_, 4, raw.data(), size_ * 4))
            throw std::runtime_error("PNG encoding failed");
        return out;
    }

private:
    static void over(Rgba& dst, const Rgba& src) {
        // Source-over blending for straight alpha: the new paint covers src.a, and the old shows
        // through the remaining share.
        float a = src.a + dst.a * (1.0f - src.a);
        // With nothing visible there is no colour to recover, and mix would divide by zero.
        if (a <= 0.0f) {
            dst = {0, 0, 0, 0};
            return;
        }
        // Weights each colour by its share of the result, then divides by a to get back to
        // straight alpha. White at alpha 0.5 over black at alpha 0.5 gives a = 0.75 and a channel
        // of 0.5 / 0.75, about 0.67.
        auto mix = [&](float s, float d) { return (s * src.a + d * dst.a * (1.0f - src.a)) / a; };
        dst = {mix(src.r, dst.r), mix(src.g, dst.g), mix(src.b, dst.b), a};
    }

    int size_;
    std::vector<Rgba> px_;
};

auto circle(glm::vec2 c, float r) {
    // Captures by copy because the returned function outlives the parameters; the other shape
    // functions do the same.
    return [=](glm::vec2 p) { return glm::length(p - c) - r; };
}
// Close enough to a true distance for soft edges on the gently curved shapes drawn here.
auto ellipse(glm::vec2 c, glm::vec2 r, float angle = 0.0f) {
    return [=](glm::vec2 p) {
        glm::vec2 d = p - c;
        float cs = std::cos(angle), sn = std::sin(angle);
        // Turns the point by -angle into the ellipse's own axes. Since y grows downwards, a
        // positive angle tilts the shape clockwise on screen.
        glm::vec2 q(cs * d.x + sn * d.y, -sn * d.x + cs * d.y);
        // k is 1 on the outline and smaller inside; the shorter radius scales it to pixels. That
        // is exact along the short axis and too small along the long one: for the icon's ears, 18
        // by 46.8, one pixel beyond the tip counts as about 0.38, so the edge is softer there.
        float k = glm::length(q / r);
        return (k - 1.0f) * std::min(r.x, r.y);
    };
}
auto rounded_square(glm::vec2 c, float half, float radius) {
    return [=](glm::vec2 p) {
        // Measures from an inner square shrunk by the radius, which must not exceed half. For the
        // icon (half 120, radius 52), a point 120 to the right of the centre has q.x = 68 - 16 =
        // 52, and 52 - 52 = 0 puts it on the outline.
        glm::vec2 q = glm::abs(p - c) - glm::vec2(half - radius);
        return glm::length(glm::max(q, glm::vec2(0.0f))) + std::min(std::max(q.x, q.y), 0.0f) - radius;
    };
}

const Rgba BLUSH = rgb(255, 179, 198);
const Rgba PEACH = rgb(255, 212, 168);
const Rgba LAVENDER = rgb(201, 184, 255);
const Rgba MINT = rgb(184, 240, 224);
const Rgba CREAM = rgb(255, 245, 240);
const Rgba FACE = rgb(255, 252, 250);
const Rgba INNER_EAR = rgb(255, 196, 210);
const Rgba EYE = rgb(74, 52, 46);
// The alpha of 0.75 lets a quarter of the face colour through.
const Rgba CHEEK = rgb(255, 160, 182, 0.75f);

// The avatar's face, centred at c with head radius r, on any canvas.
void paint_face(Canvas& img, glm::vec2 c, float r) {
    // All offsets and radii are multiples of r, so the face keeps its proportions at any size.
    // Negative y is up.
    float ear_dx = r * 0.42f;
    for (float side : {-1.0f, 1.0f}) {
        glm::vec2 ear = c + glm::vec2(side * ear_dx, -r * 1.22f);
        float tilt = side * 0.16f;
        // Ears go down before the head so that the head covers their lower ends. The sign of tilt
        // splays the tips outwards.
        img.fill(ellipse(ear, glm::vec2(r * 0.30f, r * 0.78f), tilt), FACE);
        img.fill(ellipse(ear + glm::vec2(0, r * 0.06f), glm::vec2(r * 0.15f, r * 0.58f), tilt), INNER_EAR);
    }
    img.fill(ellipse(c, glm::vec2(r * 1.05f, r * 0.92f)), FACE);
    for (float side : {-1.0f, 1.0f}) {
        img.fill(circle(c + glm::vec2(side * r * 0.38f, -r * 0.08f), r * 0.11f), EYE);
        // The highlight must follow the eye it sits on. It is shifted inwards and up by less than
        // the eye's radius.
        img.fill(circle(c + glm::vec2(side * r * 0.34f, -r * 0.13f), r * 0.035f), FACE);
        img.fill(ellipse(c + glm::vec2(side * r * 0.62f, r * 0.22f), glm::vec2(r * 0.16f, r * 0.10f)), CHEEK);
    }
    img.fill(ellipse(c + glm::vec2(0, r * 0.14f), glm::vec2(r * 0.09f, r * 0.06f)), rgb(240, 130, 150));
}

// A five-petal flower like the ones in the meadow.
void paint_flower(Canvas& img, glm::vec2 c, float r, Rgba petal) {
    for (int i = 0; i < 5; ++i) {
        // Petals are 72 degrees apart; the quarter turn taken off puts the first one straight up.
        float a = float(i) * 2.0f * std::numbers::pi_v<float> / 5.0f - std::numbers::pi_v<float> / 2.0f;
        glm::vec2 at = c + glm::vec2(std::cos(a), std::sin(a)) * r * 0.55f;
        // Passing the same angle to ellipse turns its long axis along the spoke, so each petal
        // points away from the centre.
        img.fill(ellipse(at, glm::vec2(r * 0.52f, r * 0.34f), a), petal);
    }
    // Painted last, to cover the inner ends of the petals.
    img.fill(circle(c, r * 0.28f), rgb(255, 226, 122));
}

Bytes make_icon() {
    constexpr int SIZE = 256;
    Canvas img(SIZE);
    img.fill(rounded_square({128, 128}, 120, 52), [](glm::vec2 p) {
        // The square spans y from 8 to 248 (128 - 120 to 128 + 120), so t runs from 0 at its top
        // to 1 at its bottom. Changing the square means changing these numbers too.
        float t = std::clamp((p.y - 8.0f) / 240.0f, 0.0f, 1.0f);
        return Rgba{BLUSH.r + (PEACH.r - BLUSH.r) * t, BLUSH.g + (PEACH.g - BLUSH.g) * t,
                    BLUSH.b + (PEACH.b - BLUSH.b) * t, 1.0f};
    });
    paint_face(img, {128, 160}, 60);
    paint_flower(img, {196, 62}, 26, LAVENDER);
    return img.png();
}

Bytes make_logo() {
    constexpr int SIZE = 512;
    Canvas img(SIZE);
    // The inner disc painted next is 18 pixels smaller in radius, which leaves this colour as a
    // ring.
    img.fill(circle({256, 256}, 244), LAVENDER);
    img.fill(circle({256, 256}, 226), [](glm::vec2 p) {
        // The inner disc spans y from 30 to 482, a height of 452.
        float t = std::clamp((p.y - 30.0f) / 452.0f, 0.0f, 1.0f);
        return Rgba{CREAM.r + (MINT.r - CREAM.r) * t, CREAM.g + (MINT.g - CREAM.g) * t,
                    CREAM.b + (MINT.b - CREAM.b) * t, 1.0f};
    });
    auto ground = ellipse({256, 430}, {190, 60});
    auto inside = circle({256, 256}, 226);
    // The larger of two signed distances is their intersection. The ground reaches down to y = 490
    // but the inner disc ends at 482, so without this it would spill onto the ring.
    img.fill([&](glm::vec2 p) { return std::max(ground(p), inside(p)); }, rgb(196, 236, 200));
    paint_face(img, {256, 300}, 108);
    paint_flower(img, {378, 140}, 40, BLUSH);
    paint_flower(img, {126, 402}, 30, PEACH);
    paint_flower(img, {392, 408}, 26, LAVENDER);
    return img.png();
}

// ---------------------------------------------------------------- sounds

Bytes wav(std::uint32_t rate, const std::vector<float>& samples) {
    // Packs samples as 16-bit mono PCM behind a 44-byte header. The sizes are worked out from the
    // sample count beforehand, so the header never has to be patched.
    Bytes out;
    std::uint32_t data = std::uint32_t(samples.size() * 2);
    put_text(out, "RIFF");
    // Counts everything after this field: 4 bytes for WAVE, 24 for the format chunk, 8 for the
    // data chunk's header, then the samples. For 2646 samples that is 36 + 5292 = 5328.
    put_u32(out, 36 + data);
    put_text(out, "WAVE");
    put_text(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, rate);
    // Bytes per second, then bytes per sample frame, then bits per sample; all three follow from
    // one 16-bit channel and must change together.
    put_u32(out, rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_text(out, "data");
    put_u32(out, data);
    for (float s : samples) {
        // Clamping first keeps loud sums from wrapping round to the opposite sign. Scaling by
        // 32767 maps -1 and 1 to -32767 and 32767, both within 16 bits.
        long v = std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
        put_u16(out, std::uint32_t(std::uint16_t(std::int16_t(v))));
    }
    return out;
}

constexpr double TAU = 2.0 * std::numbers::pi;

// Attack then exponential decay, ending at silence on the last sample so nothing clicks.
double envelope(double t, double length, double attack, double decay) {
    // Zero at t = 0, so a sound also starts from silence. attack, decay and length must be above
    // zero.
    double rise = std::min(1.0, t / attack);
    double tail = std::max(0.0, 1.0 - t / length);
    // The factor 8 holds the last term at 1 until the final eighth, then fades it to zero: with a
    // length of 0.06 the fade starts at 0.0525. Beyond length the result is 0.
    return rise * std::exp(-t / decay) * std::min(1.0, tail * 8.0);
}

Bytes make_button_hover() {
    // n is rate times duration (44100 * 0.06 = 2646) and must stay in step with the length given
    // to envelope, or the sound is cut off before its fade or ends in padding. The other sounds
    // follow the same rule.
    const std::uint32_t rate = 44100, n = 2646;  // 0.06 s
    std::vector<float> s(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        double t = double(i) / rate;
        double tone = std::sin(TAU * 1318.5 * t) + 0.3 * std::sin(TAU * 2637.0 * t);
        s[i] = float(0.22 * envelope(t, 0.06, 0.004, 0.02) * tone);
    }
    return wav(rate, s);
}

Bytes make_chat_key() {
    const std::uint32_t rate = 44100, n = 1764;  // 0.04 s
    std::vector<float> s(n);
    Noise noise{0x6B43A9B5u};
    double low = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        double t = double(i) / rate;
        // low carries over from one sample to the next and moves 35% of the way to each new noise
        // value, so the samples must be computed in order.
        low += 0.35 * (noise.next() - low);  // softened noise: a tap rather than a hiss
        double tone = 0.6 * std::sin(TAU * 1975.5 * t) + 0.8 * low;
        s[i] = float(0.2 * envelope(t, 0.04, 0.001, 0.008) * tone);
    }
    return wav(rate, s);
}

Bytes make_flower_pickup() {
    const std::uint32_t rate = 44100, n = 3528;  // 0.08 s
    std::vector<float> s(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        double t = double(i) / rate;
        // Two rising notes, a fifth apart, the second ringing over the first.
        double first = envelope(t, 0.08, 0.003, 0.03) * std::sin(TAU * 880.0 * t);
        // The second note runs on its own clock, so its attack and its sine both start from zero
        // when it enters. Its length of 0.05 after a delay of 0.03 makes both notes end at 0.08.
        double t2 = t - 0.03;
        double second = t2 > 0 ? envelope(t2, 0.05, 0.003, 0.03) *
                                     (std::sin(TAU * 1318.5 * t2) + 0.25 * std::sin(TAU * 2637.0 * t2))
                               : 0.0;
        s[i] = float(0.26 * (0.7 * first + second));
    }
    return wav(rate, s);
}

Bytes make_splash() {
    const std::uint32_t rate = 22050, n = 16537;  // 0.75 s
    std::vector<float> s(n);
    Noise noise{0x1F2E3D4Cu};
    double low = 0.0;
    struct Bubble {
        double start, length, from, to;
    };
    // Start and length are in seconds, from and to in hertz.
    const Bubble bubbles[] = {{0.09, 0.05, 420, 880}, {0.2, 0.04, 520, 1100}, {0.31, 0.06, 380, 760},
                              {0.45, 0.04, 600, 1200}, {0.58, 0.05, 460, 900}};
    for (std::uint32_t i = 0; i < n; ++i) {
        double t = double(i) / rate;
        // Noise through a low-pass filter that closes as the splash settles.
        double cutoff = 0.55 * std::exp(-t / 0.25) + 0.05;
        // cutoff is the share of the gap closed per sample: 0.6 at the start and about 0.08 at the
        // end, so the noise grows duller as well as quieter.
        low += cutoff * (noise.next() - low);
        double body = envelope(t, 0.75, 0.008, 0.18) * low * 1.6;
        double bubble_sum = 0.0;
        for (const Bubble& b : bubbles) {
            double u = t - b.start;
            if (u < 0 || u > b.length) continue;
            double f = b.from + (b.to - b.from) * (u / b.length);
            // The phase is the integral of the sliding frequency. Multiplying the current
            // frequency by u instead would make the pitch climb twice as fast. The first bubble
            // averages 650 Hz over 0.05 s, and the formula gives 21 + 11.5 = 32.5 cycles at its
            // end.
            double phase = TAU * (b.from * u + 0.5 * (b.to - b.from) * u * u / b.length);
            (void)f;
            // The half sine over the bubble's length is zero at both ends, so it enters and leaves
            // without a click.
            bubble_sum += 0.25 * std::sin(phase) * std::sin(std::numbers::pi * u / b.length);
        }
        // The straight-line fade makes later bubbles quieter and brings them to zero with the end
        // of the sound.
        s[i] = float(0.35 * (body + bubble_sum * std::max(0.0, 1.0 - t / 0.75)));
    }
    return wav(rate, s);
}

// ---------------------------------------------------------------- the avatar model

struct Vertex {
    glm::vec3 position;
    glm::vec3 normal;
    glm::vec2 uv;
};

// A triangle list under construction. Parts appended to one Primitive share its numbering, so each
// new part must index from the current vertex count.
struct Primitive {
    std::vector<Vertex> vertices;
    std::vector<std::uint16_t> indices;

    void triangle(const Vertex& a, const Vertex& b, const Vertex& c) {
        // Indices are 16 bits wide, so base would wrap once a Primitive held more than 65536
        // vertices. The body built below uses 682 and the eyes 24.
        auto base = std::uint16_t(vertices.size());
        vertices.insert(vertices.end(), {a, b, c});
        indices.insert(indices.end(), {base, std::uint16_t(base + 1), std::uint16_t(base + 2)});
    }
    // Corners counter-clockwise seen from outside; four vertices of its own.
    void quad(const Vertex& a, const Vertex& b, const Vertex& c, const Vertex& d) {
        auto base = std::uint16_t(vertices.size());
        vertices.insert(vertices.end(), {a, b, c, d});
        // Splits the quad along its a-c diagonal, keeping the corner order: with base 4 the
        // triangles are 4, 5, 6 and 4, 6, 7.
        indices.insert(indices.end(), {base, std::uint16_t(base + 1), std::uint16_t(base + 2), base,
                                       std::uint16_t(base + 2), std::uint16_t(base + 3)});
    }
};

// A rounded part: an ellipsoid (centre, radii, then a rotation) sampled in `bands` latitude bands
// from the top pole down to `last_latitude` and `segments` longitudes. Every face owns its
// vertices, but each vertex carries the ellipsoid's own normal, so the part still shades smoothly.
// With last_latitude = pi the part is closed: segments triangles at each pole, quads between; an
// open part has triangles at the top only.
void ellipsoid(Primitive& prim, glm::vec3 centre, glm::vec3 radii, glm::quat rotation, int segments, int bands,
               double last_latitude = std::numbers::pi) {
    // The small tolerance keeps rounding in a computed angle from turning a closed part into an
    // open one.
    bool closed = last_latitude >= std::numbers::pi - 1e-9;
    auto at = [&](int band, int seg) {
        double theta = last_latitude * band / bands;
        double phi = TAU * seg / segments;
        glm::vec3 unit(float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                       float(std::cos(theta)));
        glm::vec3 local = unit * radii;
        Vertex v;
        v.position = centre + rotation * local;
        // The normal follows the gradient of the ellipsoid's equation, hence the division by the
        // squared radii; using local itself would be right only for a sphere. It is rotated but
        // not moved.
        v.normal = glm::normalize(rotation * (local / (radii * radii)));
        v.uv = glm::vec2(float(seg) / segments, float(band) / bands);
        return v;
    };
    for (int band = 0; band < bands; ++band)
        for (int seg = 0; seg < segments; ++seg) {
            // a to b runs down from the pole and b to c along the longitude, which is
            // counter-clockwise from outside. At the last segment seg + 1 is not wrapped to 0, so
            // u reaches 1 there instead of jumping back across the whole texture.
            Vertex a = at(band, seg), b = at(band + 1, seg), c = at(band + 1, seg + 1), d = at(band, seg + 1);
            // At the top pole a and d are the same point, and at the bottom pole of a closed part
            // b and c are. A quad there would contain a triangle with no area.
            if (band == 0)
                prim.triangle(a, b, c);
            else if (closed && band == bands - 1)
                prim.triangle(a, b, d);
            else
                prim.quad(a, b, c, d);
        }
}

// A foot: a box whose top is hidden inside the body, so it has four sides and a sole.
void open_box(Primitive& prim, glm::vec3 centre, glm::vec3 half) {
    struct Face {
        glm::vec3 n, u, v;
    };
    // In each row u cross v equals n; that makes the corner order used below counter-clockwise
    // from outside. A new or edited row must keep this.
    const Face faces[] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
    };
    for (const Face& f : faces) {
        glm::vec3 c = centre + f.n * half;
        glm::vec3 u = f.u * half, v = f.v * half;
        auto vert = [&](glm::vec3 p, glm::vec2 uv) { return Vertex{p, f.n, uv}; };
        prim.quad(vert(c - u - v, {0, 0}), vert(c + u - v, {1, 0}), vert(c + u + v, {1, 1}), vert(c - u + v, {0, 1}));
    }
}

// A flat-faced puff: four triangles around `centre`, each facing away from it.
void tetrahedron(Primitive& prim, glm::vec3 centre, float size) {
    const glm::vec3 corners[] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    const int faces[4][3] = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    for (const auto& f : faces) {
        glm::vec3 a = centre + corners[f[0]] * size, b = centre + corners[f[1]] * size,
                  c = centre + corners[f[2]] * size;
        glm::vec3 n = glm::normalize(glm::cross(b - a, c - a));
        // The corner table need not be wound consistently: a face whose normal points towards the
        // centre gets two corners swapped and its normal reversed, so winding and normal stay in
        // agreement.
        if (glm::dot(n, (a + b + c) / 3.0f - centre) < 0) {
            std::swap(b, c);
            n = -n;
        }
        prim.triangle({a, n, {0, 0}}, {b, n, {1, 0}}, {c, n, {0.5f, 1}});
    }
}

struct Box3 {
    // Starts inside out so that the first point added sets both ends. With no points, min stays
    // above max.
    glm::vec3 min{1e30f}, max{-1e30f};
    void add(glm::vec3 p) {
        min = glm::min(min, p);
        max = glm::max(max, p);
    }
};

// Sizes of the finished model (its own units, +Z up, facing -X).
constexpr glm::vec3 MODEL_MIN{-134.1f, -65.8f, -0.68f};
constexpr glm::vec3 MODEL_MAX{129.2f, 65.8f, 234.3f};
// Heights in the fitted model's units, so they may only be used after the scaling in build_model.
constexpr float EYE_BOTTOM = 141.0f, EYE_TOP = 152.0f;

struct Model {
    Primitive body, eyes;
};

Model build_model() {
    Model m;
    // Designed roughly to size, then fitted exactly to the model's extents below.
    const glm::vec3 head_centre{-70, 0, 135}, head_radii{64, 55, 50};
    ellipsoid(m.body, {25, 0, 62}, {88, 64, 62}, glm::quat(1, 0, 0, 0), 10, 7);
    ellipsoid(m.body, head_centre, head_radii, glm::quat(1, 0, 0, 0), 10, 6);
    for (float side : {-1.0f, 1.0f}) {
        // The right-hand rotation applies first: it tips the ear back, towards +X, and then the
        // other tips it towards the middle, about 11 units at the top (56 * sin 0.2).
        glm::quat lean = glm::angleAxis(side * 0.2f, glm::vec3(1, 0, 0)) * glm::angleAxis(0.12f, glm::vec3(0, 1, 0));
        ellipsoid(m.body, {-52, side * 24, 184}, {11, 19, 56}, lean, 5, 4, std::numbers::pi * 0.62);
    }
    for (float side : {-1.0f, 1.0f}) open_box(m.body, {-46, side * 34, 8}, {27, 15, 10});
    tetrahedron(m.body, {116, 0, 58}, 11);

    Box3 box;
    for (const Vertex& v : m.body.vertices) box.add(v.position);
    // One factor per axis, so proportions may change slightly. In x the parts run from -134 to
    // 127, and stretching 261 units to 263.3 gives about 1.009. Every body part must be added
    // before this point, or it would miss both the measuring and the fitting.
    glm::vec3 scale = (MODEL_MAX - MODEL_MIN) / (box.max - box.min);
    glm::vec3 offset = MODEL_MIN - box.min * scale;
    for (Vertex& v : m.body.vertices) {
        v.position = v.position * scale + offset;
        // Normals are divided by the scale where positions are multiplied, which keeps them
        // perpendicular to a surface stretched unevenly; the offset does not affect them.
        v.normal = glm::normalize(v.normal / scale);
    }
    // The fitted head is still an axis-aligned ellipsoid; the eyes sit on its front.
    glm::vec3 hc = head_centre * scale + offset, hr = head_radii * scale;
    auto on_head = [&](float y, float z, float lift) {
        float dy = (y - hc.y) / hr.y, dz = (z - hc.z) / hr.z;
        // Solves the ellipsoid's equation for x and takes the smaller root, the front, since the
        // model faces -X. The max guards the square root when y and z fall outside the head's
        // outline. The head's flat faces lie on or within this smooth surface, so the eyes are not
        // buried.
        float x = hc.x - hr.x * std::sqrt(std::max(0.0f, 1.0f - dy * dy - dz * dz));
        glm::vec3 p(x, y, z);
        glm::vec3 n = glm::normalize((p - hc) / (hr * hr));
        // Outward but level, so that the eyes keep their exact heights.
        return p + glm::normalize(glm::vec3(n.x, n.y, 0.0f)) * lift;
    };
    const float eye_mid = (EYE_BOTTOM + EYE_TOP) / 2.0f;
    for (float side : {-1.0f, 1.0f}) {
        float y = side * 0.42f * hr.y;
        // Top, side, bottom, side: a diamond whose corners lie on the curved surface, raised by
        // 0.4 to stay clear of the head's faces.
        glm::vec3 corners[4] = {on_head(y, EYE_TOP, 0.4f), on_head(y - 4.5f, eye_mid, 0.4f),
                                on_head(y, EYE_BOTTOM, 0.4f), on_head(y + 4.5f, eye_mid, 0.4f)};
        glm::vec3 centre = on_head(y, eye_mid, 0.0f);
        glm::vec3 outward = glm::normalize((centre - hc) / (hr * hr));
        // Each eye is a shallow four-sided pyramid, and this is its raised tip.
        glm::vec3 apex = centre + outward * 2.5f;
        for (int k = 0; k < 4; ++k) {
            glm::vec3 a = apex, b = corners[k], c = corners[(k + 1) % 4];
            glm::vec3 n = glm::normalize(glm::cross(b - a, c - a));
            // As in tetrahedron, the winding is settled per face, here against the head's outward
            // direction.
            if (glm::dot(n, outward) < 0) {
                std::swap(b, c);
                n = -n;
            }
            m.eyes.triangle({a, n, {0.5f, 0.5f}}, {b, n, {0, 0}}, {c, n, {1, 0}});
        }
    }
    return m;
}

std::string json_floats(std::initializer_list<float> values) {
    std::string out = "[";
    // A size above 1 means a value already follows the bracket, so a comma is due. The plain
    // format prints the shortest text that reads back as the same float. Values must be finite, as
    // JSON has no way to write the others.
    for (float v : values) out += (out.size() > 1 ? "," : "") + fmt::format("{}", v);
    return out + "]";
}

Bytes make_rabbit_glb() {
    Model model = build_model();
    Bytes bin;
    std::string views, accessors, primitives;
    int view_count = 0;
    auto align = [&] {
        while (bin.size() % 4) bin.push_back(0);
    };
    // Appends one entry to the JSON list and returns its index, which is how accessors refer to
    // views and primitives to accessors. The running count also decides whether a comma comes
    // first. add_accessor works the same way.
    auto add_view = [&](std::size_t offset, std::size_t length, int target) {
        views += fmt::format("{}{{\"buffer\":0,\"byteOffset\":{},\"byteLength\":{},\"target\":{}}}",
                             view_count ? "," : "", offset, length, target);
        return view_count++;
    };
    int accessor_count = 0;
    auto add_accessor = [&](int view, int component, std::size_t count, const char* type, const std::string& extra) {
        accessors += fmt::format("{}{{\"bufferView\":{},\"componentType\":{},\"count\":{},\"type\":\"{}\"{}}}",
                                 accessor_count ? "," : "", view, component, count, type, extra);
        return accessor_count++;
    };
    // The position in this array doubles as the material index, so it must match the order of the
    // materials in the JSON: body first, then eyes.
    const Primitive* prims[] = {&model.body, &model.eyes};
    for (int p = 0; p < 2; ++p) {
        const Primitive& prim = *prims[p];
        Box3 box;
        for (const Vertex& v : prim.vertices) box.add(v.position);
        std::size_t count = prim.vertices.size();

        // Each attribute is stored as its own tightly packed block, so the offset is noted before
        // writing and the length is whatever was added since.
        std::size_t start = bin.size();
        for (const Vertex& v : prim.vertices)
            for (int k = 0; k < 3; ++k) put_f32(bin, v.position[k]);
        // glTF requires min and max on positions, and only there. The component code must agree
        // with how the bytes were written: 5126 goes with put_f32, and 5123 below with put_u16.
        int pos = add_accessor(add_view(start, bin.size() - start, 34962), 5126, count, "VEC3",
                               fmt::format(",\"min\":{},\"max\":{}", json_floats({box.min.x, box.min.y, box.min.z}),
                                           json_floats({box.max.x, box.max.y, box.max.z})));
        start = bin.size();
        for (const Vertex& v : prim.vertices)
            for (int k = 0; k < 3; ++k) put_f32(bin, v.normal[k]);
        int nrm = add_accessor(add_view(start, bin.size() - start, 34962), 5126, count, "VEC3", "");
        start = bin.size();
        for (const Vertex& v : prim.vertices)
            for (int k = 0; k < 2; ++k) put_f32(bin, v.uv[k]);
        int uv = add_accessor(add_view(start, bin.size() - start, 34962), 5126, count, "VEC2", "");
        start = bin.size();
        for (std::uint16_t i : prim.indices) put_u16(bin, i);
        int idx = add_accessor(add_view(start, bin.size() - start, 34963), 5123, prim.indices.size(), "SCALAR", "");
        // An odd number of 16-bit indices would leave the buffer two bytes off, while the floats
        // that follow and the chunk itself need multiples of four. It runs after the view is
        // recorded, so padding is not counted as index data.
        align();
        primitives += fmt::format(
            "{}{{\"attributes\":{{\"POSITION\":{},\"NORMAL\":{},\"TEXCOORD_0\":{}}},\"indices\":{},\"material\":{}}}",
            p ? "," : "", pos, nrm, uv, idx, p);
    }
    std::string json = fmt::format(
        "{{\"asset\":{{\"version\":\"2.0\",\"generator\":\"pellwick asset generator\"}},"
        "\"scene\":0,\"scenes\":[{{\"nodes\":[0]}}],"
        "\"nodes\":[{{\"name\":\"Quibbit\",\"mesh\":0}}],"
        "\"meshes\":[{{\"name\":\"Quibbit\",\"primitives\":[{}]}}],"
        "\"materials\":["
        "{{\"name\":\"Body\",\"pbrMetallicRoughness\":{{\"baseColorFactor\":[1,1,1,1],\"metallicFactor\":0,"
        "\"roughnessFactor\":1}}}},"
        "{{\"name\":\"Eyes\",\"pbrMetallicRoughness\":{{\"baseColorFactor\":[0.01,0.01,0.01,1],\"metallicFactor\":0,"
        "\"roughnessFactor\":1}}}}],"
        "\"accessors\":[{}],\"bufferViews\":[{}],\"buffers\":[{{\"byteLength\":{}}}]}}",
        primitives, accessors, views, bin.size());
    while (json.size() % 4) json += ' ';

    Bytes out;
    // The container is a 12-byte header, then two chunks, each with an 8-byte header of length and
    // type. JSON must come first.
    put_text(out, "glTF");
    put_u32(out, 2);
    // Both sizes include their padding, spaces for the JSON and zeros for the binary, so this has
    // to come after both are complete.
    put_u32(out, std::uint32_t(12 + 8 + json.size() + 8 + bin.size()));
    put_u32(out, std::uint32_t(json.size()));
    put_text(out, "JSON");
    put_text(out, json);
    put_u32(out, std::uint32_t(bin.size()));
    put_text(out, "BIN");
    // The chunk type is four bytes long with a zero as its last, and put_text does not write a
    // literal's terminator.
    out.push_back(0);
    out.insert(out.end(), bin.begin(), bin.end());
    return out;
}

// ---------------------------------------------------------------- the shader

constexpr std::string_view FLOWER_AURA_WGSL = R"(// Flower aura: a soft ring of light that breathes around a disc.

struct AuraUniform {
    color: vec4<f32>,
    time: f32,
};

@group(2) @binding(0) var<uniform> aura: AuraUniform;

struct FragmentInput {
    @location(2) uv: vec2<f32>,
};

@fragment
fn fragment(in: FragmentInput) -> @location(0) vec4<f32> {
    // Distance from the disc's centre: 0 in the middle, 1 on the rim.
    let centered = in.uv * 2.0 - vec2<f32>(1.0, 1.0);
    let dist = length(centered);

    // The ring swells and fades slowly, about once every 2.5 seconds.
    let pulse = 0.5 + 0.5 * sin(aura.time * 2.5);
    let ring_radius = 0.6 + 0.08 * pulse;
    let ring = exp(-pow((dist - ring_radius) / 0.12, 2.0));

    // A faint glow fills the inside; the rim fades out so the disc has no hard edge.
    let core = (1.0 - smoothstep(0.0, ring_radius, dist)) * 0.25;
    let fade = 1.0 - smoothstep(0.85, 1.0, dist);

    let alpha = clamp((ring * (0.6 + 0.4 * pulse) + core) * fade, 0.0, 1.0);
    return vec4<f32>(aura.color.rgb, aura.color.a * alpha);
}
)";

}  // namespace

// Returns everything in memory and writes nothing to disk; names may contain a folder, with
// forward slashes. An exception from any maker passes straight through, so a caller gets the full
// set or none.
std::vector<GeneratedFile> generate_assets() {
    std::vector<GeneratedFile> files;
    files.push_back({"icon.png", make_icon()});
    files.push_back({"logo.png", make_logo()});
    files.push_back({"rabbit.glb", make_rabbit_glb()});
    // The shader's text is copied as it stands, without a terminating zero.
    files.push_back({"shaders/flower_aura.wgsl", Bytes(FLOWER_AURA_WGSL.begin(), FLOWER_AURA_WGSL.end())});
    files.push_back({"sounds/button_hover.wav", make_button_hover()});
    files.push_back({"sounds/chat_key.wav", make_chat_key()});
    files.push_back({"sounds/flower_pickup.wav", make_flower_pickup()});
    files.push_back({"sounds/splash.wav", make_splash()});
    return files;
}

}  // namespace asset_gen
