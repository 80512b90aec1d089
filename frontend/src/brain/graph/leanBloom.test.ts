import { describe, expect, it } from 'vitest';
import { Texture, Vector2 } from 'three';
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
});
