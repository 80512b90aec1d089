import { describe, expect, it } from 'vitest';
import { LinearSRGBColorSpace, SRGBColorSpace, Texture, Vector2, type WebGLRenderTarget, type WebGLRenderer } from 'three';
import { UnrealBloomPass } from 'three/examples/jsm/postprocessing/UnrealBloomPass.js';
import { GlowOutputPass, LeanBloomPass } from './leanBloom';

// A blur's sigma on screen, in view pixels: the blur's sigma in its own texels
// (the centre weight is 0.39894 / sigma) times the texel's size.
const screenSigmas = (pass: UnrealBloomPass, viewWidth: number) =>
  pass.separableBlurMaterials.map((m, i) => {
    const sigma = 0.39894 / (m.uniforms.centerWeight.value as number);
    return sigma * (viewWidth / pass.renderTargetsHorizontal[i].width);
  });

describe('lean bloom', () => {
  it('starts its chain at a quarter of the view and keeps every blur as wide on screen as the library', () => {
    const view = new Vector2(1200, 800);
    const lean = new LeanBloomPass(view, 0.55, 0.35, 0.35);
    const full = new UnrealBloomPass(view, 0.55, 0.35, 0.35);
    expect([lean.renderTargetBright.width, lean.renderTargetBright.height]).toEqual([300, 200]);
    expect(lean.renderTargetsVertical.map((t) => t.width)).toEqual([300, 150, 75, 38, 19]);
    const mine = screenSigmas(lean, 1200);
    screenSigmas(full, 1200).forEach((sigma, i) => expect(Math.abs(mine[i] - sigma) / sigma).toBeLessThan(0.08));
    // A resize keeps the quarter, and the glow handed to the output pass stays the same texture.
    const glow = lean.glow;
    lean.setSize(600, 400);
    expect([lean.renderTargetBright.width, lean.renderTargetsVertical[0].height]).toEqual([150, 100]);
    expect(lean.glow).toBe(glow);
    lean.dispose();
    full.dispose();
  });

  it('adds the glow in the output pass, before its tone mapping and colour space', () => {
    const glow = new Texture();
    const pass = new GlowOutputPass(glow);
    const shader = pass.material.fragmentShader;
    expect(pass.material.uniforms.tGlow.value).toBe(glow);
    const added = shader.indexOf('texture2D(tGlow, vUv)');
    expect(added).toBeGreaterThan(shader.indexOf('texelFetch(tDiffuse'));
    expect(added).toBeLessThan(shader.indexOf('#include <tonemapping_fragment>'));
    expect(shader.indexOf('#include <tonemapping_fragment>')).toBeLessThan(shader.indexOf('#include <colorspace_fragment>'));
    pass.dispose();
  });

  it('encodes for an sRGB screen with square roots, within half a step of the exact curve in 8 bits', () => {
    const pass = new GlowOutputPass(new Texture());
    const shader = pass.material.fragmentShader;
    // The shader's own constants, evaluated here against the exact transfer.
    const [a, b, c] = [...shader.matchAll(/([0-9.]+) \* s[123]/g)].map((m) => Number(m[1]));
    const knee = Number(/step\(([0-9.]+), c\)/.exec(shader)?.[1]);
    const approx = (x: number) => (x < knee ? 12.92 * x : a * x ** 0.5 + b * x ** 0.25 - c * x ** 0.125);
    const exact = (x: number) => (x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055);
    let worst = 0;
    for (let i = 0; i <= 20000; i++) worst = Math.max(worst, Math.abs(approx(i / 20000) - exact(i / 20000)) * 255);
    expect(worst).toBeLessThan(0.5);

    // Only for a screen with the sRGB transfer; anything else keeps the library's conversion.
    const frame = (outputColorSpace: string, toScreen: boolean) => {
      pass.renderToScreen = toScreen;
      const renderer = { outputColorSpace, setRenderTarget: () => undefined, render: () => undefined } as unknown as WebGLRenderer;
      const target = { texture: new Texture() } as unknown as WebGLRenderTarget;
      pass.render(renderer, target, target);
      return 'SRGB_SCREEN' in pass.material.defines;
    };
    expect(frame(SRGBColorSpace, true)).toBe(true);
    expect(frame(LinearSRGBColorSpace, true)).toBe(false);
    expect(frame(SRGBColorSpace, false)).toBe(false);
    pass.dispose();
  });
});
