// Flower aura: a soft ring of light that breathes around a disc.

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
